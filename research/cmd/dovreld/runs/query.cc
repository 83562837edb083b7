// Run queries and the local stop: which work copy holds a directory, the runs a query means, one
// run by its id, who may stop a run, and the list, get and stop routes.
#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::runs {

namespace {

constexpr size_t kDefaultListLimit = 50;
constexpr size_t kMaxListLimit = 200;
// Counted in runes, not bytes, and without the ellipsis that limitNote adds.
constexpr size_t kNoteLimit = 300;

// A manifest without a unit falls back to the name built from its id: run 20240305-090702-ab12
// gives dovrel-run-20240305-090702-ab12.service. handleStop uses the result both to stop the unit
// and to ask whether it is active.
std::string unitOf(const dovrelapi::Manifest& m) {
  return m.unit.empty() ? "dovrel-run-" + m.run_id + ".service" : m.unit;
}

// Returns the manifest text as an answer's value, numbers kept as written.
nlohmann::ordered_json rawValue(std::string_view raw) {
  // Gives JSON null for text that does not parse, so the typed part of the answer still goes out.
  return base::ParseJSON<nlohmann::ordered_json>(raw, {.keep_number_text = true}).value_or(nullptr);
}

}  // namespace

// Trims first, then counts, so surrounding blanks never cause a cut. A text of 300 runes is
// returned whole; one of 301 keeps its first 300 and gets the ellipsis. Cutting by runes keeps
// multi-byte characters intact.
std::string limitNote(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (base::RuneCount(t) <= kNoteLimit) return std::string(t);
  return std::string(base::CutRunes(t, kNoteLimit)) + "…";
}

// Supplies the message for a directory outside any work copy and gives the pair from the longer
// overload named fields.
base::Result<located> runLookup::workCopyAt(const base::Context& ctx, const dovrelapi::Caller& caller,
                                            const std::string& cwd) const {
  auto at = workCopyAt(ctx, caller, cwd, fmt::format("没有找到包含当前目录的工作副本（{}）。", cwd));
  if (!at) return base::Fail(at.error());
  return located{std::move(at->first), std::move(at->second)};
}

// Turns the caller's locator into the projects to search. A directory or a work copy also fixes
// the work copy id, and an issue fixes its identifier, so a scope carries one of the two.
base::Result<runScope> runLookup::scope(const base::Context& ctx, const caller& c,
                                        const dovrelapi::RunLocator& where) const {
  const std::string cwd(base::TrimSpace(where.cwd));
  const std::string issue(base::TrimSpace(where.issue));
  const std::string workCopy(base::TrimSpace(where.work_copy));
  // Adds the three tests as 0 or 1 after trimming. A cwd together with an issue makes 2 and none
  // makes 0, and both are refused, so the branches below need no order of precedence.
  if ((!cwd.empty()) + (!issue.empty()) + (!workCopy.empty()) != 1) {
    return base::Fail(apiErr(400, "invalid_request", "cwd、issue、work_copy 必须恰好给一个。"));
  }
  if (!cwd.empty()) {
    base::Result<located> at = workCopyAt(ctx, c.Caller, cwd);
    if (!at) return base::Fail(at.error());
    return runScope{.projects = {at->copy.project}, .workCopyID = at->copy.id};
  }
  if (!workCopy.empty()) {
    base::Result<dovrelapi::WorkCopy> wc = core_->loadWorkCopy(ctx, c.Caller, workCopy);
    if (!wc) return base::Fail(wc.error());
    // The path itself is not used here. The call is made for its check, so that a record with an
    // unexpected path stops the query.
    if (base::Result<std::string> path = core_->checkedPath(*wc); !path) {
      return base::Fail(apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(path.error()));
    }
    return runScope{.projects = {wc->project}, .workCopyID = wc->id};
  }
  // Checked before resolve, so malformed text is answered with 400 without a lookup.
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  base::Result<core::resolved> res = core_->resolve(ctx, c.Credential, issue);
  if (!res) return base::Fail(res.error());
  if (!res->Map.Managed || !res->Map.Project) {
    return base::Fail(apiError{.Status = 422, .Code = "not_managed", .Message = res->Map.Message});
  }
  // Takes the identifier from the resolved issue, not the caller's text, so an id and a number for
  // the same issue give the same scope.
  return runScope{.projects = {res->Map.Project->Name}, .issue = res->Issue.identifier};
}

