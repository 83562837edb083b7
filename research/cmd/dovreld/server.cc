/*
 * Builds the daemon's features from one config and joins them through small adapters, each
 * answering an interface of one feature with calls into another. newServer creates the services in
 * order of dependency and sets the adapters' borrowed pointers as their targets come to exist; the
 * runs and the terminal reach the lineage, which is built after them, through adapters that look
 * it up at call time. A feature left out of the config stays a null pointer, and gates() turns
 * that into the refusal its routes give. routes() then makes the handler from the route table,
 * while answerOnLoop settles plain health checks ahead of it.
 */
#include "research/cmd/dovreld/server.h"

#include <chrono>

#include "base/files.h"
#include "research/cmd/dovreld/lineage/notes.h"
#include "base/strings.h"

namespace dovrel::dovreld {

// The interfaces that features declare for what other features do for them, each implemented
// here over the feature that provides it. Only the server sees both sides.
struct server::wiring {
  // Where a new session works: the work copies feature.
  struct copiesForSessions final : sessions::workCopies {
    // Borrowed, like the other raw pointers in these adapters: the server owns the service. It is
    // set only when the terminal is configured, since only sessions use this adapter.
    workcopies::copyService* copies = nullptr;
    base::Result<dovrelapi::WorkCopy> defaultCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                  const core::resolved& res) override {
      return copies->defaultCopy(ctx, cred, res);
    }
    std::optional<workcopy::SpaceSpec> prepareSpace(const base::Context& ctx, const core::resolved& res) override {
      return copies->prepareSpace(ctx, res);
    }
  };
  // The runs of the end check.
  struct runsForSessions final : sessions::sessionRuns {
    // Null when runs are off. newServer then hands the terminal no runs adapter, so the methods
    // below need no check.
    runs::runService* runs = nullptr;
    // Looks in the one given project and repacks each manifest with its directory as a plain pair,
    // so the session side needs no type of the runs feature.
    std::vector<std::pair<dovrelapi::Manifest, std::string>> listManifests(const std::string& project) const override {
      std::vector<std::pair<dovrelapi::Manifest, std::string>> out;
      for (runs::manifestDir& r : runs->lookup().listManifests({.projects = {project}})) {
        out.emplace_back(std::move(r.m), std::move(r.dir));
      }
      return out;
    }
    std::string state(const base::Context& ctx, const std::string& dir, dovrelapi::Manifest& m) const override {
      return runs->state(ctx, dir, m);
    }
  };
  // How many sessions a member runs, for the context route.
  struct sessionsForContext final : workcopies::sessionCount {
    // Null without a terminal; the work copies then get a null sessionCount instead of this
    // adapter.
    const sessions::liveSessions* live = nullptr;
    int64_t runningFor(std::string_view userID) const override { return live->runningFor(userID); }
  };
  // The machines that carry live runs, for the GPU loops.
  struct runsForGPU final : gpu::runActivity {
    // Null when runs are off, and the methods below dereference it unchecked. The GPU service must
    // therefore be given a null activity in that case, as newServer does.
    const runs::runWatch* watch = nullptr;
    const runs::runLookup* lookup = nullptr;
    bool busyInstance(std::string_view id) const override { return watch->busyInstance(id); }
    bool hasRun(std::string_view id) const override { return watch->hasRun(id); }
    std::vector<std::string> activeRunsOn(std::string_view id) const override { return watch->activeRunsOn(id); }
    // Searches one project only and passes on the manifest alone; the run's directory is dropped.
    base::Result<dovrelapi::Manifest> findRun(const std::string& project, const std::string& id) const override {
      base::Result<runs::foundRun> f = lookup->find({.projects = {project}}, id);
      if (!f) return base::Fail(f.error());
      return std::move(f->m);
    }
  };
  // The machine of one remote run start: a GPU call that the start thread owns.
  class machineForRun final : public runs::runMachine {
   public:
    // Takes over the call with its connection and claim. The GPU service is only referenced, so it
    // must outlive every run start that holds this object.
    machineForRun(gpu::gpuService& g, gpu::remoteCall call) : g_(&g), call_(std::move(call)) {}
    base::Status prepare(const base::Context& ctx, core::stream& s) override { return g_->prepareRun(ctx, call_, s); }
    dovrelapi::RunInstance instance() const override { return gpu::gpuService::runInstanceOf(call_); }
    // A failure travels in out.err instead of a Result, because the caller also needs what came
    // before it. The notes and the env fields are filled in either way, the env fields being read
    // from the call after syncRun has returned.
    synced sync(const base::Context& ctx, core::stream& s, const std::string& envLog) override {
      synced out;
      if (base::Status st = g_->syncRun(ctx, call_, s, envLog, &out.notes); !st) out.err = st.error();
      out.envRan = call_.envRan;
      out.envHash = call_.envHash;
      out.envLockFiles = call_.envLockFiles;
      out.envLog = call_.envLogWritten;
      return out;
    }
    void touch(const base::Context& ctx) override { g_->touch(ctx, call_); }
    // Needs an open connection, as conn() does. close() resets it, so neither may be called
    // afterwards.
    sshx::CommandResult output(const base::Context& ctx, const std::string& line, long limit) override {
      return g_->ssh().Output(ctx, *call_.conn, line, limit);
    }
    sshx::Conn& conn() override { return *call_.conn; }
    sshx::Target target() const override { return call_.target; }
    dovrelapi::GpuInstance row() const override { return call_.inst; }
    std::string remoteCwd() const override { return gpu::remoteCwd(call_); }
    std::pair<std::map<std::string, std::string>, std::vector<std::string>> usesEnv() const override {
      return gpu::remoteUsesEnv(call_);
    }
    std::string holder() const override { return call_.holder; }
    void setUses(std::vector<dovrelapi::RunUse> uses) override { call_.uses = std::move(uses); }
    std::optional<dovrelapi::RunEnvSetup> recipe() const override { return gpu::gpuService::runRecipe(call_); }
    // Gives up the claim but leaves the connection open, unlike close().
    void unclaim() override { call_.unclaim(); }
    // The connection goes first, so the machine is still claimed while it is being torn down.
    void close() override {
      call_.conn.reset();
      call_.unclaim();
    }

