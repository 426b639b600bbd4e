// The window of this system (GTK 3 and WebKitGTK on Linux).
#pragma once

#include <string>

#include "desktop/shell_core.h"

namespace tess::desktop {

struct ShellOptions {
  bool attached = false;   // the service is another running copy's
  bool menu_test = false;  // "--menu-test"
};

// gtk_init_check: false without a display.
bool gtk_start(int* argc, char*** argv);
// A modal error message (after gtk_start).
void show_error_dialog(const std::string& text);
// Shows the window on the service at PORT and returns when it has closed.
void run_window(const ShellOptions& opts);

}  // namespace tess::desktop
