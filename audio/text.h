// Small text helpers of the audio module (device names, patch fields).
#pragma once

#include "core/text.h"

namespace tess::audio {

using core::lower;
using core::trim;

}  // namespace tess::audio
