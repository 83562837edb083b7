/*
 * Carries out the basic steps of a provisioning run: logging changes, taking the run lock, finding
 * the DVC program, loading project files and making directories and files. ensureDir and writeFile
 * look first, log the change, and then act unless it is a dry run. Their failures go through fail,
 * which logs and collects them for Err, whereas Lock and loadProject return theirs to the caller.
 * LoadProjects goes from directory names to parsed files, adds the supplied projects and then runs
 * the use check.
 */
#include "research/internal/ops/env.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"

namespace dovrel::ops {

namespace {

// Returns true iff err says that nothing is at the path.

}  // namespace

// Git reads the member Cfg because the parameter cfg has been moved from by then; this works only
// while Cfg is declared before Git. Out is kept as a reference, so the stream must outlive the
// run.
Env::Env(opsconfig::Config cfg, gitea::Client g, talvora::Client t, bool dryRun, bool verbose,
         std::ostream& out)
    : Cfg(std::move(cfg)),
      Gitea(std::move(g)),
      Talvora(std::move(t)),
      Git{.Token = Cfg.Gitea.AdminToken, .Name = Cfg.CommitName, .Email = Cfg.CommitEmail},
      DryRun(dryRun),
      Verbose(verbose),
      Out(out),
      Now([] { return base::Now(); }) {}

base::Result<std::unique_ptr<Env>> Env::New(opsconfig::Config cfg, bool dryRun, bool verbose,
                                            std::ostream& out) {
  // Both clients are built from cfg before it is moved into the Env below.
  auto g = gitea::Client::New(cfg.Gitea.URL, cfg.Gitea.AdminToken);
  if (!g) return base::Fail(g.error());
  auto t = talvora::Client::New(cfg.Talvora.URL, cfg.Talvora.Token);
  return std::unique_ptr<Env>(new Env(std::move(cfg), std::move(*g), std::move(t), dryRun, verbose, out));
}

// ---------------------------------------------------------------------------------------------
// The change log

void Env::change(std::string_view category, std::string_view text) {
  // "dir:" is filled up to 8 columns and then gets the blank, so its text starts at column 10, as
  // it does after "warning: ". A longer category is not cut and pushes its text to the right.
  Out << fmt::format("{:<8} {}{}\n", std::string(category) + ":", DryRun ? "would " : "", text);
  Out.flush();
  changes_++;
}

void Env::warn(std::string_view text) {
  Out << "warning: " << text << "\n";
  Out.flush();
}

void Env::note(std::string_view text) {
  if (!Verbose) return;
  Out << "note:    " << text << "\n";
  Out.flush();
}

void Env::fail(const base::Error& err) {
  Out << "error:   " << err.message() << "\n";
  Out.flush();
  errs_.push_back(err);
}

// Only fail feeds this: warnings leave the result Ok, and nothing here empties errs_, so one
// failure marks the rest of the run.
base::Status Env::Err() const {
  if (errs_.empty()) return base::Ok();
  return base::Fail(fmt::format("{} error(s)", errs_.size()));
}

// ---------------------------------------------------------------------------------------------
// The lock

base::Result<std::optional<base::FileLock>> Env::Lock(const base::Context& ctx, bool wait) {
  // Only etc is made here: a missing team root stays an error.
  std::string etc = base::Join(Cfg.TeamRoot, "etc");
  if (auto s = base::Mkdir(etc, 0755); !s && !s.error().Is(base::kExist)) return base::Fail(s.error());
  std::string path = base::Join(etc, "ops.lock");
  for (;;) {
    auto l = base::FileLock::TryLock(path, 0600);
    if (!l) return base::Fail(l.error());
    if (l->has_value() || !wait) return std::move(*l);
    // The context is looked at only after a failed try, so a free lock is taken even when ctx has
    // already ended.
    if (ctx.WaitFor(LockPoll)) return base::Fail(*ctx.Err());
  }
}

// ---------------------------------------------------------------------------------------------
// Programs

std::string Env::DVCBin() const {
  if (!Cfg.DVCBin.empty()) return Cfg.DVCBin;
  std::string own = base::Join({Cfg.TeamRoot, "bin", "dvc"});
  // Any one execute bit is enough: mode 0700 passes, while 0644 falls through to PATH.
  if (auto st = base::Stat(own); st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) return own;
  const char* path = ::getenv("PATH");
  if (auto found = base::LookPath("dvc", path != nullptr ? path : ""); found) return *found;
  return "";
}

// ---------------------------------------------------------------------------------------------
// Projects

std::string Env::projectsDir() const { return base::Join(Cfg.TeamRoot, "projects"); }

std::vector<std::string> Env::projectNames() {
  std::vector<std::string> names;
  auto entries = base::ReadDirNames(projectsDir());
  if (!entries) {
    if (!entries.error().Is(base::kNotExist)) fail(entries.error());
    return names;
  }
  for (const auto& e : *entries) {
    std::string dir = base::Join(projectsDir(), e);
    // Lstat does not follow links, so a link to a project directory is passed over and that
    // project is not listed again under the link's name.
    auto st = base::Lstat(dir);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (!base::Stat(base::Join(dir, "project.yaml"))) continue;
    names.push_back(e);
  }
  return names;  // ReadDirNames sorts by bytes
}

base::Result<project::Project> Env::loadProject(const std::string& name) {
  std::string file = layout().ProjectFile(name);
  auto data = base::ReadRegularFile(file);
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "project " + name));
  auto p = project::Parse(*data);
  if (!p) return base::Fail(base::Error::Wrap(p.error(), fmt::format("project {}: {}", name, file)));
  // Files are found by directory name while LoadProjects matches on Name, so a file in beta that
  // says "other" would break that link.
  if (p->Name != name) {
    return base::Fail(fmt::format("project {}: {} says name {}; it must match the directory name",
                                  name, file, base::Quote(p->Name)));
  }
  return p;
}

