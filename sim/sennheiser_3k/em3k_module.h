// The EM 3732-II family: units answering on UDP 8137 to the asker and to the multicast
// group, and controllers (another copy of the management software) that ask a unit every 5 s.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/sennheiser_3k/em3k_unit.h"
#include "sim/udp_rack.h"

namespace tess::sim::sennheiser_3k {

// The management software's six requests, as a controller sends them.
std::vector<std::string> controller_requests();

class Em3kModule : public UdpRack {
 public:
  explicit Em3kModule(const RunOptions& opts);
  ~Em3kModule() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;

 private:
  struct Em3kSlot : Slot {
    explicit Em3kSlot(Em3kUnit u) : unit(std::move(u)) {}
    Em3kUnit unit;
    int mcast_fd = -1;
    std::string subscriber;  // the last asker
    int subscriber_port = 0;
    double next_meter = 0, next_ask = 0;
  };
  void open(Slot& s) override;
  void close(Slot& s) override;
  void on_datagram(Slot& s, std::string_view bytes, const std::string& from_ip, int from_port, double t) override;
  void tick(Slot& s, double t) override;
  std::string play(Slot& s, const Event& e, double t) override;
  void answer(Em3kSlot& s, const std::string& bytes);

  const std::vector<std::string> asks_ = controller_requests();
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::sennheiser_3k
