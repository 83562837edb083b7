/*
 * Compares the bytes sent with the bytes acknowledged, and the age of the oldest open write with
 * past latencies, to decide whether output may go out. noteSent stamps each write, ack retires the
 * stamps it covers and records a latency, and admit judges by both. A client that falls behind
 * passes through requested to awaitSnapshot, and snapshotArrived makes it live again. Hiding the
 * view overrides the other states until setFocus(true), which also leads to awaitSnapshot.
 */
#include "research/cmd/dovreld/sessions/flow.h"

#include <algorithm>

namespace dovrel::dovreld::sessions {

flow::flow(const base::Clock& clock) : clock_(&clock) {}

void flow::noteSent(uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  sent_ += n;
  marks_.push_back({sent_, clock_->Now()});
}

bool flow::ack(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // The cap keeps acked_ at or below sent_, so the unsigned sent_ - acked_ in admit can't wrap.
  bytes = std::min(bytes, sent_);
  if (bytes <= acked_) return false;
  acked_ = bytes;
  const base::Time t = clock_->Now();
  bool any = false;
  base::Time at{};
  // One acknowledgement may cover several writes; the newest covered one gives the latency. With
  // marks at 1000 and 2000, ack(1500) retires just the first.
  while (!marks_.empty() && marks_.front().total <= acked_) {
    any = true;
    at = marks_.front().at;
    marks_.pop_front();
  }
  if (any) {
    // Once all slots are filled, the oldest latency is overwritten, so an early fast answer stops
    // counting.
    lat_[nlat_ % kLatencies] = t - at;
    ++nlat_;
  }
  return state_ == state::behind && sent_ == acked_;
}

base::Duration flow::fastestLocked() const {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(nlat_, kLatencies));
  if (n == 0) return kFirstLatency;
  return *std::min_element(lat_.begin(), lat_.begin() + static_cast<std::ptrdiff_t>(n));
}

flow::admission flow::admit(size_t, uint64_t queued) {
  std::lock_guard lock(mu_);
  if (state_ != state::live) {
    if (state_ == state::hidden) unseen_ = true;
    return {};
  }
  const base::Time t = clock_->Now();
  const bool late = !marks_.empty() && t - marks_.front().at > fastestLocked() + kSlack;
  if (late || sent_ - acked_ + queued > kInFlight) {
    state_ = state::behind;
    behindSince_ = t;
    return {.admitted = false, .fellBehind = true};
  }
  return {.admitted = true};
}

bool flow::markBehind() {
  std::lock_guard lock(mu_);
  if (state_ != state::live) return false;
  state_ = state::behind;
  behindSince_ = clock_->Now();
  return true;
}

bool flow::needSnapshotNow() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case state::behind:
      return sent_ == acked_ || clock_->Now() - behindSince_ > kSnapshotWait;
    case state::awaitSnapshot:
      return clock_->Now() - requestedAt_ > kSnapshotWait;
    default:
      return false;
  }
}

void flow::requested() {
  std::lock_guard lock(mu_);
  if (state_ == state::behind) state_ = state::awaitSnapshot;
  // Set in awaitSnapshot too, so a repeated request starts a new wait.
  requestedAt_ = clock_->Now();
}

void flow::snapshotArrived() {
  std::lock_guard lock(mu_);
  if (state_ != state::behind && state_ != state::awaitSnapshot) return;
  state_ = state::live;
  acked_ = sent_;
  marks_.clear();
}

uint64_t flow::alignAtSnapshot() {
  std::lock_guard lock(mu_);
  acked_ = sent_;
  marks_.clear();
  return sent_;
}

bool flow::setFocus(bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    state_ = state::hidden;
    return false;
  }
  if (state_ != state::hidden) return false;
  state_ = state::awaitSnapshot;
  unseen_ = false;
  return true;
}

bool flow::activityNote() {
  std::lock_guard lock(mu_);
  if (state_ != state::hidden || !unseen_) return false;
  const base::Time t = clock_->Now();
  // unseen_ stays set here, so the held-back note is given by a later call.
  if (noted_ && t - lastNote_ < kNoteEvery) return false;
  unseen_ = false;
  noted_ = true;
  lastNote_ = t;
  return true;
}

flow::state flow::current() {
  std::lock_guard lock(mu_);
  return state_;
}
uint64_t flow::sent() {
  std::lock_guard lock(mu_);
  return sent_;
}
uint64_t flow::acked() {
  std::lock_guard lock(mu_);
  return acked_;
}

}  // namespace dovrel::dovreld::sessions
