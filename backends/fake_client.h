// The demo backend: four made-up devices animated from the wall clock.
#pragma once

#include "backends/backend.h"

namespace tess::backends {

class FakeClient : public Backend {
 public:
  StatusMap get_status() override;
  bool identify(const std::string&, std::optional<int>) override { return true; }
  std::string fixed_name() const override { return "Demo"; }

  // The status at wall-clock time t (seconds); get_status() uses now.
  static StatusMap status_at(double t);
};

}  // namespace tess::backends
