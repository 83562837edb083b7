/*
 * Follows a growing metrics file, reading on from a saved offset at each Update and keeping a
 * thinned series per name and split in memory. Update first decides whether the file is still the
 * one it read before, starting over if not, then hands each complete line to the row parser and
 * the valid rows to add. The offset moves past whole lines, so a half-written one is read again
 * later. Keys, Points, Last and LastStep answer from memory, so they are as fresh as the last
 * Update.
 */
#include "research/internal/metrics/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/strings.h"

namespace dovrel::metrics {

namespace {

constexpr size_t kHead = 64;
constexpr size_t kMark = 32;

// Reads at most a given number of bytes of a file from its current position.
class windowSource final : public Source {
 public:
  // The limit holds LineReader, which asks for a full buffer each time, to the window that Update
  // measured. The descriptor stays the caller's to close.
  windowSource(int fd, int64_t limit) : fd_(fd), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) {
        left_ -= r;
        return static_cast<size_t>(r);
      }
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
    }
  }

 private:
  int fd_;
  int64_t left_;
};

// Reads n bytes at off; false on a failure or a short read.
bool readAt(int fd, int64_t off, size_t n, std::string* out) {
  out->assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    // pread leaves the file position alone, so Update can call this between the sequential reads
    // of its window.
    ssize_t r = ::pread(fd, out->data() + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Tail::Tail(std::string path, int keep) : path_(std::move(path)), keep_(keep) {}

// Rows of this key may have been dropped by the series cap, so a new pin forgets everything and
// the next updates read the file from its start. Pinning the same key again costs nothing.
void Tail::Pin(const Key& key) {
  if (pin_ && *pin_ == key) return;
  pin_ = key;
  reset();
}

void Tail::reset() {
  off_ = 0;
  first_ = false;
  info_.reset();
  head_.clear();
  mark_.clear();
  series_.clear();
  skipping_ = false;
}

// Catches a file rewritten in place, which keeps its inode and may not be smaller: the bytes at
// the start and those just before the offset must be unchanged.
bool Tail::sameHead(int fd) const {
  if (off_ == 0) return true;
  std::string got;
  if (!head_.empty() && (!readAt(fd, 0, head_.size(), &got) || got != head_)) return false;
  if (!mark_.empty() && (!readAt(fd, off_ - static_cast<int64_t>(mark_.size()), mark_.size(), &got) || got != mark_)) {
    return false;
  }
  return true;
}

void Tail::remember(int fd) {
  if (off_ < 1) return;
  size_t n = static_cast<size_t>(std::min<int64_t>(off_, kMark));
  std::string got;
  if (readAt(fd, off_ - static_cast<int64_t>(n), n, &got)) mark_ = std::move(got);
}

base::Status Tail::Update() {
  // The run's own programs write this file: a FIFO, a device or a link there is no metrics file.
  base::Result<base::UniqueFd> fd = base::OpenRegular(path_, base::Links::kRefuse);
  if (!fd) {
    reset();
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  const int64_t size = st.st_size;
  // A file shorter than the offset was cut, and another device or inode means it was replaced.
  if (size < off_ || (info_ && (info_->dev != st.st_dev || info_->ino != st.st_ino)) || !sameHead(fd->get())) {
    reset();
  }
  info_ = fileID{st.st_dev, st.st_ino};
  if (size == off_) return base::Ok();
  if (::lseek(fd->get(), off_, SEEK_SET) < 0) return base::Fail(base::PathError("seek", path_, errno));

  const int64_t start = off_;
  // Bounds the work of one call; a longer backlog takes several updates.
  const int64_t window = std::min(size - off_, kTailWindow);
  windowSource src(fd->get(), window);
  internal::LineReader lines(src);
  internal::LineReader::Line l;
  internal::Row row;
  base::Status result = base::Ok();
  for (;;) {
    const int64_t lineStart = start + lines.consumed();
    if (base::Status s = lines.Next(&l); !s) {
      // The offset still stands after the last complete line, so the next update retries from
      // there and the rows already added stay.
      result = s;
      break;
    }
    if (skipping_) {
      // The rest of a line longer than a window: pass over it up to its line feed.
      off_ = start + lines.consumed();
      if (!l.lf) break;
      skipping_ = false;
      continue;
    }
    if (!l.lf) {
      // A line that fills a whole window by itself would stall every later update: skip it.
      if (l.tooLong && lineStart == start && window == kTailWindow) {
        skipping_ = true;
        off_ = start + lines.consumed();
      }
      break;  // otherwise it is still being written; the next update reads it again
    }
    // Of "abc\nde" this takes 4 bytes and leaves "de" for the next update.
    off_ = start + lines.consumed();
    if (l.tooLong) continue;
    if (head_.empty()) {
      std::string got;
      if (readAt(fd->get(), 0, static_cast<size_t>(std::min<int64_t>(off_, kHead)), &got)) head_ = std::move(got);
    }
    std::string_view line = base::TrimSpace(l.text);
    if (!first_) {
      // Set whether or not the line is a header, so a later header object goes to ParseRow, which
      // refuses it.
      first_ = true;
      std::string runID;
      if (internal::Header(line, &runID)) continue;
    }
    if (line.empty()) continue;
    if (internal::ParseRow(line, &row).value_or(false)) add(row.name, row.split, row.step, row.value);
  }
  remember(fd->get());
  return result;
}

// The kept points ascend by step, as lower_bound needs. Cutting 10, 20, 30 from 20 leaves 10, and
// the zeroed count makes add keep the next point.
void Tail::series::cutFrom(int64_t step) {
  auto it = std::lower_bound(kept.begin(), kept.end(), step, [](const Point& p, int64_t s) { return p.Step < s; });
  kept.erase(it, kept.end());
  n = 0;
}

void Tail::add(const std::string& name, const std::string& split, int64_t step, double value) {
  Key key{name, split};
  auto it = series_.find(key);
  if (it == series_.end()) {
    // At the cap new keys are dropped, except the pinned one.
    if (series_.size() >= kTailSeries && !(pin_ && *pin_ == key)) return;
    it = series_.emplace(std::move(key), series{}).first;
  }
  series& s = it->second;
  // The program went back (a resumed run, or a value logged twice at one step).
  if (s.seen && s.last.Step >= step) s.cutFrom(step);
  s.last = {step, value};
  s.seen = true;
  if (s.n % s.every == 0) s.kept.push_back({step, value});
  ++s.n;
  // With keep_ 2, the fifth kept point triggers this: indexes 0, 2 and 4 stay, and from then on
  // every second point is kept.
  if (s.kept.size() > 2 * static_cast<size_t>(std::max(keep_, 1))) {
    size_t j = 0;
    for (size_t i = 0; i < s.kept.size(); i += 2) s.kept[j++] = s.kept[i];
    s.kept.resize(j);
    s.every *= 2;
    s.n = 0;
  }
}

std::vector<Key> Tail::Keys() const {
  std::vector<Key> keys;
  for (const auto& [k, _] : series_) keys.push_back(k);
  return keys;
}

std::vector<Point> Tail::Points(const std::string& name, const std::string& split) const {
  auto it = series_.find(Key{name, split});
  if (it == series_.end()) return {};
  std::vector<Point> pts = it->second.kept;
  // The newest point may have been thinned out, so it is added back to end the series at its true
  // last step.
  if (pts.empty() || pts.back().Step != it->second.last.Step) pts.push_back(it->second.last);
  return Downsample(pts, static_cast<size_t>(std::max(keep_, 0))).first;
}

std::optional<Point> Tail::Last(const Key& key) const {
  auto it = series_.find(key);
  if (it == series_.end() || !it->second.seen) return std::nullopt;
  return it->second.last;
}

std::optional<int64_t> Tail::LastStep() const {
  std::optional<int64_t> best;
  for (const auto& [_, s] : series_) {
    if (s.seen && (!best || s.last.Step > *best)) best = s.last.Step;
  }
  return best;
}

}  // namespace dovrel::metrics
