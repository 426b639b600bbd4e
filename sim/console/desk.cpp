/*
 * Holds the state of one simulated console and turns requests into reply bytes. The constructor
 * checks the scenario entry and fills in defaults that depend on the kind; later calls branch on
 * that kind. UDP requests are answered one datagram at a time, whereas Yamaha text is gathered in
 * the caller's buffer until a line is complete. scene_report() is the shared wording of the
 * current scene, used for queries as well as for the notice that change_scene() returns.
 */
#include "sim/console/desk.h"

#include <cstring>

#include "sim/scenario.h"

namespace tess::sim::console {
namespace {

// OSC strings end in at least one NUL and fill whole groups of four bytes: "abc" takes 4 bytes,
// "abcd" takes 8.
std::string pad(std::string s) {
  s.push_back('\0');
  while (s.size() % 4) s.push_back('\0');
  return s;
}

// Big-endian, as OSC requires, whatever the host's byte order.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The int32 argument of a message with the tags ",i"; nullopt for any other message.
std::optional<int32_t> int_arg(std::string_view bytes) {
  // The tags start at the next multiple of four after the address's NUL. "/ch/05/config/color" has
  // its NUL at 19, so tags start at 20 and the value at 24. The bytes must hold a NUL, which
  // osc_address() has already established for the caller.
  const size_t tags = (bytes.find('\0') / 4 + 1) * 4;
  if (tags + 8 > bytes.size() || bytes.substr(tags, 3) != std::string_view(",i\0", 3)) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[tags + 4 + i]);
  return static_cast<int32_t>(v);
}

// The length is passed because the bytes contain NULs, where a plain C string would end.
const std::string AH_HEADER("\xF0\x00\x00\x1A\x50\x10\x01\x00", 8);

}  // namespace

std::string osc_message(const std::string& address, const std::vector<Json>& args) {
  // Tags and values grow side by side, since all the tags must precede the first value in the
  // message.
  std::string tags = ",", body;
  for (const Json& a : args) {
    if (a.is_number_integer()) {
      tags += 'i';
      put32(body, static_cast<uint32_t>(a.get<int32_t>()));
    } else if (a.is_number()) {
      tags += 'f';
      const float f = a.get<float>();
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put32(body, bits);
    } else {
      tags += 's';
      // Anything neither number nor string goes out as its JSON text, so true becomes the string
      // "true".
      body += pad(a.is_string() ? a.get<std::string>() : a.dump());
    }
  }
  return pad(address) + pad(tags) + body;
}

std::optional<std::string> osc_address(std::string_view bytes) {
  const size_t end = bytes.find('\0');
  if (bytes.empty() || bytes[0] != '/' || end == std::string_view::npos) return std::nullopt;
  return std::string(bytes.substr(0, end));
}

Desk::Desk(const Json& def, const std::string& where) {
  only_keys(def, {"id", "family", "kind", "ip", "name", "model", "fw", "scene", "bank", "titles", "show_control"},
            where);
  kind_ = text_key(def, "kind", "", where);
  if (kind_ != "x32" && kind_ != "wing" && kind_ != "yamaha" && kind_ != "ah")
    throw ScenarioError(where + ".kind: one of x32, wing, yamaha, ah");
  ip_ = text_key(def, "ip", "", where);
  const char* model = kind_ == "x32" ? "X32" : kind_ == "wing" ? "ngc-full" : kind_ == "yamaha" ? "TF5" : "dLive";
  model_ = text_key(def, "model", model, where);
  name_ = text_key(def, "name", model_ + " " + ip_, where);
  fw_ = text_key(def, "fw", "1.0", where);
  // A&H scenes count from 1, hence the different default.
  scene_ = int_key(def, "scene", kind_ == "ah" ? 1 : 0, where, 0, 16384);
  const std::string bank = text_key(def, "bank", "a", where);
  if (bank != "a" && bank != "b") throw ScenarioError(where + ".bank: \"a\" or \"b\"");
  bank_ = bank[0];
  const std::string control = text_key(def, "show_control", "scenes", where);
  static const char* const controls[] = {"cues", "scenes", "snippets"};
  // -1 means no match yet; the position in the list becomes the number sent to clients.
  show_control_ = -1;
  for (int i = 0; i < 3; ++i)
    if (control == controls[i]) show_control_ = i;
  if (show_control_ < 0) throw ScenarioError(where + ".show_control: \"cues\", \"scenes\" or \"snippets\"");
  if (def.contains("titles")) {
    if (!def["titles"].is_object()) throw ScenarioError(where + ".titles: an object of scene number to title");
    // Keys are read as numbers, so "9" and "009" name the same scene. A title that is not a string
    // becomes empty.
    for (const auto& [k, v] : def["titles"].items())
      titles_[std::atoll(k.c_str())] = v.is_string() ? v.get<std::string>() : "";
  }
}

