// Meter answers with chosen values, for the tests of the protocol and the client.
#pragma once

#include <string>

#include "backends/sennheiser_3k/em3k_protocol.h"

namespace tess::backends::sennheiser_3k {

inline std::string meter_frame(int type, unsigned a_rf, unsigned b_rf, int af, bool muted, bool peak) {
  std::string m = answer_frame(type, METER_LEN);
  m[47] = muted ? 1 : 0;
  m[56] = static_cast<char>(a_rf & 0xFF), m[57] = static_cast<char>(a_rf >> 8);
  m[58] = static_cast<char>(b_rf & 0xFF), m[59] = static_cast<char>(b_rf >> 8);
  m[60] = static_cast<char>(af);
  m[62] = peak ? 1 : 0;
  return m;
}

}  // namespace tess::backends::sennheiser_3k