   private:
    gpu::gpuService* g_;
    gpu::remoteCall call_;
  };
  // The machines of remote runs, for the run feature and its watcher.
  struct gpuForRuns final : runs::gpuMachines {
    gpu::gpuService* gpu = nullptr;
    base::Result<std::unique_ptr<runs::runMachine>> newRun(const base::Context& ctx, const core::caller& c,
                                                          const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                          const startParams& p) override {
      // Only the fields named here go into the call. The uses are added once it exists, and the
      // finished call then moves into the adapter, which owns it from there on.
      base::Result<gpu::remoteCall> call = gpu->newRunCall(
          ctx, c, wc, wcPath,
          {.cwd = p.cwd, .argv = p.argv, .sessionID = p.sessionID, .gpu = p.gpu, .env = p.env, .cols = p.cols,
           .rows = p.rows});
      if (!call) return base::Fail(call.error());
      call->uses = p.uses;
      return std::unique_ptr<runs::runMachine>(std::make_unique<machineForRun>(*gpu, std::move(*call)));
    }
    // The sum of the three stages' own limits: with 10 minutes to boot, 2 for SSH and 20 for the
    // environment it is 32 minutes, and bootLimit is 12. A new stage in preparation has to be
    // added here, or a slow but valid start would overrun the total.
    base::Duration prepareLimit() const override {
      return gpu->cfg().BootTimeout + gpu->cfg().SSHTimeout + gpu->cfg().EnvTimeout;
    }
    base::Duration bootLimit() const override { return gpu->cfg().BootTimeout + gpu->cfg().SSHTimeout; }
    base::Duration pingEvery() const override { return gpu->timing().pingEvery; }
    base::Result<std::unique_ptr<sshx::Conn>> dial(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                   const sshx::Target& t) override {
      return gpu->dialRow(ctx, row, t);
    }
    sshx::CommandResult output(const base::Context& ctx, sshx::Conn& c, const std::string& line, long limit) override {
      return gpu->ssh().Output(ctx, c, line, limit);
    }
    base::Result<std::string> pull(const base::Context& ctx, const sshx::Target& t, const dovrelapi::GpuInstance& row,
                                   const std::string& src, const std::string& dst,
                                   const std::vector<std::string>& excludes, base::Duration timeout) override {
      return gpu->pullRun(ctx, t, row, src, dst, excludes, timeout);
    }
    base::Result<std::string> status(const base::Context& ctx, const dovrelapi::GpuInstance& row) override {
      return gpu->rental().GetStatus(ctx, row.platform_uuid);
    }
    bool absent(const base::Error& err) const override { return gpu::isAbsent(err); }
    void observe(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::string& status) override {
      gpu->observeQuiet(ctx, row, status);
    }
    void closeLost(const base::Context& ctx, const dovrelapi::GpuInstance& row) override { gpu->closeLost(ctx, row); }
    std::function<void()> beginPull(const std::string& id) override { return gpu->beginPull(id); }
    base::Status sleep(const base::Context& ctx, base::Duration d) override { return gpu->sleepCtx(ctx, d); }
  };
  // The GPU machines' side of a data push.
  struct gpuForData final : data::gpuPushes {
    gpu::gpuService* gpu = nullptr;
    struct pushOf final : push {
      gpu::gpuService* gpu;
      gpu::remoteCall call;
      pushOf(gpu::gpuService* g, gpu::remoteCall c) : gpu(g), call(std::move(c)) {}
      // Covers a push that was prepared but never run. After a run this is the second done(), so
      // unclaim() has to bear being called twice.
      ~pushOf() override { done(); }
      base::Result<dvcpush::Counts> run(const base::Context& ctx, core::stream& s,
                                        const std::vector<dvcpush::Out>& outs, bool dryRun) override {
        // Both kinds of run use the same prepared call; a dry run differs only in the service
        // method it goes to.
        base::Result<dvcpush::Counts> n = dryRun ? gpu->dryRunPush(ctx, call, s, outs) : gpu->explicitPush(ctx, call, s, outs);
        // Frees the machine as soon as the push ends, whether it failed or not, instead of waiting
        // for the object to be destroyed. One object therefore serves one run; holder() and
        // instance() still answer afterwards, as they read other fields of the call.
        done();
        return n;
      }
      std::string holder() const override { return call.holder; }
      std::string instance() const override { return call.inst.name; }
      void done() {
        call.conn.reset();
        call.unclaim();
      }
    };
    base::Result<std::unique_ptr<push>> prepare(const base::Context& ctx, const core::caller& c,
                                                const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                const std::string& cwd, const std::string& sessionID) override {
      // On failure no push object is made and the error goes back as it is. On success the push
      // owns the call, so dropping the pointer is enough to release the machine.
      base::Result<gpu::remoteCall> call = gpu->newPushCall(ctx, c, wc, wcPath, cwd, sessionID);
      if (!call) return base::Fail(call.error());
      return std::unique_ptr<push>(std::make_unique<pushOf>(gpu, std::move(*call)));
    }
    base::Duration pingEvery() const override { return gpu->timing().pingEvery; }
    base::Context life() const override { return gpu->life(); }
  };
  // The live sessions' states, for the home feed.
  struct statesForHome final : results::sessionStates {
    const sessions::sessionService* sessions = nullptr;
    // Copies each state field by field into the home feed's own type, under the same session ID. A
    // new field in the session state reaches the feed only once it is added here.
    std::map<std::string, results::sessionState> states() const override {
      std::map<std::string, results::sessionState> out;
      for (auto& [id, s] : sessions->sessionStates()) {
        out[id] = results::sessionState{.OwnerID = s.OwnerID,
                                        .State = s.State,
                                        .Reason = s.Reason,
                                        .Since = s.Since,
                                        .Msg = s.Msg,
                                        .Tool = s.Tool};
      }
      return out;
    }
  };

