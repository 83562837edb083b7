// The data push engine: the objects of the shared DVC cache behind a tree's outputs go once per
// region onto the data root that the region's machines share, a platform row records each, and
// the tree's outputs on the machine become links to them. It runs for `lab data push` (one frame
// per object), after every code sync and for shipped used projects (phases only). The caller
// holds the machine's syncMu and owns the connection.
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/dvcstage/dvcfiles.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::gpu {

namespace {

// Each limit covers one remote call. kExistsLimit is for the existence check, kScriptLimit for the
// commit and link scripts, kMarkLimit for the patch that closes a row. The rsync copy is under
// none of them: it runs with cfg_->PushTimeout.
constexpr auto kExistsLimit = std::chrono::seconds(30);
constexpr auto kScriptLimit = std::chrono::seconds(60);
constexpr auto kMarkLimit = std::chrono::seconds(30);
// Larger than kScriptOutput (1048576 against 65536) because the reply to the existence check grows
// with the number of objects asked about.
constexpr long kExistsOutput = 1 << 20;
constexpr long kScriptOutput = 64 << 10;
// Names per ListDataPushes call.
constexpr size_t kRowBatch = 500;

// Texts about a used project's data name that project; the work copy's own need no name.
std::string named(const remoteCall& call, const dataTree& tree, std::string text) {
  if (tree.project != call.wc.project) return tree.project + ": " + text;
  return text;
}

// The message is placed inside a sentence for the user, where the library's own prefix would be
// noise.
std::string withoutPrefix(std::string_view text) { return std::string(base::TrimPrefix(text, "dvcpush: ")); }

// Empty when the caller is not an agent; the row and the log lines then carry an empty agent name.
std::string agentOf(const remoteCall& call) {
  const dovrelapi::Caller& who = call.caller.Caller;
  return who.IsAgent() ? workcopy::AgentShortName(who.actor.agent_name, who.actor.agent_id) : "";
}

// Outs must not be empty. An object that several outputs share is shown under the first of them.
dovrelapi::RemoteFrame objectFrame(const dvcpush::Object& obj, std::string state, std::string message = {}) {
  return {.type = "object",
          .message = std::move(message),
          .object = obj.Name,
          .path = obj.Outs.front(),
          .kind = obj.Dir ? "dir" : "file",
          .size = obj.Size,
          .nfiles = obj.NFiles,
          .state = std::move(state)};
}

// The result still ends with ctx, only sooner if d runs out first. Callers pair it with
// cancelOnExit so that it is cancelled when they return.
base::Context limited(const base::Context& ctx, base::Duration d) {
  return ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(d));
}

// Removes a transfer's stage directory, and its machine's directory once that is empty.
struct stageCleanup {
  std::string dir;
  // Runs on every way out of transfer, also when staging stopped halfway. rmdir removes only an
  // empty directory, so the parent survives while another object is still staged there; that
  // failure is expected and ignored.
  ~stageCleanup() {
    (void)base::RemoveAll(dir);
    (void)::rmdir(base::Dir(dir).c_str());
  }
};

}  // namespace

// A work copy without repos leaves t.repos unset, which pushTree reads as the single repo "." at
// the root of the tree.
dataTree ownTree(const remoteCall& call) {
  dataTree t{.local = call.wcPath, .remote = codeDir(call.wc), .project = call.wc.project};
  if (!call.wc.repos.empty()) {
    t.repos.emplace();
    for (const dovrelapi::Repo& r : call.wc.repos) t.repos->push_back(r.dir);
  }
  return t;
}

// With no cache object to measure, the facts come from the output's own record. The ".dir" ending
// of the MD5 tells a directory from a file, and a file counts as 1.
dovrelapi::RemoteFrame missingFrame(const dataMissing& m) {
  const bool dir = m.out.Obj.MD5.ends_with(".dir");
  return {.type = "object",
          .message = m.message,
          .object = m.out.Obj.MD5,
          .path = m.out.Path(),
          .kind = dir ? "dir" : "file",
          .size = m.out.Obj.Size,
          .nfiles = dir ? m.out.Obj.NFiles : 1,
          .state = "missing"};
}

