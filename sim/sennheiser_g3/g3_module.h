// The G3 family: units each on their own address, answering on UDP 53212 and streaming
// meter bursts to whoever asked for the push stream.
#pragma once

#include <memory>
#include <string>

#include "sim/sennheiser_g3/g3_unit.h"
#include "sim/udp_rack.h"

namespace tess::sim::sennheiser_g3 {

class G3Module : public UdpRack {
 public:
  explicit G3Module(const RunOptions& opts);
  ~G3Module() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;

 private:
  struct G3Slot : Slot {
    explicit G3Slot(G3Unit u) : unit(std::move(u)) {}
    G3Unit unit;
    std::string peer;  // the address that asked for the push stream
    double next_burst = 0;
  };
  void open(Slot& s) override;
  void close(Slot& s) override;
  void on_datagram(Slot& s, std::string_view bytes, const std::string& from_ip, int from_port, double t) override;
  void tick(Slot& s, double t) override;
  std::string play(Slot& s, const Event& e, double t) override;
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::sennheiser_g3
