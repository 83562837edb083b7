// Fuzzes ReadHoldFrame: any byte stream must give whole frames or an error, never a crash, and a
// frame read back must re-encode to the bytes it came from.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "research/internal/dovrelapi/hold_frame.h"

using namespace dovrel::dovrelapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int in = memfd_create("in", 0);
  static int out = memfd_create("out", 0);
  ftruncate(in, 0);
  pwrite(in, data, size, 0);
  lseek(in, 0, SEEK_SET);
  size_t offset = 0;
  for (;;) {
    auto f = ReadHoldFrame(in);
    if (!f) break;
    if (f->type != kHoldFrameJSON && f->type != kHoldFrameData) abort();
    if (f->payload.size() > kMaxHoldFramePayload) abort();
    ftruncate(out, 0);
    lseek(out, 0, SEEK_SET);
    if (!WriteHoldFrame(out, f->type, f->payload)) abort();
    const size_t n = kHoldFrameHeader + f->payload.size();
    if (offset + n > size) abort();
    std::string back(n, '\0');
    if (pread(out, back.data(), n, 0) != static_cast<ssize_t>(n)) abort();
    if (back.compare(0, n, reinterpret_cast<const char*>(data) + offset, n) != 0) abort();
    offset += n;
  }
  return 0;
}