  // Whether a GPU machine is in use, for the home feed's idle machines.
  struct gpuForHome final : results::gpuBusy {
    const gpu::gpuService* gpu = nullptr;
    bool instBusy(const std::string& id) const override { return gpu->instBusy(id); }
  };

  // What a card waiting for review changed against its parent experiment's card: the card page's
  // comparison, counted.
  struct cardsForHome final : results::cardComparer {
    lineage::lineageService* lineage = nullptr;
    // Asks for the same page the card route serves and counts its details. No answer means that
    // there was nothing to compare with or that the page failed; an answer with count 0 means a
    // comparison that found no change.
    std::optional<results::cardChanges> compareCard(const base::Context& ctx, const core::caller& c,
                                                    const std::string& cardID) const override {
      base::Result<core::reply> page = lineage->handleCardView(ctx, c, {.id = cardID, .against = "parent"});
      if (!page || !page->Value.is_object() || !page->Value.contains("compare") || page->Value["compare"].is_null()) {
        return std::nullopt;
      }
      results::cardChanges out;
      // If the page has no details, the non-const lookup yields a JSON null, over which the loop
      // runs zero times.
      for (const auto& d : page->Value["details"]) {
        const std::string diff = d.value("diff", "");
        // Details with another diff value, or none, are not changes and count for nothing.
        if (diff != "added" && diff != "changed" && diff != "removed") continue;
        ++out.count;
        // The count covers all changes but only the first three are listed: five changed details
        // give count 5 and three items, so the feed can tell that there are more.
        if (out.items.size() < 3) {
          std::string label = d.value("label", "");
          // An empty or absent label falls back to the key.
          out.items.emplace_back(label.empty() ? d.value("key", "") : label, diff);
        }
      }
      return out;
    }
  };

  // The research notes of a thread, for finished runs on the home feed.
  struct notesForHome final : results::threadResults {
    lineage::lineageService* lineage = nullptr;
    base::Result<std::vector<results::attemptResult>> attempts(const base::Context& ctx, const core::caller& c,
                                                               const std::string& threadIssueID) const override {
      // Two steps: the reference is resolved to the thread's input, then the result is worked out
      // from that. An error of either goes back unchanged.
      base::Result<lineage::threadInput> in = lineage::threadOfRef(*lineage, ctx, c, threadIssueID, "", "");
      if (!in) return base::Fail(in.error());
      base::Result<lineage::threadResultPtr> res = lineage::threadResultOf(*lineage, ctx, c, *in);
      if (!res) return base::Fail(res.error());
      std::vector<results::attemptResult> out;
      for (const lineage::attempt& a : (*res)->Attempts) {
        // Keeps a missing number apart from zero: no delta becomes JSON null, a delta of 0 stays
        // 0.
        auto num = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["metric"] = a.Result.Metric;
        r["value"] = num(a.Result.Value);
        r["delta"] = num(a.Result.Delta);
        r["seeds"] = a.Result.Seeds;
        r["spread"] = num(a.Result.Spread);
        r["comparable"] = a.Result.Comparable;
        r["why_not"] = a.Result.WhyNot;
        r["checked"] = a.Result.Checked;
        // hasValue says the same as a non-null "value" in the JSON, so the feed can tell without
        // looking into it.
        out.push_back({.issueID = a.Node.issue_id, .hasValue = a.Result.Value.has_value(), .result = std::move(r)});
      }
      return out;
    }
  };

