/*
 * Handles paths as text, matches names against patterns, and wraps file system calls so that
 * failures come back as values naming the operation and the path. Clean gives the normal form that
 * Rel, Join and Dir build on. Temporary files, atomic replacement and locks work together: a
 * rewrite locks the current file, reads it, writes a temporary file beside it and renames that
 * over the path. Since the rename puts a different file at the path, whoever waited for the lock
 * must check that the path still leads to the file it locked.
 */
#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/walk.h"

namespace base {

// ---- Lexical paths ----

std::string Clean(std::string_view path) {
  // Builds the result in out while r walks over path, one element a turn. Empty elements and "."
  // are skipped, ".." removes the last element written, and others are copied behind a slash. For
  // "a/b/../c", out grows to "a/b", is cut to "a" and ends as "a/c". Links are not looked up, so
  // the result may name another file when a link stands before "..".
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] is the part that ".." cannot remove
  if (rooted) {
    out.push_back('/');
    // The root slash is protected from the start, so "/.." becomes "/".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // This case also takes a "." at the very end, so the next test can read path[r + 1] without
      // running past the text.
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element, or to dotdot if there is none. "a/.."
        // thus leaves out empty, which turns into "." at the end.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..". Moving dotdot behind it
        // stops a later ".." from cancelling it, so "../.." stays whole.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

// Drops the leading elements both paths share, writes one ".." for each element left in base and
// appends what is left of targ. From "/a/b/c" to "/a/d" the loop stops at "b" against "d"; the
// rest "b/c" holds one slash, so the result is "../.." followed by "/d".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  // Equal paths must leave here, because the loop below ends only at a difference.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " +
                std::string(basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base climbs out of a directory whose name is unknown, so no text can lead back
  // down into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements are left: go up before going down.
    size_t seps = static_cast<size_t>(std::count(base.begin() + b0, base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; i++) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps Join("", "a") from turning into the absolute path "/a".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // With nothing to join the result is empty, not the "." that Clean would make of it.
  if (!any) return {};
  return Clean(joined);
}

std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  // The slash stays in the part handed to Clean, so the parent of "/a" is "/". Without a slash
  // Clean gets an empty text and answers ".".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

// ---- Match ----

namespace {

Error BadPattern() { return Error("syntax error in pattern", std::string(kBadPattern)); }

// Decodes one UTF-8 character at the front of s; returns (U+FFFD, 1) for a bad byte and (U+FFFD,
// 0) for an empty s.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  constexpr char32_t kBad = 0xFFFD;
  if (s.empty()) return {kBad, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  // min is the smallest code point that needs this many bytes; anything below it was encoded
  // longer than necessary.
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kBad, 1};
  }
  if (s.size() < len) return {kBad, 1};
  for (size_t i = 1; i < len; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kBad, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode. The bytes E0 80 80, for
  // example, give cp 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBad, 1};
  return {cp, len};
}

// Splits off the leading stars and the chunk up to the next star outside a class.
std::string_view ScanChunk(std::string_view& pattern, bool& star) {
  // For "*[*]b*c" this sets star, returns the chunk "[*]b" and leaves "*c" in pattern: a star
  // between brackets is an ordinary character and does not end the chunk.
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;  // a trailing '\\' is reported by MatchChunk
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// Reads one possibly escaped character of a class.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  auto [r, n] = DecodeRune(chunk);
  chunk.remove_prefix(n);
  // The length tells a bad byte (1) from a real U+FFFD, which takes three bytes. Something must
  // also follow the character, at least the closing ']'; MatchChunk relies on that when it reads
  // chunk[0] right after a successful call.
  if ((r == 0xFFFD && n == 1) || chunk.empty()) return Fail(BadPattern());
  return r;
}

// Matches chunk against the front of s. After a mismatch the rest of the chunk is still parsed,
// so that a malformed pattern is reported whatever the name.
struct ChunkResult {
  bool ok = false;
  // What the chunk left over of s; meaningful only when ok is true.
  std::string_view rest;
};
Result<ChunkResult> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s may be empty, so the cases below read it only while failed is false.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [cp, n] = DecodeRune(s);
          r = cp;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A ']' closes the class only after at least one entry. In "[]" it goes to GetEsc
          // instead, which reports a malformed pattern.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          nrange++;
        }
        // Equal values mean a mismatch in both forms: a plain class without a hit, or a negated
        // class with one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkResult{};
  return ChunkResult{true, s};
}

}  // namespace

