/*
 * Finds runs by walking each project's outputs folder, reads their manifests through a cache
 * checked against the file's stamp, and derives a run's live state from its manifest and its unit.
 * A listing collects directory names, sorts them, then passes them through kept, which checks the
 * directory, reads the manifest and applies the scope's filters. Reading threads share the cache
 * map and its recency list under mu_, which is not held while a file is read. The rest binds the
 * run handlers to their routes and describes the fields of their inputs and answers.
 */
#include "research/cmd/dovreld/runs/runs.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::runs {

namespace {

// How many manifests the cache keeps, the least recently used going first: enough for the
// newest runs the pages show and a project's list, without growing with every run on disk (a
// manifest costs about 4 KiB, so the cache stays under 5 MB).
constexpr size_t kMaxCachedManifests = 1024;

// Proc stays unset unless the work settings carry one.
sysrun::Runner unitsOf(const runConfig& cfg, const workConfig& work) {
  sysrun::Runner r{.SystemdRun = cfg.SystemdRun, .Systemctl = cfg.Systemctl};
  if (work.Units.Proc) r.Proc = sysrun::Proc{.Dir = work.Units.Proc->Dir, .Supervisor = work.Units.Proc->Supervisor};
  return r;
}

}  // namespace

runLookup::runLookup(core::workService& core, base::Logger log) : core_(&core), log_(std::move(log)) {}

// Goes to the file each time, past runLookup's cache, so that state can see a manifest rewritten a
// moment ago.
base::Result<dovrelapi::Manifest> readManifest(const std::string& dir) {
  base::Result<std::string> text = base::ReadRegularFile(base::Join(dir, "manifest.json"));
  if (!text) return base::Fail(text.error());
  return decodeManifest(*text);
}

// Text that is no JSON and JSON that does not fit the record both come back as errors.
base::Result<dovrelapi::Manifest> decodeManifest(std::string_view text) {
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  if (!v) return base::Fail(v.error());
  base::Result<dovrelapi::Manifest> m = base::ReadRecord<dovrelapi::Manifest>(*v);
  if (!m) return base::Fail(m.error());
  m->Normalize();
  return m;
}

