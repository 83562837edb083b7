// Project sync and initialisation: Gitea organisations and repositories with their first
// commits, the shared checkouts, the DVC checkout and the import of existing code.
#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/ops/env.h"
#include "research/internal/ops/importurl.h"

namespace dovrel::ops {

namespace {

// The message of every initial commit the engine makes.
constexpr std::string_view kInitialMessage = "chore: initial content from dovrel template";


// Removes a temporary directory when it goes out of scope.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

// Returns the trimmed combined output of a failed program run.
std::string outputOf(const base::Error& err) {
  const auto* pr = err.As<base::ProcessResult>();
  return pr == nullptr ? std::string() : std::string(base::TrimSpace(pr->combined));
}

// Returns the failure's own text without the captured output (the exit status, or why it did not
// start).
std::string failureOf(const base::Error& err) {
  const auto* pr = err.As<base::ProcessResult>();
  return pr == nullptr ? err.message() : pr->exit.String();
}

}  // namespace

base::Status Env::InitProject(const base::Context& ctx, std::string_view name,
                              std::string_view titleOrID, std::string_view importURL) {
  TempDir tmp;
  std::string bare;
  if (!importURL.empty() && !DryRun) {
    auto dir = base::MakeTempDir("", "ops-import-*");
    if (!dir) return base::Fail(dir.error());
    tmp.path = *dir;
    auto cloned = cloneImport(ctx, importURL, tmp.path);
    if (!cloned) return base::Fail(cloned.error());
    bare = *cloned;
  }
  auto planned = initProject(ctx, name, titleOrID);
  if (!planned) return base::Fail(planned.error());
  if (auto s = Err(); !s) return s;
  if (!bare.empty()) {
    if (auto s = importCode(ctx, name, importURL, bare); !s) return s;
  }
  std::vector<project::Project> supplied;
  if (*planned) supplied.push_back(std::move(**planned));
  return sync(ctx, name, std::move(supplied));
}

base::Result<std::string> Env::cloneImport(const base::Context& ctx, std::string_view importURL,
                                           const std::string& tmp) {
  std::string shown = MaskURL(importURL);
  if (importURL.starts_with("-")) {
    return base::Fail(fmt::format("import {}: not a repository URL or path", base::Quote(shown)));
  }
  if (!AllowedImportURL(importURL)) {
    return base::Fail(fmt::format(
        "import {}: only https://, http://, ssh://, git:// and user@host:path URLs can be imported",
        base::Quote(shown)));
  }
  std::string target = base::Join(tmp, "src.git");
  base::ProcessSpec spec;
  // Local files and remote helpers stay off even when the URL's checks above are ever loosened.
  spec.argv = {"git", "-c", "protocol.file.allow=never", "-c", "protocol.ext.allow=never",
               "clone", "--bare", "--quiet", "--", std::string(importURL), target};
  spec.inherit_env = true;
  spec.env = {"GIT_TERMINAL_PROMPT=0", "GIT_PROTOCOL_FROM_USER=0"};
  spec.dir = tmp;
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  spec.capture_limit = 1 << 20;
  spec.new_group = true;
  spec.cancel = base::CancelMode::kTermGroup;
  spec.wait_delay = std::chrono::seconds(10);
  auto res = base::Run(ctx, spec);
  if (!res) {
    return base::Fail(base::Error(MaskURLIn(fmt::format("import: git clone {}: {}: {}", importURL,
                                                        failureOf(res.error()), outputOf(res.error())),
                                            importURL)));
  }
  return target;
}

base::Status Env::importCode(const base::Context& ctx, std::string_view name,
                             std::string_view importURL, const std::string& bare) {
  std::string shown = MaskURL(importURL);
  std::string repo = std::string(name) + "-code";
  if (!ensureOrg(ctx, name)) return Err();
  auto r = Gitea.GetRepo(ctx, name, repo);
  if (r && !r->Empty) {
    return base::Fail(fmt::format("Gitea repo {}/{} already has content; not importing {}", name,
                                  repo, shown));
  }
  if (!r && !gitea::IsNotFound(r.error())) return base::Fail(r.error());
  if (!r) {
    change("gitea", fmt::format("create private repo {}/{} (import of {})", name, repo, shown));
    if (auto s = Gitea.CreateOrgRepo(ctx, name, repo, ""); !s) return s;
  }
  bool hasMain = Git.Run(ctx, bare, {"rev-parse", "--verify", "--quiet", "refs/heads/main"}).has_value();
  std::vector<std::string> args = {"push", "--quiet", Gitea.RepoURL(name, repo), "refs/heads/*:refs/heads/*",
                                   "refs/tags/*:refs/tags/*"};
  if (!hasMain) args.push_back("HEAD:refs/heads/main");
  change("gitea", fmt::format("push {} into {}/{}", shown, name, repo));
  if (auto s = Git.Run(ctx, bare, args); !s) return base::Fail(base::Error::Wrap(s.error(), "import"));
  return base::Ok();
}

base::Status Env::sync(const base::Context& ctx, std::string_view one,
                       std::vector<project::Project> supplied) {
  ensureBaseDirs();
  auto ws = Talvora.ResolveWorkspace(ctx, Cfg.Talvora.Workspace);
  if (!ws) {
    fail(ws.error());
    return Err();
  }
  note(fmt::format("workspace {} ({})", ws->Slug, ws->ID));

  auto isSupplied = [&](std::string_view n) {
    for (const auto& s : supplied) {
      if (s.Name == n) return true;
    }
    return false;
  };
  bool datasetsMissing = false;
  if (!isSupplied(project::kDatasets)) {
    auto st = base::Lstat(layout().ProjectFile(project::kDatasets));
    datasetsMissing = !st && st.error().Is(base::kNotExist);
    auto planned = ensureDatasets(ctx);
    if (!planned) {
      fail(planned.error());
    } else if (*planned) {
      supplied.push_back(std::move(**planned));
    }
  }

  std::vector<project::Project> loaded = LoadProjects(one, supplied);
  bool haveDatasets = false;
  for (const auto& p : loaded) haveDatasets = haveDatasets || p.Name == project::kDatasets;
  if (!one.empty() && datasetsMissing && !haveDatasets) {
    for (auto& p : LoadProjects(project::kDatasets, supplied)) loaded.push_back(std::move(p));
  }

  std::vector<project::Project> onDisk;
  for (const auto& p : loaded) {
    if (!isSupplied(p.Name)) onDisk.push_back(p);
  }
  checkTalvoraProjects(ctx, onDisk);
  for (const auto& p : loaded) syncProject(ctx, p);
  return Err();
}

base::Result<std::optional<project::Project>> Env::ensureDatasets(const base::Context& ctx) {
  auto st = base::Lstat(layout().ProjectFile(project::kDatasets));
  if (st) return std::optional<project::Project>();
  if (!st.error().Is(base::kNotExist)) return base::Fail(st.error());
  return initProject(ctx, project::kDatasets, "datasets");
}

void Env::checkTalvoraProjects(const base::Context& ctx,
                               const std::vector<project::Project>& projects) {
  if (projects.empty()) return;
  auto list = Talvora.Projects(ctx);
  if (!list) {
    fail(list.error());
    return;
  }
  for (const auto& p : projects) {
    bool found = false;
    for (const auto& t : *list) found = found || t.ID == p.TalvoraProject;
    for (const auto& t : *list) found = found || t.Title == p.TalvoraProject;
    if (!found) {
      warn(fmt::format(
          "project {}: Talvora project {} not found in the workspace (talvora_project in project.yaml)",
          p.Name, base::Quote(p.TalvoraProject)));
    }
  }
}

void Env::syncProject(const base::Context& ctx, const project::Project& p) {
  if (ensureOrg(ctx, p.Name)) {
    std::string dvcCache = base::Join(Cfg.TeamRoot, "dvc");
    std::string codeSet = p.Name == project::kDatasets ? "datasets" : "code";
    ensureRepo(ctx, p.Name, p.CodeRepo(), codeSet,
               templates::RepoData{p.CodeRepo(), "code", p.Name, dvcCache});
    ensureRepo(ctx, p.Name, p.SpaceRepo(), "plain",
               templates::RepoData{p.SpaceRepo(), "docs", p.Name, dvcCache});
  }
  syncProjectDirs(ctx, p);
  syncHistory(p.Name);
}

bool Env::ensureOrg(const base::Context& ctx, std::string_view org) {
  auto o = Gitea.GetOrg(ctx, org);
  if (o) return true;
  if (!gitea::IsNotFound(o.error())) {
    fail(o.error());
    return false;
  }
  change("gitea", fmt::format("create organization {}", org));
  if (DryRun) return true;
  if (auto s = Gitea.CreateOrg(ctx, org, org); !s) {
    fail(s.error());
    return false;
  }
  return true;
}

void Env::ensureRepo(const base::Context& ctx, std::string_view org, std::string_view repo,
                     std::string_view set, const templates::RepoData& data) {
  auto r = Gitea.GetRepo(ctx, org, repo);
  if (!r && !gitea::IsNotFound(r.error())) {
    fail(r.error());
    return;
  }
  if (!r) {
    change("gitea", fmt::format("create private repo {}/{} (template {})", org, repo, set));
    if (!DryRun) {
      if (auto s = Gitea.CreateOrgRepo(ctx, org, repo, ""); !s) {
        fail(s.error());
        return;
      }
    }
  } else {
    if (!r->Private) {
      change("gitea", fmt::format("make {}/{} private", org, repo));
      if (!DryRun) {
        if (auto s = Gitea.SetPrivate(ctx, org, repo); !s) fail(s.error());
      }
    }
    if (!r->Empty) return;
    if (!DryRun) {
      // Gitea's flag can lag behind a push; branches that are there get no second history.
      auto heads = Git.Run(ctx, "", {"ls-remote", "--heads", Gitea.RepoURL(org, repo)});
      if (heads && !heads->empty()) {
        note(fmt::format("{}/{} has branches; no initial commit", org, repo));
        return;
      }
    }
    change("gitea", fmt::format("push initial commit to empty repo {}/{}", org, repo));
  }
  if (DryRun) return;
  auto files = templates::Render(set, data);
  base::Status s = files ? pushInitial(ctx, org, repo, *files) : base::Status(base::Fail(files.error()));
  if (!s) {
    fail(base::Error::Wrap(s.error(), fmt::format("gitea: initial commit of {}/{}", org, repo)));
  }
}

base::Status Env::pushInitial(const base::Context& ctx, std::string_view org,
                              std::string_view repo, const templates::Files& files) {
  auto dir = base::MakeTempDir("", "ops-init-*");
  if (!dir) return base::Fail(dir.error());
  TempDir tmp{*dir};
  for (const auto& [name, content] : files) {  // a std::map: names in byte order
    std::string path = base::Join(tmp.path, name);
    if (auto s = base::MkdirAll(base::Dir(path), 0755); !s) return s;
    if (auto s = base::WriteFileAtomic(path, content, 0644); !s) return s;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"init", "--quiet", "--initial-branch=main"},
      {"add", "--all"},
      {"commit", "--quiet", "-m", std::string(kInitialMessage)},
      {"push", "--quiet", Gitea.RepoURL(org, repo), "main:main"},
  };
  for (const auto& args : commands) {
    if (auto out = Git.Run(ctx, tmp.path, args); !out) return base::Fail(out.error());
  }
  return base::Ok();
}