void Env::checkUses(const std::vector<project::Project>& list,
                    const std::vector<std::string>& names) {
  // A project whose file did not load still counts as a project, so that its users are not
  // also reported as using an unknown one.
  std::vector<project::Project> placeholders;
  for (const auto& n : names) {
    bool loaded = std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.Name == n; });
    if (!loaded) placeholders.push_back(project::Project{.Name = n});
  }
  // The set holds pointers into both vectors, so placeholders must be complete first: a later
  // push_back could move its elements.
  std::vector<const project::Project*> set;
  for (const auto& p : list) set.push_back(&p);
  for (const auto& p : placeholders) set.push_back(&p);
  for (const auto& problem : project::CheckUses(set)) fail(base::Error(problem));
}

// The whole set is loaded even when one is given, because the use check needs it; errors of other
// projects are therefore collected in that case too.
std::vector<project::Project> Env::LoadProjects(std::string_view one,
                                                const std::vector<project::Project>& supplied) {
  std::vector<std::string> names = projectNames();
  std::vector<project::Project> list;
  for (const auto& n : names) {
    auto p = loadProject(n);
    if (!p) {
      fail(p.error());
      continue;
    }
    list.push_back(std::move(*p));
  }
  for (const auto& s : supplied) {
    if (s.Name.empty()) continue;
    // A loaded project wins over a supplied one of the same name, and the first of two equal
    // supplied names wins.
    bool known = std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.Name == s.Name; });
    if (!known) list.push_back(s);
  }
  checkUses(list, names);
  if (one.empty()) return list;
  for (auto& p : list) {
    if (p.Name == one) return {std::move(p)};
  }
  std::string file = layout().ProjectFile(one);
  // A file that is present but did not load has already been reported by loadProject, so only a
  // missing one adds an error here.
  if (auto st = base::Stat(file); !st && st.error().Is(base::kNotExist)) {
    fail(base::Error(fmt::format("project {}: {} does not exist", one, file)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Directories and files

bool Env::ensureDir(const std::string& path, mode_t mode) {
  // With Lstat a symlink is refused even when it points to a directory.
  auto st = base::Lstat(path);
  if (st) {
    if (S_ISDIR(st->st_mode)) return true;
    fail(base::Error(path + " exists and is not a directory"));
    return false;
  }
  if (!st.error().Is(base::kNotExist)) {
    fail(st.error());
    return false;
  }
  // Only dry runs fill planned_. The directory is still missing after its announcement, so without
  // this check a second call would log and count it again.
  if (planned_.contains(path)) return true;
  // Logged before the attempt, so a mkdir that fails leaves a change line followed by an error
  // line.
  change("dir", "mkdir " + path);
  if (DryRun) {
    planned_.insert(path);
    return true;
  }
  if (auto s = base::Mkdir(path, mode); !s) {
    fail(s.error());
    return false;
  }
  // mkdir applies the umask, which would turn 0755 into 0700 under 077; chmod sets the mode as
  // asked.
  if (::chmod(path.c_str(), mode) != 0) {
    fail(base::PathError("chmod", path, errno));
    return false;
  }
  return true;
}

bool Env::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // A target that is not a regular file is refused by the read, never opened for reading.
  auto present = base::ReadRegularFile(path);
  if (present && *present == data) return true;
  if (!present && !present.error().Is(base::kNotExist)) {
    fail(present.error());
    return false;
  }
  change("file", (present ? "update " : "write ") + path);
  if (DryRun) return true;
  if (auto s = base::WriteFileAtomic(path, data, mode); !s) {
    fail(base::Error::Wrap(s.error(), "write " + path));
    return false;
  }
  return true;
}

void Env::ensureBaseDirs() {
  const std::string& root = Cfg.TeamRoot;
  if (auto st = base::Stat(root); !st) {
    fail(base::Error(fmt::format("data root {}: {} (team_root in ops.yaml; create it once: mkdir -p {})",
                                 root, st.error().message(), root))
             .WithCause(st.error()));
    // ensureDir makes just the last path element, so going on would only add a failure for each of
    // the three directories.
    return;
  }
  for (const char* d : {"projects", "dvc", "etc"}) ensureDir(base::Join(root, d), 0755);
}

}  // namespace dovrel::ops