  // The doc spaces' side of the sessions' hook reports.
  struct spacesForSessions final : sessions::spaceActivity {
    docspaces::spaceService* spaces = nullptr;
    void activity(const std::string& sessionID, const std::string& member, const std::string& state,
                  const std::string& event, const std::string& tool, const std::string& path,
                  const std::string& summary) override {
      spaces->activity(sessionID, member, state, event, tool, path, summary);
    }
  };
  // What the lineage does with work copies and doc spaces.
  struct copiesForLineage final : lineage::workCopies {
    workcopies::copyService* copies = nullptr;
    // The doc-space service's ensure; empty while there is none, and the writers then make the
    // folders they need themselves.
    workcopies::ensureSpaceFunc ensure;
    // Plans first, because the plan names the path to lock, and creates under that lock. A failed
    // plan returns before any lock is taken.
    base::Result<made> createCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                  const std::string& issue, const std::string& slug,
                                  const std::string& base) override {
      auto plan = copies->planCreate(ctx, cred, issue, "", "", base, slug);
      if (!plan) return base::Fail(plan.error());
      // The lambda bounds the lock: it is held through create() and released before the outcome is
      // looked at.
      base::Result<workcopies::createOutcome> out = [&]() -> base::Result<workcopies::createOutcome> {
        base::Result<core::pathLock> held = copies->core().locks().lock(ctx, plan->path);
        if (!held) return base::Fail(core::lockWaitFailed(plan->path, held.error()));
        return copies->create(ctx, *plan);
      }();
      if (!out) return base::Fail(out.error());
      made m{.path = plan->path};
      // The path is always answered, the copy only when create() returned a record with an ID.
      // Callers must be ready for a path without a copy.
      if (!out->copy.id.empty()) m.copy = std::move(out->copy);
      return m;
    }
    // Syncs under the lock of the copy's path, the same kind of lock createCopy takes, so the two
    // cannot work on one directory at once. The path comes from checkedPath, not from the record
    // as it stands.
    base::Status pushCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy) override {
      worksync::SyncOutcome out;
      if (auto path = copies->core().checkedPath(copy)) {
        base::Result<core::pathLock> held = copies->core().locks().lock(ctx, *path);
        if (!held) return base::Fail(core::lockWaitFailed(*path, held.error()));
        // Must stay inside this block, since the lock ends with it; out is declared outside so
        // that the result survives.
        out = copies->syncWorkCopy(ctx, copy, true);
      } else {
        out = copies->syncWorkCopy(ctx, copy, true);  // answers the broken path
      }
      // The outcome carries its failure in a field, so it has to be turned into a failed status
      // here or the push would look successful.
      if (out.error) return base::Fail(*out.error);
      return base::Ok();
    }
    base::Result<bool> branchOnRemote(const base::Context& ctx, const std::string& project,
                                      const std::string& slug) const override {
      return copies->branchOnRemote(ctx, project, slug);
    }
    base::Status ensureSpace(const base::Context& ctx, const workcopy::SpaceSpec& space) override {
      if (!ensure) return base::Ok();
      return ensure(ctx, space);
    }
  };
  // Which work copy holds a directory: the runs on disk.
  struct finderForLineage final : lineage::copyFinder {
    const runs::runLookup* lookup = nullptr;
    base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context& ctx,
                                                                        const dovrelapi::Caller& caller,
                                                                        const std::string& cwd,
                                                                        const std::string& message) const override {
      return lookup->workCopyAt(ctx, caller, cwd, message);
    }
  };

  // The card gate and the run starts, for the runs. The runs are built before the lineage (which
  // reaches the runs in turn), so lineage is set once it exists, before any request is served.
  struct lineageForRuns final : runs::runLineage {
    const lineage::lineageService* lineage = nullptr;
    base::Result<std::vector<std::string>> cardGate(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                    const std::string& issueID, const std::string& commit,
                                                    bool dirty) override {
      // With no lineage set, the answer is an empty list and no error, so the gate does not refuse
      // the run.
      if (lineage == nullptr) return std::vector<std::string>{};
      return lineage->cardGate(ctx, cred, issueID, commit, dirty, false);
    }
    void runStarted(const base::Context& ctx, const dovrelapi::Credential& cred, const std::string& issueID) override {
      if (lineage != nullptr) lineage->lineageRunStarted(ctx, cred, issueID);
    }
  };
  // The refresh of run counts before a finalisation.
  struct runsForLineage final : lineage::runCounts {
    // Null when runs are off; the lineage then gets no runCounts at all.
    runs::runService* runs = nullptr;
    void refreshIssueRuns(const base::Context& ctx, const std::string& workspaceID,
                          const std::string& issueID) override {
      runs->refreshIssueRuns(ctx, workspaceID, issueID);
    }
  };

  // The live sessions and typing into them, for card regeneration.
  struct sessionsForCards final : lineage::liveTyping {
    sessions::sessionService* sessions = nullptr;
    const base::Clock* clock = nullptr;
    // No answer means that the session is not live here, which differs from a live one whose
    // running is false.
    std::optional<liveState> liveOf(std::string_view id) const override {
      std::shared_ptr<sessions::liveSession> live = sessions->get(id);
      if (!live) return std::nullopt;
      liveState out{.running = live->running()};
      auto states = sessions->sessionStates();
      // The states are looked up by lower-case ID, so "AB1" is sought as "ab1". A session without
      // a recorded state keeps the default of blocked.
      if (auto it = states.find(base::ToLower(id)); it != states.end()) out.blocked = it->second.State == "blocked";
      return out;
    }
    base::Status typeIn(const base::Context& ctx, const std::string& id, const std::string& text) override {
      // Holding the shared pointer keeps the session object alive while the text is typed, even if
      // the service drops it meanwhile.
      std::shared_ptr<sessions::liveSession> live = sessions->get(id);
      if (!live) return base::Fail("session " + id + " is not live here");
      return sessions::typeIn(ctx, live->socket, text, *clock, std::chrono::milliseconds(300));
    }
    void touch(const std::string& id) override { sessions->touch(id); }
  };

  // The runs on disk, for results.
  struct runsForResults final : results::runFinder {
    const runs::runLookup* lookup = nullptr;
    // Turns the results' scope into the runs' one; scope() below does the reverse. The two types
    // have to keep the same fields, for a narrowing field missed in either direction would widen
    // the search without an error.
    static runs::runScope of(const results::runScope& s) {
      return runs::runScope{.projects = s.projects, .workCopyID = s.workCopyID, .issue = s.issue};
    }
    // Resolves a locator to a scope that find() and list() accept later, so the results hold no
    // type of the runs feature.
    base::Result<results::runScope> scope(const base::Context& ctx, const core::caller& c,
                                          const dovrelapi::RunLocator& where) const override {
      auto s = lookup->scope(ctx, c, where);
      if (!s) return base::Fail(s.error());
      return results::runScope{.projects = s->projects, .workCopyID = s->workCopyID, .issue = s->issue};
    }
    base::Result<results::runOnDisk> find(const results::runScope& scope, const std::string& id) const override {
      auto r = lookup->find(of(scope), id);
      if (!r) return base::Fail(r.error());
      return results::runOnDisk{.m = std::move(r->m), .dir = std::move(r->dir)};
    }
    std::vector<results::runOnDisk> list(const results::runScope& scope) const override {
      std::vector<results::runOnDisk> out;
      for (runs::manifestDir& r : lookup->listManifests(of(scope))) out.push_back({std::move(r.m), std::move(r.dir)});
      return out;
    }
  };
  // A thread's lineage, for the results summary: the platform's answer with the lineage's
  // mapping of its refusals.
  struct lineageForResults final : results::lineageSource {
    core::workService* core = nullptr;
    // Asks the platform through the core instead of the lineage service. That is why the results
    // can be built before the lineage, which itself reads runs from them.
    base::Result<results::lineageThread> Thread(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                const std::string& ref) const override {
      auto l = core->api().IssueLineageOf(ctx, cred, ref, "");
      if (!l) return base::Fail(lineage::lineageServerErr(l.error(), fmt::format("找不到 {}。", ref)));
      return results::threadOf(*l, ref);
    }
  };

  // The results' runs and metric, for the research notes.
  struct runsForNotes final : lineage::notesRuns {
    const results::resultsService* results = nullptr;
    // Takes the run by value so that its strings and manifest can be moved out; callers pass it
    // with std::move.
    static lineage::notesRun of(results::ExperimentRun r) {
      return lineage::notesRun{.RunID = std::move(r.RunID), .Dir = std::move(r.Dir), .Manifest = std::move(r.Manifest),
                               .Succeeded = r.Succeeded, .Smoke = r.Smoke};
    }
    base::Result<std::vector<lineage::notesRun>> experimentRuns(const base::Context& ctx, const core::caller& c,
                                                                const std::string& issue) const override {
      auto got = results->ExperimentRuns(ctx, c, issue);
      if (!got) return base::Fail(got.error());
      std::vector<lineage::notesRun> out;
      for (results::ExperimentRun& r : *got) out.push_back(of(std::move(r)));
      return out;
    }
    std::map<std::string, std::vector<lineage::notesRun>> projectRuns(const std::string& project) const override {
      std::map<std::string, std::vector<lineage::notesRun>> out;
      for (auto& [key, list] : results->ProjectRuns(project)) {
        // Made before the inner loop, so a key whose list is empty still appears in the answer.
        auto& to = out[key];
        for (results::ExperimentRun& r : list) to.push_back(of(std::move(r)));
      }
      return out;
    }
    std::optional<lineage::notesMetric> northStar(const std::string& metric, const std::string& goal) const override {
      std::optional<results::metricSpec> m = results::northStar(metric, goal);
      if (!m) return std::nullopt;
      return lineage::notesMetric{.Name = m->Name, .Split = m->Split, .Goal = m->Goal};
    }
  };
  // The research notes of a new session, for the terminal. The terminal is built before the
  // lineage, so this reads the server's lineage when asked (it is there before any request).
  struct notesForSessions final : sessions::researchNotes {
    // Points at the server's unique_ptr, not at the service: that pointer is still null when the
    // terminal is built, but its address is already final. sessionContext dereferences it
    // unchecked, so no session may ask before newServer is done.
    const std::unique_ptr<lineage::lineageService>* lineage = nullptr;
    base::Result<std::string> sessionContext(const base::Context& ctx, const core::caller& c,
                                             const std::string& issueID) const override {
      return (*lineage)->sessionContext(ctx, c, issueID);
    }
  };

  // One instance of each adapter. The services are handed their addresses, so these objects must
  // stay in place, which the heap-allocated wiring ensures.
  copiesForSessions copies;
  spacesForSessions spaces;
  copiesForLineage lineageCopies;
  finderForLineage finder;
  runsForSessions runs;
  sessionsForContext count;
  runsForGPU activity;
  gpuForRuns machines;
  gpuForData gpuData;
  statesForHome states;
  gpuForHome gpuHome;
  cardsForHome cardsHome;
  notesForHome notesHome;
  runsForResults resultRuns;
  lineageForResults resultLineage;
  lineageForRuns runLineage;
  runsForLineage lineageRuns;
  sessionsForCards cardSessions;
  runsForNotes notesRuns;
  notesForSessions notes;
};

