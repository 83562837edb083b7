#include "research/internal/workcopy/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "research/internal/tmp/text.h"

namespace dovrel::workcopy {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  return tmpbase::Clean(std::string(a) + "/" + std::string(b));
}

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The work copy of a path relative to a projects directory: <project>/code/<dir>[/...], where
// dir is not "main". Names are not checked against any rule here.
std::optional<Location> MapToWorkCopy(std::string_view base, std::string_view path) {
  std::optional<std::string> rel = tmpbase::Rel(base, path);
  if (!rel || *rel == "." || rel->starts_with("..")) return std::nullopt;
  std::vector<std::string> parts = Split(*rel);
  if (parts.size() < 3 || parts[1] != "code" || parts[2] == "main") return std::nullopt;
  return Location{parts[0], parts[2]};
}

// Resolves the links of the longest existing prefix of a clean absolute path and puts the
// elements that do not exist yet back behind it.
std::optional<std::string> ResolveExisting(std::string path) {
  std::vector<std::string> missing;
  while (true) {
    if (std::optional<std::string> r = tmpbase::EvalSymlinks(path)) {
      std::string out = *r;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = Join(out, *it);
      return out;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (parent == path) return std::nullopt;
    missing.push_back(path.substr(slash + 1));
    path = parent;
  }
}

base::Error NotInWorkCopy() {
  return base::Error("path is not inside a work copy directory", std::string(kNotInWorkCopy));
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads a whole file; nullopt with errno kept when it does not exist.
base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, ErrnoText(errno)), errno == ENOENT ? std::string(base::kNotExist) : "");
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Lists the names of the entries of a directory that are directories themselves (symbolic links
// are not followed), in name order.
base::Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(fmt::format("open {}: {}", dir, ErrnoText(errno)), errno == ENOENT ? std::string(base::kNotExist) : "");
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const project::Project* Projects::ByName(std::string_view name) const {
  for (const auto& p : List) {
    if (p->Name == name) return p.get();
  }
  return nullptr;
}

const project::Project* Projects::ForTalvora(std::string_view id, std::string_view title) const {
  if (!id.empty()) {
    std::string want = tmpbase::ToLower(id);
    for (const auto& p : List) {
      if (tmpbase::ToLower(tmpbase::TrimSpace(p->TalvoraProject)) == want) return p.get();
    }
  }
  std::string_view t = tmpbase::TrimSpace(title);
  if (!t.empty()) {
    for (const auto& p : List) {
      if (tmpbase::TrimSpace(p->TalvoraProject) == t) return p.get();
    }
  }
  return nullptr;
}

std::vector<project::Use> Projects::Closure(std::string_view name) const {
  return project::Closure([this](std::string_view n) { return ByName(n); }, name);
}

RepoSpec Repo(const project::Project& p) { return RepoSpec{"code", ".", p.Name, p.CodeRepo()}; }

std::string Layout::ProjectsDir() const { return Join(Root, "projects"); }
std::string Layout::ProjectDir(std::string_view name) const { return Join(ProjectsDir(), name); }
std::string Layout::ProjectFile(std::string_view name) const { return Join(ProjectDir(name), "project.yaml"); }
std::string Layout::ProjectClaudeMD(std::string_view name) const { return Join(ProjectDir(name), "CLAUDE.md"); }
std::string Layout::CodeRoot(std::string_view name) const { return Join(ProjectDir(name), "code"); }
std::string Layout::MainDir(std::string_view name) const { return Join(CodeRoot(name), "main"); }
std::string Layout::ExpDir(std::string_view name, std::string_view dir) const { return Join(CodeRoot(name), dir); }
std::string Layout::DocsDir(std::string_view name) const { return Join(ProjectDir(name), "docs"); }
std::string Layout::DocsGitDir() const { return Join(Root, "var/docs-git"); }
std::string Layout::OutputsRoot(std::string_view name) const { return Join(ProjectDir(name), "outputs"); }
std::string Layout::OutputsDir(std::string_view name, std::string_view sub) const {
  return Join(OutputsRoot(name), sub);
}

std::vector<std::string> Layout::CodeRoots(const Projects& projects) const {
  std::vector<std::string> out;
  for (const auto& p : projects.List) out.push_back(CodeRoot(p->Name));
  return out;
}

SpaceSpec Layout::Space(const project::Project& p) const {
  return SpaceSpec{"docs", "docs", p.Name, p.SpaceRepo(), DocsDir(p.Name)};
}

base::Result<Location> Layout::Locate(std::string_view path) const {
  if (path.empty() || path[0] != '/') {
    return base::Fail(fmt::format("{} is not an absolute path", tmpbase::Quote(path)));
  }
  std::string clean = tmpbase::Clean(path);
  std::string base = ProjectsDir();
  if (auto loc = MapToWorkCopy(base, clean)) return *loc;
  // The caller may have reached the work copy through a link (a linked team root, say), and
  // the path may end in parts that do not exist yet.
  std::optional<std::string> real_base = tmpbase::EvalSymlinks(base);
  std::optional<std::string> real_path = ResolveExisting(clean);
  if (!real_base || !real_path) return base::Fail(NotInWorkCopy());
  if (auto loc = MapToWorkCopy(*real_base, *real_path)) return *loc;
  return base::Fail(NotInWorkCopy());
}

bool Layout::WithinWork(std::string_view path) const {
  if (path.empty() || path[0] != '/') return false;
  std::string clean = tmpbase::Clean(path);
  std::optional<Location> loc = MapToWorkCopy(ProjectsDir(), clean);
  return loc && clean == ExpDir(loc->Project, loc->DirName);
}

Projects Layout::LoadProjects() const {
  Projects out;
  base::Result<std::vector<std::string>> entries = SubDirs(ProjectsDir());
  if (!entries) {
    if (!entries.error().Is(base::kNotExist)) out.Problems.push_back(entries.error().message());
    return out;
  }
  for (const std::string& entry : *entries) {
    std::string file = ProjectFile(entry);
    base::Result<std::string> data = ReadWhole(file);
    if (!data) {
      if (!data.error().Is(base::kNotExist)) out.Problems.push_back(data.error().message());
      continue;
    }
    base::Result<project::Project> p = project::Parse(*data);
    if (!p) {
      out.Problems.push_back(fmt::format("{}: {}", file, p.error().message()));
      continue;
    }
    if (p->Name != entry) {
      out.Problems.push_back(fmt::format("{}: name {} does not match the directory", file, tmpbase::Quote(p->Name)));
      continue;
    }
    out.List.push_back(std::make_shared<const project::Project>(std::move(*p)));
  }
  // Directory order is already name order; the sort keeps the promise if that ever changes.
  std::sort(out.List.begin(), out.List.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  std::vector<const project::Project*> list;
  for (const auto& p : out.List) list.push_back(p.get());
  for (std::string& problem : project::CheckUses(list)) out.Problems.push_back(std::move(problem));
  return out;
}

}  // namespace dovrel::workcopy
