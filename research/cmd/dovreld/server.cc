#include "research/cmd/dovreld/server.h"

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace dovrel::dovreld {

using base::http::ResponseWriter;

server::server(base::Logger l, config c) : cfg(std::move(c)), log(std::move(l)) {}

std::unique_ptr<server> newServer(base::Logger log, config cfg) {
  auto s = std::make_unique<server>(std::move(log), std::move(cfg));
  s->http = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s->cfg.UpstreamTimeout)});
  s->talvora = std::make_unique<talvoraClient>(s->cfg.TalvoraBackend, s->http);
  if (!s->cfg.Work) return s;
  const config& c = s->cfg;

  s->work = std::make_unique<workService>(c, *c.Work, s->log);
  s->work->api = dovrelapi::Client{.Base = c.TalvoraBackend, .HTTP = s->http,
                                   .ServiceKey = c.Work->ServiceKey,
                                   .WorkspaceSlug = c.Work->WorkspaceSlug};
  if (c.Term) s->term = std::make_unique<sessionService>(c, *c.Term, *s->work, s->log);
  if (c.Runs) s->runs = std::make_unique<runService>(c, &*c.Runs, *s->work, s->log);
  if (s->term) s->term->runs = s->runs.get();
  if (c.Gpu) s->gpu = std::make_unique<gpuService>(c, *c.Gpu, *s->work, s->log);

  std::string projects = base::Join({c.Work->TeamRoot, "projects"});
  base::Result<struct stat> st = base::Stat(projects);
  if (st && !S_ISDIR(st->st_mode)) st = base::Fail("open " + projects + ": not a directory");
  if (!st) {
    s->log.Warn("file page disabled: cannot open TEAM_ROOT/projects", {{"err", st.error()}});
  } else {
    s->fs = std::make_unique<fsService>(*s->work, projects, s->log);
    s->work->uploadCleanup = [fs = s->fs.get()] { fs->cleanupUploads(); };
  }

  if (c.Preview) s->preview = std::make_unique<previewService>(*c.Preview, *s->work, s->term.get(), s->log);

  runService* reader = s->runs.get();
  if (reader == nullptr) {
    s->bareRuns = std::make_unique<runService>(c, nullptr, *s->work, s->log);
    reader = s->bareRuns.get();
  }
  s->results = std::make_unique<resultsService>(*s->work, *reader, s->log);
  s->work->results = s->results.get();
  s->home = std::make_unique<homeService>(c, *s->work, s->runs.get(), s->gpu.get(), s->log);

  if (s->runs) {
    s->runs->gpu = s->gpu.get();
    s->runs->watch = std::make_unique<runWatcher>(*s->runs, s->gpu.get(), s->log);
    if (s->gpu) s->gpu->runWatch = s->runs->watch.get();
  }
  return s;
}

// ---- Adapter and gates ----

void server::writeError(ResponseWriter& w, const Request& r, const base::Error& err) const {
  dovreld::writeError(log, w, r, err);
}

base::http::Handler server::api(JSONHandler h) {
  return [this, h = std::move(h)](Request& r, ResponseWriter& w) {
    Answer a = h(r);
    if (!a) {
      writeError(w, r, a.error());
      return;
    }
    writeJSON(w, a->Status, a->Value);
  };
}

namespace {

// A gate over the service held in the server's field: off() while it is null, else the method.
template <typename S, typename M>
JSONHandler gate(const std::unique_ptr<S>& service, apiError (*off)(), M method) {
  return [&service, off, method](Request& r) -> Answer {
    if (!service) return base::Fail(off());
    return (service.get()->*method)(r);
  };
}

}  // namespace

JSONHandler server::requireWork(workMethod m) { return gate(work, errDisabled, m); }

JSONHandler server::requireWork(Answer (server::*m)(workService&, Request&)) {
  return [this, m](Request& r) -> Answer {
    if (!work) return base::Fail(errDisabled());
    return (this->*m)(*work, r);
  };
}

JSONHandler server::requireWork(Answer (workService::*m)(Request&, runService*)) {
  return [this, m](Request& r) -> Answer {
    if (!work) return base::Fail(errDisabled());
    return (work.get()->*m)(r, runs.get());
  };
}

JSONHandler server::requireTerm(Answer (sessionService::*m)(Request&)) {
  return gate(term, errTerminalDisabled, m);
}