std::vector<int> Desk::udp_ports() const {
  if (kind_ == "x32") return {10023};
  if (kind_ == "wing") return {2222, 2223};
  if (kind_ == "ah" && upper(model_).rfind("SQ", 0) == 0) return {51320};
  return {};
}

int Desk::tcp_port() const {
  return kind_ == "yamaha" ? 49280 : kind_ == "ah" ? 51325 : 0;
}

std::string Desk::scene_report() const {
  if (kind_ == "x32" || kind_ == "wing") return osc_message("/-show/prepos/current", {Json(scene_)});
  if (kind_ == "yamaha") {
    // These models report a bank, as in "scene_b 3"; other Yamaha models use one list, as in
    // "MIXER:Lib/Scene 3".
    const bool tf = upper(model_).rfind("TF", 0) == 0 || upper(model_).rfind("DM3", 0) == 0;
    return tf ? std::string("scene_") + bank_ + " " + std::to_string(scene_)
              : "MIXER:Lib/Scene " + std::to_string(scene_);
  }
  // MIDI bank and program count from 0. Scene 262 gives z = 261, so bank 2 and program 5. Scene 0
  // is sent like scene 1.
  const long long z = scene_ > 0 ? scene_ - 1 : 0;
  return std::string{'\xB0', '\x00', static_cast<char>((z / 128) & 0x7F), '\xC0', static_cast<char>(z % 128)};
}

std::vector<std::string> Desk::on_datagram(int port, std::string_view bytes) {
  if (kind_ == "wing" && port == 2222) {
    // The number after S is derived from the address, so a desk gives the same one on each query
    // of a run.
    if (bytes.substr(0, 5) != "WING?") return {};
    return {"WING," + ip_ + "," + name_ + "," + model_ + ",S" + std::to_string(std::hash<std::string>()(ip_) % 100000) +
            "," + fw_};
  }
  if (kind_ == "ah") {
    if (bytes.substr(0, 7) != "SQ Find") return {};
    return {model_ + std::string(1, '\0')};
  }
  const auto addr = osc_address(bytes);
  if (!addr) return {};
  if (*addr == "/xinfo") return {osc_message("/xinfo", {ip_, name_, model_, fw_})};
  if (*addr == "/info") return {osc_message("/info", {"V2.07", "osc-server", model_, fw_})};
  if (*addr == "/-show/prepos/current") return {scene_report()};
  if (*addr == "/-prefs/show_control" && kind_ == "x32") return {osc_message(*addr, {Json(show_control_)})};
  if (addr->rfind("/ch/", 0) == 0) return on_strip_color(*addr, bytes);
  // The prefix is 22 characters, followed by three digits and at least five more characters, hence
  // 30. "009" is read as 9, and a scene without a title gets an empty string.
  if (addr->rfind("/-show/showfile/scene/", 0) == 0 && addr->size() >= 30) {
    const long long n = std::atoll(addr->substr(22, 3).c_str());
    auto it = titles_.find(n);
    return {osc_message(*addr, {it == titles_.end() ? "" : it->second})};
  }
  return {};
}

