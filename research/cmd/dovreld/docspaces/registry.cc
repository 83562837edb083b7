// The doc spaces' registry: the cached list of spaces, the change records, the busy marks and
// the rate-limited warnings.
#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"

namespace dovrel::dovreld::docspaces {

namespace {

using namespace std::chrono_literals;

constexpr auto kSpacesFresh = 30s;
constexpr auto kWarnedKept = 24h;

// Returns path with the links of its longest existing prefix resolved and the rest appended.
std::optional<std::string> evalExisting(const std::string& path) {
  std::string dir = path;
  std::string rest;
  for (;;) {
    if (base::Result<std::string> got = base::EvalSymlinks(dir)) {
      return rest.empty() ? *got : base::Join(*got, rest);
    }
    std::string parent = base::Dir(dir);
    if (parent == dir) return std::nullopt;
    rest = rest.empty() ? base::Base(dir) : base::Join(base::Base(dir), rest);
    dir = parent;
  }
}

// Returns path relative to root when it lies strictly below it.
std::optional<std::string> within(const std::string& root, const std::string& path) {
  base::Result<std::string> rel = base::Rel(root, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// Returns the cleaned path and, when resolving its links gives a different text, that too.
std::vector<std::string> candidates(const std::string& path, bool existingPrefix) {
  std::vector<std::string> out{base::Clean(path)};
  std::optional<std::string> real;
  if (existingPrefix) {
    real = evalExisting(out[0]);
  } else if (base::Result<std::string> r = base::EvalSymlinks(path)) {
    real = *r;
  }
  if (real && *real != out[0]) out.push_back(*real);
  return out;
}

// The limits with the local Git commands' defaulted to the service's Git deadline, so that a
// space whose Git hangs (a FIFO where Git reads a file) holds the sweep no longer than a work
// copy holds the autopush.
spaceLimits withGitDeadline(spaceLimits l, const core::workService& ws) {
  if (l.gitLimit <= base::Duration::zero()) l.gitLimit = ws.gitDeadline();
  if (l.identLimit <= base::Duration::zero()) l.identLimit = l.gitLimit;
  return l;
}

}  // namespace

spaceService::spaceService(core::workService& ws, spaceLimits limits)
    : ws_(&ws),
      cfg_(ws.settings().Space),
      lim_(withGitDeadline(limits, ws)),
      log_(ws.log()),
      stop_(base::Context::Background().WithCancel()) {}

spaceService::~spaceService() {
  stop_.Cancel();
  awaitTasks();
}

std::vector<workcopy::SpaceSpec> spaceService::loadSpaces() const {
  std::vector<workcopy::SpaceSpec> out;
  for (const auto& p : ws_->layout().LoadProjects().List) out.push_back(ws_->layout().Space(*p));
  return out;
}

std::vector<workcopy::SpaceSpec> spaceService::spaces() {
  std::lock_guard lock(mu_);
  const base::Time now = ws_->now();
  if (!specs_ || now - specsAt_ >= kSpacesFresh) {
    specs_ = loadSpaces();
    specsAt_ = now;
  }
  return *specs_;
}

void spaceService::forgetSpaces() {
  std::lock_guard lock(mu_);
  specs_.reset();
}

std::optional<located> spaceService::locate(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const std::vector<std::string> paths = candidates(std::string(path), true);
  for (const workcopy::SpaceSpec& space : spaces()) {
    for (const std::string& p : paths) {
      for (const std::string& root : candidates(space.Path, false)) {
        if (std::optional<std::string> rel = within(root, p)) return located{*rel, space};
      }
    }
  }
  return std::nullopt;
}

void spaceService::record(const std::string& session, const std::string& member, std::string_view path) {
  std::optional<located> at = locate(path);
  if (!at || at->rel == ".git" || at->rel.starts_with(".git/")) return;
  std::lock_guard lock(mu_);
  std::map<std::string, spaceRecord>& recs = rec_[at->space.Path];
  // A full space keeps its records; the path's change is committed by a later sweep.
  if (recs.contains(at->rel) || recs.size() < lim_.maxRecords) {
    recs[at->rel] = spaceRecord{session, member, ws_->now()};
  }
  if (recs.empty()) rec_.erase(at->space.Path);
}

void spaceService::setBusy(const std::string& session, bool busy) {
  std::lock_guard lock(mu_);
  if (busy) {
    busy_[session] = ws_->now();
  } else {
    busy_.erase(session);
  }
}

bool spaceService::busyLocked(const std::string& session) const {
  auto it = busy_.find(session);
  return it != busy_.end() && ws_->now() - it->second < lim_.busyWait;
}

std::vector<std::string> spaceService::spacesOf(const std::string& session) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [space, recs] : rec_) {
    if (std::any_of(recs.begin(), recs.end(), [&](const auto& r) { return r.second.Session == session; })) {
      out.push_back(space);
    }
  }
  return out;  // the map keeps its keys in ascending byte order
}

recordSnapshot spaceService::snapshotRecords(const std::string& space) const {
  std::lock_guard lock(mu_);
  recordSnapshot out;
  auto it = rec_.find(space);
  if (it == rec_.end()) return out;
  out.records = it->second;
  for (const auto& [rel, r] : out.records) {
    if (busyLocked(r.Session)) out.busy.insert(r.Session);
  }
  return out;
}

void spaceService::pruneRecords(const std::string& space, const pruneFunc& decide) {
  std::lock_guard lock(mu_);
  auto it = rec_.find(space);
  if (it == rec_.end()) return;
  std::erase_if(it->second, [&](const auto& entry) {
    const spaceRecord& r = entry.second;
    return decide(entry.first, r.Session, r.Member, r.At, busyLocked(r.Session));
  });
  if (it->second.empty()) rec_.erase(it);
}

void spaceService::warnLimited(const std::string& key, std::string_view msg, base::LogAttrs attrs) {
  {
    std::lock_guard lock(mu_);
    const base::Time now = ws_->now();
    auto it = warned_.find(key);
    if (it != warned_.end() && now - it->second < lim_.warnEvery) return;
    warned_[key] = now;
    std::erase_if(warned_, [&](const auto& w) { return now - w.second > kWarnedKept; });
  }
  log_.Warn(msg, attrs);
}

std::string spaceErr(const base::Error& err) {
  std::string text(base::TrimSpace(err.message()));
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      out += " | ";
    } else {
      out += text[i];
    }
  }
  if (out.size() > 500) out = std::string(base::CutBytes(out, 500)) + "...";
  return out;
}

}  // namespace dovrel::dovreld::docspaces
