#include "research/cmd/dovreld/server.h"

#include <chrono>

#include "base/files.h"

namespace dovrel::dovreld {

server::server(base::Logger l, config c) : cfg(std::move(c)), log(std::move(l)) {}

std::unique_ptr<server> newServer(base::Logger log, config cfg) {
  auto s = std::make_unique<server>(std::move(log), std::move(cfg));
  const config& c = s->cfg;
  s->http = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.UpstreamTimeout)});
  s->talvora = std::make_unique<talvoraClient>(c.TalvoraBackend, s->http);
  s->gitea = std::make_unique<workcopies::giteaAuth>(*s->talvora, c.LoginPath, s->log);
  if (!c.Work) return s;

  // Each feature gets what it uses of the features before it; none is wired afterwards.
  if (c.Term) s->live = std::make_unique<sessions::liveSessions>(c.Term->Limit);
  s->work = std::make_unique<workcopies::workService>(*c.Work, c.TalvoraBackend, s->http, s->log,
                                                      c.Term ? &*c.Term : nullptr, s->live.get(), c.Addr);
  if (c.Runs) s->runWatch = std::make_unique<runs::runWatch>(s->log);
  if (c.Gpu) s->gpu = std::make_unique<gpu::gpuService>(*c.Gpu, *s->work, s->runWatch.get(), s->log);
  s->runLookup = std::make_unique<runs::runLookup>(*s->work, s->log);
  if (c.Runs) {
    s->runs = std::make_unique<runs::runService>(*c.Runs, *s->work, *s->runLookup, *s->runWatch, s->gpu.get(), s->log);
  }
  if (c.Term) {
    s->term = std::make_unique<sessions::sessionService>(*c.Term, c.Addr, *s->work, *s->talvora, *s->live, s->runs.get(), s->log);
  }

  if (auto area = teamfs::FS::Open(c.Work->TeamRoot); !area) {
    s->log.Warn("file page disabled: cannot open TEAM_ROOT/projects", {{"err", area.error()}});
  } else {
    s->fs = std::make_unique<teamfiles::fsService>(*s->work, std::move(*area), s->log);
  }
  std::function<void()> uploadCleanup;
  if (s->fs) uploadCleanup = [fs = s->fs.get()] { fs->cleanupUploads(); };
  s->jobs = std::make_unique<workcopies::jobs>(*s->work, std::move(uploadCleanup), s->log);

  if (c.Preview) s->preview = std::make_unique<previews::previewService>(*c.Preview, *s->work, s->term.get(), c.LoginPath, s->log);
  s->lineage = std::make_unique<lineage::lineageService>(*s->work, *s->runLookup, s->runs.get(), s->term.get(), s->log);
  s->data = std::make_unique<data::dataService>(*s->work, s->gpu.get(), s->log);
  s->results = std::make_unique<results::resultsService>(*s->work, *s->runLookup, s->log);
  s->home = std::make_unique<results::homeService>(c.Home, *s->work, *s->runLookup, s->runs.get(), s->gpu.get(),
                                                   s->term.get(), s->log);
  return s;
}

gateSet server::gates() const {
  gateSet g;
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
  routeKit k(log, gates());
  routeList table{k.raw("GET /dovrel/healthz", handleHealth)};
  appendRoutes(table, workcopies::routes(k, work.get(), *gitea));
  appendRoutes(table, lineage::routes(k, lineage.get()));
  appendRoutes(table, sessions::routes(k, term.get()));
  appendRoutes(table, runs::routes(k, runs.get()));
  appendRoutes(table, data::routes(k, data.get()));
  appendRoutes(table, gpu::routes(k, gpu.get()));
  appendRoutes(table, teamfiles::routes(k, fs.get()));
  appendRoutes(table, previews::routes(k, preview.get()));
  appendRoutes(table, results::routes(k, results.get(), home.get()));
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
