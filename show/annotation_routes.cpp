/*
 * Handles the requests that change what a show stores about its cards: labels, colours, groups,
 * channel numbers, links and photos. The handlers that edit a map cut their input to a limit, then
 * load, change and save the whole map under STORE_LOCK, so two requests cannot undo each other's
 * change. A photo passes a row of checks before write_photo puts it in place.
 * register_annotation_routes binds each handler to its path and access level.
 */
#include "show/annotation_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backends/live_set.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/store_lock.h"
#include "http/access_control.h"
#include "http/route_table.h"
#include "show/annotations.h"
#include "show/current_file.h"
#include "show/photos.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;
using http::Request;

const char* const OK_TEXT = "{\"ok\":1}";

// A longer key is shortened, not refused, so the stored maps never get a key above the limit from
// here.
std::string key_q(const Request& r, const char* name) {
  return cut_chars(r.q(name), KEY_MAX);
}

// Reads a decimal number with an optional sign, after trimming. The limit of 18 characters keeps
// std::stoll in range, as the largest 64-bit value has 19 digits. "+12" gives 12, while "1.5", "-"
// and empty text give nullopt.
std::optional<long long> whole_text(const std::string& text) {
  std::string t = trim_text(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || t.size() > 18) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  return std::stoll(t);
}

// Sends a label to the receiver through the active backend; any failure is just "not sent".
bool send_name(const std::string& key, const std::string& name) {
  // Splits at the last colon, so a device part that has colons itself stays whole: "a:b:2" means
  // channel 2 of "a:b".
  const size_t colon = key.rfind(':');
  if (colon == std::string::npos) return false;
  auto ch = whole_text(key.substr(colon + 1));
  if (!ch || *ch < 0 || *ch > 100000) return false;
  try {
    return backends::current_client().set_channel_name(key.substr(0, colon), static_cast<int>(*ch), name);
  } catch (...) {
    dbg("set_channel_name");
    return false;
  }
}

void label_route(Request& r) {
  const std::string key = key_q(r, "key");
  if (key.empty()) return r.status(400);
  const std::string name = cut_chars(trim_text(r.q("name")), LABEL_MAX);
  {
    RecursiveLock hold(STORE_LOCK);
    Json labels = load_labels();
    if (name.empty())
      labels.erase(key);
    else
      labels[key] = name;
    save_labels(labels);
  }
  bool sent = false;
  // Runs after the lock is released, so a slow receiver does not hold up other users of the store.
  // The label is saved whatever happens here; sent only tells the client whether the receiver took
  // it. Removing a label sends nothing.
  if (!name.empty() && write_names() && http::_paired(r)) sent = send_name(key, name);
  r.send_json(Json{{"ok", 1}, {"sent", sent}});
}

void color_route(Request& r) {
  const std::string key = key_q(r, "key");
  const std::string c = cut_chars(trim_text(r.q("c")), COLOR_MAX);
  // Only the comparison with "none" uses the lower-case copy; the colour is stored in the case it
  // was sent in.
  std::string lower = c;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char x) { return std::tolower(x); });
  const bool remove = c.empty() || lower == "none";
  if (key.empty() || (!remove && !color_ok(c))) return r.status(400);
  {
    RecursiveLock hold(STORE_LOCK);
    Json colors = load_colors();
    if (remove)
      colors.erase(key);
    else
      colors[key] = c;
    save_colors(colors);
  }
  r.send(OK_TEXT);
}

void group_route(Request& r) {
  const std::string key = key_q(r, "key");
  const std::string g = cut_chars(trim_text(group_chars(r.q("g"))), GROUP_MAX);
  Json saved;
  {
    RecursiveLock hold(STORE_LOCK);
    Json groups = load_groups();
    if (g.empty())
      groups.erase(key);
    else
      groups[key] = g;
    save_groups(groups);
    // Read back and not taken from the local map, so the reply shows what the store gives out
    // after saving.
    saved = load_groups();
  }
  r.send_json(Json{{"ok", 1}, {"groups", saved}});
}

