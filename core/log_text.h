// Outside text (request keys, headers, paths, failure messages that quote what was received)
// on its way into the console or the debug log.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// The text with every control character (C0, DEL and the UTF-8 encoded C1 range) written as
// \xNN, so what arrives from the network can neither start a line of its own nor drive a
// terminal. Everything else, UTF-8 included, stays as it is.
std::string log_safe(std::string_view text);

}  // namespace tess
