/*
 * Turns frames into JSON lines on an HTTP answer. Phases, output chunks and pings all go through
 * send, which alone writes lines and records when the last one went out. The pinger reads that
 * time to decide whether the stream has been quiet. Since mu_ is not recursive, no method may call
 * send or addBytes while holding it.
 */
#include "research/cmd/dovreld/core/stream.h"

#include "base/json.h"
#include "base/record.h"

namespace dovrel::dovreld::core {

void beginStream(base::http::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "application/x-ndjson");
  // Asks a buffering proxy in front to pass each line on at once.
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

size_t outputWriter::Write(std::string_view data) {
  if (data.empty()) return 0;
  s_->addBytes(static_cast<int64_t>(data.size()));
  s_->send(dovrelapi::RemoteFrame{.type = "output", .data = std::vector<uint8_t>(data.begin(), data.end())});
  return data.size();
}

stream::stream(base::http::ResponseWriter& w, const base::Clock& clock)
    : w_(&w), clock_(&clock), last_(clock.Now()) {}

void stream::send(const dovrelapi::RemoteFrame& f) {
  // Encoded before the lock: a slow encoder never holds up the other senders.
  base::Result<std::string> line = base::MarshalJSON(base::WriteRecord(f), base::kJSONLine);
  // A frame that cannot be encoded is lost alone; the stream stays usable.
  if (!line) return;
  std::lock_guard lock(mu_);
  if (broken_) return;
  if (base::Status st = w_->Write(*line); !st) {
    broken_ = true;
    return;
  }
  if (base::Status st = w_->Flush(); !st) {
    broken_ = true;
    return;
  }
  // Reached only after a successful flush; pings count too, so each restarts the quiet time.
  last_ = clock_->Now();
}

void stream::sendPhase(std::string_view name, std::string message) {
  send(dovrelapi::RemoteFrame{.type = "phase", .phase = std::string(name), .message = std::move(message)});
}

void stream::addBytes(int64_t n) {
  std::lock_guard lock(mu_);
  bytes_ += n;
}

int64_t stream::outBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void stream::pinger(const base::Context& ctx, base::Duration interval) {
  base::Duration tick = interval / 5;
  // Integer division can give zero for a tiny interval, and the loop would then spin.
  if (tick <= base::Duration::zero()) tick = interval;
  while (!clock_->Sleep(ctx, tick)) {
    base::Duration quiet;
    {
      std::lock_guard lock(mu_);
      quiet = clock_->Now() - last_;
    }
    // With interval 15 s the checks come every 3 s.
    if (quiet >= interval) send(dovrelapi::RemoteFrame{.type = "ping"});
  }
}

// Waits for a write in progress, so w_ is untouched by send once this returns.
void stream::detach() {
  std::lock_guard lock(mu_);
  broken_ = true;
}

void stream::flush() {
  std::lock_guard lock(mu_);
  if (!broken_) (void)w_->Flush();
}

}  // namespace dovrel::dovreld::core