base::Result<dovrelapi::Manifest> runLookup::read(const std::string& dir) const {
  const std::string path = base::Join(dir, "manifest.json");
  // The stamp is taken before the text is read. If the file is rewritten in between, newer text is
  // stored under the older stamp, so the next call sees a mismatch and reads again; the other
  // order could keep stale text under a fresh stamp.
  base::Result<struct stat> st = base::Stat(path);
  if (!st) return base::Fail(st.error());
  const fileStamp stamp = stampOf(*st);
  {
    std::lock_guard lock(mu_);
    if (auto it = manifests_.find(path); it != manifests_.end() && it->second.stamp == stamp) {
      // splice moves the list node without copying it, so the iterator kept in used stays valid.
      recent_.splice(recent_.begin(), recent_, it->second.used);
      return it->second.m;
    }
  }
  base::Result<dovrelapi::Manifest> m = readManifest(dir);
  if (!m) return m;
  // The lock was free during the file read, so another thread may have added this path meanwhile;
  // looking again keeps one node in recent_ per map key.
  std::lock_guard lock(mu_);
  if (auto it = manifests_.find(path); it != manifests_.end()) {
    it->second.stamp = stamp;
    it->second.m = *m;
    recent_.splice(recent_.begin(), recent_, it->second.used);
    return m;
  }
  // With 1024 entries held, a new path first drops the one at the back of recent_, leaving 1023,
  // and the insert below makes 1024 again. The map entry goes first because its key is read from
  // that list node.
  if (manifests_.size() >= kMaxCachedManifests) {
    manifests_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(path);
  manifests_.emplace(path, cached{stamp, *m, recent_.begin()});
  return m;
}

std::vector<runLookup::runName> runLookup::runNames(const runScope& scope) const {
  std::vector<runName> out;
  for (size_t i = 0; i < scope.projects.size(); ++i) {
    const std::string outputs = core_->layout().OutputsRoot(scope.projects[i]);
    base::Result<std::vector<std::string>> names = base::ReadDirNames(outputs);
    // A project whose outputs folder cannot be listed adds no runs and does not stop the others.
    if (!names) continue;
    for (std::string& name : *names) {
      if (dovrelapi::IsRunID(name)) out.push_back({i, outputs, std::move(name)});
    }
  }
  return out;
}

std::vector<runLookup::runName> runLookup::namesInOrder(const runScope& scope) const {
  std::vector<runName> names = runNames(scope);
  // Projects compare by their position in the scope, not by name: for projects {b, a}, b's runs
  // come before a's.
  std::sort(names.begin(), names.end(), [](const runName& a, const runName& b) {
    return a.project != b.project ? a.project < b.project : a.name < b.name;
  });
  return names;
}

std::optional<std::string> runLookup::dirOf(const runName& n) {
  std::string dir = base::Join(n.outputs, n.name);
  // Lstat does not follow links, so a link to a directory fails the S_ISDIR test.
  base::Result<struct stat> st = base::Lstat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return dir;
}

std::optional<manifestDir> runLookup::kept(const runScope& scope, const runName& n) const {
  std::optional<std::string> found = dirOf(n);
  if (!found) return std::nullopt;
  std::string& dir = *found;
  base::Result<dovrelapi::Manifest> m = read(dir);
  if (!m) {
    if (!m.error().Is(base::kNotExist)) log_.Warn("runs: manifest skipped", {{"dir", dir}, {"err", m.error()}});
    return std::nullopt;
  }
  // The work copy and issue are taken from the manifest, so a run can be ruled out by them only
  // after it was read.
  if (!scope.workCopyID.empty() && !base::EqualFold(m->work_copy.id, scope.workCopyID)) return std::nullopt;
  if (!scope.issue.empty() && !base::EqualFold(m->issue.identifier, scope.issue)) return std::nullopt;
  return manifestDir{std::move(*m), std::move(dir)};
}

std::vector<manifestDir> runLookup::listManifests(const runScope& scope, const base::Context& ctx) const {
  const std::vector<runName> names = namesInOrder(scope);
  std::vector<manifestDir> out;
  for (const runName& n : names) {
    if (ctx.Done()) break;
    if (std::optional<manifestDir> r = kept(scope, n)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<runLookup::runFile> runLookup::runFiles(const runScope& scope, const base::Context& ctx) const {
  const std::vector<runName> names = namesInOrder(scope);
  std::vector<runFile> out;
  for (const runName& n : names) {
    if (ctx.Done()) break;
    std::optional<std::string> dir = dirOf(n);
    if (!dir) continue;
    // Only the file's stamp is taken, so the scope's work copy and issue are not applied here.
    base::Result<struct stat> file = base::Stat(base::Join(*dir, "manifest.json"));
    if (!file) {
      if (!file.error().Is(base::kNotExist)) log_.Warn("runs: manifest skipped", {{"dir", *dir}, {"err", file.error()}});
      continue;
    }
    out.push_back({std::move(*dir), stampOf(*file)});
  }
  return out;
}

std::vector<manifestDir> runLookup::newestManifests(const runScope& scope, size_t limit) const {
  std::vector<runName> names = runNames(scope);
  std::sort(names.begin(), names.end(), [](const runName& a, const runName& b) {
    return a.name != b.name ? a.name > b.name : a.project < b.project;
  });
  std::vector<manifestDir> out;
  for (const runName& n : names) {
    // The limit counts runs kept, not names tried. With limit 2 and three runs, the third manifest
    // is read only if one of the first two was left out; limit 0 reads none.
    if (out.size() >= limit) break;
    if (std::optional<manifestDir> r = kept(scope, n)) out.push_back(std::move(*r));
  }
  return out;
}

// Holds plain pointers to cfg, core, lookup, watch, lineage and gpu, so they must outlive the
// service.
runService::runService(const runConfig& cfg, core::workService& core, runLookup& lookup, runWatch& watch,
                       base::Logger log, std::string addr, runLineage* lineage, gpuMachines* gpu)
    : cfg_(&cfg),
      core_(&core),
      lookup_(&lookup),
      watch_(&watch),
      log_(std::move(log)),
      units_(unitsOf(cfg, core.settings())),
      addr_(std::move(addr)),
      lineage_(lineage),
      gpu_(gpu) {}

std::string runService::state(const base::Context& ctx, const std::string& dir, dovrelapi::Manifest& m) const {
  if (m.IsRemote()) return m.state;
  if (m.state == "finished") return "finished";
  const std::string unit = m.unit.empty() ? "dovrel-run-" + m.run_id + ".service" : m.unit;
  base::Result<bool> active = units_.IsActive(ctx, unit);
  // A failed query says nothing about the program, so the run is not declared lost because of it.
  if (!active) {
    log_.Warn("runs: cannot query unit", {{"unit", unit}, {"err", active.error()}});
    return "running";
  }
  if (*active) return "running";
  // The run may have finished after m was read but before the unit was asked, so an inactive unit
  // means a loss only once the file is read again. The fresh record replaces m to match the
  // returned state; for "lost", m stays as it was.
  if (base::Result<dovrelapi::Manifest> fresh = readManifest(dir); fresh && fresh->state == "finished") {
    m = std::move(*fresh);
    return "finished";
  }
  return "lost";
}

// Creation is registered with stream because handleRunCreate writes its answer to the
// ResponseWriter itself; the other handlers return a typed answer or an error.
routeList routes(const routeKit& k, runService* s) {
  using R = runService;
  const core::gate& g = k.gates().runs;
  return {
      k.stream("POST /dovrel/api/runs", g, core::anyCaller, s, &R::handleRunCreate),
      k.typed("POST /dovrel/api/runs/{id}/pull", g, core::anyCaller, s, &R::handlePull),
      k.typed("GET /dovrel/api/runs", g, core::anyCaller, s, &R::handleList),
      k.typed("GET /dovrel/api/runs/{id}", g, core::anyCaller, s, &R::handleGet),
      k.typed("POST /dovrel/api/runs/{id}/stop", g, core::anyCaller, s, &R::handleStop),
  };
}

// The pointer parameter only selects the overload and is never read. The static record is built
// once, on the first call, which C++ makes safe across threads.
const base::Record& recordOf(const runsQuery*) {
  static const base::Record r("runs query", {
      {"cwd", &runsQuery::cwd, dovrelapi::kOneOf},
      {"issue", &runsQuery::issue, dovrelapi::kOneOf},
      {"work_copy", &runsQuery::work_copy, dovrelapi::kOneOf},
      {"limit", &runsQuery::limit},
  });
  return r;
}

const base::Record& recordOf(const runQuery*) {
  static const base::Record r("run query", {
      {"id", &runQuery::id},
      {"cwd", &runQuery::cwd, dovrelapi::kOneOf},
      {"issue", &runQuery::issue, dovrelapi::kOneOf},
      {"work_copy", &runQuery::work_copy, dovrelapi::kOneOf},
      {"pull", &runQuery::pull},
  });
  return r;
}

// The empty key with kEmbed sets the locator's own fields beside id instead of under a key of
// their own.
const base::Record& recordOf(const stopIn*) {
  static const base::Record r("run stop", {{"id", &stopIn::id}, {"", &stopIn::locator, base::kEmbed}});
  return r;
}

const base::Record& recordOf(const pullIn*) {
  static const base::Record r("run pull", {{"id", &pullIn::id}, {"", &pullIn::pull, base::kEmbed}});
  return r;
}

const base::Record& recordOf(const createIn*) {
  static const base::Record r("run start", {{"", &createIn::run, base::kEmbed}});
  return r;
}

const base::Record& recordOf(const runList*) {
  static const base::Record r("run list", {{"runs", &runList::runs}});
  return r;
}

const base::Record& recordOf(const runAnswer*) {
  static const base::Record r("run answer", {{"run", &runAnswer::run}});
  return r;
}

const base::Record& recordOf(const pullCount*) {
  static const base::Record r("pulled", {{"files", &pullCount::files}, {"bytes", &pullCount::bytes}});
  return r;
}

// The pulled field is a pullCount, whose files and bytes have their own record above.
const base::Record& recordOf(const pullAnswer*) {
  static const base::Record r("pull answer", {{"run", &pullAnswer::run}, {"pulled", &pullAnswer::pulled}});
  return r;
}

}  // namespace dovrel::dovreld::runs
