// ws_read over arbitrary client bytes, delivered in pieces whose size the first byte picks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/websocket.h"

namespace {

// Feeds the fuzz input to ws_read through an in-memory connection until no frame comes back,
// checking each frame's payload size and opcode. The input's first byte sets the piece size: 37
// gives 1 + 37 % 16 = 6 bytes at most.
class BytesConn final : public tess::http::Connection {
 public:
  BytesConn(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  void write_all(std::string_view) override {}
  size_t read_some(char* out, size_t n, int) override {
    // Once at_ reaches size_ this is 0, which marks the end of the stream.
    size_t k = std::min({n, chunk_, size_ - at_});
    std::copy_n(data_ + at_, k, out);
    at_ += k;
    return k;
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_, chunk_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesConn conn(data + 1, size - 1, 1 + data[0] % 16);
  while (auto frame = tess::http::ws_read(conn)) {
    if (frame->payload.size() > tess::http::WS_MAX_PAYLOAD || frame->opcode > 15) std::abort();
  }
  if (conn.at() > size - 1) std::abort();
  return 0;
}