// Tries the scope's projects in order and returns the first that has a manifest for the id, with
// both the decoded record and its raw text.
base::Result<foundRun> runLookup::find(const runScope& scope, const std::string& id) const {
  const apiError notFound = apiErr(404, "not_found", "找不到运行 {}。", id);
  // The id becomes part of a path below, so its form is checked first. A malformed id gets the
  // same answer as an unknown one.
  if (!dovrelapi::IsRunID(id)) return base::Fail(notFound);
  for (const std::string& project : scope.projects) {
    const std::string dir = core_->layout().OutputsDir(project, id);
    base::Result<std::string> raw = base::ReadRegularFile(base::Join(dir, "manifest.json"));
    // Only a missing file moves on to the next project. Any other failure is reported, because
    // "not found" would hide a run that exists.
    if (!raw && raw.error().Is(base::kNotExist)) continue;
    if (!raw) return base::Fail(apiErr(500, "internal_error", "运行 {} 的清单无法读取。", id).because(raw.error()));
    base::Result<dovrelapi::Manifest> m = decodeManifest(*raw);
    if (!m) return base::Fail(apiErr(500, "internal_error", "运行 {} 的清单无法读取。", id).because(m.error()));
    return foundRun{std::move(*m), std::move(*raw), dir};
  }
  return base::Fail(notFound);
}

// The user must match in every case. An agent must also be the one that started the run, while a
// member acting in person may stop runs started by their agents. handlePull applies the same rule.
base::Status mayStopRun(const dovrelapi::Caller& c, const dovrelapi::Manifest& m) {
  if (!base::EqualFold(m.initiator.user_id, c.user.id)) {
    return base::Fail(apiErr(403, "not_owner", "只有发起这次运行的成员（{}）可以停止它。", m.initiator.member));
  }
  if (c.IsAgent() && !base::EqualFold(c.actor.agent_id, m.initiator.agent_id)) {
    return base::Fail(apiErr(403, "not_owner", "这次运行不是你（agent {}）发起的。", c.actor.agent_name));
  }
  return base::Ok();
}

base::Result<runList> runService::handleList(const base::Context& ctx, const caller& c, const runsQuery& in) {
  size_t limit = kDefaultListLimit;
  if (std::string_view l = base::TrimSpace(in.limit); !l.empty()) {
    base::Result<int64_t> n = base::ParseInt(l, 10, 64);
    // Zero and negatives are refused before the cast to size_t, which would turn -1 into a huge
    // number. A limit of "500" is accepted and lowered to 200.
    if (!n || *n <= 0) return base::Fail(apiErr(400, "invalid_request", "limit 必须是正整数。"));
    limit = std::min<size_t>(static_cast<size_t>(*n), kMaxListLimit);
  }
  base::Result<runScope> sc = lookup_->scope(ctx, c, {.cwd = in.cwd, .issue = in.issue, .work_copy = in.work_copy});
  if (!sc) return base::Fail(sc.error());
  std::vector<manifestDir> list = lookup_->newestManifests(*sc, limit);
  runList out;
  for (manifestDir& r : list) {
    // Works out the state now, since the one stored in the manifest may lag behind the process.
    const std::string live = state(ctx, r.dir, r.m);
    out.runs.push_back(runOf(r.m, r.dir, live));
  }
  return out;
}

// Answers from the manifest on disk, after an optional pull for a running remote run, and
// refreshes the platform's row on the way.
base::Result<runAnswer> runService::handleGet(const base::Context& ctx, const caller& c, const runQuery& in) {
  base::Result<runScope> sc = lookup_->scope(ctx, c, {.cwd = in.cwd, .issue = in.issue, .work_copy = in.work_copy});
  if (!sc) return base::Fail(sc.error());
  base::Result<foundRun> f = lookup_->find(*sc, in.id);
  if (!f) return base::Fail(f.error());
  // Any other value, including an empty one, means no pull and is not an error.
  if (std::string pull = base::ToLower(base::TrimSpace(in.pull)); pull == "1" || pull == "yes" || pull == "true") {
    if (f->m.IsRemote() && f->m.state == "running") {
      pullNow(ctx, f->m, f->dir);
      // pullNow may have rewritten the manifest, so the record and raw text are loaded again. If
      // that fails, the earlier copy still serves.
      if (base::Result<foundRun> again = lookup_->find(*sc, in.id); again) f = std::move(again);
    }
  }
  const std::string live = state(ctx, f->dir, f->m);
  lookup_->index(ctx, f->m, f->dir, live, false);
  runAnswer out{runOf(f->m, f->dir, live)};
  out.run.manifest = rawValue(f->raw);
  return out;
}

