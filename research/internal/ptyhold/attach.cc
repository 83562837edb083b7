// Version-2 attach answers: the opening with its catch-up rule, snapshots kept within one frame,
// history with its cache, and peek.
#include "base/strings.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/ptyhold/holder.h"

namespace dovrel::ptyhold {
namespace {

using dovrelapi::EncodeRecord;
using dovrelapi::HolderEvent;
using dovrelapi::kHoldFrameData;
using dovrelapi::kHoldFrameJSON;

// A reconnecting client is given at most this much output instead of a snapshot.
constexpr uint64_t kCatchUpGap = 32768;
// Openings replay output in frames of this size.
constexpr size_t kOutputPiece = 32768;
// The largest serialised snapshot event sent as built; larger ones are rebuilt smaller so the
// event fits one frame.
constexpr size_t kSnapshotBudget = 1044480;

frame jsonFrame(std::string payload) { return frame{kHoldFrameJSON, MakePayload(std::move(payload))}; }

}  // namespace

std::optional<uint64_t> holder::deltaFromLocked(const dovrelapi::HoldRequest& req) {
  if (!req.since || req.epoch.empty() || req.epoch != spec_.nonce) return std::nullopt;
  const uint64_t since = *req.since;
  if (since < resizeSeq_ || since > seq_) return std::nullopt;
  if (seq_ - since > kCatchUpGap || ring_.Len() < seq_ - since) return std::nullopt;
  // The bytes after since were drawn at this size; at another one the client needs a repaint.
  if (req.cols != cols_ || req.rows != rows_) return std::nullopt;
  return since;
}

std::vector<frame> holder::openingV2Locked(const dovrelapi::HoldRequest& req) {
  HolderEvent hello{.type = "hello", .cols = cols_, .rows = rows_, .v = 2, .seq = seq_, .nonce = spec_.nonce};
  std::vector<frame> frames;
  if (auto since = deltaFromLocked(req)) {
    hello.delta = true;
    hello.seq = *since;
    frames.push_back(jsonFrame(EncodeRecord(hello)));
    const std::string missing = ring_.Tail(seq_ - *since);
    for (size_t off = 0; off < missing.size(); off += kOutputPiece) {
      frames.push_back(frame{kHoldFrameData, MakePayload(missing.substr(off, kOutputPiece))});
    }
  } else {
    frames.push_back(jsonFrame(EncodeRecord(hello)));
    frames.push_back(snapshotFrameLocked(true));
  }
  frames.push_back(jsonFrame(EncodeRecord(HolderEvent{.type = "ready"})));
  return frames;
}

frame holder::snapshotFrameLocked(bool reset) {
  scr_.catchUp(ring_, seq_);
  const auto [cols, rows] = scr_.size();
  auto attempt = [&](bool plain, int lines) {
    auto [text, alt] = scr_.snapshotWith(reset, plain, lines);
    return EncodeRecord(HolderEvent{.type = "snapshot", .cols = cols, .rows = rows, .seq = seq_, .alt = alt,
                                    .reset = reset, .data = std::move(text)});
  };
  std::string payload = attempt(false, 0);
  if (payload.size() > kSnapshotBudget) payload = attempt(true, 0);
  // Still too long: paint fewer rows, from the bottom, three quarters each time.
  for (int painted = rows; payload.size() > kSnapshotBudget && painted > 1;) {
    painted = painted * 3 / 4;
    payload = attempt(true, painted);
  }
  return jsonFrame(std::move(payload));
}

dovrelapi::HolderEvent holder::peekEventLocked() {
  scr_.catchUp(ring_, seq_);
  peekResult p = scr_.peek();
  return HolderEvent{.type = "peek", .cols = p.cols, .rows = p.rows, .lines = std::move(p.lines)};
}

void holder::replyHistory(const std::shared_ptr<hconn>& hc, int64_t lines, int64_t have) {
  std::unique_lock lock(mu_);
  scr_.catchUp(ring_, seq_);
  auto [cols, rows] = scr_.size();
  if (!(hist_ && hist_->seq == seq_ && hist_->cols == cols && hist_->rows == rows)) {
    // The history screen replays the whole ring: build it without holding up the output path,
    // then feed it what arrived meanwhile.
    std::string bytes = ring_.Bytes();
    std::string carry = scr_.carry(bytes);
    const uint64_t seq = seq_;
    lock.unlock();
    historyBuild build = startHistory(cols, rows, carry, bytes, seq);
    lock.lock();
    if (scr_.size() != std::pair{cols, rows} || !build.catchUp(ring_, seq_)) {
      // The size changed, or output the build had not seen left the ring: build anew, locked.
      scr_.catchUp(ring_, seq_);
      std::tie(cols, rows) = scr_.size();
      bytes = ring_.Bytes();
      carry = scr_.carry(bytes);
      build = startHistory(cols, rows, carry, bytes, seq_);
    }
    hist_ = historyCache{seq_, cols, rows, build.lines()};
  }
  historyCache::newestResult r = hist_->newest(lines);
  HolderEvent ev{.type = "history"};
  if (have < r.count) {
    ev.count = r.count;
    ev.more = r.more;
    ev.text = std::move(r.text);
  }
  hc->q.push(kHoldFrameJSON, MakePayload(EncodeRecord(ev)), true);
  // The client redraws its screen below the history it was given.
  if (ev.count > 0) {
    frame f = snapshotFrameLocked(true);
    hc->q.push(f.typ, f.data, true);
  }
}

}  // namespace dovrel::ptyhold