// Only stores the settings and makes the empty wiring; the services come from newServer. The clock
// is kept by address and must outlive the server.
server::server(base::Logger l, config c, const base::Clock& clk)
    : cfg(std::move(c)), log(std::move(l)), clock(&clk), wiring_(std::make_unique<wiring>()) {}

// Defined here because wiring is a complete type only in this file, and destroying the unique_ptr
// that holds it needs the full type.
server::~server() = default;

// The order of construction matters: a service is built after those it takes by reference, and
// adapters that are checked for null get their pointers before they are handed on. When adding a
// feature, place it after what it uses and pass null for an optional part that is off, not an
// adapter with a null target.
std::unique_ptr<server> newServer(base::Logger log, config cfg, Lookup env, const base::Clock& clock) {
  // From here on the config is read through s->cfg, because the parameter has been moved from.
  // Pointers into it, such as the one to the terminal settings, stay valid as long as the server.
  auto s = std::make_unique<server>(std::move(log), std::move(cfg), clock);
  const config& c = s->cfg;
  server::wiring& w = *s->wiring_;
  // One client for the sign-in backend, the workspace lookups and the core, so they share the
  // timeout. The cast cuts off fractions: 1500.9 ms becomes 1500.
  s->http = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.UpstreamTimeout)});
  s->talvora = std::make_unique<talvoraClient>(c.TalvoraBackend, s->http);
  // Gitea sign-in asks who a login is in the served workspace, a caller call: no service key.
  std::optional<dovrelapi::Client> workspace;
  if (c.Work) workspace = dovrelapi::Client{.Base = c.TalvoraBackend, .HTTP = s->http, .WorkspaceSlug = c.Work->WorkspaceSlug};
  s->gitea = std::make_unique<workcopies::giteaAuth>(*s->talvora, std::move(workspace), c.LoginPath, s->log);
  // Without work settings only the sign-in parts exist and every feature pointer stays null. The
  // server is still usable: the gates answer for what is absent, and routes() leaves out the
  // caller wrapper.
  if (!c.Work) return s;

  // Each feature gets what it uses of the features before it; none is wired afterwards.
  s->core = std::make_unique<core::workService>(*c.Work, c.TalvoraBackend, s->http, s->log, std::move(env), clock);
  core::workService& core = *s->core;
  s->spaces = std::make_unique<docspaces::spaceService>(core);
  docspaces::spaceService* spaces = s->spaces.get();
  w.spaces.spaces = spaces;
  if (c.Term) s->live = std::make_unique<sessions::liveSessions>(c.Term->Limit);
  // Comes before the GPU service, which asks through the activity adapter which machines carry
  // live runs.
  if (c.Runs) s->runWatch = std::make_unique<runs::runWatch>(s->log);
  // Built even when runs are off, as the lineage and the results look up work copies and runs on
  // disk through it.
  s->runLookup = std::make_unique<runs::runLookup>(core, s->log);
  w.activity.watch = s->runWatch.get();
  w.activity.lookup = s->runLookup.get();
  // A null activity, not an adapter over a null watch, tells the service that no runs are watched
  // here.
  if (c.Gpu) s->gpu = std::make_unique<gpu::gpuService>(*c.Gpu, core, s->runWatch ? &w.activity : nullptr, s->log);
  w.machines.gpu = s->gpu.get();
  if (c.Runs) {
    // The lineage adapter is passed while its target is still null and is completed further down.
    // The machines adapter is passed only if there is a GPU service behind it.
    s->runs = std::make_unique<runs::runService>(*c.Runs, core, *s->runLookup, *s->runWatch, s->log, c.Addr, &w.runLineage,
                                                 s->gpu ? &w.machines : nullptr);
    // Starts from the default timings and replaces only the stop wait.
    runs::runService::timings t;
    t.stopWait = c.Runs->StopWait;
    s->runs->setTimings(t);
  }

  w.count.live = s->live.get();
  // The two callbacks let the work copies prepare and forget doc spaces without knowing that
  // service. They capture its raw pointer, so it must live as long as the callbacks may run.
  s->work = std::make_unique<workcopies::copyService>(
      core, c.Term ? &*c.Term : nullptr, s->live ? &w.count : nullptr, c.Addr,
      [spaces](const base::Context& ctx, const workcopy::SpaceSpec& space) { return spaces->ensure(ctx, space); },
      [spaces] { spaces->forgetSpaces(); });
  if (c.Term) {
    w.copies.copies = s->work.get();
    w.runs.runs = s->runs.get();
    // The address of a pointer that is still null; it is filled when the lineage is built below.
    w.notes.lineage = &s->lineage;
    sessions::sessionParts parts{
        .copies = &w.copies, .runs = s->runs ? &w.runs : nullptr, .spaces = &w.spaces, .notes = &w.notes};
    s->term = std::make_unique<sessions::terminal>(*c.Term, c.Addr, core, *s->talvora, *s->live, parts, s->log);
  }

  // A team folder that cannot be opened is no reason to stop: the warning is logged, fs stays null
  // and the file routes answer their refusal.
  if (auto area = teamfs::FS::Open(c.Work->TeamRoot); !area) {
    s->log.Warn("file page disabled: cannot open TEAM_ROOT/projects", {{"err", area.error()}});
  } else {
    s->fs = std::make_unique<teamfiles::fsService>(core, std::move(*area), s->log);
  }
  // Stays empty without the file page, so the jobs must check it before calling.
  std::function<void()> uploadCleanup;
  if (s->fs) uploadCleanup = [fs = s->fs.get()] { fs->cleanupUploads(); };
  w.gpuData.gpu = s->gpu.get();
  s->data = std::make_unique<data::dataService>(core, s->log, s->gpu ? &w.gpuData : nullptr);
  workcopies::jobs::Step publish = [d = s->data.get()](const base::Context& ctx) { d->publishOnce(ctx); };
  // Built after the work copies, files, data and doc spaces, since its steps call into them
  // through raw pointers.
  s->jobs = std::make_unique<workcopies::jobs>(*s->work, std::move(uploadCleanup), s->log, std::move(publish),
                                               [spaces](const base::Context& ctx) { spaces->sweep(ctx); });

  if (c.Preview) {
    // Stays empty without a terminal, when no port can belong to a session here.
    previews::sessionOfHolder sessionOf;
    if (s->term) {
      sessionOf = [t = &s->term->service](const portown::Holder& h,
                                          const portown::Finder& f) -> std::optional<previews::heldSession> {
        // Two lookups, because the ID found for a port holder may belong to a session that has
        // ended; only one that is still live yields an owner.
        std::optional<std::string> id = t->sessionOfHolder(h, f);
        if (!id) return std::nullopt;
        std::shared_ptr<sessions::liveSession> live = t->get(*id);
        if (!live) return std::nullopt;
        return previews::heldSession{*id, live->ownerID};
      };
    }
    s->preview = std::make_unique<previews::previewService>(*c.Preview, core, std::move(sessionOf), c.LoginPath,
                                                            s->log, clock);
  }
  w.lineageCopies.copies = s->work.get();
  w.lineageCopies.ensure = [spaces](const base::Context& ctx, const workcopy::SpaceSpec& space) {
    return spaces->ensure(ctx, space);
  };
  w.finder.lookup = s->runLookup.get();
  w.lineageRuns.runs = s->runs.get();
  // Null without a terminal. The lineage parts below then carry no sessions adapter, so this null
  // is never followed.
  w.cardSessions.sessions = s->term ? &s->term->service : nullptr;
  w.cardSessions.clock = &clock;
  lineage::lineageParts lineageParts{.runs = s->runs ? &w.lineageRuns : nullptr,
                                     .sessions = s->term ? &w.cardSessions : nullptr};
  w.resultRuns.lookup = s->runLookup.get();
  w.resultLineage.core = &core;
  // Built before the lineage, whose notes read runs and the metric from it through notesRuns.
  s->results = std::make_unique<results::resultsService>(core, w.resultRuns, w.resultLineage, s->log);
  w.notesRuns.results = s->results.get();
  lineageParts.notes = &w.notesRuns;
  s->lineage = std::make_unique<lineage::lineageService>(core, w.lineageCopies, w.finder, s->log, lineageParts);
  // Closes the circle between runs and lineage: from here on the card gate really asks. It must
  // happen before the server takes requests, or runs would start ungated.
  w.runLineage.lineage = s->lineage.get();
  w.states.sessions = s->term ? &s->term->service : nullptr;
  w.gpuHome.gpu = s->gpu.get();
  w.cardsHome.lineage = s->lineage.get();
  w.notesHome.lineage = s->lineage.get();
  // Sessions and GPU machines are optional. Cards and results are always passed, because the
  // lineage exists whenever this point is reached.
  results::homeParts home{.sessions = s->term ? &w.states : nullptr,
                          .gpu = s->gpu ? &w.gpuHome : nullptr,
                          .cards = &w.cardsHome,
                          .results = &w.notesHome};
  // With runs off, homeParts keeps its own default.
  if (c.Runs) home.stallAfter = c.Runs->StallAfter;
  s->home = std::make_unique<results::homeService>(c.Home, core, home, s->log);
  return s;
}

