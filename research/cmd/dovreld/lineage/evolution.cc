// The code history routes of an experiment: its commits since it left its base, one commit with
// its files and patch, the files of a commit and one file at a commit. Read-only, except that the
// shared main checkout fetches the experiment's branch when no work copy can serve.
#include "research/cmd/dovreld/lineage/evolution.h"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/lineage.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::lineage {

namespace {

// The whole text must be a number; otherwise the answer is 0. This suits git, which prints "-" in
// place of line counts for binary files. "12x" and values beyond 64 bits give 0 as well.
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// A root commit has an empty field and gives an empty array, a merge gives two or more entries.
nlohmann::ordered_json parentsOf(std::string_view field) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view p : base::Fields(field)) out.push_back(std::string(p));
  return out;
}

// The counts start at 0 and are overwritten by the callers. ordered_json keeps the order of first
// insertion, so that later assignment does not move the keys.
nlohmann::ordered_json commitJSON(std::string_view sha, std::string_view parents, std::string_view author,
                                  std::string_view date, std::string_view subject) {
  nlohmann::ordered_json c;
  c["sha"] = std::string(sha);
  c["parents"] = parentsOf(parents);
  c["author"] = std::string(author);
  c["date"] = std::string(date);
  c["subject"] = std::string(subject);
  c["additions"] = 0;
  c["deletions"] = 0;
  c["files"] = 0;
  return c;
}

