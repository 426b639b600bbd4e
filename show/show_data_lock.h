// A scene recall replaces several stores (five annotation files, the photo folder, the view,
// the active scene) at once. Readers that show those stores together (the status payload)
// hold SHOW_DATA_MUTEX shared while they read them; the recall holds it exclusively only
// for its final renames, so a reader sees the show before or after the recall, never a mix.
#pragma once

#include "core/thread_annotations.h"

namespace tess::show {

extern SharedMutex SHOW_DATA_MUTEX;

}  // namespace tess::show
