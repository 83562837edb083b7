// Publish requests: the create and list routes, and how a requested path becomes a target.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/data/data.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/workcopy/git.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::data {
namespace {

apiError invalidPath(std::string message) {
  return apiError{.Status = 422, .Code = "invalid_path", .Message = std::move(message)};
}

const std::string kNotInCopy = "路径不在工作副本里。";
const std::string kNoCopy = "没有找到包含当前目录的工作副本。";

// An empty string is not valid here; the list route skips the check when no status is given.
bool validStatus(std::string_view s) {
  for (std::string_view w : {"pending", "running", "cached", "linking", "done", "failed"}) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

// Purely lexical and strict: base itself is not within base. Comparing the relative path avoids
// prefix mistakes: for /t/dvc and /t/dvc-old it is "../dvc-old", so the answer is false. A name
// such as "..data" directly under base still counts as inside.
bool pathWithin(std::string_view base, std::string_view path) {
  base::Result<std::string> rel = base::Rel(base, path);
  return rel && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

std::string dataService::cacheDir() const { return base::Join(core_->layout().Root, "dvc"); }

// Compares both spellings of the target, as written and resolved, with both spellings of the
// cache, so a symbolic link on either side does not hide a match. A dangling link cannot be
// resolved and is judged by its written target alone, so it still counts if that lies in the
// cache.
bool dataService::targetIntoCache(const std::string& linkPath, const std::string& text) const {
  // Relative text is read from the link's own directory: "../x" in a link at /c/data/a becomes
  // /c/x.
  const std::string target = base::Clean(base::IsAbs(text) ? text : base::Join(base::Dir(linkPath), text));
  const std::string cache = cacheDir();
  if (pathWithin(cache, target)) return true;
  base::Result<std::string> realCache = base::EvalSymlinks(cache);
  if (realCache && pathWithin(*realCache, target)) return true;
  base::Result<std::string> realTarget = base::EvalSymlinks(target);
  if (realTarget && pathWithin(cache, *realTarget)) return true;
  return realCache && realTarget && pathWithin(*realCache, *realTarget);
}

// False for anything that is not a link, since readlink fails on it. It reads one hop;
// targetIntoCache() follows the rest of the chain.
bool dataService::intoCache(const std::string& path) const {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  return targetIntoCache(path, std::string(buf, size_t(n)));
}

// Expects a path whose links are already resolved. It accepts the projects and dvc directories of
// the root and what lies below them; other places under the root, such as var, are refused.
bool dataService::publishReadable(const std::string& real) const {
  const auto under = [&](const std::string& root) {
    for (const char* place : {"projects", "dvc"}) {
      const std::string top = base::Join(root, place);
      if (real == top || pathWithin(top, real)) return true;
    }
    return false;
  };
  const std::string& root = core_->layout().Root;
  if (under(root)) return true;
  base::Result<std::string> resolved = base::EvalSymlinks(root);
  // The root may itself be reached through a link, and a resolved path then begins with the
  // resolved root. The second pass is skipped when both spellings are the same.
  return resolved && *resolved != root && under(*resolved);
}

// Finds the registered work copy that contains a directory and returns its record with its checked
// path. The directory may lie deep inside: Locate() gives the project and directory name, from
// which the copy's top is rebuilt and compared with the registered paths.
base::Result<std::pair<dovrelapi::WorkCopy, std::string>> dataService::workCopyForCwd(const base::Context& ctx,
                                                                                     const dovrelapi::Caller& c,
                                                                                     std::string_view dirIn) {
  const std::string dir(base::TrimSpace(dirIn));
  // Clean() has to leave the path unchanged, so "/a/b/" and "/a/../b" are refused and not silently
  // corrected.
  if (!dir.starts_with("/") || base::Clean(dir) != dir) {
    return base::Fail(apiErr(400, "invalid_request", "cwd 必须是规范的绝对路径。"));
  }
  base::Result<workcopy::Location> loc = core_->layout().Locate(dir);
  if (!loc) return base::Fail(apiErr(404, "not_found", "{}", kNoCopy));
  base::Result<std::vector<dovrelapi::WorkCopy>> copies = core_->api().ListWorkCopies(ctx, false);
  if (!copies) return base::Fail(serverError(copies.error()));
  const std::string want = core_->layout().ExpDir(loc->Project, loc->DirName);
  for (const dovrelapi::WorkCopy& wc : *copies) {
    // A copy of another workspace is passed over, so its callers get the same 404 as for a
    // directory with no copy.
    if (base::Clean(wc.path) != want || !base::EqualFold(wc.workspace_id, c.workspace.id)) continue;
    base::Result<std::string> checked = core_->checkedPath(wc);
    if (!checked) {
      return base::Fail(apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(checked.error()));
    }
    return std::pair{wc, *checked};
  }
  return base::Fail(apiErr(404, "not_found", "{}", kNoCopy));
}

// Turns a path relative to the work copy into a target without looking at the disk. Whether the
// path exists and whether its parents are links is left to checkParents() and the route.
base::Result<publishTarget> lexicalTarget(const dovrelapi::WorkCopy& wc, const std::string& dir,
                                          const std::string& rel) {
  // Tests for ".." as a whole component, so a name like "..old" is not taken for a way out.
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) return base::Fail(invalidPath(kNotInCopy));
  if (rel == ".") return base::Fail(invalidPath("不能发布整个工作副本，请指定里面的文件或目录。"));
  if (!wc.RepoByDir(".").second) return base::Fail(invalidPath("路径不在工作副本的仓库目录里。"));
  for (std::string_view part : base::Split(rel, "/")) {
    // Whole components are compared at every depth: data/.dvc/x is refused, while data/raw.dvc is
    // not.
    if (part.empty() || part == "." || part == ".." || part == ".git" || part == ".dvc") {
      return base::Fail(invalidPath("路径不在工作副本里（不能发布 .git 或 .dvc 目录里的内容）。"));
    }
  }
  // The repository is the work copy itself, so both paths are the same directory.
  return publishTarget{.wcPath = dir, .repoDir = ".", .repoPath = dir, .rel = rel, .path = base::Join(dir, rel)};
}

// Tries the path as written first, and resolves links only when it does not lie plainly below dir.
// This serves callers who name the copy through another spelling, for example a linked parent
// directory.
base::Result<publishTarget> resolveTarget(const dovrelapi::WorkCopy& wc, const std::string& dir,
                                          const std::string& path) {
  // A path equal to dir gives "." and falls through; the second attempt then normally ends in
  // lexicalTarget()'s refusal to publish a whole copy.
  if (base::Result<std::string> rel = base::Rel(dir, path); rel && !rel->starts_with("..") && *rel != ".") {
    return lexicalTarget(wc, dir, *rel);
  }
  base::Result<std::string> realDir = base::EvalSymlinks(dir);
  base::Result<std::string> realParent = base::EvalSymlinks(base::Dir(path));
  if (realDir && realParent) {
    // Only the parent is resolved and the last name is kept, so a path that is itself a link still
    // names the link and the route can tell what it is. A result that leads outside is refused by
    // lexicalTarget().
    if (base::Result<std::string> rel = base::Rel(*realDir, base::Join(*realParent, base::Base(path)))) {
      return lexicalTarget(wc, dir, *rel);
    }
  }
  return base::Fail(invalidPath(kNotInCopy));
}

// Compares the real parent directory with the real repository plus the written parent; they differ
// as soon as a link lies between them. For data/raw/x with data linked to /srv, the parent
// resolves to /srv/raw and not to data/raw in the repository. A repository reached through a link
// is fine, since both sides are resolved.
base::Status checkParents(const publishTarget& t) {
  base::Result<std::string> repo = base::EvalSymlinks(t.repoPath);
  if (!repo) return base::Fail(invalidPath(fmt::format("仓库目录 {} 不存在。", t.repoPath)));
  base::Result<std::string> parent = base::EvalSymlinks(base::Dir(t.path));
  if (!parent) return base::Fail(invalidPath(fmt::format("{} 不存在。", t.rel)));
  const std::string relParent = base::Dir(t.rel);
  const std::string want = relParent == "." ? *repo : base::Join(*repo, relParent);
  if (*parent != want) return base::Fail(invalidPath(fmt::format("{} 所在的目录经过了符号链接，不能发布。", t.rel)));
  return base::Ok();
}

// Counts files and bytes, and how many of the files are links for which intoCache holds. It
// expects a regular file or a directory; other kinds go on to the directory read. A single regular
// file gives one file and no links. The first entry that cannot be read ends the walk with its
// error.
base::Result<measured> measure(const std::string& path, const std::function<bool(const std::string&)>& intoCache) {
  measured m;
  base::Result<struct stat> st = base::Lstat(path);
  if (!st) return base::Fail(st.error());
  if (S_ISREG(st->st_mode)) {
    m.files = 1;
    m.bytes = st->st_size;
    return m;
  }
  // An explicit stack in place of recursion, so deep trees do not use up the call stack.
  std::vector<std::string> todo{path};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
    if (!names) return base::Fail(names.error());
    // Walked in lexical order: subdirectories are taken up in reverse so the first comes first.
    std::vector<std::string> subdirs;
    for (const std::string& n : *names) {
      const std::string p = base::Join(dir, n);
      // Lstat, so a link to a directory is not descended into and cannot lead the walk outside or
      // round in a circle.
      base::Result<struct stat> e = base::Lstat(p);
      if (!e) return base::Fail(e.error());
      if (S_ISDIR(e->st_mode)) {
        subdirs.push_back(p);
      } else if (S_ISREG(e->st_mode)) {
        m.files++;
        m.bytes += e->st_size;
      } else if (S_ISLNK(e->st_mode)) {
        base::Result<struct stat> target = base::Stat(p);
        // Dangling links and links to anything but a regular file are left out of both counts.
        if (!target || !S_ISREG(target->st_mode)) continue;
        m.files++;
        m.bytes += target->st_size;
        // Counted in files as well, so links never exceeds files and equality means that every
        // counted file is already in the cache.
        if (intoCache(p)) m.links++;
      }
    }
    todo.insert(todo.end(), subdirs.rbegin(), subdirs.rend());
  }
  return m;
}

// Registers a request and changes nothing on disk; the job does the work later. The path is
// checked as text first, then on disk, then against git, and the walk over the whole tree comes
// last because it costs the most.
base::Result<publishAnswer> dataService::handlePublishCreate(const base::Context& ctx, const caller& c,
                                                             const publishIn& in) {
  const std::string cwd(base::TrimSpace(in.cwd));
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> found = workCopyForCwd(ctx, c.Caller, cwd);
  if (!found) return base::Fail(found.error());
  const auto& [wc, dir] = *found;
  if (base::Status own = core::workService::requireActor(c.Caller, wc); !own) return base::Fail(own.error());
  const std::string asked(base::TrimSpace(in.path));
  if (asked.empty()) return base::Fail(apiErr(400, "invalid_request", "请给出要发布的路径。"));
  // A relative path starts from the caller's directory and not from the top of the copy: "raw"
  // asked from data means data/raw.
  base::Result<publishTarget> target = resolveTarget(wc, dir, base::Clean(base::IsAbs(asked) ? asked : base::Join(cwd, asked)));
  if (!target) return base::Fail(target.error());
  const publishTarget& t = *target;
  if (wc.project != "datasets") {
    return base::Fail(apiErr(422, "not_datasets",
                             "数据统一发布到 datasets 项目：在 datasets 里开一个 issue，在那里的工作副本里 lab "
                             "publish（做法见 {}）。",
                             base::Join(core_->layout().MainDir("datasets"), "CLAUDE.md")));
  }
  if (base::Result<struct stat> d = base::Stat(base::Join(t.repoPath, ".dvc")); !d || !S_ISDIR(d->st_mode)) {
    return base::Fail(apiErr(422, "not_dvc_repo", "这个仓库没有启用 DVC（工作副本里没有 .dvc 目录）。"));
  }
  if (base::Status parents = checkParents(t); !parents) return base::Fail(parents.error());
  // Lstat, so that the two link cases below can be seen; Stat would show the target in their
  // place.
  base::Result<struct stat> st = base::Lstat(t.path);
  if (!st) return base::Fail(invalidPath(fmt::format("{} 不存在。", t.rel)));
  if (S_ISLNK(st->st_mode)) {
    // A published single file has become a link into the cache, so it gets its own answer, apart
    // from other links, which cannot be published.
    if (intoCache(t.path)) {
      return base::Fail(apiErr(409, "already_published", "{} 已经发布过（是指向共享缓存的链接）。", t.rel));
    }
    return base::Fail(invalidPath(fmt::format("{} 是符号链接，不能发布。", t.rel)));
  }
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return base::Fail(invalidPath(fmt::format("{} 不是普通文件或目录。", t.rel)));
  }
  // Literal pathspecs keep characters such as * in a file name from matching other files.
  base::Result<std::string> tracked =
      core_->git().Run(ctx, t.repoPath, {"--literal-pathspecs", "ls-files", "-z", "--", t.rel});
  if (!tracked) return base::Fail(core::gitFailed("检查 git 是否跟踪这个路径时失败", tracked.error()));
  // The length is given because the set starts with a zero byte, and a plain C string would end
  // there. What remains after trimming is a tracked path, and for a directory one tracked file
  // inside is enough.
  if (!base::Trim(*tracked, std::string_view("\0\n", 2)).empty()) {
    return base::Fail(apiErr(409, "tracked_by_git", "这个路径已由 git 跟踪，先在 {} 里运行 git rm -r --cached {} 再发布。",
                             t.repoPath, t.rel));
  }
  base::Result<measured> m = measure(t.path, [this](const std::string& p) { return intoCache(p); });
  if (!m) return base::Fail(apiErr(500, "internal_error", "读取 {} 时出错。", t.rel).because(m.error()));
  // The first condition keeps an empty directory from passing as published, as zero equals zero.
  // With 2 of 3 files already linked the request goes through.
  if (m->files > 0 && m->links == m->files) {
    return base::Fail(apiErr(409, "already_published", "{} 已经发布过（里面的文件都是指向共享缓存的链接）。", t.rel));
  }
  // Size and number of files are those of this moment; the data may still change before the job
  // takes it in.
  dovrelapi::PublishRegisterRequest reg{
      .workspace_slug = core_->settings().WorkspaceSlug,
      .workspace_id = wc.workspace_id,
      .work_copy_id = wc.id,
      .issue_id = wc.issue_id,
      .issue_identifier = wc.issue_identifier,
      .requester_user_id = c.Caller.user.id,
      .requester_name = !c.Caller.short_name.empty() ? c.Caller.short_name : wc.owner_name,
      .project = wc.project,
      .subproject = wc.subproject,
      .owner_name = wc.owner_name,
      .dir_name = wc.dir_name,
      .repo_dir = ".",
      .rel_path = t.rel,
      .kind = S_ISDIR(st->st_mode) ? "dir" : "file",
      .size = m->bytes,
      .nfiles = m->files,
  };
  // The user stays the requester; for an agent its identity is added beside the user's.
  if (c.Caller.IsAgent()) {
    reg.agent_id = c.Caller.actor.agent_id;
    reg.agent_name = workcopy::AgentShortName(c.Caller.actor.agent_name, c.Caller.actor.agent_id);
  }
  base::Result<dovrelapi::PublishRequest> req = core_->api().RegisterPublishRequest(ctx, reg);
  if (!req) {
    // The server decides about duplicates, so no earlier lookup is needed that two callers could
    // both pass.
    if (dovrelapi::IsConflict(req.error())) {
      return base::Fail(apiErr(409, "already_pending", "{} 已有进行中的发布请求（lab publish list 查看）。", t.rel)
                            .because(req.error()));
    }
    return base::Fail(serverError(req.error()));
  }
  log_.Info("publish request registered", {{"id", req->id},
                                           {"member", wc.owner_name},
                                           {"agent", reg.agent_name},
                                           {"issue", wc.issue_identifier},
                                           {"repo", "."},
                                           {"path", t.rel},
                                           {"kind", reg.kind},
                                           {"size", reg.size},
                                           {"nfiles", reg.nfiles}});
  return publishAnswer{.request = std::move(*req)};
}