// Takes one star and chunk at a time and cuts the matched part off name. For "a*c" and "abc",
// chunk "a" leaves "bc"; chunk "c" does not fit there, so the star swallows "b", and "c" then uses
// up the name.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk = ScanChunk(pattern, star);
    if (star && chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    auto m = MatchChunk(chunk, name);
    // The last chunk must use up the name; otherwise the star may still get a match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool matched = false;
    if (star) {
      // The star swallows one more byte each turn but never a '/'. The first fit is kept and not
      // revisited.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto t = MatchChunk(chunk, name.substr(i + 1));
        if (!t) return Fail(t.error());
        if (t->ok) {
          // The last chunk must reach the end of name, so a fit that leaves text over is passed by
          // and the star goes on.
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // Before answering false, check that the rest of the pattern is well-formed.
    while (!pattern.empty()) {
      bool s;
      std::string_view c = ScanChunk(pattern, s);
      // Against an empty name a chunk is still parsed to its end, and here only a syntax error
      // matters.
      auto t = MatchChunk(c, "");
      if (!t) return Fail(t.error());
    }
    return false;
  }
  // The pattern is used up, so any text left in name means no match. An empty pattern matches only
  // an empty name.
  return name.empty();
}

// ---- Status and links ----

Result<struct stat> Stat(std::string_view path) {
  struct stat st;
  // The copy supplies the terminating null byte that the system call needs and a string_view need
  // not have.
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

bool IsDir(std::string_view path) {
  struct stat st;
  // Any failure counts as no, a missing path included. A link to a directory counts as yes, since
  // stat follows it.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

namespace {

Result<std::string> Readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    // readlink cuts a long target silently and adds no terminator. A completely filled buffer may
    // therefore hold only part of it, so only a shorter answer is accepted; otherwise the buffer
    // doubles and the call is repeated.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Walks path by elements while dest holds the part resolved so far. When dest is a link, its
// target is put before the unread rest and the walk restarts on that text. If a/l links to "x",
// "a/l/f" turns path into "x/f" and cuts dest back to "a", giving "a/x/f".
Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') start++;
    end = start;
    while (end < path.size() && path[end] != '/') end++;
    if (end == start) break;
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up to the previous element when there is one that is not a kept "..".
      size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') r--;
      bool has_slash = r > vol_len;
      if (!has_slash || std::string_view(dest).substr(r) == "..") {
        // With a single element or a kept ".." there is nothing to cut, so ".." is appended. "a"
        // becomes "a/..", which the final Clean folds away; that is correct because a has already
        // been found not to be a link.
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r - 1);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += elem;
    auto st = Lstat(dest);
    if (!st) return Fail(st.error());
    if (!S_ISLNK(st->st_mode)) {
      // Anything after a non-directory is an error, even a lone trailing slash.
      if (!S_ISDIR(st->st_mode) && end < path.size()) {
        return Fail(PathError("lstat", dest, ENOTDIR));
      }
      continue;
    }
    // Links that lead to each other would keep the walk going forever; the count ends it.
    if (++links > 255) return Fail("EvalSymlinks: too many links");
    auto link = Readlink(dest);
    if (!link) return Fail(link.error());
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      // An absolute target discards what was resolved so far. The root becomes the new fixed
      // prefix, and end skips the target's leading slash.
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // A relative link replaces the last element of dest.
      size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') r--;
      if (r <= vol_len) {
        dest = vol;
      } else {
        dest.resize(r - 1);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

// ---- Directories ----

Status Mkdir(std::string_view path, mode_t mode) {
  if (::mkdir(std::string(path).c_str(), mode) != 0) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

Status MkdirAll(std::string_view path, mode_t mode) {
  // Stat follows links, so a link to a directory is good enough. Asking first also ends the
  // recursion at the deepest parent that exists.
  if (auto st = Stat(path)) {
    if (S_ISDIR(st->st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  // j is where the last element starts. For "/a/b/" it is 3, so the parent "/a" is made first.
  // With j at 0 or 1 the parent is the current directory or the root and needs no making.
  if (j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1), mode); !s) return s;
  }
  if (auto s = Mkdir(path, mode); !s) {
    // Someone may have made it in the meantime, or path ends in "." or "..".
    auto st = Lstat(path);
    if (st && S_ISDIR(st->st_mode)) return Ok();
    return s;
  }
  return Ok();
}

Status Remove(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return Ok();
  // Saved now because the rmdir below overwrites errno.
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return Ok();
  // rmdir's error says more unless path was not a directory at all.
  if (errno != ENOTDIR) e = errno;
  return Fail(PathError("remove", path, e));
}

Status Rename(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(LinkError("rename", from, to, errno));
  }
  return Ok();
}

namespace {

// Reads the names in an open directory (the descriptor stays open and owned by the caller).
Result<std::vector<std::string>> NamesAt(int dirfd, std::string_view path) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate.
  // Duplicates share one read position, which is why the stream is rewound before reading.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return Fail(PathError("readdirent", path, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return Fail(PathError("readdirent", path, e));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

// Removes name inside dirfd and everything below it; never follows a link. The tree is walked
// again while a pass removes something and something is left (entries added meanwhile); what
// cannot be removed stays and the first failure is reported.
Status RemoveAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  int unlink_err = errno;
  // O_NOFOLLOW keeps a link that was put at name after the unlink attempt from leading the removal
  // into another tree.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // Not a directory (or a link to one): the unlink error is the one to report.
    if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError("unlinkat", path, unlink_err));
    return Fail(PathError("openat", path, errno));
  }
  UniqueFd dir(fd);
  std::optional<Error> first;
  size_t removed = 0;
  // An entry that has already vanished counts neither as removed nor as a failure.
  auto gone = [&](int at, const WalkEntry& e, int flags) {
    if (::unlinkat(at, e.name->c_str(), flags) == 0) {
      removed++;
    } else if (errno != ENOENT && !first) {
      first = PathError("unlinkat", *e.path, errno);
    }
  };
  WalkVisitor v{
      .visit = [&](const WalkEntry& e) -> Result<WalkStep> {
        // A directory can be removed only when empty, so it is left to the leave callback.
        if (!e.isDir()) gone(e.dir, e, 0);
        return WalkStep::kContinue;
      },
      .leave = [&](const WalkEntry& e) -> Status {
        gone(e.dir, e, AT_REMOVEDIR);
        return Ok();
      },
      .unreadable = [&](const WalkEntry&, const Error& err) -> Status {
        if (!first) first = err;
        return Ok();
      },
  };
  // The limit on passes keeps a process that goes on adding entries from holding this loop
  // forever.
  for (int pass = 0; pass < 8; ++pass) {
    removed = 0;
    if (Status s = WalkTree(dir.get(), path, v); !s) return s;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    if (errno != ENOTEMPTY && errno != EEXIST) break;
    if (removed == 0) break;
  }
  // This last attempt also sets the errno reported below when the walk noted no failure of its
  // own.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
  if (first) return Fail(*first);
  return Fail(PathError("unlinkat", path, errno));
}

}  // namespace

Status RemoveAll(std::string_view path) {
  if (path.empty()) return Ok();
  std::string p(path);
  // "." and ".." do not name an entry that can be taken out of its parent, so they are refused
  // before anything is touched.
  if (Base(p) == "." || Base(p) == "..") return Fail(PathError("RemoveAll", path, EINVAL));
  // Files, links and missing paths are finished here. For a link, the link itself goes and its
  // target stays.
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return Ok();
  std::string parent = Dir(p);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("open", parent, errno));
  }
  UniqueFd pdir(pfd);
  return RemoveAt(pdir.get(), Base(p), p);
}

