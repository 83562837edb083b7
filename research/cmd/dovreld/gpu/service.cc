// The GPU service's core: construction, machine bookkeeping, rows and leases, rental failures
// and the admin check.
#include <algorithm>
#include <memory>

#include "base/http/client.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

// Returns a function that runs fn the first time it is called and does nothing after.
std::function<void()> once(std::function<void()> fn) {
  // The flag is shared because a std::function can be copied: all copies then count as one, and fn
  // runs once however many of them are called.
  auto done = std::make_shared<std::once_flag>();
  return [done, fn = std::move(fn)] { std::call_once(*done, fn); };
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace

// The release function is taken out before it runs, so calling this again, or without a claim,
// does nothing.
void remoteCall::unclaim() {
  if (release) std::exchange(release, nullptr)();
}

// Keeps pointers to the configuration, the core and the runs, so these must outlive the service. A
// rental client passed in is used as it is; with none, one is built from the configuration.
gpuService::gpuService(const gpuConfig& cfg, core::workService& core, const runActivity* runs, base::Logger log,
                       std::unique_ptr<autodlAPI> rental)
    : cfg_(&cfg),
      core_(&core),
      runs_(runs),
      log_(std::move(log)),
      autodl_(std::move(rental)),
      ssh_(std::make_unique<realSSH>(cfg.Signer)) {
  if (!autodl_) {
    autodl::Client::Options o{
        .BaseURL = cfg.BaseURL.empty() ? std::string(autodl::kDefaultBaseURL) : cfg.BaseURL,
        .Token = cfg.token,
        .HTTP = std::make_shared<base::http::Client>(base::http::ClientOptions{
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(autodl::kRequestTimeout)}),
        .Log = log_,
    };
    if (!cfg.RecordDir.empty()) o.Record = autodl::Recorder{.Dir = cfg.RecordDir};
    // Only logs, and the client is built either way. Plain http to a loopback host gets no
    // warning, since that traffic stays on the machine.
    if (auto u = base::URL::Parse(o.BaseURL); u && u->scheme == "http" && !loopbackHost(u->Hostname())) {
      log_.Warn("gpu: the rental token travels in clear text", {{"base_url", o.BaseURL}});
    }
    autodl_ = std::make_unique<autodl::Client>(std::move(o));
  }
}

// Creates the state on first use. Each state is held by pointer, so the returned reference stays
// valid while the map grows and can be used after imu_ is released.
instState& gpuService::inst(const std::string& id) {
  std::lock_guard lock(imu_);
  std::unique_ptr<instState>& s = insts_[id];
  if (!s) s = std::make_unique<instState>();
  return *s;
}

// Raises one counter of a machine and returns the function that lowers it again. Dropping that
// function without calling it leaves the machine counted as in use. It must run while the service
// still exists, as it refers to the service and the state.
std::function<void()> gpuService::count(const std::string& id, int64_t instState::*counter) {
  instState& s = inst(id);
  {
    // Taken only after inst has returned, because inst locks imu_ itself.
    std::lock_guard lock(imu_);
    ++(s.*counter);
  }
  return once([this, &s, counter] {
    std::lock_guard lock(imu_);
    --(s.*counter);
  });
}

// Looks up without creating, so asking about an unknown machine gives 0 and adds no state.
int64_t gpuService::countOf(const std::string& id, int64_t instState::*counter) const {
  std::lock_guard lock(imu_);
  auto it = insts_.find(id);
  return it != insts_.end() ? (*it->second).*counter : 0;
}

std::function<void()> gpuService::claim(const std::string& id) { return count(id, &instState::claims); }

// The old claim is given up first, so a call holds at most one machine, also when it moves to
// another.
void gpuService::claimFor(remoteCall& call, const std::string& id) {
  call.unclaim();
  call.release = claim(id);
}

std::function<void()> gpuService::beginPull(const std::string& id) { return count(id, &instState::pulls); }
int64_t gpuService::claims(const std::string& id) const { return countOf(id, &instState::claims); }
int64_t gpuService::pulling(const std::string& id) const { return countOf(id, &instState::pulls); }

// Busy means an open claim, a pull under way or an active run. The three are read one after
// another, not as one snapshot, and without a runs object the last is left out.
bool gpuService::instBusy(const std::string& id) const {
  return claims(id) > 0 || pulling(id) > 0 || (runs_ != nullptr && runs_->busyInstance(id));
}

// An error means the leases could not be listed, while an empty optional means the machine has no
// open lease; callers must keep the two apart.
base::Result<std::optional<dovrelapi::GpuLease>> gpuService::openLeaseOf(const base::Context& ctx,
                                                                         const std::string& id) const {
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) return base::Fail(leases.error());
  for (dovrelapi::GpuLease& l : *leases) {
    if (l.instance_id == id && l.Open()) return std::optional(std::move(l));
  }
  return std::optional<dovrelapi::GpuLease>();
}

// Returns true only when this call closed the lease. The caller's copy is updated only then, and a
// null lease gives false.
base::Result<bool> gpuService::closeLease(const base::Context& ctx, dovrelapi::GpuLease* lease,
                                          std::string_view reason) const {
  if (lease == nullptr) return false;
  base::Result<dovrelapi::GpuLease> r = core_->api().PatchGpuLease(
      ctx, lease->id, {.state = "closed", .closed_reason = std::string(reason)});
  if (!r) {
    const dovrelapi::APIError* e = dovrelapi::FindAPIError(r.error());
    if (e != nullptr && (e->Status == 404 || e->Status == 409)) return false;  // gone or closed already
    return base::Fail(r.error());
  }
  lease->state = "closed";
  lease->closed_reason = reason;
  return true;
}

