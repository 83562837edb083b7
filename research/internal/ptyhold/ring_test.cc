#include "research/internal/ptyhold/ring.h"

#include <gtest/gtest.h>

namespace dovrel::ptyhold {
namespace {

// Keeps every byte ever written, to compare the ring with.
struct Model {
  std::string all;
  size_t cap;
  std::string held() const { return all.size() <= cap ? all : all.substr(all.size() - cap); }
};

TEST(ring, HoldsTheLastBytesAcrossWraps) {
  // Chunk sizes chosen to land exactly on the end, cross it, and exceed the whole ring.
  const std::vector<std::vector<size_t>> scenarios = {
      {3, 4},         // partial fill
      {8},            // exactly full: pos wraps to 0
      {5, 5},         // crosses the end
      {20},           // one chunk larger than the ring
      {7, 1, 8, 3},   // full, then exactly one ring, then a bit
      {0, 2, 0, 9},   // empty writes change nothing
  };
  for (const auto& chunks : scenarios) {
    ring r(8);
    Model m{"", 8};
    char next = 'a';
    for (size_t n : chunks) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk.push_back(next == 'z' ? (next = 'a') : next++);
      r.Write(chunk);
      m.all += chunk;
      ASSERT_EQ(r.Bytes(), m.held());
      ASSERT_EQ(r.Len(), m.held().size());
      for (size_t t = 0; t <= 9; ++t) {
        std::string held = m.held();
        ASSERT_EQ(r.Tail(t), t >= held.size() ? held : held.substr(held.size() - t)) << "tail " << t;
      }
    }
  }
}

}  // namespace
}  // namespace dovrel::ptyhold
