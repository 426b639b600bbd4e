// Ends the process at once, without static destructors (workers are daemons and may still
// run). A coverage build writes its counters first, which _Exit alone would lose.
#pragma once

#include <cstdlib>

#if defined(TESS_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace tess::core {

[[noreturn]] inline void exit_now(int code) {
#if defined(TESS_COVERAGE)
  __gcov_dump();
#endif
  std::_Exit(code);
}

}  // namespace tess::core
