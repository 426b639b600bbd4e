// The live backends behind one face: merged status, routed commands, health, hot swap.
#pragma once

#include <memory>
#include <vector>

#include "backends/backend.h"
#include "core/thread_annotations.h"

namespace tess::backends {

class MultiClient : public Backend {
 public:
  using List = std::vector<std::shared_ptr<Backend>>;

  // Absent (null) entries are dropped; the order is kept.
  explicit MultiClient(List clients);

  StatusMap get_status() override;
  StatusMap get_channels(const ChannelPick& pick) override;
  MeterMap get_meters() override;
  void start_polling() override;
  void stop_polling() override;
  bool identify(const std::string& ip, std::optional<int> ch) override;
  bool offers_name_writing() const override { return true; }
  bool set_channel_name(const std::string& ip, int ch, const std::string& name) override;
  FreqWrite set_frequency(const std::string& ip, int ch, long long hz) override;
  std::optional<std::string> frequency_refused(const std::string& ip, int ch) override;
  std::optional<int> purge_offline() override;

  std::vector<Json> backend_status();
  // Swaps (or with null removes) the backend of that name; appends when none has it.
  bool replace_backend(const std::string& name, std::shared_ptr<Backend> replacement);

  // The list as it is now; a reader keeps working on the list it took.
  std::shared_ptr<const List> backends() const;

 private:
  mutable Mutex list_mutex_;
  std::shared_ptr<const List> list_ GUARDED_BY(list_mutex_);
};

// A backend's name: its health entry's "name", else its fixed name.
std::string backend_name(Backend& b);

}  // namespace tess::backends