void Env::syncProjectDirs(const base::Context& ctx, const project::Project& p) {
  workcopy::Layout l = layout();
  if (!ensureDir(l.ProjectDir(p.Name), 0755)) return;
  if (ensureDir(l.CodeRoot(p.Name), 0755)) ensureMainClone(ctx, p.Name, p.CodeRepo(), l.MainDir(p.Name));
  ensureSpaceClone(ctx, p.Name, p.SpaceRepo(), l.DocsDir(p.Name));
  ensureDir(l.OutputsRoot(p.Name), 0755);
}

void Env::ensureMainClone(const base::Context& ctx, std::string_view org, std::string_view repo,
                          const std::string& target) {
  if (base::Stat(base::Join(target, ".git"))) return;
  if (base::Lstat(target)) {
    fail(base::Error(target + " exists but is not a git checkout; move it away and re-run sync"));
    return;
  }
  if (clone(ctx, org, repo, target)) dvcCheckout(ctx, target);
}

void Env::ensureSpaceClone(const base::Context& ctx, std::string_view org, std::string_view repo,
                           const std::string& target) {
  auto st = base::Lstat(target);
  if (!st && st.error().Is(base::kNotExist)) {
    clone(ctx, org, repo, target);
    return;
  }
  auto entries = base::ReadDirNames(target);
  if (!entries) {
    fail(entries.error());
    return;
  }
  if (entries->empty()) clone(ctx, org, repo, target);
}