void consolech_route(Request& r) {
  const std::string key = key_q(r, "key");
  // Text that is not a whole number, empty text included, gives nullopt and removes the entry
  // below.
  auto n = whole_text(r.q("n"));
  Json saved;
  {
    RecursiveLock hold(STORE_LOCK);
    Json map = load_consolech();
    if (n)
      map[key] = *n;
    else
      map.erase(key);
    save_consolech(map);
    saved = load_consolech();
  }
  r.send_json(Json{{"ok", 1}, {"consolech", saved}});
}

// Links iem to mic and first drops each entry that already points to that mic, so a mic has one
// link at most. With a linked to m, linking b to m leaves only b. An empty mic, or one equal to
// iem, removes the link of iem.
void iemlink_route(Request& r) {
  const std::string iem = key_q(r, "iem");
  const std::string mic = key_q(r, "mic");
  Json saved;
  {
    RecursiveLock hold(STORE_LOCK);
    Json links = load_iemlinks();
    Json kept = Json::object();
    for (const auto& [k, v] : links.items())
      if (v != mic) kept[k] = v;
    if (!mic.empty() && mic != iem)
      kept[iem] = mic;
    else
      kept.erase(iem);
    save_iemlinks(kept);
    saved = load_iemlinks();
  }
  r.send_json(Json{{"ok", 1}, {"iemlinks", saved}});
}

void swap_route(Request& r) {
  r.send_json(Json{{"ok", swap_person(r.q("a"), r.q("b")) ? 1 : 0}});
}

// Photo bytes go to a file of their own first, so a reader or a second upload never sees
// a half-written picture.
void write_photo(const fs::path& target, const std::string& bytes) {
  static std::atomic<unsigned> seq{0};
  fs::path tmp = target;
  // Process id and counter give each upload its own name. The file sits beside the target, so the
  // rename stays on one file system and replaces the old picture in one step.
  tmp += ".up" + std::to_string(::getpid()) + "_" + std::to_string(seq.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open photo");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write cut short by a signal before it took any bytes is repeated from the same place; a
    // partial write moves done forward and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink can overwrite errno, so the cause is saved before the clean-up.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), "write photo");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    throw std::system_error(ec);
  }
}

// A card the show has: live now, or named, coloured or grouped, or with a photo already.
bool card_known(const std::string& key, const std::string& sk) {
  for (const Json& map : {load_labels(), load_colors(), load_groups()})
    if (map.is_object() && map.contains(key)) return true;
  std::error_code ec;
  if (fs::exists(photo_path(sk), ec)) return true;
  const Json devices = backends::current_client().get_status();
  const size_t colon = key.rfind(':');
  if (colon == std::string::npos || !devices.is_object()) return false;
  auto dev = devices.find(key.substr(0, colon));
  if (dev == devices.end() || !dev->is_object()) return false;
  auto chans = dev->find("channels");
  return chans != dev->end() && chans->is_object() && chans->contains(key.substr(colon + 1));
}

// Leaves out the card's own photo, because an upload replaces it and would otherwise be counted
// twice. An entry whose size cannot be read, such as one removed during the scan, adds nothing.
unsigned long long photos_bytes_except(const std::string& sk) {
  unsigned long long total = 0;
  std::error_code ec;
  const fs::path mine = photo_path(sk);
  for (fs::directory_iterator it(photos_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == mine) continue;
    std::error_code size_ec;
    const auto n = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) total += n;
  }
  return total;
}