// A path that cannot be examined counts as no folder, which makes repoOfExperiment fall back to
// the shared checkout.
bool isDir(const std::string& path) {
  base::Result<struct stat> st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

bool validCommit(std::string_view text) { return workcopy::ValidCommit(text); }

// Turns a commit given in a request into the full name that git knows. The handlers use the result
// in all later commands, so one request reads one commit throughout.
base::Result<std::string> expRepo::commitParam(const base::Context& ctx, std::string_view text) const {
  const std::string sha = base::ToLower(base::TrimSpace(text));
  // The text is checked before it becomes an argument of git, so nothing but a well-formed commit
  // name gets that far.
  if (!validCommit(sha)) return base::Fail(apiErr(400, "invalid_request", "提交号无效。"));
  // The suffix makes git follow a tag object to its commit and reject names of trees or files;
  // --quiet with --verify turns an unknown name into a plain failure.
  base::Result<std::string> full = git.Run(ctx, dir, {"rev-parse", "--verify", "--quiet", sha + "^{commit}"});
  if (!full || full->empty()) return base::Fail(apiErr(404, "not_found", "没有提交 {}。", sha));
  return *full;
}

// Reads the output of the log command in handleEvolution: \x1e starts a commit, \x1f separates its
// five fields, and the numstat lines follow the first line. Both sides must change together.
std::vector<nlohmann::ordered_json> parseLog(std::string_view text) {
  std::vector<nlohmann::ordered_json> out;
  for (std::string_view piece : base::Split(text, "\x1e")) {
    // The format puts \x1e before each commit, so the first piece is empty.
    if (base::TrimSpace(piece).empty()) continue;
    auto [header, rest, _] = base::Cut(piece, "\n");
    std::vector<std::string_view> f = base::Split(header, "\x1f");
    if (f.size() < 5) continue;
    nlohmann::ordered_json c = commitJSON(f[0], f[1], f[2], f[3], f[4]);
    int64_t add = 0, del = 0, files = 0;
    for (std::string_view line : base::Split(rest, "\n")) {
      std::vector<std::string_view> w = base::Fields(line);
      // Blank lines have too few words. More than three are allowed because a path may contain
      // spaces. The lines "3 1 a.cc" and "- - b.png" add up to 2 files, 3 additions and 1
      // deletion.
      if (w.size() < 3) continue;
      files++;
      add += decimal(w[0]);
      del += decimal(w[1]);
    }
    c["additions"] = add;
    c["deletions"] = del;
    c["files"] = files;
    out.push_back(std::move(c));
  }
  return out;
}

// The common first step of the four handlers: from the reference to its node, which must be an
// experiment, and from there to a repository that holds its code.
base::Result<expRepo> lineageService::experimentRepo(const base::Context& ctx, const caller& c,
                                                     const std::string& ref, const std::string& project) const {
  auto sc = scope(ctx, c.Credential, project, "", false);
  if (!sc) return base::Fail(sc.error());
  auto l = lineageOf(ctx, c.Credential, c.Caller, pathRef(ref), "", *sc);
  if (!l) return base::Fail(l.error());
  auto node = requireKind(*l, "experiment", ref);
  if (!node) return base::Fail(node.error());
  return repoOfExperiment(ctx, c.Credential, c.Caller, *node, *sc);
}

// Prefers the experiment's own work copy, where its current commit is already present. Without a
// usable one, it fetches the branch into the project's main checkout. The result tells the
// handlers where to run git and which revision is the tip.
base::Result<expRepo> lineageService::repoOfExperiment(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                       const dovrelapi::Caller& who,
                                                       const dovrelapi::LineageNode& node,
                                                       const std::optional<lineageScope>& sc) const {
  expRepo repo{.git = core_->git(), .dir = "", .head = "", .source = "", .node = node};
  if (std::optional<dovrelapi::WorkCopy> wc = experimentWorkCopy(ctx, cred, who, node.issue_id)) {
    // A work copy that fails the path check or whose folder is gone is no error; the fallback
    // below takes over.
    base::Result<std::string> path = core_->checkedPath(*wc);
    if (path && isDir(*path)) {
      repo.dir = *path;
      repo.head = "HEAD";
      repo.source = "work_copy";
      return repo;
    }
  }
  // Only the fallback needs a branch name, so an experiment without one can still be served from
  // its work copy.
  if (node.branch.empty()) return base::Fail(apiErr(404, "no_work_copy", "实验 {} 还没有分支。", node.slug));
  std::optional<lineageScope> own = sc;
  // The scope passed in is reused if it belongs to the node's project, compared without regard to
  // case; otherwise the project is looked up anew.
  if (!own || !base::EqualFold(own->talvoraID, node.project_id)) {
    auto found = scope(ctx, cred, node.project_id, "", true);
    if (!found) return base::Fail(found.error());
    own = **found;
  }
  const std::string mainDir = core_->layout().MainDir(own->p->Name);
  auto cannotFetch = [&] {
    return apiErr(404, "no_work_copy", "实验 {} 没有工作副本，远端也取不到分支 {}。", node.slug, node.branch);
  };
  // The branch comes from the platform; one that is no plain branch name could read as an option.
  if (!workcopy::ValidBaseBranch(node.branch)) return base::Fail(cannotFetch());
  {
    // Other features work in the shared checkout too; the fetch waits for them.
    base::Result<core::pathLock> held = core_->locks().lock(ctx, mainDir);
    // The lock is held until the end of this block, so it covers the fetch and nothing after it.
    if (!held) return base::Fail(cannotFetch().because(held.error()));
    // The leading "+" lets the remote-tracking ref move even when the branch was rewritten.
    // Writing only to that ref leaves the checked-out files and local branches alone.
    base::Result<std::string> fetched =
        repo.git.Run(ctx, mainDir,
                     {"fetch", "--quiet", "origin", "+refs/heads/" + node.branch + ":refs/remotes/origin/" + node.branch});
    if (!fetched) return base::Fail(cannotFetch().because(fetched.error()));
  }
  repo.dir = mainDir;
  // The tip is the ref just fetched; HEAD of the shared checkout belongs to whatever is checked
  // out there.
  repo.head = "refs/remotes/origin/" + node.branch;
  repo.source = "main";
  return repo;
}

// Lists the commits from the experiment's base to its tip. The base is the recorded commit if it
// still lies in the history, else the point where the branch left main, else none.
base::Result<evolutionAnswer> lineageService::handleEvolution(const base::Context& ctx, const caller& c,
                                                              const evolutionQuery& in) {
  auto repo = experimentRepo(ctx, c, in.ref, in.project);
  if (!repo) return base::Fail(repo.error());
  const workcopy::Git& git = repo->git;
  base::Result<std::string> head = git.Run(ctx, repo->dir, {"rev-parse", repo->head});
  if (!head) return base::Fail(apiErr(500, "internal_error", "读不了分支的当前提交。").because(head.error()));

  std::string base;
  const std::string& codeSha = repo->node.code_sha;
  if (validCommit(codeSha)) {
    // A recorded commit may exist and still be outside the branch's history, for example after a
    // rebase. It would then be a misleading start for the range, so it must be an ancestor of the
    // tip.
    base::Result<std::string> anc = git.Run(ctx, repo->dir, {"merge-base", "--is-ancestor", codeSha, repo->head});
    if (anc) base = codeSha;
  }
  if (base.empty()) {
    // If this fails too, for instance because there is no origin/main, base stays empty and the
    // request still succeeds.
    base::Result<std::string> mb = git.Run(ctx, repo->dir, {"merge-base", "refs/remotes/origin/main", repo->head});
    if (mb) base = *mb;
  }
  // "base..head" leaves out the base commit itself. Without a base, the whole history is listed,
  // up to the limit.
  const std::string range = base.empty() ? repo->head : base + ".." + repo->head;
  // One commit more than the limit is requested: its arrival shows that the list is incomplete.
  // The final "--" makes git read the range as a revision and not as a path.
  base::Result<std::string> log =
      git.Run(ctx, repo->dir,
              {"log", "--format=%x1e%H%x1f%P%x1f%an%x1f%aI%x1f%s", "--numstat", "-n", std::to_string(kMaxCommits + 1),
               range, "--"},
              kGitOutputMax);
  if (!log) return base::Fail(apiErr(500, "internal_error", "读不了提交历史。").because(log.error()));
  std::vector<nlohmann::ordered_json> commits = parseLog(*log);
  // truncated is taken from the full count, so this must come before the resize below.
  evolutionAnswer out{.source = repo->source,
                      .branch = repo->node.branch,
                      .base_sha = base,
                      .head_sha = *head,
                      .dirty = false,
                      .truncated = commits.size() > kMaxCommits,
                      .commits = nlohmann::ordered_json::array()};
  if (out.truncated) commits.resize(kMaxCommits);
  for (auto& cm : commits) out.commits.push_back(std::move(cm));
  // Uncommitted changes are the experiment's only in its own work copy; those in the shared
  // checkout say nothing about it. If the check fails, dirty stays false.
  if (repo->source == "work_copy") out.dirty = git.Dirty(ctx, repo->dir).value_or(false);
  return out;
}

// Runs git show twice on the same commit: once for the description and line counts, once for the
// patch, which has its own size limit.
base::Result<core::reply> lineageService::handleEvolutionCommit(const base::Context& ctx, const caller& c,
                                                                const evolutionQuery& in) {
  auto repo = experimentRepo(ctx, c, in.ref, in.project);
  if (!repo) return base::Fail(repo.error());
  auto sha = repo->commitParam(ctx, in.sha);
  if (!sha) return base::Fail(sha.error());
  const workcopy::Git& git = repo->git;
  // The message body may span several lines, so a line break cannot end the header as it does in
  // parseLog; \x1d marks the end instead.
  base::Result<std::string> shown =
      git.Run(ctx, repo->dir, {"show", "--format=%x1e%H%x1f%P%x1f%an%x1f%aI%x1f%s%x1f%b%x1d", "--numstat", *sha, "--"},
              kGitOutputMax);
  if (!shown) return base::Fail(apiErr(500, "internal_error", "读不了提交 {}。", *sha).because(shown.error()));

  std::string_view text = *shown;
  if (text.starts_with('\x1e')) text.remove_prefix(1);
  auto [header, rest, _] = base::Cut(text, "\x1d");
  // The limit of six keeps the body in one piece even if it contains the separator.
  std::vector<std::string_view> f = base::SplitN(header, "\x1f", 6);
  // Output of an unexpected shape gives empty fields, while the file list and the patch are still
  // filled in.
  nlohmann::ordered_json out = f.size() == 6 ? commitJSON(f[0], f[1], f[2], f[3], f[4]) : commitJSON("", "", "", "", "");
  int64_t add = 0, del = 0;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (std::string_view line : base::Split(rest, "\n")) {
    // Splitting at tabs, three parts at most, keeps spaces in a path. "3", "1", "my file.txt"
    // becomes one entry with 3 additions and 1 deletion; the blank lines around the list are
    // dropped.
    std::vector<std::string_view> parts = base::SplitN(base::TrimSpace(line), "\t", 3);
    if (parts.size() != 3) continue;
    nlohmann::ordered_json file;
    file["path"] = std::string(parts[2]);
    file["additions"] = decimal(parts[0]);
    file["deletions"] = decimal(parts[1]);
    // Both counts are "-" for a binary file; decimal turns them into 0, so this flag is what tells
    // it from a file without line changes.
    file["binary"] = parts[0] == "-";
    add += decimal(parts[0]);
    del += decimal(parts[1]);
    files.push_back(std::move(file));
  }
  out["additions"] = add;
  out["deletions"] = del;
  out["files"] = files.size();
  out["body"] = f.size() == 6 ? std::string(base::TrimSpace(f[5])) : std::string();
  out["file_list"] = std::move(files);

  // Color codes and external diff programs are switched off so that the patch is plain text
  // whatever git's configuration says. The extra byte in the limit shows whether there was more.
  base::Result<std::string> patch =
      git.Run(ctx, repo->dir, {"show", "--format=", "--patch", "--no-color", "--no-ext-diff", *sha, "--"}, kMaxPatch + 1);
  if (!patch) return base::Fail(apiErr(500, "internal_error", "读不了提交 {} 的改动。", *sha).because(patch.error()));
  bool truncated = patch->size() > kMaxPatch;
  if (truncated) patch->resize(kMaxPatch);
  out["patch"] = std::move(*patch);
  out["truncated"] = truncated;
  return core::reply{.Status = 200, .Value = std::move(out)};
}

// Lists the files of the whole tree at one commit from the object store, so neither the
// checked-out files nor uncommitted changes play a part.
base::Result<core::reply> lineageService::handleEvolutionTree(const base::Context& ctx, const caller& c,
                                                              const evolutionQuery& in) {
  auto repo = experimentRepo(ctx, c, in.ref, in.project);
  if (!repo) return base::Fail(repo.error());
  auto sha = repo->commitParam(ctx, in.sha);
  if (!sha) return base::Fail(sha.error());
  // -z ends entries with a NUL byte and leaves paths unquoted, so names with line breaks or
  // non-ASCII letters arrive as they are.
  base::Result<std::string> listing = repo->git.Run(ctx, repo->dir, {"ls-tree", "-r", "-z", "--long", *sha}, kGitOutputMax);
  if (!listing) return base::Fail(apiErr(500, "internal_error", "读不了提交 {} 的文件。", *sha).because(listing.error()));
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  bool truncated = false;
  // The length must be given: built from the literal alone, the view would end at the NUL and be
  // empty.
  for (std::string_view entry : base::Split(*listing, std::string_view("\0", 1))) {
    auto [desc, path, tab] = base::Cut(entry, "\t");
    // The piece after the last NUL has no tab and is passed over.
    if (!tab) continue;
    std::vector<std::string_view> d = base::Fields(desc);
    // The four words are mode, type, object name and size. Submodules appear with the type
    // "commit" and are left out.
    if (d.size() < 4 || d[1] != "blob") continue;
    // Checked before an entry is added, so a tree with exactly kMaxTreeFiles files is complete and
    // only one more file sets truncated.
    if (files.size() == kMaxTreeFiles) {
      truncated = true;
      break;
    }
    nlohmann::ordered_json e;
    e["path"] = std::string(path);
    e["size"] = decimal(d[3]);
    files.push_back(std::move(e));
  }
  nlohmann::ordered_json out;
  out["files"] = std::move(files);
  out["sha"] = *sha;
  out["truncated"] = truncated;
  return core::reply{.Status = 200, .Value = std::move(out)};
}

// Asks for the size first and loads the content only when it fits, so a large file costs one short
// command.
base::Result<core::reply> lineageService::handleEvolutionFile(const base::Context& ctx, const caller& c,
                                                              const evolutionQuery& in) {
  auto repo = experimentRepo(ctx, c, in.ref, in.project);
  if (!repo) return base::Fail(repo.error());
  auto sha = repo->commitParam(ctx, in.sha);
  if (!sha) return base::Fail(sha.error());
  const std::string& path = in.path;
  // Paths are relative to the top of the tree. The NUL check matters because a command argument
  // ends at the first NUL, which would make git look at another path than the one answered.
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos || path.starts_with('-')) {
    return base::Fail(apiErr(400, "invalid_request", "文件路径无效。"));
  }
  // "commit:path" is git's name for the file as it was in that commit.
  const std::string object = *sha + ":" + path;
  base::Result<std::string> size = repo->git.Run(ctx, repo->dir, {"cat-file", "-s", object});
  if (!size) {
    return base::Fail(apiErr(404, "not_found", "提交 {} 里没有 {}。", sha->substr(0, 8), path).because(size.error()));
  }
  const int64_t bytes = decimal(*size);
  nlohmann::ordered_json out;
  out["binary"] = false;
  out["content"] = "";
  out["path"] = path;
  out["sha"] = *sha;
  out["size"] = bytes;
  // Content is given in full or not at all: beyond the limit the flag is set, content stays empty
  // and size still tells the real length.
  out["truncated"] = bytes > static_cast<int64_t>(kMaxFileBytes);
  if (bytes <= static_cast<int64_t>(kMaxFileBytes)) {
    base::Result<std::string> blob = repo->git.Run(ctx, repo->dir, {"cat-file", "blob", object}, kMaxFileBytes + 1);
    if (!blob) return base::Fail(apiErr(500, "internal_error", "读不了 {}。", path).because(blob.error()));
    // A NUL byte marks the file as binary, and its content is then withheld. Files over the limit
    // are not examined, so binary stays false for them.
    if (blob->find('\0') != std::string::npos) {
      out["binary"] = true;
    } else {
      out["content"] = std::move(*blob);
    }
  }
  return core::reply{.Status = 200, .Value = std::move(out)};
}

}  // namespace dovrel::dovreld::lineage
