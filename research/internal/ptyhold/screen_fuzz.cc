// Fuzzes the screen model with arbitrary program output: feeding, a resize, snapshots, peek and
// history must never crash (a crash of the model would end the session's holder).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "research/internal/ptyhold/screen.h"

using namespace dovrel::ptyhold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the sizes; the rest is output, fed in two pieces around a resize.
  const int cols = 1 + data[0] % 40, rows = 1 + data[1] % 12;
  const size_t cut = data[2] % (size - 2);
  std::string_view out(reinterpret_cast<const char*>(data + 3), size - 3);
  ring r(256);
  screen s(cols, rows, false);
  uint64_t seq = 0;
  auto write = [&](std::string_view piece) {
    r.Write(piece);
    seq += piece.size();
    s.catchUp(r, seq);
  };
  write(out.substr(0, cut));
  s.resize(rows + 1, cols + 2, r, seq);  // deliberately swapped: shapes the fuzzer would not pick
  write(out.substr(cut));
  if (s.snapshotWith(false, false, 0).first.empty()) abort();
  if (s.snapshotWith(true, true, 1).first.empty()) abort();
  peekResult p = s.peek();
  if (static_cast<int>(p.lines.size()) > p.rows) abort();
  historyBuild h = startHistory(cols, rows, s.carry(out), out, seq);
  (void)h.lines();
  return 0;
}
