#include "research/internal/metrics/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io.h"
#include "base/strings.h"

namespace dovrel::metrics {

namespace {

constexpr off_t kLogTailBytes = 8192;
constexpr size_t kLogTailChars = 300;

bool between(unsigned char ch, unsigned char lo, unsigned char hi) { return ch >= lo && ch <= hi; }

// Drops escapes and control characters from text that holds no line feed or carriage return.
std::string stripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto at = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char ch = at(i);
    if (ch == 0x1b) {
      size_t j = i + 1;
      if (j == s.size()) break;
      const unsigned char kind = at(j);
      if (kind == '[') {
        // Parameters, intermediates, one final byte.
        for (++j; j < s.size() && between(at(j), 0x30, 0x3f);) ++j;
        while (j < s.size() && between(at(j), 0x20, 0x2f)) ++j;
        if (j < s.size() && between(at(j), 0x40, 0x7e)) ++j;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        // A string up to the first BEL or string terminator, whichever comes first.
        for (++j; j < s.size(); ++j) {
          if (at(j) == '\a') {
            ++j;
            break;
          }
          if (at(j) == 0x1b && j + 1 < s.size() && s[j + 1] == '\\') {
            j += 2;
            break;
          }
        }
      } else {
        // Intermediates and one final byte: ESC 7, ESC ( B and the like.
        while (j < s.size() && between(at(j), 0x20, 0x2f)) ++j;
        if (j < s.size() && between(at(j), 0x30, 0x7e)) ++j;
      }
      // A sequence broken by a byte that cannot be in it ends before that byte.
      i = j;
      continue;
    }
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(ch));
    ++i;
  }
  return out;
}

std::string stripLine(std::string_view line) {
  // The last state of a line redrawn with carriage returns, passing over redraws that show nothing
  // (a trailing return, blanks, a colour reset).
  std::vector<std::string_view> states = base::Split(line, "\r");
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    std::string clean = stripEscapes(*it);
    if (!base::TrimSpace(clean).empty()) return clean;
  }
  return "";
}

}  // namespace

std::string StripTerminal(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(text, "\n")) lines.push_back(stripLine(line));
  return base::Join(lines, "\n");
}

std::string LogTail(const std::string& path, size_t n) {
  // Run folders are the agent's: a FIFO there must not hold the reader up.
  base::Result<base::UniqueFd> fd = base::OpenRegular(path);
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return "";
  const off_t from = std::max<off_t>(st.st_size - kLogTailBytes, 0);
  std::string buf(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd->get(), buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "";
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(buf, "\n")) {
    std::string clean(base::TrimRight(stripLine(line), " \t"));
    if (!base::TrimSpace(clean).empty()) lines.push_back(std::move(clean));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  std::string text = base::Join(lines, "\n");
  const size_t chars = base::RuneCount(text);
  if (chars <= kLogTailChars) return text;
  std::string_view rest = text;
  rest.remove_prefix(base::CutRunes(rest, chars - kLogTailChars).size());
  return "…" + std::string(rest);
}

}  // namespace dovrel::metrics