// At most one of cwd, issue and work_copy may narrow the list, and each is turned into an id
// before the server is asked. With none of them the filter carries just status and limit.
base::Result<publishList> dataService::handlePublishList(const base::Context& ctx, const caller& c,
                                                         const publishQuery& in) {
  const std::string issue(base::TrimSpace(in.issue)), workCopy(base::TrimSpace(in.work_copy));
  const std::string status(base::TrimSpace(in.status)), limit(base::TrimSpace(in.limit));
  // cwd is counted untrimmed, so a blank one still counts as given and is then refused by
  // workCopyForCwd().
  if (int(!in.cwd.empty()) + int(!issue.empty()) + int(!workCopy.empty()) > 1) {
    return base::Fail(apiErr(400, "invalid_request", "cwd、issue、work_copy 只能给其中一个。"));
  }
  if (!status.empty() && !validStatus(status)) {
    return base::Fail(apiErr(400, "invalid_request", "status 参数无效：{}。", status));
  }
  dovrelapi::PublishFilter filter{.Status = status};
  if (!limit.empty()) {
    base::Result<int64_t> n = base::Atoi(limit);
    // Text that is not a number and values outside 1 to 500 are refused; an absent limit leaves
    // the filter's default.
    if (!n || *n < 1 || *n > 500) {
      return base::Fail(apiErr(400, "invalid_request", "limit 必须是 1 到 500 之间的整数。"));
    }
    filter.Limit = *n;
  }
  if (!in.cwd.empty()) {
    base::Result<std::pair<dovrelapi::WorkCopy, std::string>> found = workCopyForCwd(ctx, c.Caller, in.cwd);
    if (!found) return base::Fail(found.error());
    filter.WorkCopyID = found->first.id;
  } else if (!issue.empty()) {
    if (!validIssueRef(issue)) {
      return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
    }
    // Accepts an id or a number such as DEV-12 and looks it up with the caller's credential; the
    // filter then takes the id found.
    base::Result<dovrelapi::IssueContext> ic = core_->issueContext(ctx, c.Credential, issue);
    if (!ic) return base::Fail(ic.error());
    filter.IssueID = ic->issue.id;
  } else if (!workCopy.empty()) {
    if (!RE2::FullMatch(workCopy, uuidPattern())) {
      return base::Fail(apiErr(400, "invalid_request", "work_copy 参数必须是工作副本的 id。"));
    }
    // The pattern has matched the whole text by now; lower case gives one spelling of the id to
    // compare.
    filter.WorkCopyID = base::ToLower(workCopy);
  }
  // Asked with the caller's credential, unlike the job's own listing, which passes none.
  base::Result<std::vector<dovrelapi::PublishRequest>> list = core_->api().PublishRequests(ctx, c.Credential, filter);
  if (!list) return base::Fail(serverError(list.error()));
  return publishList{.requests = std::move(*list)};
}

}  // namespace dovrel::dovreld::data
