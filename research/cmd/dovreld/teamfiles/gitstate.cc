// Git's view of the file page: the status of a work copy and the authors of a repository
// folder's children, each through its short-lived cache.
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/internal/teamfs/space_git.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::teamfiles {

namespace {

// Status and authors take the same path: answer from the cache under mu_ while the entry is
// younger than its TTL, otherwise run git with the lock released, parse into a fresh object and
// store that. A failed run is stored too, as an empty result, so callers get a non-null pointer
// and a broken repository is not asked again until the entry expires.
constexpr auto kStatusTTL = std::chrono::seconds(5);
constexpr auto kAuthorsTTL = std::chrono::seconds(30);
constexpr auto kGitLimit = std::chrono::seconds(10);
constexpr auto kSpaceLogLimit = std::chrono::seconds(120);

}  // namespace

void copyStatus::parse(std::string_view output) {
  // The explicit length keeps the NUL; a plain "\0" literal would convert to an empty separator.
  for (std::string_view rec : base::Split(output, std::string_view("\0", 1))) {
    // A record is two status letters, a space and a path, so four bytes is the least; this also
    // drops the empty piece after the last NUL.
    if (rec.size() < 4 || rec[2] != ' ') continue;
    std::string_view xy = rec.substr(0, 2);
    if (xy == "!!") continue;
    const std::string letter = xy == "??" ? "U" : "M";
    std::string_view path = rec.substr(3);
    if (path.ends_with('/')) path.remove_suffix(1);  // an untracked nested repository
    files[std::string(path)] = letter;
    ++count;
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      std::string dir(path.substr(0, slash));
      if (letter == "M" || !dirs.contains(dir)) dirs[dir] = letter;
    }
  }
}

// Relies on git log's order, newest commit first: the first author seen for a child is kept and
// older ones are ignored. With folder "src", the line "src/net/a.cc" credits the child "net".
void parseAuthors(std::string_view output, std::string_view folder, authorMap& names) {
  std::string author;
  const std::string prefix = folder.empty() ? "" : std::string(folder) + "/";
  for (std::string_view line : base::Split(output, "\n")) {
    if (line.starts_with('\x1e')) {
      author = std::string(line.substr(1));
      continue;
    }
    // With an empty folder the prefix matches any line, so a blank one would otherwise become a
    // child with an empty name.
    if (line.empty()) continue;
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    std::string child(rest.substr(0, rest.find('/')));
    if (!author.empty() && !names.contains(child)) names[child] = author;
  }
}

copyStatusPtr fsService::copyStatus(const base::Context& ctx, const std::string& copyPath) {
  const base::Time now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = status_.find(copyPath); it != status_.end() && now - it->second->at < kStatusTTL) return it->second;
  }
  // Qualified because inside this method the bare name finds the method, not the type.
  auto st = std::make_shared<teamfiles::copyStatus>();
  // Age counts from before git ran, so a slow run uses up part of its own TTL.
  st->at = now;
  base::Status ok = [&]() -> base::Status {
    auto dir = area_->LocalPath(copyPath);
    if (!dir) return base::Fail(dir.error());
    workcopy::Git git = work_->git();
    git.Timeout = kGitLimit;
    // --no-renames matters to parse(): with -z a rename would add a second field holding the old
    // path, which has no status letters. --untracked-files=all names the files inside an untracked
    // folder instead of the folder alone.
    auto out = git.Run(ctx, *dir,
                       {"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "status", "--porcelain=v1", "-z",
                        "--untracked-files=all", "--no-renames"});
    if (!out) return base::Fail(out.error());
    st->parse(*out);
    return base::Ok();
  }();
  if (!ok) log_.Debug("fs: git status failed", {{"copy", copyPath}, {"err", ok.error()}});
  std::lock_guard lock(mu_);
  std::erase_if(status_, [&](const auto& kv) { return now - kv.second->at >= kStatusTTL; });
  status_[copyPath] = st;
  return st;
}

// Takes a path anywhere in a copy and drops the whole copy's entry, so the next copyStatus() runs
// git again. Paths outside a copy are ignored.
void fsService::forgetStatus(std::string_view path) {
  std::optional<std::string> copy = teamfs::CopyOf(path);
  if (!copy) return;
  std::lock_guard lock(mu_);
  status_.erase(*copy);
}

std::shared_ptr<const authorMap> fsService::repoAuthors(const base::Context& ctx, const std::string& repo,
                                                       const std::string& folder) {
  // A path cannot hold a NUL, so repo "a" with folder "b/c" and repo "a/b" with folder "c" get
  // different keys.
  const std::string key = repo + std::string(1, '\0') + folder;
  const base::Time now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = authors_.find(key); it != authors_.end() && now - it->second.at < kAuthorsTTL) return it->second.names;
  }
  auto names = std::make_shared<authorMap>();
  base::Status ok = [&]() -> base::Status {
    auto dir = area_->LocalPath(repo);
    if (!dir) return base::Fail(dir.error());
    // quotePath=false keeps non-ASCII names unescaped, as parseAuthors compares them with the
    // folder byte for byte. Children last touched before the 500 commits read get no author.
    std::vector<std::string> args = {"-c", "safe.directory=" + *dir, "-c", "core.fsmonitor=false", "-c",
                                     "core.quotePath=false", "log", "-n", "500", "--no-renames", "--name-only",
                                     "--format=%x1e%an", "--"};
    // Without the literal marker, git would read characters such as * or [ in a folder name as a
    // pattern.
    if (!folder.empty()) args.push_back(":(literal)" + folder);
    base::Result<std::string> out;
    if (base::Base(*dir) == "docs") {
      // A doc space keeps its Git folder outside the work tree.
      teamfs::spaceGit g{.Home = work_->settings().Home,
                         .WorkTree = *dir,
                         .GitDir = teamfs::gitDirOf(work_->settings().TeamRoot, *dir)};
      out = g.run(ctx, kSpaceLogLimit, {}, std::nullopt, std::move(args));
    } else {
      workcopy::Git git{.Timeout = kGitLimit, .Cmd = workcopy::Trusted};
      out = git.Run(ctx, *dir, std::move(args));
    }
    if (!out) return base::Fail(out.error());
    parseAuthors(*out, folder, *names);
    return base::Ok();
  }();
  if (!ok) log_.Debug("fs: git log failed", {{"repo", repo}, {"err", ok.error()}});
  std::lock_guard lock(mu_);
  std::erase_if(authors_, [&](const auto& kv) { return now - kv.second.at >= kAuthorsTTL; });
  authors_[key] = cachedAuthors{names, now};
  return names;
}

}  // namespace dovrel::dovreld::teamfiles
