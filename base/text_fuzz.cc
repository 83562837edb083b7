// Fuzzes the text helpers with properties that hold for every input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace {

// Aborting, unlike assert, also works in builds with NDEBUG, and the fuzzer reports it as a crash
// with its input.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  using namespace base;

  std::string repaired = ToValidUTF8(s);
  Check(ValidUTF8(repaired));
  Check(ValidUTF8(Quote(s)));

  // data[0] may be read only when size is not 0. The budget is 0 to 15: a first byte of 0x25 gives
  // 5.
  size_t budget = size == 0 ? 0 : data[0] % 16;
  std::string_view cut = CutBytes(repaired, budget);
  Check(cut.size() <= budget && repaired.starts_with(cut) && ValidUTF8(cut));
  size_t runes = RuneCount(s);
  Check(RuneCount(CutRunes(s, budget)) == std::min(runes, budget));

  Check(Base64Decode(Base64Encode(s)).value_or("?") == s);
  Check(Base64URLRawDecode(Base64URLRawEncode(s)).value_or("?") == s);
  Check(QueryUnescape(QueryEscape(s)).value_or("?") == s);
  Check(PathUnescape(PathEscape(s)).value_or("?") == s);

  if (auto u = URL::Parse(s)) (void)u->String();
  (void)ParseQueryLenient(s);
  (void)SplitHostPort(s);
  // The comparison is with the parsed address, not with s, since one address can have several
  // spellings.
  if (auto ip = ParseIP(s)) Check(ParseIP(ip->String()) == ip);
  return 0;
}