Result<std::vector<std::string>> ReadDirNames(std::string_view dir) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  auto names = NamesAt(fd->get(), dir);
  if (!names) return names;
  // The system returns entries in no fixed order; sorting makes the result repeatable.
  std::sort(names->begin(), names->end());
  return names;
}

// ---- Temporary files ----

std::string TempDir() {
  const char* t = ::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return "/tmp";
  return t;
}

namespace {

std::string RandomDigits() {
  uint32_t v = 0;
  while (::getrandom(&v, sizeof v, 0) < 0 && errno == EINTR) {
  }
  return std::to_string(v);
}

// Makes a name from pattern: a random string in place of its last '*', or appended.
template <typename CreateFn>
Result<std::string> CreateUnique(std::string_view op, std::string_view dir,
                                 std::string_view pattern, CreateFn create) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(std::string(op) + " " + std::string(pattern) +
                ": pattern contains path separator");
  }
  // "cfg-*.tmp" splits into "cfg-" and ".tmp". Without a star the whole pattern is the prefix and
  // the suffix stays empty.
  std::string_view prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  for (int tries = 0;; tries++) {
    std::string name = d;
    name.append(prefix).append(RandomDigits()).append(suffix);
    // create returns 0 or an errno and must fail with EEXIST when the name is taken. That check
    // makes the name unique; the random digits only make clashes rare.
    int err = create(name);
    if (err == 0) return name;
    if (err != EEXIST || tries >= 10000) return Fail(PathError(op, name, err));
  }
}

}  // namespace

Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern) {
  return CreateUnique("mkdirtemp", dir, pattern, [](const std::string& name) {
    return ::mkdir(name.c_str(), 0700) == 0 ? 0 : errno;
  });
}

Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  UniqueFd fd;
  auto path = CreateUnique("open", dir, pattern, [&](const std::string& name) {
    // O_EXCL fails if anything is already at name, even a dangling link, so an existing file is
    // never opened. Mode 0600 keeps other users out while the content is being written.
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) return errno;
    fd.reset(f);
    return 0;
  });
  if (!path) return Fail(path.error());
  return TempFile{std::move(fd), std::move(*path)};
}

