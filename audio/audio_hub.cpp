/*
 * Keeps the map from card key to patch, stores it as JSON, and turns subscriptions into captures
 * that several listeners share. Patches are cleaned both when they are set and when the file is
 * read, so the map holds only known fields. Subscribing copies the patch under patches_mutex_,
 * settles the device number with no lock held, and then takes mutex_ to join or start a source.
 * The two locks are never held together here, which keeps patch reads free of capture work.
 */
#include "audio/audio_hub.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "audio/text.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"

namespace tess::audio {
namespace {

// The limit of nine digits keeps std::stoi within int: 999999999 still fits. A sign is no digit,
// so "-1" is treated as a device name.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, size_t n) {
  if (text.size() <= n) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut moves back: "aé"
  // is three bytes, and cut to 2 it becomes "a", not "a" with half a letter.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// One stored patch as this version understands it; nullopt for anything else.
std::optional<Json> clean_patch(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Json out = Json::object();
  const auto dev = v.find("device");
  if (dev == v.end()) return std::nullopt;
  // The number must lie in 0 to 999999 before it is narrowed to int. A negative number or another
  // JSON type drops the whole patch.
  if (dev->is_number_integer() && dev->get<long long>() >= 0 && dev->get<long long>() < 1000000)
    out["device"] = dev->get<int>();
  else if (dev->is_string() && !dev->get<std::string>().empty())
    out["device"] = cut(dev->get<std::string>(), PATCH_NAME_MAX);
  else
    return std::nullopt;
  int channel = 1;
  if (const auto ch = v.find("channel"); ch != v.end() && ch->is_number_integer()) {
    // A channel outside 1 to 1024 reads as 1; the rest of the patch is kept.
    const long long c = ch->get<long long>();
    channel = c >= 1 && c <= 1024 ? static_cast<int>(c) : 1;
  }
  out["channel"] = channel;
  if (const auto nm = v.find("name"); nm != v.end() && nm->is_string()) {
    std::string name = nm->get<std::string>();
    // Older files stored form-encoded blanks.
    for (char& c : name)
      if (c == '+') c = ' ';
    // Trimmed after the plus signs became blanks, so those at the ends go too. A name of nothing
    // but blanks is left out.
    name = cut(trim(name), PATCH_NAME_MAX);
    if (!name.empty()) out["name"] = name;
  }
  return out;
}

Mutex HUB_MUTEX;
std::unique_ptr<AudioHub> HUB GUARDED_BY(HUB_MUTEX);

}  // namespace

AudioHub::AudioHub(std::filesystem::path data_dir) : file_(data_dir / PATCH_FILE) {
  _load();
}

AudioHub::~AudioHub() {
  std::map<std::pair<std::string, int>, std::shared_ptr<Source>> running;
  {
    // Only the hand-over happens under the lock. The sources are stopped after it is released, for
    // the same reason as in unsubscribe.
    MutexLock hold(mutex_);
    running.swap(sources_);
    joined_.clear();
  }
  for (auto& [key, src] : running) src->stop();
}

void AudioHub::_load() {
  // Built aside and swapped in whole, so a reader sees the old map or the new one. A missing or
  // unreadable file leaves an empty map, and overlong keys are skipped, not cut.
  Json loaded = Json::object();
  if (auto stored = settings::load_path(file_); stored && stored->is_object()) {
    for (auto& [key, v] : stored->items()) {
      if (key.empty() || key.size() > PATCH_KEY_MAX) continue;
      if (auto p = clean_patch(v)) loaded[key] = std::move(*p);
    }
  }
  MutexLock hold(patches_mutex_);
  patches_ = std::move(loaded);
}

void AudioHub::save() {
  try {
    // Runs with patches_mutex_ held, so files are written in the order of the changes. When
    // writing fails the map in memory stays in force.
    settings::save_path(file_, patches_);
  } catch (...) {
    dbg("audio save patches");
  }
}

void AudioHub::set_patch(const std::string& card_key, const std::optional<std::string>& device,
                         const std::string& channel, const std::string& name) {
  const std::string key = cut(card_key, PATCH_KEY_MAX);
  if (key.empty()) return;
  std::string dev = device ? trim(*device) : std::string();
  if (dev.rfind("saved:", 0) == 0) dev = trim(dev.substr(6));
  if (dev.empty() || lower(dev) == "none") {
    MutexLock hold(patches_mutex_);
    patches_.erase(key);
    save();
    return;
  }
  Json patch = Json::object();
  patch["device"] = all_digits(dev) ? Json(std::stoi(dev)) : Json(cut(dev, PATCH_NAME_MAX));
  int ch = 1;
  const std::string ch_text = trim(channel);
  // Numbers are clamped: "0" gives 1 and "5000" gives 1024. Text that is not a number leaves
  // channel 1.
  if (all_digits(ch_text)) ch = std::clamp(std::stoi(ch_text), 1, 1024);
  patch["channel"] = ch;
  std::string stored_name = trim(name);
  // Without a name the cached device list supplies one, so that subscribe can find the device
  // again after its number changed.
  if (stored_name.empty() && patch["device"].is_number_integer()) {
    for (const InputDevice& d : list_inputs(false))
      if (!d.tone && d.index == patch["device"].get<int>()) stored_name = d.name;
  }
  stored_name = trim(stored_name);
  static const std::string NOT_FOUND = "(not found)";
  if (stored_name.size() >= NOT_FOUND.size() &&
      lower(stored_name.substr(stored_name.size() - NOT_FOUND.size())) == NOT_FOUND)
    stored_name = trim(stored_name.substr(0, stored_name.size() - NOT_FOUND.size()));
  // The tone gets no name, because subscribe looks no device up for it.
  if (!stored_name.empty() && !(patch["device"].is_string() && patch["device"] == TONE_KEY))
    patch["name"] = cut(stored_name, PATCH_NAME_MAX);
  MutexLock hold(patches_mutex_);
  patches_[key] = std::move(patch);
  save();
}

Json AudioHub::patch_map() {
  MutexLock hold(patches_mutex_);
  return patches_;
}

std::optional<int> AudioHub::subscribe(const std::string& card_key, std::shared_ptr<Listener> listener) {
  const std::string key = cut(card_key, PATCH_KEY_MAX);
  Json patch;
  {
    MutexLock hold(patches_mutex_);
    auto it = patches_.find(key);
    if (it == patches_.end()) return std::nullopt;
    patch = *it;
  }
  const Json& dev = patch["device"];
  const int channel = patch.value("channel", 1);
  const std::string name = patch.value("name", std::string());
  const bool tone = dev.is_string() && dev.get<std::string>() == TONE_KEY;
  std::string device = dev.is_string() ? dev.get<std::string>() : std::to_string(dev.get<int>());
  // Device numbers change across a rescan: wait for one that runs (outside the hub lock, so
  // the status payload never waits on it). The tone needs no device.
  if (!tone) wait_for_rescan(20.0);
  if (!tone && !name.empty()) {
    auto find = [&] {
      for (const InputDevice& d : list_inputs(false))
        if (!d.tone && d.name == name) return d.index;
      return -1;
    };
    // The name wins over the stored number. If it is not listed, one forced rescan is tried; if
    // that does not help either, the stored number is used.
    int found = find();
    if (found < 0 && rescan(true)) found = find();
    if (found >= 0) device = std::to_string(found);
  }
  MutexLock hold(mutex_);
  // Tone patches use channel 1 whatever they store, so they all share one source.
  const auto source_key = std::make_pair(tone ? std::string(TONE_KEY) : device, tone ? 1 : channel);
  auto& src = sources_[source_key];
  if (!src || !src->running() || src->failed()) {
    // A source whose device went away keeps its old listeners; newcomers get a fresh capture.
    src = std::make_shared<Source>(source_key.first, source_key.second, name);
    src->start();
  }
  src->add(listener);
  // Keyed by the raw pointer; the shared_ptr beside it keeps the listener alive, so its address
  // cannot be reused while the entry exists.
  joined_[listener.get()] = {listener, src};
  return src->rate();
}

void AudioHub::unsubscribe(const std::shared_ptr<Listener>& listener) {
  std::shared_ptr<Source> ended;
  {
    MutexLock hold(mutex_);
    auto it = joined_.find(listener.get());
    if (it == joined_.end()) return;
    std::shared_ptr<Source> src = it->second.second;
    joined_.erase(it);
    if (src->remove(listener)) {
      // Searched by pointer, not by key: a failed source may already have been replaced under its
      // key, and the newer one must stay.
      for (auto s = sources_.begin(); s != sources_.end(); ++s)
        if (s->second == src) {
          sources_.erase(s);
          break;
        }
      ended = std::move(src);
    }
  }
  // Joined outside the hub lock: the thread may be handing a frame to a listener.
  if (ended) ended->stop();
}

size_t AudioHub::sources() {
  MutexLock hold(mutex_);
  return sources_.size();
}

AudioHub* audio_hub() {
  MutexLock hold(HUB_MUTEX);
  if (!HUB) HUB = std::make_unique<AudioHub>(core::data_dir());
  return HUB.get();
}

bool _audio_available() {
  return available();
}

}  // namespace tess::audio