// The outputs decide the mode. An empty list pushes the whole tree and reports by phases; a list
// of two pushes just those two and sends a frame for each object. The counts are dropped here,
// having been logged by pushTree.
base::Status gpuService::pushData(const base::Context& ctx, remoteCall& call, core::stream& s,
                                  const std::vector<dvcpush::Out>& outputs) {
  base::Result<dvcpush::Counts> r = pushTree(ctx, call, s, outputs.empty() ? nullptr : &outputs, !outputs.empty(),
                                             ownTree(call));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// For a tree other than the work copy. repos stays unset, so "." is the one repo searched, and the
// push is never explicit. The label becomes the project in rows and in front of texts.
base::Status gpuService::pushTree(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& tree,
                                  const std::string& remoteDir, const std::string& label) {
  base::Result<dvcpush::Counts> r =
      pushTree(ctx, call, s, nullptr, false, {.local = tree, .remote = remoteDir, .project = label});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void gpuService::logSkipped(const std::vector<dvcpush::Skipped>& skipped) const {
  for (const dvcpush::Skipped& k : skipped) {
    log_.Info("data push: .dvc file skipped", {{"file", k.DVCFile}, {"reason", k.Reason}});
  }
}

// Outputs are resolved to cache objects, the machine is asked which it has, the rest are copied,
// and links come last because they point at the copied objects. An error on the way skips the
// linking, but objects already finished stay recorded, so the next call finds them and goes on
// with the remainder.
base::Result<dvcpush::Counts> gpuService::pushTree(const base::Context& callCtx, remoteCall& call, core::stream& s,
                                                   const std::vector<dvcpush::Out>* chosen, bool explicitMode,
                                                   const dataTree& tree) {
  // Every caller's push also ends when the service stops: a copy cut off by the shutdown is
  // marked cancelled instead of staying "pushing".
  const base::Context ctx = callCtx.WithCancel();
  cancelOnExit cancel(ctx);
  // ctx derives from callCtx alone, so the end of life_ has to be passed on by hand. The
  // registration is a local so that it lasts as long as the call.
  base::Context::Registration stop = life_.OnDone([ctx] { ctx.Cancel(); });
  // Searched even when outputs were chosen, because the links at the end are made for the whole
  // tree.
  base::Result<dvcpush::Found> found = dvcpush::FindOuts(tree.local, tree.repos.value_or(std::vector<std::string>{"."}));
  if (!found) {
    return base::Fail(apiErr(500, "internal_error", "无法读取工作副本里的 .dvc 文件。").because(found.error()));
  }
  if (chosen == nullptr) logSkipped(found->skipped);
  const std::vector<dvcpush::Out>& outs = chosen != nullptr ? *chosen : found->outs;
  dvcpush::Counts n;
  // A tree without outputs ends here with zero counts, before the machine is contacted or a call
  // is logged.
  if (chosen == nullptr && found->outs.empty()) return n;

  const base::Time started = core_->now();
  const std::string& root = cfg_->DataRoot;
  // Captures by reference, so it reports n as it stands when called; after a failed push it shows
  // how far the call came.
  auto logCall = [&] {
    log_.Info("data push call", {{"member", call.wc.owner_name},
                                 {"agent", agentOf(call)},
                                 {"holder", call.holder},
                                 {"instance", call.inst.name},
                                 {"explicit", explicitMode},
                                 {"pushed", n.pushed},
                                 {"exists", n.exists},
                                 {"missing", n.missing},
                                 {"failed", n.failed},
                                 {"bytes", n.bytes},
                                 {"duration", std::chrono::round<std::chrono::milliseconds>(core_->now() - started)}});
  };
  if (explicitMode) s.phase("data", "正在检查 GPU 机器上的数据…");

  auto resolved = resolveObjects(outs, tree);
  if (!resolved) return base::Fail(resolved.error());
  // Both names refer into resolved. The pointers in absent point into objects, which must
  // therefore not be changed until the push loop is over.
  auto& [objects, missing] = *resolved;
  for (const dataMissing& m : missing) {
    // The note is kept on the call in both modes; the frame is sent in explicit mode only. Missing
    // data does not fail the push.
    call.dataNotes.push_back(named(call, tree, m.note));
    if (explicitMode) s.send(missingFrame(m));
  }
  n.missing = static_cast<int64_t>(missing.size());

  if (!objects.empty()) {
    std::vector<std::string> names;
    for (const dvcpush::Object& o : objects) names.push_back(o.Name);
    // One remote call asks about all objects together, and its mount check runs before anything is
    // recorded or copied.
    base::Result<std::unordered_set<std::string>> there = existing(ctx, call, root, names);
    if (!there) return base::Fail(there.error());

    std::vector<std::string> presentNames;
    std::vector<const dvcpush::Object*> absent;
    for (const dvcpush::Object& o : objects) {
      if (there->contains(o.Name)) {
        presentNames.push_back(o.Name);
      } else {
        absent.push_back(&o);
      }
    }
    if (!presentNames.empty()) {
      // Rows are read only for objects that are on the data root. A done row alone never makes an
      // object count as present.
      base::Result<std::map<std::string, dovrelapi::DataPush>> done = doneRows(ctx, call, presentNames);
      if (!done) return base::Fail(done.error());
      for (const dvcpush::Object& o : objects) {
        if (!there->contains(o.Name)) continue;
        if (!done->contains(o.Name)) {
          // Found on the data root without a record (another service, or a lost mark): record it.
          auto up = core_->api().UpsertDataPush(ctx, pushRow(call, root, "done", tree, o));
          if (!up) return base::Fail(serverError(up.error()));
        }
        ++n.exists;
        if (explicitMode) s.send(objectFrame(o, "exists"));
      }
    }
    if (!absent.empty()) {
      // Both files are named by the machine's id, which is checked before either is written.
      base::Result<std::string> stage = cfg_->PushStageDir(call.inst.id);
      if (!stage) {
        return base::Fail(apiErr(500, "internal_error", "无法推送数据到这台 GPU 机器。").because(stage.error()));
      }
      // rsync opens its own ssh connection instead of using call.conn, so it needs the machine's
      // recorded host key in a file.
      base::Result<std::string> known =
          writeKnownHosts(call.inst.id, call.target.Host, call.target.Port, call.inst.host_key);
      if (!known) return base::Fail(known.error());
      const pushFiles files{.known = std::move(*known), .stage = std::move(*stage)};
      // One object at a time. The first failure ends the call: later objects are not tried and no
      // link is made.
      for (const dvcpush::Object* o : absent) {
        base::Result<bool> now = pushObject(ctx, call, s, root, files, explicitMode, tree, *o);
        if (!now) {
          ++n.failed;
          logCall();
          return base::Fail(now.error());
        }
        if (*now) {
          ++n.pushed;
          n.bytes += o->Size;
        } else {
          // Another push finished it in the meantime. With five objects, three found at first and
          // one of the other two finished elsewhere, the call ends with exists 4 and pushed 1.
          ++n.exists;
        }
      }
    }
  }

  // Takes found->outs, not outs, so pushing one chosen output also renews the links of the rest of
  // the tree. Outputs whose object is missing get a link too, which is the dangling link their
  // note speaks of.
  if (base::Status st = linkOuts(ctx, call, root, found->outs, tree); !st) {
    logCall();
    return base::Fail(st.error());
  }
  // Explicit mode has already sent a frame for each object. The other mode sums up here and stays
  // silent about objects that were there before.
  if (!explicitMode) {
    if (n.pushed > 0) {
      s.phase("data", "{}",
              named(call, tree, fmt::format("已推送 {} 项数据（{}）", n.pushed, base::FormatSize(n.bytes))));
    }
    for (const dataMissing& m : missing) s.phase("data", "{}", named(call, tree, m.note));
  }
  logCall();
  return n;
}

// An output is missing for one of two reasons: its repo's DVC settings fail the check, or the
// shared cache lacks its object. Either way it becomes an entry with a message for the frame and a
// longer note on what a reader on the machine will see. Only an unreadable cache fails the whole
// call.
base::Result<std::pair<std::vector<dvcpush::Object>, std::vector<dataMissing>>> gpuService::resolveObjects(
    const std::vector<dvcpush::Out>& outs, const dataTree& tree) const {
  const std::string cache = base::Join(core_->layout().Root, "dvc");
  // An empty text means the repo passed. Keeping the result means that ten outputs of one repo
  // cost one check.
  std::map<std::string, std::string> problems;  // by Repo
  std::vector<dataMissing> missing;
  std::vector<dvcpush::Out> usable;
  for (const dvcpush::Out& o : outs) {
    auto it = problems.find(o.Repo);
    if (it == problems.end()) {
      base::Result<std::string> p = dvcstage::CheckCacheDir(base::Join(tree.local, o.Repo), cache);
      // A config that cannot be read is stored as a problem as well, so it drops this repo's
      // outputs and not those of the others.
      it = problems.emplace(o.Repo, p ? *p : "无法读取 .dvc/config：" + p.error().message()).first;
    }
    if (it->second.empty()) {
      usable.push_back(o);
      continue;
    }
    missing.push_back(
        {.out = o,
         .object = o.Obj.MD5,
         .message = fmt::format("仓库 {} 的 DVC 设置不对（{}），无法从共享缓存取数据。", o.Repo, it->second),
         .note = fmt::format("数据 {} 没有送到 GPU 机器：仓库 {} 的 DVC 设置不对（{}）。GPU 机器上它可能是悬空链接，读它会得到“文件不存在”。",
                             o.Path(), o.Repo, it->second)});
  }
  // Gets only outputs from repos that passed, so an output is not reported twice.
  base::Result<dvcpush::Resolved> r = dvcpush::Objects(cache, usable);
  if (!r) {
    return base::Fail(apiErr(500, "internal_error", "共享缓存里的数据对象无法读取：{}",
                             limitNote(withoutPrefix(r.error().message())))
                          .because(r.error()));
  }
  for (const dvcpush::Missing& m : r->missing) {
    missing.push_back(
        {.out = m.out,
         .object = m.Object,
         .message = fmt::format("共享缓存里没有对象 {}：数据还没发布到这里（lab publish），或发布尚未完成。", m.Object),
         .note = fmt::format("数据 {} 指向的对象 {} 不在共享缓存里：GPU 机器上它是悬空链接，读它会得到“文件不存在”。先 lab publish 这份数据，或检查 .dvc 文件。",
                             m.out.Path(), m.Object)});
  }
  return std::pair{std::move(r->objects), std::move(missing)};
}

// Returns the subset of names that are on the data root. The mount guard goes first in the same
// command, so a root that is not mounted gives an error and not an empty answer, which would start
// a copy onto the machine's own disk.
base::Result<std::unordered_set<std::string>> gpuService::existing(const base::Context& ctx, remoteCall& call,
                                                                    const std::string& root,
                                                                    const std::vector<std::string>& names) const {
  base::Context c = limited(ctx, kExistsLimit);
  cancelOnExit cancel(c);
  sshx::CommandResult r =
      ssh_->Output(c, *call.conn, dvcpush::MountGuard(root) + "; " + dvcpush::ExistsScript(root, names), kExistsOutput);
  if (r.err) return base::Fail(connectionLost(ctx, *r.err));
  // Both the status and the marker are required, so another command that exits with 3 is not taken
  // for a missing mount.
  if (r.status == 3 && r.text.find("NOT_MOUNTED") != std::string::npos) {
    // The rest of the reply is the path shown to the user: "NOT_MOUNTED /data" and a newline
    // become "/data".
    std::string existing(base::TrimSpace(base::TrimPrefix(base::TrimSpace(r.text), "NOT_MOUNTED")));
    return base::Fail(
        apiErr(502, "data_root_not_mounted",
               "GPU 机器上 {} 不是共用网盘的挂载点（{} 在实例自己的系统盘上）：请在 AutoDL 控制台为地区 {} 初始化“文件存储”后重试。数据没有推送，也没有写到实例的本地盘。",
               root, existing, cfg_->Region)
            .with(JSON{{"root", root}, {"existing", existing}, {"region", cfg_->Region}}));
  }
  std::unordered_set<std::string> seen = dvcpush::ParseExists(r.text), out;
  // Keeps only names that were asked for, so stray lines in the remote output cannot count as
  // objects.
  for (const std::string& n : names) {
    if (seen.contains(n)) out.insert(n);
  }
  return out;
}

// Maps object names to finished rows of the caller's workspace in this region. Rows in another
// state are left out, so pushTree treats a present object with a "pushing" or "failed" row as
// unrecorded and marks it done.
base::Result<std::map<std::string, dovrelapi::DataPush>> gpuService::doneRows(
    const base::Context& ctx, const remoteCall& call, const std::vector<std::string>& names) const {
  std::map<std::string, dovrelapi::DataPush> out;
  const std::string& ws = call.caller.Caller.workspace.id;
  for (size_t i = 0; i < names.size(); i += kRowBatch) {
    // The min keeps the last batch inside the list: 1201 names give batches of 500, 500 and 201.
    std::vector<std::string> batch(names.begin() + i, names.begin() + std::min(names.size(), i + kRowBatch));
    auto rows = core_->api().ListDataPushes(ctx, cfg_->Region, batch);
    if (!rows) return base::Fail(serverError(rows.error()));
    for (dovrelapi::DataPush& row : *rows) {
      if (row.state != "done" || !base::EqualFold(row.workspace_id, ws)) continue;
      // Copied out first, because row is moved from in the next statement.
      std::string name = row.object;
      out.insert_or_assign(std::move(name), std::move(row));
    }
  }
  return out;
}

// alloc_ guards only the lookup and is released on return, before the caller locks the result, so
// a long copy does not hold up other objects. The map keeps its own reference, so later callers
// get the same mutex.
std::shared_ptr<std::mutex> gpuService::objectLock(const std::string& name) {
  std::lock_guard lock(alloc_);
  std::shared_ptr<std::mutex>& m = pushMu_[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Used for both "pushing" and "done" rows. remote_path is the final place, not the one under
// .incoming: root "/r" and object "ab.dir" give "/r/ab.dir".
dovrelapi::DataPush gpuService::pushRow(const remoteCall& call, const std::string& root, const std::string& state,
                                        const dataTree& tree, const dvcpush::Object& obj) const {
  dovrelapi::DataPush row{.workspace_id = call.caller.Caller.workspace.id,
                          .region = cfg_->Region,
                          .object = obj.Name,
                          .kind = obj.Dir ? "dir" : "file",
                          .size = obj.Size,
                          .nfiles = obj.NFiles,
                          .remote_path = root + "/" + obj.Name,
                          .state = state,
                          .project = tree.project,
                          .path = obj.Outs.front(),
                          .member_name = call.wc.owner_name,
                          .agent_name = agentOf(call)};
  if (!call.inst.id.empty()) {
    row.instance_id = call.inst.id;
    row.instance_name = call.inst.name;
  }
  return row;
}

// Uses a detached context because ctx may already have ended, which is one of the reasons to come
// here. A failed patch is only logged, so the caller still reports the error that stopped the
// push.
void gpuService::markPushFailed(const base::Context& ctx, const dovrelapi::DataPush& row,
                                const std::string& reason) const {
  base::Context d = detached(ctx, kMarkLimit);
  cancelOnExit cancel(d);
  auto r = core_->api().PatchDataPush(d, row.id, {.state = "failed", .error = reason, .finished = true});
  if (!r) log_.Warn("data push: cannot mark the record failed", {{"object", row.object}, {"err", r.error()}});
}

// True means that this call copied the object, false that another push had already done so. The
// caller counts them as pushed and exists.
base::Result<bool> gpuService::pushObject(const base::Context& ctx, remoteCall& call, core::stream& s,
                                          const std::string& root, const pushFiles& files, bool explicitMode,
                                          const dataTree& tree, const dvcpush::Object& obj) {
  std::shared_ptr<std::mutex> mu = objectLock(obj.Name);
  // Held through the copy and the final mark, so a second push of the same object waits and then
  // sees the finished row. mu is declared first so that the mutex outlives the guard.
  std::lock_guard lock(*mu);
  auto up = core_->api().UpsertDataPush(ctx, pushRow(call, root, "pushing", tree, obj));
  if (!up) return base::Fail(serverError(up.error()));
  const dovrelapi::DataPush row = std::move(up->first);
  // The upsert asked for "pushing" but can return a row that is already done. If the object is not
  // on the data root after all, the code falls through and copies it again.
  if (row.state == "done") {
    // Another push finished it while this one waited; the data root has the last word.
    base::Result<std::unordered_set<std::string>> there = existing(ctx, call, root, {obj.Name});
    if (!there) return base::Fail(there.error());
    if (there->contains(obj.Name)) {
      if (explicitMode) s.send(objectFrame(obj, "exists"));
      return false;
    }
  }
  if (explicitMode) s.send(objectFrame(obj, "pushing"));
  s.phase("data", "{}", named(call, tree,
                                fmt::format("正在推送数据 {}（{}，{} 个文件）到 GPU 机器共用的存储…", obj.Outs.front(),
                                            base::FormatSize(obj.Size), obj.NFiles)));
  const base::Time started = core_->now();
  auto [text, copied] = transfer(ctx, call, root, files, obj);
  if (!copied) {
    // Checked before the error text, since a cancelled copy also comes back as an error and would
    // otherwise be recorded with whatever rsync printed last.
    if (ctx.Done()) {
      markPushFailed(ctx, row, "已取消");
      return base::Fail(ctx.Err().value_or(copied.error()));
    }
    // People get the last line of the output, or the error's message if there is none; the full
    // text goes along under "stderr".
    std::string reason = dvcstage::LastLine(text);
    if (reason.empty()) reason = limitNote(copied.error().message());
    reason = limitNote(reason);
    markPushFailed(ctx, row, reason);
    if (explicitMode) s.send(objectFrame(obj, "failed", reason));
    log_.Warn("data push failed", {{"member", call.wc.owner_name},
                                   {"holder", call.holder},
                                   {"instance", call.inst.name},
                                   {"object", obj.Name},
                                   {"err", copied.error()}});
    return base::Fail(apiErr(502, "data_push_failed", "{}",
                             named(call, tree, fmt::format("推送数据 {} 到 GPU 机器共用的存储失败：{}", obj.Outs.front(), reason)))
                          .with(JSON{{"stderr", text}})
                          .because(copied.error()));
  }
  {
    // The object is in place by now, so the mark must go through even if ctx ends. If it is lost,
    // the push still succeeds, and a later pushTree finds the object without a done row and
    // records it.
    base::Context d = detached(ctx, kMarkLimit);
    cancelOnExit cancel(d);
    auto r = core_->api().PatchDataPush(d, row.id, {.state = "done", .finished = true});
    if (!r) log_.Warn("data push: cannot mark the record done", {{"object", obj.Name}, {"err", r.error()}});
  }
  if (explicitMode) s.send(objectFrame(obj, "pushed"));
  log_.Info("data push", {{"member", call.wc.owner_name},
                          {"agent", agentOf(call)},
                          {"holder", call.holder},
                          {"instance", call.inst.name},
                          {"object", obj.Name},
                          {"size", obj.Size},
                          {"duration", std::chrono::round<std::chrono::milliseconds>(core_->now() - started)}});
  return true;
}

// Stages the object locally, copies it to .incoming and lets the commit script finish it on the
// machine. The first value is the text to show on failure, empty on success; the status tells
// whether it worked.
std::pair<std::string, base::Status> gpuService::transfer(const base::Context& ctx, remoteCall& call,
                                                          const std::string& root, const pushFiles& files,
                                                          const dvcpush::Object& obj) {
  // Set up before Stage runs, so a partly built stage is removed too.
  stageCleanup cleanup{base::Join({files.stage, obj.Name})};
  base::Result<std::string> stage = dvcpush::Stage(base::Join(core_->layout().Root, "dvc"), cleanup.dir, obj);
  if (!stage) return {stage.error().message(), base::Fail(stage.error())};
  // The copy goes under .incoming, so one that is cut off does not appear under the object's final
  // name. CopyLinks sends the files that links in the stage point to, not the links.
  base::Result<std::string> copied = ssh_->Rsync(ctx, {.SSHBin = cfg_->SSHBin,
                                                       .RsyncBin = cfg_->RsyncBin,
                                                       .IdentityFile = cfg_->KeyFile(),
                                                       .KnownHostsFile = files.known,
                                                       .Target = call.target,
                                                       .Src = *stage,
                                                       .Dst = root + "/.incoming/" + obj.Name,
                                                       .CopyLinks = true,
                                                       .Timeout = cfg_->PushTimeout});
  if (!copied) {
    // rsync's own stderr says more than the wrapping error, so it is preferred when there is any.
    const sshx::RsyncError* re = copied.error().As<sshx::RsyncError>();
    std::string tail = re != nullptr && !re->StderrTail.empty() ? re->StderrTail : copied.error().message();
    return {tail, base::Fail(copied.error())};
  }
  // Starts only after the copy, so the time rsync took does not count against the script.
  base::Context c = limited(ctx, kScriptLimit);
  cancelOnExit cancel(c);
  sshx::CommandResult r = ssh_->Output(c, *call.conn, dvcpush::CommitScript(root, obj.Name), kScriptOutput);
  std::string out(base::TrimSpace(r.text));
  // r.err means the command itself could not be carried through; a nonzero status means the script
  // ran and refused. A silent exit with 2 gives the text "commit exited with status 2".
  if (r.err) return {out.empty() ? r.err->message() : out, base::Fail(*r.err)};
  if (r.status != 0) {
    base::Error e(fmt::format("commit exited with status {}", r.status));
    return {out.empty() ? e.message() : out, base::Fail(e)};
  }
  return {"", base::Ok()};
}

// One script makes all links of the tree. It needs the objects to be on the data root already if
// the links are to resolve, so pushTree calls it last.
base::Status gpuService::linkOuts(const base::Context& ctx, remoteCall& call, const std::string& root,
                                  const std::vector<dvcpush::Out>& outs, const dataTree& tree) {
  if (outs.empty()) return base::Ok();
  std::vector<dvcpush::Link> links;
  for (const dvcpush::Out& o : outs) {
    // Remote "/w", repo "a" and path "d/x" give "/w/a/d/x". Outputs with the same MD5 each get
    // their own link to one object.
    links.push_back({.Path = base::Join({tree.remote, o.Repo, o.Rel}), .Name = o.Obj.MD5});
  }
  base::Context c = limited(ctx, kScriptLimit);
  cancelOnExit cancel(c);
  sshx::CommandResult r = ssh_->Output(c, *call.conn, dvcpush::LinkScript(root, links), kScriptOutput);
  if (r.err) return base::Fail(connectionLost(ctx, *r.err));
  // A script that fails is reported with its last output line, unlike a lost connection, which has
  // its own error above.
  if (r.status != 0) {
    std::string out(base::TrimSpace(r.text));
    return base::Fail(apiErr(502, "data_push_failed", "{}",
                             named(call, tree, "无法在 GPU 机器上建立数据链接：" + limitNote(dvcstage::LastLine(out))))
                          .with(JSON{{"stderr", out}}));
  }
  return base::Ok();
}

}  // namespace dovrel::dovreld::gpu