JSONHandler server::requireRuns(Answer (runService::*m)(Request&)) {
  return [this, m](Request& r) -> Answer {
    if (!work) return base::Fail(errDisabled());
    if (!runs) return base::Fail(errRunsDisabled());
    return (runs.get()->*m)(r);
  };
}

JSONHandler server::requireGPU(Answer (gpuService::*m)(Request&)) {
  return [this, m](Request& r) -> Answer {
    if (!work) return base::Fail(errDisabled());
    if (!gpu) return base::Fail(errGPUDisabled());
    return (gpu.get()->*m)(r);
  };
}

JSONHandler server::requireFS(Answer (fsService::*m)(Request&, const fsCaller&)) {
  return [this, m](Request& r) -> Answer {
    if (!fs) return base::Fail(errFSDisabled());
    base::Result<fsCaller> c = fs->caller(r);
    if (!c) return base::Fail(c.error());
    return (fs.get()->*m)(r, *c);
  };
}

base::http::Handler server::fsStream(base::Status (fsService::*m)(ResponseWriter&, Request&, const fsCaller&)) {
  return [this, m](Request& r, ResponseWriter& w) {
    if (!fs) return writeError(w, r, errFSDisabled());
    base::Result<fsCaller> c = fs->caller(r);
    if (!c) return writeError(w, r, c.error());
    if (base::Status st = (fs.get()->*m)(w, r, *c); !st) writeError(w, r, st.error());
  };
}

JSONHandler server::requirePreview(Answer (previewService::*m)(Request&)) {
  return gate(preview, errPreviewDisabled, m);
}

JSONHandler server::requireResults(Answer (resultsService::*m)(Request&)) {
  return gate(results, errDisabled, m);
}

JSONHandler server::requireHome(Answer (homeService::*m)(Request&)) { return gate(home, errDisabled, m); }

// ---- Handlers of the server ----

