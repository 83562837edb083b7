/*
 * Checks that frames come out the same however the stream is cut, and that a bad header ends it.
 * Both tests go through split, which feeds a wire string piece by piece and turns frames, errors
 * and leftovers into strings to compare.
 */
#include "research/cmd/dovreld/sessions/hold_stream.h"

#include <gtest/gtest.h>

namespace dovrel::dovreld::sessions {
namespace {

using dovrelapi::HoldFrameHeader;

// Feeds wire in pieces of step bytes and collects "<type>:<payload>" per frame, or the error.
std::vector<std::string> split(const std::string& wire, size_t step) {
  holdStream s;
  std::vector<std::string> out;
  for (size_t at = 0; at < wire.size(); at += step) {
    s.feed(std::string_view(wire).substr(at, step));
    // One piece can complete several frames, so next is called until it has none or fails.
    for (;;) {
      auto f = s.next();
      if (!f) {
        out.push_back("error: " + f.error().message());
        return out;
      }
      if (!*f) break;
      out.push_back(std::string(1, (*f)->type) + ":" + (*f)->payload);
    }
  }
  if (s.partial()) out.push_back("partial");
  return out;
}

TEST(HoldStream, FramesComeWholeWhateverThePieces) {
  const std::string big(70000, 'x');
  // Covers an empty payload and a length that needs more than two bytes.
  const std::string wire = HoldFrameHeader('J', 2) + "{}" + HoldFrameHeader('D', 0) + HoldFrameHeader('D', big.size()) +
                           big + HoldFrameHeader('D', 3) + "end";
  const std::vector<std::string> want = {"J:{}", "D:", "D:" + big, "D:end"};
  // Pieces of 1 and 4 bytes split the header itself; wire.size() delivers all frames at once.
  for (size_t step : {size_t{1}, size_t{4}, size_t{5}, size_t{7}, size_t{4096}, wire.size()}) {
    EXPECT_EQ(split(wire, step), want) << "pieces of " << step;
  }
  // A frame cut short stays waiting.
  EXPECT_EQ(split(HoldFrameHeader('D', 5) + "ab", 3), std::vector<std::string>{"partial"});
}

TEST(HoldStream, StreamsOutOfStepEnd) {
  std::string oversized = HoldFrameHeader('D', 1);
  oversized[1] = 0x7f;  // far over the payload limit, announced only
  struct {
    std::string wire;
    std::string want;
  } cases[] = {
      {HoldFrameHeader('J', 2) + "{}" + "X0000", "error: holder frame: unknown type 'X'"},
      {oversized, "error: " + dovrelapi::ErrHoldFrameTooLarge().message()},
  };
  for (const auto& c : cases) {
    auto got = split(c.wire, 3);
    ASSERT_FALSE(got.empty());
    // Just the last entry is compared, since the good frame before the bad type is still handed
    // out.
    EXPECT_EQ(got.back(), c.want);
  }
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
