/*
 * Runs the simulated units on UDP, one socket per slot. A datagram goes to the unit, its answers
 * go back to the asker's address, and if the unit is then streaming, that address becomes the peer
 * for periodic bursts. The tick paces the bursts, and the unit decides what they hold.
 */
#include "sim/sennheiser_g3/g3_module.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tess::sim::sennheiser_g3 {
namespace {

constexpr double BURST_PERIOD = 0.1;

}  // namespace

G3Module::G3Module(const RunOptions&) : UdpRack("sim-g3") {}

G3Module::~G3Module() {
  // Has to happen while this class's overrides and members still exist.
  stop();
}

void G3Module::add_unit(const UnitDef& def) {
  G3Unit u = G3Unit::from_def(def);
  in_addr a{};
  if (inet_pton(AF_INET, u.ip().c_str(), &a) != 1) throw ScenarioError(def.where + ".ip: not an IPv4 address");
  for (const auto& s : slots_) {
    const auto& other = static_cast<const G3Slot&>(*s).unit;
    // Units may share an address if their ports differ; the same pair could not be bound twice.
    if (other.ip() == u.ip() && other.port() == u.port())
      throw ScenarioError(def.where + ".ip: " + u.ip() + " is already taken by \"" + other.id() + "\"");
  }
  auto slot = std::make_unique<G3Slot>(std::move(u));
  slot->id = slot->unit.id();
  slot->ip = slot->unit.ip();
  slot->label = slot->unit.model();
  slots_.push_back(std::move(slot));
}

void G3Module::check_event(const Event& e) {
  for (const auto& s : slots_)
    if (s->id == e.unit) static_cast<const G3Slot&>(*s).unit.check(e);
}

void G3Module::open(Slot& base) {
  auto& s = static_cast<G3Slot&>(base);
  s.fd = bind_udp(s, s.ip, s.unit.port());
  if (s.fd >= 0) say(s, "listening on UDP " + std::to_string(s.unit.port()));
}

void G3Module::close(Slot& base) {
  UdpRack::close(base);
  // A reopened unit sends no bursts until a new request sets the peer.
  static_cast<G3Slot&>(base).peer.clear();
}

void G3Module::on_datagram(Slot& base, std::string_view bytes, const std::string& from_ip, int, double t) {
  auto& s = static_cast<G3Slot&>(base);
  // Taken before handle(), which may start the stream. Only a fresh start sets the burst time to
  // now; a renewal leaves the running rhythm alone.
  const bool was_streaming = s.unit.streaming(t);
  // Units answer to the protocol's fixed port of the asker, not to the port it sent from.
  for (const auto& a : s.unit.handle(bytes, t)) send_udp(s.fd, from_ip, s.unit.port(), a);
  if (s.unit.streaming(t)) {
    s.peer = from_ip;
    if (!was_streaming) s.next_burst = t;
  }
}

void G3Module::tick(Slot& base, double t) {
  auto& s = static_cast<G3Slot&>(base);
  if (s.peer.empty() || t < s.next_burst) return;
  // Due at 10.0 and ticked at 10.02, the next burst is at 10.1. After a stall until 12 it is
  // 11.95, so one burst is made up and the rest are dropped.
  s.next_burst = std::max(s.next_burst + BURST_PERIOD, t - BURST_PERIOD / 2);
  const std::string b = s.unit.burst(t);
  // The unit may have nothing to send, and an empty datagram must not go out in that case.
  if (!b.empty()) send_udp(s.fd, s.peer, s.unit.port(), b);
}

std::string G3Module::play(Slot& s, const Event& e, double t) {
  return static_cast<G3Slot&>(s).unit.apply(e, t);
}

std::unique_ptr<Module> make_module(const RunOptions& opts) {
  return std::make_unique<G3Module>(opts);
}

}  // namespace tess::sim::sennheiser_g3
