/*
 * Turns a holder's spec file into checked settings and time limits. LoadSpec reads, decodes and
 * validates in that order, and the first step that fails ends the load with its error. timingOf
 * then starts from the defaults in timing and replaces those for which the spec has a nonzero
 * value.
 */
#include "research/internal/ptyhold/spec.h"

#include "base/io.h"

namespace dovrel::ptyhold {

base::Result<dovrelapi::HolderSpec> LoadSpec(std::string_view path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto spec = dovrelapi::DecodeHolderSpec(*text);
  if (!spec) return base::Fail(base::Error::Wrap(spec.error(), "spec " + std::string(path)));
  // These messages already begin with "spec:", so they are passed on without the path wrapper that
  // decoding errors get.
  if (auto st = validate(*spec); !st) return base::Fail(st.error());
  return spec;
}

base::Status validate(const dovrelapi::HolderSpec& s) {
  if (s.proto != dovrelapi::kHolderProto) {
    return base::Fail(fmt::format("spec: proto {}, want {}", s.proto, dovrelapi::kHolderProto));
  }
  if (s.session_id.empty()) return base::Fail("spec: session_id missing");
  if (!s.socket.starts_with("/")) return base::Fail("spec: socket must be an absolute path");
  if (!s.exit_file.starts_with("/")) return base::Fail("spec: exit_file must be an absolute path");
  // The emptiness test must come first, since argv[0] does not exist in an empty list.
  if (s.argv.empty() || s.argv[0].empty()) return base::Fail("spec: argv missing");
  for (int64_t v : {s.buffer, s.client_queue, s.idle_s, s.start_grace_ms, s.end_wait_ms, s.shutdown_wait_ms,
                    s.group_wait_ms, s.nudge_window_ms, s.repaint_delay_ms, s.frame_read_ms, s.frame_write_ms,
                    s.finish_wait_ms, s.drain_wait_ms, s.active_every_ms, s.max_conns}) {
    if (v < 0) return base::Fail("spec: negative limit");
  }
  return base::Ok();
}

// Expects a spec that passed validate: a negative buffer cast to size_t would become a huge limit.
timing timingOf(const dovrelapi::HolderSpec& s) {
  timing t;
  // Limits too long for a duration are cut to a few centuries, which means "never" here.
  static constexpr int64_t maxMillis = std::chrono::duration_cast<milliseconds>(Duration::max()).count() / 2;
  auto ms = [](int64_t v, Duration def) -> Duration {
    return v == 0 ? def : Duration(milliseconds(std::min(v, maxMillis)));
  };
  if (s.buffer != 0) t.buffer = static_cast<size_t>(s.buffer);
  if (s.client_queue != 0) t.clientQueue = static_cast<size_t>(s.client_queue);
  // Capping the seconds before multiplying keeps the product within maxMillis, so neither it nor
  // the conversion to nanoseconds overflows.
  if (s.idle_s != 0) t.idle = milliseconds(std::min(s.idle_s, maxMillis / 1000) * 1000);
  t.startGrace = ms(s.start_grace_ms, t.startGrace);
  t.endWait = ms(s.end_wait_ms, t.endWait);
  t.shutdownWait = ms(s.shutdown_wait_ms, t.shutdownWait);
  t.groupWait = ms(s.group_wait_ms, t.groupWait);
  t.nudgeWindow = ms(s.nudge_window_ms, t.nudgeWindow);
  t.repaintDelay = ms(s.repaint_delay_ms, t.repaintDelay);
  t.frameRead = ms(s.frame_read_ms, t.frameRead);
  t.frameWrite = ms(s.frame_write_ms, t.frameWrite);
  t.finishWait = ms(s.finish_wait_ms, t.finishWait);
  t.drainWait = ms(s.drain_wait_ms, t.drainWait);
  t.activeEvery = ms(s.active_every_ms, t.activeEvery);
  if (s.max_conns != 0) t.maxConns = static_cast<size_t>(s.max_conns);
  return t;
}

}  // namespace dovrel::ptyhold
