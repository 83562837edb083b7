// POST /dovrel/api/data/push: the data behind a work copy's DVC outputs (all, or the ones named)
// goes to the GPU machines' shared data root, streamed as one frame per object, or a dry run
// tells from the platform's rows what is not pushed yet.
#include <thread>

#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/data/data.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::data {

namespace {


}  // namespace

// Fills in->push from the body, reading at most kBodyLimit; handleDataPush then works on the
// parsed request.
base::Status pushIn::readBody(Request& r, pushIn* in) { return core::readLargeBody(r, pushIn::kBodyLimit, &in->push); }

// Does every check that can refuse with an HTTP status before servePush begins the stream. Once
// the stream has begun, a failure can be told only as a frame in it.
base::Status dataService::handleDataPush(const Request& r, const caller& c, const pushIn& in, ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  const dovrelapi::DataPushRequest& req = in.push;
  auto at = core_->workCopyAt(r.context(), c.Caller, req.cwd,
                              "当前目录不在你的工作副本里，没有可推送的数据：先 `lab checkout` 再用 `lab data push`。");
  if (!at) return base::Fail(at.error());
  const auto& [wc, wcPath] = *at;
  // Asked before the GPU side is prepared, so a caller who may not act on the copy is refused
  // without involving it.
  if (base::Status st = core::workService::requireActor(c.Caller, wc); !st) return base::Fail(st.error());
  base::Result<std::unique_ptr<gpuPushes::push>> p = gpu_->prepare(r.context(), c, wc, wcPath, req.cwd, req.session_id);
  if (!p) return base::Fail(p.error());

  std::vector<std::string> repos;
  for (const dovrelapi::Repo& repo : wc.repos) repos.push_back(repo.dir);
  base::Result<dvcpush::Found> found = dvcpush::FindOuts(wcPath, repos);
  if (!found) {
    return base::Fail(apiErr(500, "internal_error", "无法读取工作副本里的 .dvc 文件。").because(found.error()));
  }
  // Skipped .dvc files do not fail the push; the log is where their reasons show.
  for (const dvcpush::Skipped& k : found->skipped) {
    log_.Info("data push: .dvc file skipped", {{"file", k.DVCFile}, {"reason", k.Reason}});
  }
  std::vector<dvcpush::Out> outs = std::move(found->outs);
  // With no paths in the request, all outputs found go on to the push.
  if (!req.paths.empty()) {
    base::Result<std::vector<dvcpush::Out>> chosen = dvcpush::Select(outs, wcPath, req.cwd, req.paths);
    if (!chosen) {
      // A path that matches no output is told apart from other selection errors: 422 with the path
      // here, 400 for the rest, such as a path above the work copy.
      if (const dvcpush::NoOutError* e = chosen.error().As<dvcpush::NoOutError>()) {
        return base::Fail(apiErr(422, "no_dvc_output", "{} 不是 DVC 管理的数据（没有对应的 .dvc 文件）。", e->Path));
      }
      return base::Fail(apiErr(400, "invalid_request", "路径不在当前工作副本里：{}",
                               base::TrimPrefix(chosen.error().message(), "dvcpush: "))
                            .because(chosen.error()));
    }
    outs = std::move(*chosen);
  }
  // Ok is returned whatever the push came to, since its outcome is already in the stream.
  servePush(w, r, **p, wc, c, outs, req.dry_run);
  return base::Ok();
}

// Runs the push on this thread while a second one sends pings on the same stream. Success ends
// with a summary and an exit frame, failure with one error frame, cancellation with no closing
// frame.
void dataService::servePush(ResponseWriter& w, const Request& r, gpuPushes::push& p, const dovrelapi::WorkCopy& wc,
                            const caller& c, const std::vector<dvcpush::Out>& outs, bool dryRun) {
  // The push ends when the client leaves or the service stops.
  base::Context ctx = r.context().WithCancel();
  // Ties the service's life to this request's context, so either one ending makes ctx done for
  // both the push and the pinger.
  base::Context::Registration stop = gpu_->life().OnDone([ctx] { ctx.Cancel(); });
  core::beginStream(w);
  core::stream s(w, core_->clock());
  s.flush();
  std::thread pinger([&] { s.pinger(ctx, gpu_->pingEvery()); });
  const base::Time started = core_->now();
  // Starts as zero counts, so a work copy without outputs skips the run and still gets a summary
  // and exit 0.
  base::Result<dvcpush::Counts> n = dvcpush::Counts{};
  if (!outs.empty()) n = p.run(ctx, s, outs, dryRun);
  int64_t exit = 0;
  std::string code;
  if (n) {
    s.send({.type = "summary",
            .pushed = n->pushed,
            .exists = n->exists,
            .missing = n->missing,
            .failed = n->failed,
            .bytes = n->bytes});
    // One missing object and no failed one gives exit 1 in a real push; the same counts in a dry
    // run give 0, as there they are the answer and not a failure.
    exit = !dryRun && n->missing + n->failed > 0 ? 1 : 0;
    s.send({.type = "exit", .status = exit});
  } else if (ctx.Done()) {
    // Checked before the error itself, so whatever error a cancelled run returns is logged as
    // "cancelled" and not reported as a failure.
    code = "cancelled";
  } else {
    const apiError* found = n.error().As<apiError>();
    // An apiError keeps its code and message; any other error is wrapped, so the client sees a
    // general text and the cause goes to the log.
    apiError e = found != nullptr ? *found : apiErr(500, "internal_error", "协作服务内部错误。").because(n.error());
    code = e.Code;
    s.send({.type = "error", .error = dovrelapi::Error{.Code = e.Code, .Message = e.Message, .Details = e.Details}});
    // A refusal below 500 without a cause gets no warning; its code still appears in the request
    // line below.
    if (e.Cause || e.Status >= 500) {
      log_.Warn("data push failed", {{"holder", p.holder()}, {"code", e.Code}, {"err", e.text()}});
    }
  }
  // The pinger uses ctx and s by reference, so it must be told to stop and be joined before they
  // go out of scope. Joining without the cancel would wait on a loop that may have no other reason
  // to end.
  ctx.Cancel();
  pinger.join();
  const dovrelapi::Caller& who = c.Caller;
  // Written for every outcome. After an error or a cancellation exit is still 0, so the error
  // field is the one that tells them from success.
  log_.Info("data push request",
            {{"member", wc.owner_name},
             {"agent", who.IsAgent() ? workcopy::AgentShortName(who.actor.agent_name, who.actor.agent_id) : ""},
             {"issue", wc.issue_identifier},
             {"holder", p.holder()},
             {"instance", p.instance()},
             {"dry_run", dryRun},
             {"outs", static_cast<int64_t>(outs.size())},
             {"duration", std::chrono::round<std::chrono::milliseconds>(core_->now() - started)},
             {"exit", exit},
             {"error", code}});
}

}  // namespace dovrel::dovreld::data