void server::handleHealth(Request&, ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

void server::handleGiteaAuth(Request& r, ResponseWriter& w) { writeError(w, r, errNotImplemented()); }

void server::handleSetupWS(Request& r, ResponseWriter& w) {
  writeError(w, r, term ? errNotImplemented() : errTerminalDisabled());
}

void server::handleSessionWS(Request& r, ResponseWriter& w) {
  writeError(w, r, term ? errNotImplemented() : errTerminalDisabled());
}

void server::handleRunCreate(Request& r, ResponseWriter& w) {
  if (!work) return writeError(w, r, errDisabled());
  writeError(w, r, runs ? errNotImplemented() : errRunsDisabled());
}

void server::handleRemote(Request& r, ResponseWriter& w) {
  if (!work) return writeError(w, r, errDisabled());
  writeError(w, r, gpu ? errNotImplemented() : errGPUDisabled());
}

void server::handleDataPush(Request& r, ResponseWriter& w) {
  if (!work) return writeError(w, r, errDisabled());
  writeError(w, r, gpu ? errNotImplemented() : errGPUDisabled());
}

void server::handlePreviewAuth(Request& r, ResponseWriter& w) {
  if (!preview) return previewPage(w, 404, "没有配置端口预览", "协作服务没有配置 DOVREL_PREVIEW_DOMAIN。");
  writeError(w, r, errNotImplemented());
}

void server::handleResultsSummary(Request& r, ResponseWriter& w) {
  writeError(w, r, results ? errNotImplemented() : errDisabled());
}

namespace {

// The answer of the identity and status routes while work copies are off: a client can tell
// "off" from "refused" without a credential.
Answer workCopiesOff() {
  JSON v = JSON::object();
  v["enabled"] = false;
  return Reply{200, std::move(v)};
}

}  // namespace

Answer server::handleContext(Request&) {
  if (!work) return workCopiesOff();
  return base::Fail(errNotImplemented());
}

Answer server::handleWhoami(Request&) {
  if (!work) return workCopiesOff();
  return base::Fail(errNotImplemented());
}

Answer server::handleStatus(Request&) {
  if (!work) return workCopiesOff();
  return base::Fail(errNotImplemented());
}

Answer server::handlePlacement(workService&, Request&) { return base::Fail(errNotImplemented()); }

Answer server::notFound(Request&) { return base::Fail(apiErr(404, "not_found", "没有这个接口。")); }

// ---- Route table ----

std::vector<route> server::routeTable() {
  auto raw = [this](void (server::*m)(Request&, ResponseWriter&)) -> base::http::Handler {
    return [this, m](Request& r, ResponseWriter& w) { (this->*m)(r, w); };
  };
  auto json = [this](Answer (server::*m)(Request&)) {
    return api([this, m](Request& r) { return (this->*m)(r); });
  };
  using W = workService;
  using S = sessionService;
  using R = runService;
  using G = gpuService;
  using F = fsService;
  using P = previewService;
  return {
      // Service, identity.
      {"GET /dovrel/healthz", raw(&server::handleHealth)},
      {"GET /dovrel/internal/gitea-auth", raw(&server::handleGiteaAuth)},
      {"GET /dovrel/api/context", json(&server::handleContext)},
      {"GET /dovrel/api/whoami", json(&server::handleWhoami)},
      {"GET /dovrel/api/status", json(&server::handleStatus)},

      // Work copies, projects, placements, publishing, the doc space.
      {"GET /dovrel/api/work-copies", api(requireWork(&W::handleList))},
      {"GET /dovrel/api/docs-space", api(requireWork(&W::handleSpaceStatus))},
      {"POST /dovrel/api/work-copies", api(requireWork(&W::handleCreate))},
      {"GET /dovrel/api/work-copies/lookup", api(requireWork(&W::handleLookup))},
      {"POST /dovrel/api/work-copies/{id}/push", api(requireWork(&W::handlePush))},
      {"DELETE /dovrel/api/work-copies/{id}", api(requireWork(&W::handleDelete))},
      {"POST /dovrel/api/publish-requests", api(requireWork(&W::handlePublishCreate))},
      {"GET /dovrel/api/publish-requests", api(requireWork(&W::handlePublishList))},
      {"POST /dovrel/api/placements", api(requireWork(&server::handlePlacement))},
      {"POST /dovrel/api/projects", api(requireWork(&W::handleProjectCreate))},

      // Lineage.
      {"GET /dovrel/api/lineage/tree", api(requireWork(&W::handleLineageTree))},
      {"POST /dovrel/api/lineage/export", api(requireWork(&W::handleLineageExport))},
      {"GET /dovrel/api/lineage/issue", api(requireWork(&W::handleLineageIssue))},
      {"GET /dovrel/api/lineage/docs", api(requireWork(&W::handleLineageDocs))},
      {"POST /dovrel/api/lineage/threads", api(requireWork(&W::handleThreadCreate))},
      {"POST /dovrel/api/lineage/threads/{ref}/state", api(requireWork(&W::handleThreadState))},
      {"POST /dovrel/api/lineage/experiments", api(requireWork(&W::handleExperimentCreate))},
      {"POST /dovrel/api/lineage/experiments/{ref}/state", api(requireWork(&W::handleExperimentState))},
      {"POST /dovrel/api/lineage/edges", api(requireWork(&W::handleEdgeCreate))},
      {"GET /dovrel/api/lineage/threads/{ref}/notes", api(requireWork(&W::handleThreadNotes))},
      {"POST /dovrel/api/lineage/threads/{ref}/notes", api(requireWork(&W::handleThreadNoteCreate))},
      {"DELETE /dovrel/api/lineage/notes/{id}", api(requireWork(&W::handleThreadNoteDelete))},
      {"POST /dovrel/api/lineage/experiments/{ref}/note", api(requireWork(&W::handleExperimentNote))},
      {"GET /dovrel/api/lineage/summary", api(requireWork(&W::handleLineageSummary))},
      {"GET /dovrel/api/lineage/experiments/{ref}/commits", api(requireWork(&W::handleEvolution))},
      {"GET /dovrel/api/lineage/experiments/{ref}/commits/{sha}", api(requireWork(&W::handleEvolutionCommit))},
      {"GET /dovrel/api/lineage/experiments/{ref}/tree", api(requireWork(&W::handleEvolutionTree))},
      {"GET /dovrel/api/lineage/experiments/{ref}/file", api(requireWork(&W::handleEvolutionFile))},
      {"POST /dovrel/api/lineage/threads/{ref}/mode", api(requireWork(&W::handleThreadMode))},

      // Method cards.
      {"POST /dovrel/api/cards", api(requireWork(&W::handleCardOpen))},
      {"POST /dovrel/api/cards/check", api(requireWork(&W::handleCardCheck))},
      {"GET /dovrel/api/cards", api(requireWork(&W::handleCardList))},
      {"GET /dovrel/api/cards/{id}/view", api(requireWork(&W::handleCardView))},
      {"POST /dovrel/api/cards/{id}/probes", api(requireWork(&W::handleCardProbes))},
      {"POST /dovrel/api/cards/{id}/verify", api(requireWork(&W::handleCardVerify))},
      {"POST /dovrel/api/cards/{id}/notes", api(requireWork(&W::handleCardNote))},
      {"POST /dovrel/api/cards/regenerate", api(requireTerm(&S::handleCardRegenerate))},

      // Terminal sessions, Claude Code set-up, network settings and the project list.
      {"POST /dovrel/api/sessions", api(requireTerm(&S::handleCreate))},
      {"GET /dovrel/api/sessions", api(requireTerm(&S::handleList))},
      {"GET /dovrel/api/setup/claude", api(requireTerm(&S::handleClaudeSetup))},
      {"POST /dovrel/api/setup/claude/terminal", api(requireTerm(&S::handleClaudeSetupTerminal))},
      {"PUT /dovrel/api/setup/claude/proxy", api(requireTerm(&S::handleSetupProxy))},
      {"GET /dovrel/api/setup/terminal/{id}/ws", raw(&server::handleSetupWS)},
      {"GET /dovrel/api/settings/network", api(requireTerm(&S::handleNetSettings))},
      {"PUT /dovrel/api/settings/network", api(requireTerm(&S::handlePutNetSettings))},
      {"GET /dovrel/api/sessions/{id}", api(requireTerm(&S::handleGet))},
      {"POST /dovrel/api/sessions/{id}/continue", api(requireTerm(&S::handleContinue))},
      {"POST /dovrel/api/sessions/{id}/end", api(requireTerm(&S::handleEnd))},
      {"GET /dovrel/api/sessions/{id}/ws", raw(&server::handleSessionWS)},
      {"POST /dovrel/api/sessions/{id}/claude-sessions", api(requireTerm(&S::handleClaudeSession))},
      {"POST /dovrel/api/sessions/{id}/activity", api(requireTerm(&S::handleActivity))},
      {"GET /dovrel/api/sessions/{id}/end-check", api(requireTerm(&S::handleEndCheck))},
      {"GET /dovrel/api/sessions/{id}/context", api(requireTerm(&S::handleSessionContext))},
      {"GET /dovrel/api/sessions/{id}/messages", api(requireTerm(&S::handleMessages))},
      {"GET /dovrel/api/projects", api(requireTerm(&S::handleProjects))},
      {"POST /dovrel/api/sessions/{id}/files", api(requireTerm(&S::handleUpload))},

      // Runs, remote commands and data push.
      {"POST /dovrel/api/runs", raw(&server::handleRunCreate)},
      {"POST /dovrel/api/runs/{id}/pull", api(requireRuns(&R::handlePull))},
      {"GET /dovrel/api/runs", api(requireRuns(&R::handleList))},
      {"GET /dovrel/api/runs/{id}", api(requireRuns(&R::handleGet))},
      {"POST /dovrel/api/runs/{id}/stop", api(requireRuns(&R::handleStop))},
      {"POST /dovrel/api/remote", raw(&server::handleRemote)},
      {"POST /dovrel/api/data/push", raw(&server::handleDataPush)},

      // GPU machines.
      {"GET /dovrel/api/gpu/instances", api(requireGPU(&G::handleInstances))},
      {"POST /dovrel/api/gpu/instances/{id}/release", api(requireGPU(&G::handleRelease))},
      {"POST /dovrel/api/gpu/instances/{id}/power-off", api(requireGPU(&G::handlePowerOff))},
      {"GET /dovrel/api/gpu/leases", api(requireGPU(&G::handleLeases))},
      {"GET /dovrel/api/gpu/mine", api(requireGPU(&G::handleMine))},
      {"POST /dovrel/api/gpu/report", api(requireGPU(&G::handleReport))},
      {"GET /dovrel/api/gpu/images", api(requireGPU(&G::handleImages))},
      {"POST /dovrel/api/gpu/images/{id}/forget", api(requireGPU(&G::handleForgetImage))},

      // Team files.
      {"GET /dovrel/api/fs/list", api(requireFS(&F::handleList))},
      {"GET /dovrel/api/fs/mine", api(requireFS(&F::handleMine))},
      {"GET /dovrel/api/fs/raw/{path...}", fsStream(&F::serveRaw)},
      {"GET /dovrel/api/fs/zip", fsStream(&F::serveZip)},
      {"GET /dovrel/api/fs/search", api(requireFS(&F::handleSearch))},
      {"PUT /dovrel/api/fs/file", api(requireFS(&F::handleSave))},
      {"POST /dovrel/api/fs/mkdir", api(requireFS(&F::handleMkdir))},
      {"POST /dovrel/api/fs/move", api(requireFS(&F::handleMove))},
      {"DELETE /dovrel/api/fs/entry", api(requireFS(&F::handleDelete))},
      {"POST /dovrel/api/fs/uploads", api(requireFS(&F::handleUploadCreate))},
      {"GET /dovrel/api/fs/uploads", api(requireFS(&F::handleUploadList))},
      {"GET /dovrel/api/fs/uploads/{id}", api(requireFS(&F::handleUploadGet))},
      {"PUT /dovrel/api/fs/uploads/{id}", api(requireFS(&F::handleUploadChunk))},
      {"POST /dovrel/api/fs/uploads/{id}/finish", api(requireFS(&F::handleUploadFinish))},
      {"DELETE /dovrel/api/fs/uploads/{id}", api(requireFS(&F::handleUploadDelete))},

      // Port previews.
      {"GET /dovrel/preview/auth", raw(&server::handlePreviewAuth)},
      {"POST /dovrel/api/previews", api(requirePreview(&P::handleCreate))},
      {"GET /dovrel/api/previews", api(requirePreview(&P::handleList))},
      {"POST /dovrel/api/previews/{name}/login", api(requirePreview(&P::handleLogin))},
      {"DELETE /dovrel/api/previews/{name}", api(requirePreview(&P::handleDelete))},

      // Results and home feed.
      {"GET /dovrel/api/results/metrics", api(requireResults(&resultsService::handleMetrics))},
      {"GET /dovrel/api/results/summary", raw(&server::handleResultsSummary)},
      {"GET /dovrel/api/results/reports", api(requireResults(&resultsService::handleReports))},
      {"GET /dovrel/api/home/waiting", api(requireHome(&homeService::handleWaiting))},
      {"GET /dovrel/api/home/running", api(requireHome(&homeService::handleRunning))},
      {"POST /dovrel/api/home/seen", api(requireHome(&homeService::handleSeen))},

      // Everything else under the API, a known path asked with a method it does not have
      // included, answers the JSON 404 rather than the router's plain 404 or 405.
      {"/dovrel/api/", json(&server::notFound)},
  };
}

base::http::Handler server::routes() {
  router_ = std::make_unique<base::http::Router>();
  for (route& rt : routeTable()) router_->Handle(rt.pattern, std::move(rt.handler));
  base::http::Handler root = router_->AsHandler();
  if (!preview) return root;

  // A preview host is served by the preview service whatever its path, so that a previewed
  // program owns its whole address space.
  std::string suffix = "." + cfg.Preview->Domain;
  return [this, suffix, root](Request& r, ResponseWriter& w) {
    std::string host = base::ToLower(r.host());
    if (base::Result<base::HostPort> hp = base::SplitHostPort(host)) host = hp->host;
    if (!host.ends_with(suffix)) return root(r, w);
    std::string name = host.substr(0, host.size() - suffix.size());
    if (!validPreviewName(name)) {
      return previewPage(w, 404, "没有这个预览", "预览地址的第一段要是端口号或环境名。");
    }
    preview->serve(name, w, r);
  };
}

bool validPreviewName(std::string_view name) {
  if (name.empty() || name.size() > 5 || name.front() == '0') return false;
  int port = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + (ch - '0');
  }
  return port >= 1024 && port <= 65535;
}

void previewPage(ResponseWriter& w, int status, std::string_view title, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{0}</title>\n"
      "<style>body{{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;padding:0 1rem;"
      "line-height:1.6;color:#222}}h1{{font-size:1.25rem}}</style>\n</head>\n<body>\n<h1>{0}</h1>\n<p>{1}</p>\n"
      "</body>\n</html>\n",
      title, body);
  (void)w.Write(page);
}

}  // namespace dovrel::dovreld