// Remote runs branch off to stopRemote after the shared checks. A local run is stopped through its
// unit, and its end is then taken from the manifest or, if nothing was recorded, written here.
base::Result<runAnswer> runService::handleStop(const base::Context& ctx, const caller& c, const stopIn& in) {
  base::Result<runScope> sc = lookup_->scope(ctx, c, in.locator);
  if (!sc) return base::Fail(sc.error());
  base::Result<foundRun> f = lookup_->find(*sc, in.id);
  if (!f) return base::Fail(f.error());
  if (base::Status may = mayStopRun(c.Caller, f->m); !may) return base::Fail(may.error());
  if (f->m.IsRemote()) return stopRemote(ctx, c, *f);
  if (state(ctx, f->dir, f->m) != "running") {
    return base::Fail(apiErr(409, "run_not_running", "运行 {} 没有在运行。", in.id));
  }

  const std::string unit = unitOf(f->m);
  // op bounds the calls to the unit manager and is cancelled by hand, so every return from here on
  // must do it.
  base::Context op = core_->opContext(ctx);
  base::Status stopped = units_.Stop(op, unit);
  if (!stopped) {
    op.Cancel();
    return base::Fail(apiErr(500, "internal_error", "停止运行 {} 失败：{}", in.id, sysrun::StderrTail(stopped.error(), 1))
                          .because(stopped.error()));
  }
  log_.Info("run stopped", {{"member", c.Caller.short_name},
                            {"agent", c.Caller.IsAgent() ? workcopy::AgentShortName(c.Caller.actor.agent_name,
                                                                                   c.Caller.actor.agent_id)
                                                         : std::string()},
                            {"run", in.id},
                            {"unit", unit}});

  // Read again because the wrapper may have recorded the end while the unit was stopping.
  base::Result<std::string> raw = base::ReadRegularFile(base::Join(f->dir, "manifest.json"));
  base::Result<dovrelapi::Manifest> m = raw ? decodeManifest(*raw) : base::Fail(raw.error());
  if (!m) {
    op.Cancel();
    return base::Fail(apiErr(500, "internal_error", "运行 {} 的清单无法读取。", in.id).because(m.error()));
  }
  base::Result<bool> active = units_.IsActive(op, unit);
  // If the unit's state could not be learned, active holds an error and the record is left as it
  // is.
  if (m->state != "finished" && active && !*active) {
    // The unit ended before its wrapper could record anything: record the end here, keeping
    // every key of the file.
    const std::string at = runTime(core_->now());
    auto finish = [&at](dovrelapi::Manifest& rec) {
      // Tested again on the copy read under the lock: the wrapper may have written its own end
      // since the check above, and that one wins.
      if (rec.state == "finished") return false;
      rec.state = "finished";
      rec.finished_at = at;
      // No real exit code is known; -1 makes outcomeOf report a failure.
      rec.exit_status = -1;
      rec.signal = "SIGTERM";
      rec.notes.push_back("在程序启动阶段被停止，包装进程没有来得及记录");
      return true;
    };
    base::Result<dovrelapi::Manifest> updated = lookup_->updateManifest(f->dir, finish);
    if (updated) {
      m = std::move(updated);
      if (base::Result<std::string> fresh = base::ReadRegularFile(base::Join(f->dir, "manifest.json")); fresh) {
        // Keeps the raw text in the answer in step with the record just written.
        raw = std::move(fresh);
      }
    } else {
      log_.Warn("runs: cannot record stop", {{"dir", f->dir}, {"err", updated.error()}});
      // The file could not be changed, so the end is applied to the copy in memory and the typed
      // answer still shows the run as finished.
      finish(*m);
    }
  }
  const std::string live = state(op, f->dir, *m);
  op.Cancel();
  lookup_->index(ctx, *m, f->dir, live, false);
  runAnswer out{runOf(*m, f->dir, live)};
  out.run.manifest = rawValue(*raw);
  return out;
}

}  // namespace dovrel::dovreld::runs
