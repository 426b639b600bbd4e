// The one way a module below the show marks the show changed: the show module sets the hook
// at boot, so modules it builds on (thresholds, location, backups) never link it.
#pragma once

#include <functional>

namespace tess {

void set_show_change_hook(std::function<void()> hook);
// Calls the hook; with none set (a unit test of a lower module) nothing happens.
void _show_changed();

}  // namespace tess
