/*
 * Turns a team root into concrete paths and back again: the path functions join names below the
 * root, and Locate and WithinWork recover project and directory from a path. Both go through
 * MapToWorkCopy, which works on text alone; Locate falls back to resolving symbolic links when the
 * text does not match. LoadProjects walks the same tree, parses each project file and collects
 * failures as problems beside the projects that passed. The lookups on Projects then scan that
 * sorted list, with nothing cached between calls.
 */
#include "research/internal/workcopy/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"

namespace dovrel::workcopy {
namespace {

// The work copy of a path relative to a projects directory: <project>/code/<dir>[/...], where
// dir is not "main". Names are not checked against any rule here.
std::optional<Location> MapToWorkCopy(std::string_view projects, std::string_view path) {
  base::Result<std::string> rel = base::Rel(projects, path);
  // "." is the projects directory itself, and a leading ".." means the path lies outside it.
  if (!rel || *rel == "." || rel->starts_with("..")) return std::nullopt;
  std::vector<std::string_view> parts = base::Split(*rel, "/");
  // The size test comes first because it guards the two index reads. "alpha/code/dev-12/src"
  // splits into four parts and yields alpha and dev-12, while "alpha/code" has only two and is
  // refused.
  if (parts.size() < 3 || parts[1] != "code" || parts[2] == "main") return std::nullopt;
  // The parts are views into rel, which ends with this call, so the result needs its own strings.
  return Location{std::string(parts[0]), std::string(parts[2])};
}

// Resolves the links of the longest existing prefix of a clean absolute path and puts the
// elements that do not exist yet back behind it.
std::optional<std::string> ResolveExisting(std::string path) {
  std::vector<std::string> missing;
  // Climbs one element per round until something resolves. If only /t/a exists, /t/a/b/c stores
  // "c", then "b", and resolves /t/a.
  while (true) {
    if (base::Result<std::string> r = base::EvalSymlinks(path)) {
      std::string out = *r;
      // The elements were stored last one first, so walking backwards restores their order: b,
      // then c.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::Join(out, *it);
      return out;
    }
    std::string parent = base::Dir(path);
    // A path that is its own parent is the top of the tree; without this test the loop would not
    // end.
    if (parent == path) return std::nullopt;
    missing.push_back(base::Base(path));
    path = parent;
  }
}

base::Error NotInWorkCopy() {
  return base::Error("path is not inside a work copy directory", std::string(kNotInWorkCopy));
}

// Lists the names of the entries of a directory that are directories themselves (symbolic links
// are not followed), in name order.
base::Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) return names;
  std::vector<std::string> out;
  for (std::string& name : *names) {
    base::Result<struct stat> st = base::Lstat(base::Join(dir, name));
    // An entry whose Lstat fails, for instance because it has just vanished, is left out without
    // an error.
    if (st && S_ISDIR(st->st_mode)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// The pointer is borrowed from List and stays valid only while some owner still holds that
// project.
const project::Project* Projects::ByName(std::string_view name) const {
  for (const auto& p : List) {
    if (p->Name == name) return p.get();
  }
  return nullptr;
}

// Both passes compare against the same field, so it may hold either an identifier or a title. The
// first match in list order wins. The empty checks matter: without them an empty argument would
// match a project whose field is blank.
const project::Project* Projects::ForTalvora(std::string_view id, std::string_view title) const {
  if (!id.empty()) {
    for (const auto& p : List) {
      if (base::EqualFold(base::TrimSpace(p->TalvoraProject), id)) return p.get();
    }
  }
  std::string_view t = base::TrimSpace(title);
  if (!t.empty()) {
    for (const auto& p : List) {
      if (base::TrimSpace(p->TalvoraProject) == t) return p.get();
    }
  }
  return nullptr;
}

std::vector<project::Use> Projects::Closure(std::string_view name) const {
  return project::Closure([this](std::string_view n) { return ByName(n); }, name);
}

// The "." places the repository at the top of the work copy, not in a subdirectory.
RepoSpec Repo(const project::Project& p) { return RepoSpec{"code", ".", p.Name, p.CodeRepo()}; }

std::string Layout::ProjectsDir() const { return base::Join(Root, "projects"); }
std::string Layout::ProjectDir(std::string_view name) const { return base::Join(ProjectsDir(), name); }
std::string Layout::ProjectFile(std::string_view name) const { return base::Join(ProjectDir(name), "project.yaml"); }
std::string Layout::ProjectClaudeMD(std::string_view name) const { return base::Join(ProjectDir(name), "CLAUDE.md"); }
std::string Layout::CodeRoot(std::string_view name) const { return base::Join(ProjectDir(name), "code"); }
std::string Layout::MainDir(std::string_view name) const { return base::Join(CodeRoot(name), "main"); }
std::string Layout::ExpDir(std::string_view name, std::string_view dir) const { return base::Join(CodeRoot(name), dir); }
std::string Layout::DocsDir(std::string_view name) const { return base::Join(ProjectDir(name), "docs"); }
std::string Layout::DocsGitDir() const { return base::Join(Root, "var/docs-git"); }
std::string Layout::OutputsRoot(std::string_view name) const { return base::Join(ProjectDir(name), "outputs"); }
std::string Layout::OutputsDir(std::string_view name, std::string_view sub) const {
  return base::Join(OutputsRoot(name), sub);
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
    return base::Fail(fmt::format("{} is not an absolute path", base::Quote(path)));
  }
  std::string clean = base::Clean(path);
  const std::string projects = ProjectsDir();
  // A match on the text is final: the directory need not exist, and links further down are not
  // looked at.
  if (auto loc = MapToWorkCopy(projects, clean)) return *loc;
  // The caller may have reached the work copy through a link (a linked team root, say), and
  // the path may end in parts that do not exist yet.
  base::Result<std::string> real_base = base::EvalSymlinks(projects);
  std::optional<std::string> real_path = ResolveExisting(clean);
  // Both sides must be resolved before they are compared, or a linked root would never match a
  // real path. A projects directory that cannot be resolved gives the same error as a path
  // outside.
  if (!real_base || !real_path) return base::Fail(NotInWorkCopy());
  if (auto loc = MapToWorkCopy(*real_base, *real_path)) return *loc;
  return base::Fail(NotInWorkCopy());
}

bool Layout::WithinWork(std::string_view path) const {
  if (path.empty() || path[0] != '/') return false;
  std::string clean = base::Clean(path);
  std::optional<Location> loc = MapToWorkCopy(ProjectsDir(), clean);
  // A deeper path such as .../code/dev-12/src maps to the same location, so rebuilding the
  // directory and comparing tells the two apart.
  return loc && clean == ExpDir(loc->Project, loc->DirName);
}

Projects Layout::LoadProjects() const {
  Projects out;
  base::Result<std::vector<std::string>> entries = SubDirs(ProjectsDir());
  if (!entries) {
    // A root without a projects directory counts as having no projects, not as a problem.
    if (!entries.error().Is(base::kNotExist)) out.Problems.push_back(entries.error().message());
    return out;
  }
  for (const std::string& entry : *entries) {
    std::string file = ProjectFile(entry);
    base::Result<std::string> data = base::ReadRegularFile(file);
    if (!data) {
      // A directory without a project file is passed over silently; other read errors are
      // reported.
      if (!data.error().Is(base::kNotExist)) out.Problems.push_back(data.error().message());
      continue;
    }
    base::Result<project::Project> p = project::Parse(*data);
    if (!p) {
      out.Problems.push_back(fmt::format("{}: {}", file, p.error().message()));
      continue;
    }
    // The path functions build directories from the project name, so a differing name would point
    // them at the wrong place.
    if (p->Name != entry) {
      out.Problems.push_back(fmt::format("{}: name {} does not match the directory", file, base::Quote(p->Name)));
      continue;
    }
    out.List.push_back(std::make_shared<const project::Project>(std::move(*p)));
  }
  // Directory order is already name order; the sort keeps the promise if that ever changes.
  std::sort(out.List.begin(), out.List.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  std::vector<const project::Project*> list;
  for (const auto& p : out.List) list.push_back(p.get());
  // Runs last because it needs the complete list. Its findings follow the per-file problems, and
  // the projects concerned stay in List.
  for (std::string& problem : project::CheckUses(list)) out.Problems.push_back(std::move(problem));
  return out;
}

}  // namespace dovrel::workcopy
