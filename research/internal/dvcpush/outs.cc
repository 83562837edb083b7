// Finding a work copy's DVC outputs, choosing among them and the cache objects behind them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/walk.h"
#include "research/internal/dvcpush/dvcpush.h"

namespace dovrel::dvcpush {

namespace {

constexpr int64_t kMaxDVCFile = 1 << 20;

// Directories that hold no data of their own worth a .dvc file, and may be huge.
const std::set<std::string, std::less<>> kSkipDirs = {".dvc", ".git", "venv", ".venv", "__pycache__", "node_modules"};

bool leaves(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Returns the reason a .dvc file cannot be used ("" for none) and its output.
std::string readOut(const std::string& repoPath, const std::string& file, Out* out) {
  base::Result<struct stat> st = base::Stat(file);
  if (!st) return st.error().message();
  if (st->st_size > kMaxDVCFile) return fmt::format(".dvc file is larger than {} bytes", kMaxDVCFile);
  base::Result<std::string> text = base::ReadFileLimited(file, kMaxDVCFile + 1);
  if (!text) return text.error().message();
  if (static_cast<int64_t>(text->size()) > kMaxDVCFile) {
    return fmt::format(".dvc file is larger than {} bytes", kMaxDVCFile);
  }
  base::Result<dvcstage::Out> obj = dvcstage::ParseDVCFile(*text);
  if (!obj) return obj.error().message();
  std::string p(base::TrimSpace(obj->Path));
  if (p.ends_with("/")) p.pop_back();
  if (p.empty() || p.starts_with("/")) return fmt::format(".dvc file: bad path {}", base::Quote(obj->Path));
  base::Result<std::string> dir = base::Rel(repoPath, base::Dir(file));
  if (!dir) return dir.error().message();
  std::string rel = base::Clean(*dir + "/" + p);
  if (rel == "." || leaves(rel)) return fmt::format(".dvc file: path {} is outside the repo", base::Quote(obj->Path));
  out->Rel = std::move(rel);
  out->DVCFile = file;
  out->Obj = std::move(*obj);
  return "";
}

}  // namespace

std::string Out::Path() const { return Repo == "." ? Rel : Repo + "/" + Rel; }

base::Result<Found> FindOuts(std::string_view workCopy, const std::vector<std::string>& repos) {
  std::string root(workCopy);
  if (!base::IsAbs(root)) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return base::Fail(base::Error::Wrap(base::ErrnoError("getwd", errno), "dvcpush"));
    root = base::Join(cwd, root);
    ::free(cwd);
  }
  root = base::Clean(root);
  base::Result<struct stat> st = base::Stat(root);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), "dvcpush: work copy"));
  if (!S_ISDIR(st->st_mode)) return base::Fail(fmt::format("dvcpush: work copy {} is not a directory", root));

  Found found;
  for (const std::string& repo : repos) {
    const std::string repoPath = base::Join(root, repo);
    if (!base::IsDir(repoPath)) continue;
    // Entries are examined without following links: a linked directory, the repository itself
    // included, is never walked. Folders that cannot be read are passed over; running out of
    // descriptors or memory ends the search, so that outputs are never missed silently.
    base::UniqueFd top(::open(repoPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) continue;
    base::Status walked = base::WalkTree(top.get(), repoPath, {.visit = [&](const base::WalkEntry& e)
                                                                    -> base::Result<base::WalkStep> {
      if (e.isDir()) return kSkipDirs.contains(*e.name) ? base::WalkStep::kSkip : base::WalkStep::kContinue;
      if (!S_ISREG(e.type) || !e.name->ends_with(".dvc")) return base::WalkStep::kContinue;
      Out out{.Repo = repo};
      if (std::string reason = readOut(repoPath, *e.path, &out); !reason.empty()) {
        found.skipped.push_back({.DVCFile = *e.path, .Reason = std::move(reason)});
      } else {
        found.outs.push_back(std::move(out));
      }
      return base::WalkStep::kContinue;
    }});
    if (!walked) return base::Fail(base::Error::Wrap(walked.error(), "dvcpush: walk"));
  }
  std::stable_sort(found.outs.begin(), found.outs.end(),
                   [](const Out& a, const Out& b) { return std::tie(a.Repo, a.Rel) < std::tie(b.Repo, b.Rel); });
  return found;
}

