/*
 * Puts the simulated receivers and controllers on UDP sockets, one slot per unit, with UdpRack
 * calling the overrides. A request is turned into answers by the slot's unit, and each answer goes
 * both to the last asker and to the multicast group. The tick sends meter answers for units and
 * the fixed set of requests for controllers. A slot is one or the other for its whole life,
 * depending on whether its unit has a target.
 */
#include "sim/sennheiser_3k/em3k_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tess::sim::sennheiser_3k {
namespace {

constexpr const char* GROUP = "224.0.0.225";
constexpr double METER_PERIOD = 1.0 / 12;
constexpr double ASK_PERIOD = 5.0;

}  // namespace

std::vector<std::string> controller_requests() {
  // The lengths and type bytes must agree with what Em3kUnit::handle accepts, or a simulated unit
  // gives a controller no answer.
  auto signed_req = [](size_t len, char type, size_t flag_at) {
    std::string r(len, '\0');
    r.replace(0, 4, std::string{type, 0x06, 0x12, 0x06});
    r[flag_at] = 0x01;
    return r;
  };
  auto subscription = [](const char* head) {
    std::string r(44, '\0');
    r.replace(0, 4, head, 4);
    // Byte 4 repeats the length, and handle() tests it before it looks at the head.
    r[4] = 44;
    // The count of 5 is needed because the bytes include a zero, where a plain C string would end.
    r.replace(31, 5, "\x50\x00\x10\x27\x01", 5);
    r[42] = r[43] = 0x01;
    return r;
  };
  return {signed_req(364, 0x06, 346), signed_req(1399, 0x08, 1394), subscription("\x01\x10\x12\x06"),
          signed_req(364, 0x01, 346), signed_req(1399, 0x03, 1394), subscription("\x01\x07\x01\x07")};
}

Em3kModule::Em3kModule(const RunOptions&) : UdpRack("sim-em3k") {}

Em3kModule::~Em3kModule() {
  // Stopped here and not left to the base destructor, since by then the overrides and members of
  // this class are gone.
  stop();
}

void Em3kModule::add_unit(const UnitDef& def) {
  Em3kUnit u = Em3kUnit::from_def(def);
  in_addr a{};
  // Refusing a bad address now is what lets open() use inet_pton without looking at its result.
  if (inet_pton(AF_INET, u.ip().c_str(), &a) != 1) throw ScenarioError(def.where + ".ip: not an IPv4 address");
  auto slot = std::make_unique<Em3kSlot>(std::move(u));
  // Read from slot->unit, as u has been moved from.
  slot->id = slot->unit.id();
  slot->ip = slot->unit.ip();
  slot->label = slot->unit.controller() ? "controller" : "EM 3732-II";
  slots_.push_back(std::move(slot));
}

void Em3kModule::check_event(const Event& e) {
  for (const auto& s : slots_)
    if (s->id == e.unit) static_cast<const Em3kSlot&>(*s).unit.check(e);
}

void Em3kModule::open(Slot& base) {
  auto& s = static_cast<Em3kSlot&>(base);
  // A controller sends from the reply port; a unit listens on the request port.
  s.fd = bind_udp(s, s.ip, s.unit.controller() ? s.unit.reply_port() : s.unit.port());
  if (s.fd < 0) return;
  if (!s.unit.controller() && s.unit.multicast()) {
    // Answers to the group leave by the unit's own interface, or not at all.
    s.mcast_fd = bind_udp(s, s.ip, 0);
    in_addr via{};
    inet_pton(AF_INET, s.ip.c_str(), &via);
    if (s.mcast_fd >= 0 && ::setsockopt(s.mcast_fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      say(s, std::string("no multicast answers: ") + std::strerror(errno));
      ::close(s.mcast_fd);
      // Also keeps close() from closing the same descriptor a second time.
      s.mcast_fd = -1;
    }
  }
  say(s, s.unit.controller() ? "asks " + s.unit.target() + " every 5 s"
                             : "listening on UDP " + std::to_string(s.unit.port()));
}

void Em3kModule::close(Slot& base) {
  auto& s = static_cast<Em3kSlot&>(base);
  UdpRack::close(s);
  if (s.mcast_fd >= 0) ::close(s.mcast_fd);
  s.mcast_fd = -1;
  // After a reopen, answers go to the group alone until someone asks again.
  s.subscriber.clear();
}

void Em3kModule::answer(Em3kSlot& s, const std::string& bytes) {
  if (!s.subscriber.empty()) send_udp(s.fd, s.subscriber, s.subscriber_port, bytes);
  send_udp(s.mcast_fd, GROUP, s.unit.mcast_port(), bytes);
}

void Em3kModule::on_datagram(Slot& base, std::string_view bytes, const std::string& from_ip, int from_port, double t) {
  auto& s = static_cast<Em3kSlot&>(base);
  if (s.unit.controller()) return;  // the answers it asked for
  const auto answers = s.unit.handle(bytes, t);
  // The unit answers to the port the request came from (8138 for the real software).
  s.subscriber = from_ip;
  s.subscriber_port = from_port;
  // The subscriber is set before this loop because answer() sends to it. Any datagram moves it,
  // even one that brings no answer, and later meters follow it.
  for (const auto& a : answers) answer(s, a);
}

void Em3kModule::tick(Slot& base, double t) {
  auto& s = static_cast<Em3kSlot&>(base);
  if (s.unit.controller()) {
    // next_ask starts at 0, so the first tick asks at once.
    if (t < s.next_ask) return;
    s.next_ask = t + ASK_PERIOD;
    for (const auto& r : asks_) send_udp(s.fd, s.unit.target(), s.unit.port(), r);
    return;
  }
  if (t < s.next_meter) return;
  // Keeps a steady rate without making up for lost time. Due at 10.0 and ticked at 10.01, the next
  // is 10.083; after a stall until t = 12 it becomes 11.958, so one extra answer follows at once
  // and not two seconds' worth.
  s.next_meter = std::max(s.next_meter + METER_PERIOD, t - METER_PERIOD / 2);
  for (const auto& m : s.unit.meters(t)) answer(s, m);
}

std::string Em3kModule::play(Slot& s, const Event& e, double) {
  return static_cast<Em3kSlot&>(s).unit.apply(e);
}

std::unique_ptr<Module> make_module(const RunOptions& opts) {
  return std::make_unique<Em3kModule>(opts);
}

}  // namespace tess::sim::sennheiser_3k
