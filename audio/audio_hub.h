// The audio hub: the patch map ("dante.json") and the running sources, one per soloed
// device channel, shared by all its listeners.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/source.h"
#include "core/json_text.h"
#include "core/thread_annotations.h"

namespace tess::audio {

inline constexpr const char* PATCH_FILE = "dante.json";
inline constexpr size_t PATCH_KEY_MAX = 64;
inline constexpr size_t PATCH_NAME_MAX = 120;

class AudioHub {
 public:
  explicit AudioHub(std::filesystem::path data_dir);
  ~AudioHub();

  // device: nullopt, "" or "none" removes the card's patch. Saves the file.
  void set_patch(const std::string& card_key, const std::optional<std::string>& device, const std::string& channel,
                 const std::string& name);
  Json patch_map();
  // Starts or joins the capture of the card's patch; its rate, or nullopt without a patch.
  std::optional<int> subscribe(const std::string& card_key, std::shared_ptr<Listener> listener);
  // Leaves; the capture stops with its last listener.
  void unsubscribe(const std::shared_ptr<Listener>& listener);
  // Re-reads the patch file (after a show wrote it).
  void _load();
  // Running sources, for tests.
  size_t sources();

 private:
  void save() REQUIRES(patches_mutex_);

  const std::filesystem::path file_;
  // Apart from the sources' lock, so the status payload never waits on a capture opening.
  Mutex patches_mutex_;
  Json patches_ GUARDED_BY(patches_mutex_);
  Mutex mutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<Source>> sources_ GUARDED_BY(mutex_);
  std::map<Listener*, std::pair<std::shared_ptr<Listener>, std::shared_ptr<Source>>> joined_ GUARDED_BY(mutex_);
};

// The hub, created on first use with the data folder.
AudioHub* audio_hub();
bool _audio_available();

}  // namespace tess::audio