base::Error NoOutError::ToError() const {
  return base::Error(fmt::format("{} is not a DVC-tracked output (no matching .dvc file)", Path)).WithPayload(*this);
}

base::Result<std::vector<Out>> Select(const std::vector<Out>& outs, std::string_view rootIn, std::string_view cwd,
                                      const std::vector<std::string>& paths) {
  const std::string root = base::Clean(rootIn);
  std::vector<bool> chosen(outs.size(), false);
  for (const std::string& written : paths) {
    std::string p = base::Clean(written.starts_with("/") ? written : std::string(cwd) + "/" + written);
    base::Result<std::string> rel = base::Rel(root, p);
    if (!rel || leaves(*rel)) return base::Fail(fmt::format("dvcpush: {} is outside the work copy", written));
    bool any = false;
    for (size_t i = 0; i < outs.size(); ++i) {
      const std::string full = base::Clean(root + "/" + outs[i].Repo + "/" + outs[i].Rel);
      if (p == full || p == base::Clean(outs[i].DVCFile) || p == root || full.starts_with(p + "/")) {
        chosen[i] = true;
        any = true;
      }
    }
    if (!any) return base::Fail(NoOutError{.Path = written}.ToError());
  }
  std::vector<Out> picked;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (chosen[i]) picked.push_back(outs[i]);
  }
  return picked;
}

base::Result<Resolved> Objects(std::string_view cacheDir, const std::vector<Out>& outs) {
  std::map<std::string, bool, std::less<>> known;
  auto present = [&](const std::string& name) -> base::Result<bool> {
    if (auto it = known.find(name); it != known.end()) return it->second;
    base::Result<struct stat> st = base::Stat(dvcstage::ObjectPath(cacheDir, name));
    bool here = false;
    if (st) {
      if (!S_ISREG(st->st_mode)) return base::Fail(fmt::format("dvcpush: cache object {} is not a regular file", name));
      here = true;
    } else if (!st.error().Is(base::kNotExist)) {
      return base::Fail(base::Error::Wrap(st.error(), fmt::format("dvcpush: cache object {}", name)));
    }
    known.emplace(name, here);
    return here;
  };

  Resolved r;
  std::map<std::string, size_t, std::less<>> index;
  for (const Out& o : outs) {
    const std::string& name = o.Obj.MD5;
    base::Result<bool> own = present(name);
    if (!own) return base::Fail(own.error());
    if (!*own) {
      r.missing.push_back({.out = o, .Object = name});
      continue;
    }
    const bool dir = name.ends_with(".dir");
    int64_t files = 1;
    if (dir) {
      base::Result<std::vector<dvcstage::DirEntry>> entries = dvcstage::ReadDirObject(cacheDir, name);
      if (!entries) return base::Fail(base::Error::Wrap(entries.error(), "dvcpush"));
      std::string absent;
      for (const dvcstage::DirEntry& e : *entries) {
        base::Result<bool> here = present(e.MD5);
        if (!here) return base::Fail(here.error());
        if (!*here) {
          absent = e.MD5;
          break;
        }
      }
      if (!absent.empty()) {
        r.missing.push_back({.out = o, .Object = absent});
        continue;
      }
      files = o.Obj.NFiles != 0 ? o.Obj.NFiles : static_cast<int64_t>(entries->size());
    }
    if (auto it = index.find(name); it != index.end()) {
      r.objects[it->second].Outs.push_back(o.Path());
      continue;
    }
    index.emplace(name, r.objects.size());
    r.objects.push_back({.Name = name, .Dir = dir, .Size = o.Obj.Size, .NFiles = files, .Outs = {o.Path()}});
  }
  return r;
}

}  // namespace dovrel::dvcpush