bool Env::clone(const base::Context& ctx, std::string_view org, std::string_view repo,
                const std::string& target) {
  change("dir", fmt::format("clone {}/{} main into {}", org, repo, target));
  if (DryRun) return false;
  auto out = Git.Run(ctx, base::Dir(target),
                     {"clone", "--quiet", "--branch", "main", Gitea.RepoURL(org, repo), target});
  if (!out) {
    fail(out.error());
    return false;
  }
  return true;
}

void Env::dvcCheckout(const base::Context& ctx, const std::string& checkout) {
  if (!base::Stat(base::Join(checkout, ".dvc"))) return;
  std::string dvc = DVCBin();
  if (dvc.empty()) {
    // Said whether or not notes are on: the checkout lacks its data until someone runs it.
    Out << "note:    dvc is not installed; skipped dvc checkout in " << checkout << "\n";
    Out.flush();
    return;
  }
  if (DryRun) {
    change("dvc", "dvc checkout in " + checkout);
    return;
  }
  base::ProcessSpec spec;
  spec.argv = {dvc, "checkout", "--quiet"};
  spec.inherit_env = true;
  spec.dir = checkout;
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  spec.capture_limit = 1 << 20;
  spec.new_group = true;
  spec.cancel = base::CancelMode::kTermGroup;
  spec.wait_delay = std::chrono::seconds(10);
  if (auto res = base::Run(ctx, spec); !res) {
    fail(base::Error(fmt::format("dvc checkout in {}: {}: {}", checkout, failureOf(res.error()),
                                 outputOf(res.error()))));
  }
}

}  // namespace dovrel::ops