// A query (no argument) is answered with the colour; a write is stored and not answered, as
// the desks do. Channels start white (X32 7, WING 1), so a restore is told from no write.
std::vector<std::string> Desk::on_strip_color(const std::string& addr, std::string_view bytes) {
  const bool x32 = kind_ == "x32";
  const std::string tail = x32 ? "/config/color" : "/col";
  // The length test comes first: it keeps the subtractions from wrapping and leaves at least one
  // character for the channel.
  if (addr.size() <= 4 + tail.size() || addr.compare(addr.size() - tail.size(), tail.size(), tail) != 0) return {};
  const std::string num = addr.substr(4, addr.size() - 4 - tail.size());
  if (num.empty() || num.size() > 2 || num.find_first_not_of("0123456789") != std::string::npos) return {};
  const int ch = std::atoi(num.c_str());
  // X32 channels are 01 to 32 with exactly two digits; WING takes 1 to 40, with or without a
  // leading zero.
  if (ch < 1 || ch > (x32 ? 32 : 40) || (x32 && num.size() != 2)) return {};
  if (auto v = int_arg(bytes)) {
    strip_colors_[ch] = *v;
    color_writes_.emplace_back(ch, *v);
    return {};
  }
  auto it = strip_colors_.find(ch);
  return {osc_message(addr, {Json(it == strip_colors_.end() ? (x32 ? 7 : 1) : it->second)})};
}

std::string Desk::on_tcp(std::string& buffer, std::string_view bytes) {
  std::string reply;
  if (kind_ == "ah") {
    const std::string in(bytes);
    if (in.find(AH_HEADER) != std::string::npos && upper(model_).rfind("SQ", 0) != 0)
      reply += AH_HEADER + std::string("\x00\x02\x00\x4B\x20\xF7", 6);
    if (in.find("\xB0\x63\x00\xB0\x62\x00\xB0\x60\x7F") != std::string::npos && upper(model_).rfind("SQ", 0) == 0)
      reply += std::string("\xB0\x63\x00\xB0\x62\x00\xB0\x06\x00\xB0\x26\x00", 12);
    return reply;
  }
  buffer.append(bytes);
  // Bounds what a client that never sends a newline can pile up; everything held is dropped, the
  // new bytes included.
  if (buffer.size() > 65536) buffer.clear();
  size_t nl;
  while ((nl = buffer.find('\n')) != std::string::npos) {
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "devinfo productname") {
      reply += "OK devinfo productname \"" + model_ + "\"\n";
    } else if (line == "devinfo devicename") {
      reply += "OK devinfo devicename \"" + name_ + "\"\n";
    } else if (line.rfind("sscurrent_ex ", 0) == 0) {
      const std::string addr = line.substr(13);
      const std::string mine = scene_report();
      // The added space makes the whole address match. With bank b active, a query for scene_a
      // gets 0, not the scene of the other bank.
      if (mine.rfind(addr + " ", 0) == 0)
        reply += "OK sscurrent_ex " + mine + "\n";
      else
        reply += "OK sscurrent_ex " + addr + " 0\n";
    } else if (line.rfind("ssinfo_ex ", 0) == 0) {
      // The scene number is whatever follows the last space; the reply repeats the whole request
      // line.
      const auto sp = line.rfind(' ');
      const long long n = std::atoll(line.substr(sp + 1).c_str());
      auto it = titles_.find(n);
      reply += "OK " + line + " \"" + std::to_string(n) + "\" \"" + (it == titles_.end() ? "" : it->second) +
               "\" \"\" user\n";
    } else if (!line.empty()) {
      reply += "ERROR " + line + " UnknownCommand\n";
    }
  }
  return reply;
}

// An event without an index keeps the scene, and one without a bank keeps the bank. Only a bank
// starting with "b" selects b; other text selects a.
std::string Desk::change_scene(const Json& event) {
  scene_ = event.value("index", scene_);
  if (event.contains("bank") && event["bank"].is_string() && !event["bank"].get<std::string>().empty())
    bank_ = event["bank"].get<std::string>()[0] == 'b' ? 'b' : 'a';
  if (kind_ == "yamaha") return "NOTIFY sscurrent_ex " + scene_report() + "\n";
  return scene_report();
}

}  // namespace tess::sim::console