// The checks go from cheap to costly: key, announced length, total storage, body, card, picture. A
// refusal sent before the body is read also closes the connection, because the unread bytes would
// be taken for the next request.
void photo_post_route(Request& r) {
  const std::string raw_key = r.q("key");
  const std::string sk = safe_key(raw_key);
  const std::string clen = r.header("Content-Length");
  std::cout << "[photo] POST from " << r.client_ip() << " key=" << log_safe(raw_key) << " len=" << log_safe(clen)
            << " clear=" << log_safe(r.q("clear")) << std::endl;
  if (sk.empty() || raw_key.size() > PHOTO_KEY_MAX || sk.size() > PHOTO_KEY_MAX) {
    r.close_after_reply();
    return r.status(400);
  }
  _changed();
  fs::create_directories(photos_dir());
  if (r.q("clear") == "1") {
    std::error_code ec;
    fs::remove(photo_path(sk), ec);
    return r.send(OK_TEXT);
  }
  // Stays 0 when the header is missing, has anything but digits or is longer than 18 characters,
  // so those cases are refused below together with the oversized ones.
  long long length = 0;
  {
    std::string t = trim_text(clen);
    if (!t.empty() && t.size() <= 18 &&
        std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
      length = std::stoll(t);
  }
  if (length <= 0 || length > static_cast<long long>(PHOTO_UPLOAD_MAX)) {
    std::cout << "[photo] REJECTED " << sk << " len=" << length << std::endl;
    r.close_after_reply();
    return r.send_json(Json{{"ok", 0}, {"error", "photo too large: at most 3 MB"}}, 413);
  }
  // Uses the announced length, so a full store is noticed before the body is read. length is
  // positive here, so the cast keeps its value.
  if (photos_bytes_except(sk) + static_cast<unsigned long long>(length) > PHOTOS_TOTAL_MAX) {
    r.close_after_reply();
    return r.send_json(Json{{"ok", 0}, {"error", "photo storage full (300 MB): remove some photos first"}}, 507);
  }
  std::optional<std::string> body;
  try {
    body = r.read_body(PHOTO_UPLOAD_MAX);
  } catch (...) {
    // The sender promised more bytes than it sent: the stream is unusable now.
    dbg("photo body");
    r.close_after_reply();
    return r.send_json(Json{{"ok", 0}, {"error", "incomplete body"}}, 400);
  }
  // The storage check relied on the announced length, so the body must have exactly that size.
  if (!body || body->size() != static_cast<size_t>(length)) {
    r.close_after_reply();
    return r.send_json(Json{{"ok", 0}, {"error", "incomplete body"}}, 400);
  }
  const std::string& b = *body;
  // The body has been read in full from here on, so these refusals can leave the connection open.
  if (!card_known(raw_key, sk)) return r.send_json(Json{{"ok", 0}, {"error", "no such card in this show"}}, 404);
  // A JPEG begins with the bytes FF D8 FF. The casts matter because char may be signed, and 0xFF
  // would then compare as -1.
  if (b.size() < 3 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8 ||
      static_cast<unsigned char>(b[2]) != 0xFF)
    return r.send_json(Json{{"ok", 0}, {"error", "not a JPEG"}}, 400);
  // Every browser showing the card decodes it whole: the header's size is what it costs.
  const auto frame = jpeg_frame(b);
  // The two sides are read from entries 0 and 1 below, so a result without both is refused first.
  if (!frame || !frame->is_array() || frame->size() < 2)
    return r.send_json(Json{{"ok", 0}, {"error", "not a JPEG"}}, 400);
  if ((*frame)[0].get<long long>() > PHOTO_SIDE_MAX || (*frame)[1].get<long long>() > PHOTO_SIDE_MAX)
    return r.send_json(Json{{"ok", 0}, {"error", "photo too large: at most 4096 pixels a side"}}, 413);
  write_photo(photo_path(sk), b);
  std::cout << "[photo] saved " << sk << " len=" << b.size() << std::endl;
  r.send(OK_TEXT);
}

void photo_get_route(Request& r) {
  if (r.q("key").size() > PHOTO_KEY_MAX) return r.status(400);
  PhotoBytes bytes = photo_bytes_for(r.q("key"));
  if (!bytes) return r.status(404);
  r.send(*bytes, "image/jpeg");
}

void writenames_route(Request& r) {
  // Anything but "1" switches it off.
  const bool on = r.q("on") == "1";
  set_write_names(on);
  r.send_json(Json{{"ok", 1}, {"write_names", on}});
}

}  // namespace

// Changes to the cards ask for a paired client and fetching a photo only for a reader, while the
// switch that lets labels go out to receivers is kept for the host.
void register_annotation_routes(http::RouteTable& routes) {
  routes.post("/label", http::Access::paired, label_route);
  routes.post("/color", http::Access::paired, color_route);
  routes.post("/group", http::Access::paired, group_route);
  routes.post("/consolech", http::Access::paired, consolech_route);
  routes.post("/iemlink", http::Access::paired, iemlink_route);
  routes.post("/swap", http::Access::paired, swap_route);
  routes.post("/photo", http::Access::paired, photo_post_route);
  routes.get("/photo", http::Access::reader, photo_get_route);
  routes.post("/gear/writenames", http::Access::host, writenames_route);
}

}  // namespace tess::show
