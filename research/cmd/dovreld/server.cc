#include "research/cmd/dovreld/server.h"

#include <chrono>

#include "base/files.h"

namespace dovrel::dovreld {

// The interfaces that features declare for what other features do for them, each implemented
// here over the feature that provides it. Only the server sees both sides.
struct server::wiring {
  // Where a new session works: the work copies feature.
  struct copiesForSessions final : sessions::workCopies {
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
    runs::runService* runs = nullptr;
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
    const sessions::liveSessions* live = nullptr;
    int64_t runningFor(std::string_view userID) const override { return live->runningFor(userID); }
  };
  // The machines that carry live runs, for the GPU loops.
  struct runsForGPU final : gpu::runActivity {
    const runs::runWatch* watch = nullptr;
    const runs::runLookup* lookup = nullptr;
    bool busyInstance(std::string_view id) const override { return watch->busyInstance(id); }
    bool hasRun(std::string_view id) const override { return watch->hasRun(id); }
    std::vector<std::string> activeRunsOn(std::string_view id) const override { return watch->activeRunsOn(id); }
    base::Result<dovrelapi::Manifest> findRun(const std::string& project, const std::string& id) const override {
      base::Result<runs::foundRun> f = lookup->find({.projects = {project}}, id);
      if (!f) return base::Fail(f.error());
      return std::move(f->m);
    }
  };
  // The live sessions' states, for the home feed.
  struct statesForHome final : results::sessionStates {
    const sessions::sessionService* sessions = nullptr;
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
    base::Result<made> createCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                  const std::string& issue, const std::string& slug,
                                  const std::string& base) override {
      auto plan = copies->planCreate(ctx, cred, issue, "", "", base, slug);
      if (!plan) return base::Fail(plan.error());
      base::Result<workcopies::createOutcome> out = [&] {
        auto held = copies->core().locks().lock(plan->path);
        return copies->create(ctx, *plan);
      }();
      if (!out) return base::Fail(out.error());
      made m{.path = plan->path};
      if (!out->copy.id.empty()) m.copy = std::move(out->copy);
      return m;
    }
    base::Status pushCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy) override {
      worksync::SyncOutcome out;
      if (auto path = copies->core().checkedPath(copy)) {
        auto held = copies->core().locks().lock(*path);
        out = copies->syncWorkCopy(ctx, copy, true);
      } else {
        out = copies->syncWorkCopy(ctx, copy, true);  // answers the broken path
      }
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

  // The runs on disk, for results.
  struct runsForResults final : results::runFinder {
    const runs::runLookup* lookup = nullptr;
    static runs::runScope of(const results::runScope& s) {
      return runs::runScope{.projects = s.projects, .workCopyID = s.workCopyID, .issue = s.issue};
    }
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
    base::Result<results::lineageThread> Thread(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                const std::string& ref) const override {
      auto l = core->api().IssueLineageOf(ctx, cred, ref, "");
      if (!l) return base::Fail(lineage::lineageServerErr(l.error(), fmt::format("找不到 {}。", ref)));
      return results::threadOf(*l, ref);
    }
  };

  copiesForSessions copies;
  spacesForSessions spaces;
  copiesForLineage lineageCopies;
  finderForLineage finder;
  runsForSessions runs;
  sessionsForContext count;
  runsForGPU activity;
  statesForHome states;
  runsForResults resultRuns;
  lineageForResults resultLineage;
};

server::server(base::Logger l, config c, const base::Clock& clk)
    : cfg(std::move(c)), log(std::move(l)), clock(&clk), wiring_(std::make_unique<wiring>()) {}

server::~server() = default;

std::unique_ptr<server> newServer(base::Logger log, config cfg, Lookup env, const base::Clock& clock) {
  auto s = std::make_unique<server>(std::move(log), std::move(cfg), clock);
  const config& c = s->cfg;
  server::wiring& w = *s->wiring_;
  s->http = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.UpstreamTimeout)});
  s->talvora = std::make_unique<talvoraClient>(c.TalvoraBackend, s->http);
  s->gitea = std::make_unique<workcopies::giteaAuth>(*s->talvora, c.LoginPath, s->log);
  if (!c.Work) return s;

  // Each feature gets what it uses of the features before it; none is wired afterwards.
  s->core = std::make_unique<core::workService>(*c.Work, c.TalvoraBackend, s->http, s->log, std::move(env), clock);
  core::workService& core = *s->core;
  s->spaces = std::make_unique<docspaces::spaceService>(core);
  docspaces::spaceService* spaces = s->spaces.get();
  w.spaces.spaces = spaces;
  if (c.Term) s->live = std::make_unique<sessions::liveSessions>(c.Term->Limit);
  if (c.Runs) s->runWatch = std::make_unique<runs::runWatch>(s->log);
  s->runLookup = std::make_unique<runs::runLookup>(core, s->log);
  if (c.Runs) s->runs = std::make_unique<runs::runService>(*c.Runs, core, *s->runLookup, *s->runWatch, s->log, c.Addr);
  w.activity.watch = s->runWatch.get();
  w.activity.lookup = s->runLookup.get();
  if (c.Gpu) s->gpu = std::make_unique<gpu::gpuService>(*c.Gpu, core, s->runWatch ? &w.activity : nullptr, s->log);

  w.count.live = s->live.get();
  s->work = std::make_unique<workcopies::copyService>(
      core, c.Term ? &*c.Term : nullptr, s->live ? &w.count : nullptr, c.Addr,
      [spaces](const base::Context& ctx, const workcopy::SpaceSpec& space) { return spaces->ensure(ctx, space); },
      [spaces] { spaces->forgetSpaces(); });
  if (c.Term) {
    w.copies.copies = s->work.get();
    w.runs.runs = s->runs.get();
    sessions::sessionParts parts{.copies = &w.copies, .runs = s->runs ? &w.runs : nullptr, .spaces = &w.spaces};
    s->term = std::make_unique<sessions::terminal>(*c.Term, c.Addr, core, *s->talvora, *s->live, parts, s->log);
  }

  if (auto area = teamfs::FS::Open(c.Work->TeamRoot); !area) {
    s->log.Warn("file page disabled: cannot open TEAM_ROOT/projects", {{"err", area.error()}});
  } else {
    s->fs = std::make_unique<teamfiles::fsService>(core, std::move(*area), s->log);
  }
  std::function<void()> uploadCleanup;
  if (s->fs) uploadCleanup = [fs = s->fs.get()] { fs->cleanupUploads(); };
  s->data = std::make_unique<data::dataService>(core, s->log);
  workcopies::jobs::Step publish = [d = s->data.get()](const base::Context& ctx) { d->publishOnce(ctx); };
  s->jobs = std::make_unique<workcopies::jobs>(*s->work, std::move(uploadCleanup), s->log, std::move(publish),
                                               [spaces](const base::Context& ctx) { spaces->sweep(ctx); });

  if (c.Preview) {
    previews::sessionOfHolder sessionOf;
    if (s->term) {
      sessionOf = [t = &s->term->service](const portown::Holder& h, const portown::Finder& f) {
        return t->sessionOfHolder(h, f);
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
  s->lineage = std::make_unique<lineage::lineageService>(core, w.lineageCopies, w.finder, s->log);
  w.resultRuns.lookup = s->runLookup.get();
  w.resultLineage.core = &core;
  s->results = std::make_unique<results::resultsService>(core, w.resultRuns, w.resultLineage, s->log);
  w.states.sessions = s->term ? &s->term->service : nullptr;
  s->home = std::make_unique<results::homeService>(c.Home, core, s->term ? &w.states : nullptr, s->log);
  return s;
}

core::gateSet server::gates() const {
  core::gateSet g;
  if (!work) g.work = errDisabled();
  if (!term) g.term = errTerminalDisabled();
  if (!runs) g.runs = work ? errRunsDisabled() : errDisabled();
  if (!gpu) g.gpu = work ? errGPUDisabled() : errDisabled();
  if (!fs) g.fs = errFSDisabled();
  if (!preview) g.preview = errPreviewDisabled();
  return g;
}

namespace {

void handleHealth(Request&, ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

// The catch-all of /dovrel/api/.
Answer notFound(Request&) { return base::Fail(apiErr(404, "not_found", "没有这个接口。")); }

}  // namespace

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

base::http::Handler server::routes() {
  router_ = std::make_unique<base::http::Router>();
  for (route& rt : routeTable()) router_->Handle(rt.pattern, std::move(rt.handler));
  base::http::Handler root = router_->AsHandler();
  if (!preview) return root;
  return previews::withPreviewHosts(*preview, std::move(root));
}

}  // namespace dovrel::dovreld