// ---- Atomic write ----

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                       std::optional<gid_t> group) {
  // A FIFO or device at path must not be replaced behind its users' backs, and a reader of the
  // old content would block on a FIFO; refuse anything but a regular file.
  if (auto st = Stat(path); st && !S_ISREG(st->st_mode)) {
    return Fail("write " + std::string(path) + ": not a regular file");
  }
  std::string dir = Dir(path);
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  auto tmp = CreateTemp(dir, "." + Base(path) + ".tmp-*");
  if (!tmp) return Fail(Error::Wrap(tmp.error(), "write " + std::string(path)));
  // The error is built before this runs, so closing and unlinking cannot disturb the errno it was
  // made from.
  auto fail = [&](Error e) {
    tmp->fd.reset();
    ::unlink(tmp->path.c_str());
    return Fail(Error::Wrap(std::move(e), "write " + std::string(path)));
  };
  if (auto s = WriteAll(tmp->fd.get(), data); !s) return fail(s.error());
  if (group && ::fchown(tmp->fd.get(), static_cast<uid_t>(-1), *group) != 0) {
    return fail(PathError("chown", tmp->path, errno));
  }
  // fchmod after fchown: changing the group may clear set-id bits.
  if (::fchmod(tmp->fd.get(), mode) != 0) return fail(PathError("chmod", tmp->path, errno));
  // Without this sync the rename could reach the disk before the data, and a crash could leave an
  // empty or partial file at path.
  if (::fsync(tmp->fd.get()) != 0) return fail(PathError("sync", tmp->path, errno));
  // Ownership is given up first, so the reset in fail cannot close the same descriptor number a
  // second time.
  if (::close(tmp->fd.release()) != 0) return fail(PathError("close", tmp->path, errno));
  // Readers see either the whole old file or the whole new one. A link at path is itself replaced,
  // not the file it points to.
  if (auto s = Rename(tmp->path, path); !s) return fail(s.error());
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// ---- Locks ----

namespace {

Result<std::optional<FileLock>> LockFile(std::string_view path, mode_t mode, bool wait,
                                         FileLock (*make)(UniqueFd)) {
  auto fd = Open(path, O_RDWR | O_CREAT, mode);
  if (!fd) return Fail(fd.error());
  for (;;) {
    // The lock belongs to the open file, so it lasts as long as the descriptor handed to the
    // FileLock stays open.
    if (::flock(fd->get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {
      return std::optional<FileLock>(make(std::move(*fd)));
    }
    if (errno == EINTR) continue;
    // A lock held elsewhere is an ordinary answer when not waiting: an empty optional, not an
    // error.
    if (errno == EWOULDBLOCK && !wait) return std::optional<FileLock>();
    return Fail(PathError("flock", path, errno));
  }
}

}  // namespace

Result<FileLock> FileLock::Lock(std::string_view path, mode_t mode) {
  auto l = LockFile(path, mode, true, [](UniqueFd fd) { return FileLock(std::move(fd)); });
  if (!l) return Fail(l.error());
  // An empty optional is returned only when not waiting, so both dereferences are valid here.
  return std::move(**l);
}

Result<std::optional<FileLock>> FileLock::TryLock(std::string_view path, mode_t mode) {
  return LockFile(path, mode, false, [](UniqueFd fd) { return FileLock(std::move(fd)); });
}

Result<FileLock> FileLock::LockCurrent(std::string_view path) {
  // Each turn opens the path afresh. Say we open inode 7 and wait while the holder renames inode 8
  // over the path: we then hold 7 but the path shows 8, so the next turn starts again with 8.
  for (;;) {
    // O_NONBLOCK: opening a FIFO planted at the path must not block; it is refused below.
    auto fd = Open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return Fail(fd.error());
    struct stat held;
    if (::fstat(fd->get(), &held) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(held.st_mode)) return Fail("lock " + std::string(path) + ": not a regular file");
    for (;;) {
      if (::flock(fd->get(), LOCK_EX) == 0) break;
      if (errno == EINTR) continue;
      return Fail(PathError("flock", path, errno));
    }
    // A writer that held the lock before us may have renamed a new file over the path; our lock
    // is then on a file nobody reads any more.
    auto now = Stat(path);
    if (!now) return Fail(now.error());
    // Inode numbers are unique only within one device, so both values must agree.
    if (now->st_dev == held.st_dev && now->st_ino == held.st_ino) return FileLock(std::move(*fd));
  }
}

Status RewriteLocked(std::string_view path, mode_t mode,
                     const std::function<Result<std::optional<std::string>>(const std::string&)>& edit,
                     std::optional<gid_t> group) {
  // The lock is held from before the read until after the rename, so callers of this function
  // cannot overwrite each other's changes.
  auto lock = FileLock::LockCurrent(path);
  if (!lock) return Fail(lock.error());
  auto old = ReadRegularFile(path);
  if (!old) return Fail(old.error());
  // edit runs under the lock; rewriting the same path from inside it would wait forever.
  auto next = edit(*old);
  if (!next) return Fail(next.error());
  // An edit that returns no text leaves the file untouched.
  if (!next->has_value()) return Ok();
  return WriteFileAtomic(path, **next, mode, group);
}

}  // namespace base