// Derives each refusal from a null service, so it is right only after newServer has finished.
// Errors left unset mean that the feature is on.
core::gateSet server::gates() const {
  core::gateSet g;
  if (!work) g.work = errDisabled();
  if (!term) g.term = errTerminalDisabled();
  // Names the wider cause first: with work on and runs off the answer is that runs are disabled,
  // with work off that the whole feature set is. The GPU line follows the same rule.
  if (!runs) g.runs = work ? errRunsDisabled() : errDisabled();
  if (!gpu) g.gpu = work ? errGPUDisabled() : errDisabled();
  if (!fs) g.fs = errFSDisabled();
  if (!preview) g.preview = errPreviewDisabled();
  return g;
}

namespace {

// Must give the same status, headers and body as answerOnLoop, so a change to one belongs in both;
// otherwise the answer would depend on which of them served the request.
void handleHealth(Request&, ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

// The catch-all of /dovrel/api/.
Answer notFound(Request&) { return base::Fail(apiErr(404, "not_found", "没有这个接口。")); }

}  // namespace

// Feature pointers are passed even when null; the route kit holds the gates that answer for absent
// features. The table takes the pointers as they are now, so build it only once the server is
// complete.
routeList server::routeTable() const {
  core::routeKit k(log, gates(), core.get());
  routeList table{k.raw("GET /dovrel/healthz", handleHealth)};
  core::appendRoutes(table, workcopies::routes(k, work.get(), *gitea));
  core::appendRoutes(table, lineage::routes(k, lineage.get()));
  core::appendRoutes(table, sessions::routes(k, term.get()));
  core::appendRoutes(table, runs::routes(k, runs.get()));
  core::appendRoutes(table, data::routes(k, data.get()));
  core::appendRoutes(table, gpu::routes(k, gpu.get()));
  core::appendRoutes(table, teamfiles::routes(k, fs.get()));
  core::appendRoutes(table, previews::routes(k, preview.get()));
  core::appendRoutes(table, results::routes(k, results.get(), home.get()));
  // Everything else under the API, a known path asked with a method it does not have included,
  // answers the JSON 404 rather than the router's plain 404 or 405.
  table.push_back(k.json("/dovrel/api/", notFound));
  return table;
}

// Gives the complete health answer without the router or any handler. No value means that the
// request takes the normal way through routes().
std::optional<base::http::HeadAnswer> server::answerOnLoop(const Request& r) const {
  if (r.path() != "/dovrel/healthz" || (r.method() != "GET" && r.method() != "HEAD")) return std::nullopt;
  if (preview) {
    // A preview host's paths are the preview's own.
    std::string host = base::ToLower(r.host());
    // Splitting takes the port off; if it fails, as for a host without a port, the whole host is
    // compared.
    if (base::Result<base::HostPort> hp = base::SplitHostPort(host)) host = hp->host;
    // The leading dot limits this to names below the domain. With the domain "dom", "a.dom:8080"
    // becomes "a.dom" and is left to the preview, while "dom" itself is answered here.
    if (host.ends_with("." + preview->settings().Domain)) return std::nullopt;
  }
  base::http::HeadAnswer a{.status = 200, .body = "ok\n", .keep = true};
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.headers.Set("Cache-Control", "no-store");
  return a;
}

// Builds the handler from the inside out: the router, then the preview hosts, then the naming of
// the caller. The router is kept in the server, and a second call replaces it.
base::http::Handler server::routes() {
  router_ = std::make_unique<base::http::Router>();
  for (route& rt : routeTable()) router_->Handle(rt.pattern, std::move(rt.handler), rt.body);
  base::http::Handler root = router_->AsHandler();
  // Sits around the router so that the host is looked at before any path is matched; a preview may
  // use the same paths as the daemon.
  if (preview) root = previews::withPreviewHosts(*preview, std::move(root));
  // Callers are checked by the core, so without it there is nobody to name.
  if (!core) return root;
  // The caller is named before the handler runs: the HTTP server has had an unknown credential
  // checked by then (vouch), and the handler's own check finds the same answer.
  return [c = core.get(), next = std::move(root)](Request& r, ResponseWriter& w) {
    // Only a caller of the form "u:..." is named; an empty or other value sets no header. It is
    // set before next runs, because headers can no longer change once the handler has sent them.
    if (std::string caller = c->checkedCaller(r); caller.starts_with("u:")) w.header().Set(kCallerField, caller);
    next(r, w);
  };
}

}  // namespace dovrel::dovreld
