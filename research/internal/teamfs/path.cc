/*
 * Judges area paths by their text alone and orders names for listing. Clean is the gate for paths
 * from callers; the other path functions split at "/" and go by segment position, project first,
 * then "code" or "docs", then the copy's name. Writable and SameCopy rest on CopyOf, and of these
 * Writable alone runs Clean itself. naturalCmp compares names piece by piece, and NaturalLess adds
 * a tie-break so that it can serve as a sort order.
 */
#include "research/internal/teamfs/path.h"

#include <vector>

#include "base/strings.h"

namespace dovrel::teamfs {

base::Error ErrNotClean() { return base::Error("not a clean relative path", std::string(kNotClean)); }
base::Error ErrGitPath() { return base::Error("path through .git", std::string(kGitPath)); }
base::Error ErrOutside() { return base::Error("link leads outside the file area", std::string(kOutside)); }
base::Error ErrTooManyLinks() { return base::Error("too many links", std::string(kTooManyLinks)); }
base::Error ErrIsDir() { return base::Error("is a directory", std::string(kIsDir)); }
base::Error ErrNotDir() { return base::Error("not a directory", std::string(kNotDir)); }
base::Error ErrNotRegular() { return base::Error("not a regular file", std::string(kNotRegular)); }
base::Error ErrHardLinked() {
  return base::Error("a writable file with other hard links", std::string(kHardLinked));
}
base::Error ErrExists() { return base::Error("already exists", std::string(kExists)); }
base::Error ErrChanged() { return base::Error("changed on disk", std::string(kChanged)); }
base::Error ErrLinkInPath() { return base::Error("link in the path of a write", std::string(kLinkInPath)); }
base::Error ErrOtherDevice() {
  return base::Error("staging area on another file system", std::string(kOtherDevice));
}
base::Error ErrIntoItself() { return base::Error("folder moved into itself", std::string(kIntoItself)); }

namespace {

// Splits p at every "/"; the empty path has no segments.
std::vector<std::string_view> segments(std::string_view p) {
  // With no segments for "", the segment count equals the depth: 1 for a project, 3 for p/code/c.
  // The views point into p and must not outlive it.
  if (p.empty()) return {};
  return base::Split(p, "/");
}

// Joins the segments from up to but not including to. A start at or past the end gives "", which
// is how PlaceOf reports the repository or copy folder itself.
std::string joinRange(const std::vector<std::string_view>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < segs.size(); ++i) {
    if (i > from) out += '/';
    out.append(segs[i]);
  }
  return out;
}

bool isDigit(char32_t r) { return r >= '0' && r <= '9'; }

// Returns the end of the run of ASCII digits that starts at i.
size_t digitRunEnd(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// A run of zeros becomes empty, so "0" and "00" have the same value and differ only in run length.
std::string_view stripZeros(std::string_view run) {
  while (!run.empty() && run.front() == '0') run.remove_prefix(1);
  return run;
}

// Meant for operands already known to differ; it has no answer for equal ones.
int sign(bool less) { return less ? -1 : 1; }

}  // namespace

base::Status Clean(std::string_view p) {
  if (p.empty()) return base::Ok();
  // Covers the whole path before any segment is looked at, so a backslash behind a .git segment
  // still gives ErrNotClean.
  if (!base::ValidUTF8(p) || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) {
    return base::Fail(ErrNotClean());
  }
  for (std::string_view seg : segments(p)) {
    // A leading, trailing or doubled "/" shows up here as an empty segment.
    if (seg.empty() || seg == "." || seg == "..") return base::Fail(ErrNotClean());
    if (seg == ".git") return base::Fail(ErrGitPath());
  }
  return base::Ok();
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Testing out rather than the position avoids a leading "/" when the first parts are empty:
    // "", "a", "", "b" gives "a/b".
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

std::optional<std::string> CopyOf(std::string_view p) {
  std::vector<std::string_view> segs = segments(p);
  // The size test must come first, as it guards the reads of segs[1] and segs[2].
  if (segs.size() < 3 || segs[1] != "code" || segs[2] == "main") return std::nullopt;
  return joinRange(segs, 0, 3);
}

bool Writable(std::string_view p) {
  // CopyOf does not look for "..": without this check p/code/c/../x would count as lying in the
  // copy c.
  if (!Clean(p)) return false;
  return CopyOf(p).has_value() && segments(p).size() > 3;
}

bool SameCopy(std::string_view a, std::string_view b) {
  std::optional<std::string> ca = CopyOf(a), cb = CopyOf(b);
  // The prefix includes the project, so p/code/c and q/code/c are different copies. Two paths
  // outside any copy never match, even when equal.
  return ca && cb && *ca == *cb;
}

PathPlace PlaceOf(std::string_view p) {
  PathPlace place;
  std::vector<std::string_view> segs = segments(p);
  // The area's root and a project folder itself have no place to report.
  if (segs.size() < 2) return place;
  if (segs[1] == "code") {
    if (segs.size() == 2) {
      place.AtCode = true;
    } else if (segs[2] == "main") {
      place.HistoryRepo = joinRange(segs, 0, 3);
      place.HistoryRel = joinRange(segs, 3, segs.size());
    } else {
      place.CopyDir = joinRange(segs, 0, 3);
      place.CopyRel = joinRange(segs, 3, segs.size());
    }
  } else if (segs[1] == "docs") {
    // The docs repository is two segments deep, main three: p/docs/DEV-1/plan.md splits into
    // p/docs and DEV-1/plan.md.
    place.HistoryRepo = joinRange(segs, 0, 2);
    place.HistoryRel = joinRange(segs, 2, segs.size());
    place.AtDocs = segs.size() == 2;
    place.AtDocsChild = segs.size() == 3;
  }
  return place;
}

int naturalCmp(std::string_view a, std::string_view b) {
  // Each name has its own position, since equal pieces can differ in byte length, as 1 and 01
  // would.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    base::DecodedRune ra = base::DecodeRune(a.substr(i));
    base::DecodedRune rb = base::DecodeRune(b.substr(j));
    // A digit facing a non-digit is compared by code point like any other character, which puts
    // "10" before "_".
    if (!isDigit(ra.rune) || !isDigit(rb.rune)) {
      char32_t la = base::ToLowerRune(ra.rune), lb = base::ToLowerRune(rb.rune);
      if (la != lb) return sign(la < lb);
      i += ra.size;
      j += rb.size;
      continue;
    }
    // Two runs of digits compare by value without converting them, so any length works.
    size_t ea = digitRunEnd(a, i), eb = digitRunEnd(b, j);
    std::string_view na = stripZeros(a.substr(i, ea - i)), nb = stripZeros(b.substr(j, eb - j));
    // Without leading zeros the longer run is the larger number: for file2 and file10, "2" is
    // shorter than "10". At equal length, byte order is numeric order.
    if (na.size() != nb.size()) return sign(na.size() < nb.size());
    if (na != nb) return sign(na < nb);
    // Equal values with different zero padding decide at once, before the rest of the names is
    // read, so a1z sorts before a01b.
    if (ea - i != eb - j) return sign(ea - i < eb - j);
    i = ea;
    j = eb;
  }
  // At least one name is used up here, so the one with bytes left is the longer and sorts last:
  // "ab" before "abc".
  size_t lefta = a.size() - i, leftb = b.size() - j;
  if (lefta != leftb) return sign(lefta < leftb);
  return 0;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  // Names equal but for case compare as 0 and fall through to byte order, which puts "A" before
  // "a".
  if (int c = naturalCmp(a, b); c != 0) return c < 0;
  return a < b;
}

}  // namespace dovrel::teamfs