// On success the row is replaced by the updated one from the reply; on failure it keeps its old
// values.
base::Status gpuService::markReleased(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                      std::string_view note) const {
  dovrelapi::GpuInstancePatch p{.state = "released", .platform_status = "released", .platform_checked = true};
  if (!note.empty()) p.note = std::string(note);
  p.released = true;
  if (row.running_since) p.running_since = nlohmann::ordered_json(nullptr);  // the running clock stops
  base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(ctx, row.id, p);
  if (!r) return base::Fail(serverError(r.error()));
  row = std::move(*r);
  return base::Ok();
}

// A note is not worth failing the caller's work for: a failure is logged and the row stays as it
// was.
void gpuService::setNote(const base::Context& ctx, dovrelapi::GpuInstance& row, std::string_view note) const {
  base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(ctx, row.id, {.note = limitNote(note)});
  if (!r) {
    log_.Warn("gpu: cannot record note", {{"instance", row.name}, {"err", r.error()}});
    return;
  }
  row = std::move(*r);
}

// Records a platform status and keeps the running clock. Uptime is added in pieces, one per check,
// so the method relies on the row carrying the time of the previous check.
base::Status gpuService::observe(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                 const std::string& status) const {
  dovrelapi::GpuInstancePatch p{.platform_status = status, .platform_checked = true};
  base::Time now = core_->now();
  if (status == "running") {
    if (row.running_since) {
      base::Time start = row.running_since->time;
      // Counts from the later of start and last check, so no stretch is added twice. Running since
      // 10:00, checked at 10:05 and now 10:07 adds 120 seconds, not 420.
      if (row.platform_checked_at && row.platform_checked_at->time > start) start = row.platform_checked_at->time;
      int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      // A zero or negative span, as after a clock set back, adds nothing.
      if (seconds > 0) p.add_uptime_seconds = seconds;
    } else {
      // The first sight of a running machine just starts the clock; uptime is added from the next
      // check on.
      p.running_since = dovrelapi::RunningSinceAt(base::In(now, base::Zone::kLocal));
    }
  } else if (row.running_since) {
    // Clears the clock when the machine no longer runs. The time since the last check is not
    // added.
    p.running_since = nlohmann::ordered_json(nullptr);
  }
  base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(ctx, row.id, p);
  if (!r) return base::Fail(r.error());
  row = std::move(*r);
  return base::Ok();
}

// For callers that go on even when the status cannot be recorded.
void gpuService::observeQuiet(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::string& status) const {
  if (base::Status st = observe(ctx, row, status); !st) {
    log_.Warn("gpu: cannot record platform status", {{"instance", row.name}, {"status", status}, {"err", st.error()}});
  }
}

// A true result from Sleep means the wait was cut short; the context's own error is returned, or a
// general one if it has none.
base::Status gpuService::sleepCtx(const base::Context& ctx, base::Duration d) const {
  if (core_->clock().Sleep(ctx, d)) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  return base::Ok();
}

// Free functions of the feature.

base::Result<caller> requireGPUAdmin(core::workService& core, const Request& r) {
  // A caller that cannot be identified keeps the error from anyCaller; one that is known but not
  // allowed gets 403.
  base::Result<caller> c = core::anyCaller(core, r);
  if (!c) return c;
  // An agent acts for its member but never administers machines, even an administrator's agent.
  if (c->Caller.IsAgent() || !c->Caller.IsAdmin()) {
    return base::Fail(apiErr(403, "forbidden", "只有工作区管理员可以管理 GPU 实例。"));
  }
  return c;
}

bool queryBool(const Request& r, std::string_view key) { return yesValue(r.Query(key)); }

// Ignores case and outer spaces, so " TRUE " is yes. Everything else, including an empty value and
// "on", is no.
bool yesValue(std::string_view v) {
  std::string w = base::ToLower(base::TrimSpace(v));
  return w == "1" || w == "yes" || w == "true";
}

// Both cases answer 502. An error reported by the platform itself is shown with its message, or
// its code if the message is blank; any other error is told as no response. The cause stays
// attached.
apiError platformError(std::string_view what, const base::Error& err) {
  if (const autodl::Error* e = autodl::AsServiceError(err)) {
    std::string_view text = base::TrimSpace(e->Msg).empty() ? std::string_view(e->Code) : std::string_view(e->Msg);
    return apiErr(502, "platform_error", "{}失败：{}", what, text)
        .with(JSON{{"platform_code", e->Code}, {"platform_msg", e->Msg}})
        .because(err);
  }
  return apiErr(502, "platform_error", "{}失败：平台没有回应，请稍后再试。", what).because(err);
}

std::string platformNote(const base::Error& err) {
  if (const autodl::Error* e = autodl::AsServiceError(err)) return limitNote(e->Code + ": " + e->Msg);
  return limitNote(err.message());
}

bool isAbsent(const base::Error& err) { return autodl::IsAbsent(err); }
bool isAlreadyStopped(const base::Error& err) { return autodl::IsAlreadyStopped(err); }

// Cuts by characters rather than bytes, so a Chinese character is never split. A longer text keeps
// its first 300 characters plus the ellipsis, 301 in all; equal sizes mean nothing was cut.
std::string limitNote(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string_view cut = base::CutRunes(t, 300);
  if (cut.size() == t.size()) return std::string(t);
  return std::string(cut) + "…";
}

const base::Record& recordOf(const platformItem*) {
  static const base::Record r("platform item", {
      {"uuid", &platformItem::UUID},
      {"name", &platformItem::Name},
      {"status", &platformItem::Status},
      {"gpu_amount", &platformItem::GpuAmount},
  });
  return r;
}

}  // namespace dovrel::dovreld::gpu
