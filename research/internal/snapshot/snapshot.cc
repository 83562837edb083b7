#include "research/internal/snapshot/snapshot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"

namespace dovrel::snapshot {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultMaxFile = 10485760;
constexpr base::Duration kDefaultPushTimeout = 120s;
constexpr base::Duration kCommandLimit = 10min;
// An address that can never receive mail, for commits of a member without a configured e-mail.
constexpr std::string_view kPlaceholderDomain = "users.noreply.invalid";

const char* const kLockPatterns[] = {"uv.lock",        "poetry.lock",     "Pipfile.lock",   "requirements*.txt",
                                     "environment.yml", "environment.yaml", "conda-lock.yml", "pyproject.toml",
                                     "package-lock.json", "pnpm-lock.yaml", "Cargo.lock",     "go.sum"};

// The git runner of one repository: hooks and the file-system monitor off, 10 minutes a command.
struct runner {
  std::string dir;
  workcopy::Git git;

  base::Result<std::string> run(const base::Context& ctx, std::vector<std::string> args) const {
    return git.Run(ctx, dir, std::move(args));
  }
};

// Returns g whose children also get extra in their environment.
workcopy::Git withEnv(workcopy::Git g, std::vector<std::string> extra) {
  g.Cmd = [inner = g.Cmd, extra = std::move(extra)](const std::string& dir, const std::vector<std::string>& env,
                                                     const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    return inner ? inner(dir, e, program, args) : workcopy::Direct(dir, e, program, args);
  };
  return g;
}

workcopy::Git baseGit(const Opts& o) {
  return workcopy::Git{
      .Home = o.Home, .Timeout = kCommandLimit, .Stall = o.Stall, .Cmd = o.Cmd, .Config = {{"core.fsmonitor", "false"}}};
}

base::Error wrap(std::string_view name, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", name, cause.message())).WithCause(cause);
}

// The commit identity to add to every child's environment wherever the repository and the home
// configure none. Fails only when Git did not answer within its limits: every later command
// would wait as long.
base::Result<std::vector<std::string>> identityEnv(const base::Context& ctx, const std::string& dir, const Opts& o) {
  const runner g{dir, baseGit(o)};
  std::vector<std::string> env;
  base::Result<std::string> name = g.run(ctx, {"config", "user.name"});
  if (!name && (ctx.Done() || workcopy::GitTimedOut(name.error()))) return base::Fail(name.error());
  if (!name || base::TrimSpace(*name).empty()) {
    env.push_back("GIT_AUTHOR_NAME=" + o.Member);
    env.push_back("GIT_COMMITTER_NAME=" + o.Member);
  }
  base::Result<std::string> email = g.run(ctx, {"config", "user.email"});
  if (!email && (ctx.Done() || workcopy::GitTimedOut(email.error()))) return base::Fail(email.error());
  if (!email || base::TrimSpace(*email).empty()) {
    const std::string address = fmt::format("{}@{}", o.Member, kPlaceholderDomain);
    env.push_back("GIT_AUTHOR_EMAIL=" + address);
    env.push_back("GIT_COMMITTER_EMAIL=" + address);
  }
  return env;
}

// Opens path below root without leaving it, without following a final link and without
// blocking on a pipe; answers the SHA-256 of a regular file's contents in hex.
base::Result<std::string> rootSHA256(const std::string& root, const std::string& path) {
  base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return base::Fail(base::PathError("open", root, errno));
  struct open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, top.get(), path.c_str(), &how, sizeof how)));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(md);
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

std::vector<dovrelapi::LockFile> lockFiles(const std::string& dir) {
  std::vector<dovrelapi::LockFile> out;
  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!IsLockFile(name)) continue;
    base::Result<struct stat> st = base::Lstat(base::Join(dir, name));
    if (!st || !S_ISREG(st->st_mode)) continue;
    base::Result<std::string> sum = rootSHA256(dir, name);
    if (!sum) continue;
    out.push_back({name, *sum});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// Returns true iff the working file at path hashes to the same blob as HEAD's.
base::Result<bool> sameAsHead(const base::Context& ctx, const runner& g, const std::string& path) {
  base::Result<std::string> head = g.run(ctx, {"rev-parse", "--verify", "--quiet", "HEAD:" + path});
  if (!head) return false;
  base::Result<std::string> work = g.run(ctx, {"hash-object", "--path=" + path, "--", path});
  if (!work) return base::Fail(work.error());
  return *head == *work;
}

// Copies the repository's own index (wherever it keeps it, linked worktrees included) to path;
// a repository without one leaves path absent. Bounded by ctx alone.
base::Status copyIndex(const base::Context& ctx, const runner& g, const std::string& script, const std::string& path) {
  base::ProcessSpec spec = g.git.Command(g.dir, g.git.env(), "sh", {"-c", script, "sh", path});
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  spec.stall_limit = g.git.Stall;
  base::Result<base::ProcessResult> res = base::Run(ctx, spec);
  if (res) return base::Ok();
  workcopy::GitError ge{.Args = {"(copy index)"}, .Dir = g.dir};
  if (const auto* pr = res.error().As<base::ProcessResult>()) ge.Stderr = pr->stderr_text;
  return base::Fail(workcopy::GitFailure(std::move(ge), res.error(),
                                         workcopy::GitLimitStopped(ctx, ctx, {}, g.git.Stall, res.error())));
}

// The tree of the working tree without the files over maxFile that differ from HEAD, built in a
// temporary copy of the repository's index; and those files.
struct treeResult {
  std::string tree;
  std::vector<dovrelapi::ExcludedFile> excluded;
};

base::Result<treeResult> tempTree(const base::Context& ctx, const runner& g, int64_t maxFile) {
  const std::string index = base::Join({g.dir, ".git", "dovrel-snapshot-index-" + base::RandomHex(6)});
  struct cleanup {
    std::string path;
    ~cleanup() {
      (void)::unlink(path.c_str());
      (void)::unlink((path + ".lock").c_str());
    }
  } removeIndex{index};

  // The copy keeps the index's cached file data, so that unchanged files are not read again. It
  // keeps the index's own time too: Git tells a file changed in the second the index was written
  // ("racily clean") by comparing with that time, and a copy stamped now would hide such an edit.
  const std::string script =
      "i=$(git rev-parse --path-format=absolute --git-path index) || exit 2\n"
      "[ -e \"$i\" ] || exit 0\n"
      "exec cp -p -- \"$i\" \"$1\"";
  if (base::Status copied = copyIndex(ctx, g, script, index); !copied) return base::Fail(copied.error());
  const runner gi{g.dir, withEnv(g.git, {"GIT_INDEX_FILE=" + index})};
  base::Result<std::string> listed = gi.run(ctx, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listed) return base::Fail(listed.error());

  treeResult out;
  std::set<std::string> seen;
  for (std::string_view p : base::Split(*listed, std::string_view("\0", 1))) {
    if (p.empty() || !seen.insert(std::string(p)).second) continue;
    const std::string path(p);
    struct stat st;
    base::UniqueFd top(::open(g.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) return base::Fail(base::PathError("open", g.dir, errno));
    if (::fstatat(top.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size <= maxFile) continue;
    base::Result<bool> same = sameAsHead(ctx, g, path);
    if (!same) return base::Fail(same.error());
    if (*same) continue;
    base::Result<std::string> sum = rootSHA256(g.dir, path);
    if (!sum) return base::Fail(sum.error());
    out.excluded.push_back({path, static_cast<int64_t>(st.st_size), *sum});
  }
  std::sort(out.excluded.begin(), out.excluded.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  std::vector<std::string> add = {"add", "-A", "--", "."};
  for (const auto& f : out.excluded) add.push_back(":(exclude,literal)" + f.path);
  if (base::Result<std::string> r = gi.run(ctx, add); !r) return base::Fail(r.error());
  if (!out.excluded.empty()) {
    // A tracked big file that changed would keep its older blob from the copied index.
    std::vector<std::string> rm = {"rm", "--cached", "--quiet", "--ignore-unmatch", "--"};
    for (const auto& f : out.excluded) rm.push_back(":(literal)" + f.path);
    if (base::Result<std::string> r = gi.run(ctx, rm); !r) return base::Fail(r.error());
  }
  base::Result<std::string> tree = gi.run(ctx, {"write-tree"});
  if (!tree) return base::Fail(tree.error());
  out.tree = *tree;
  return out;
}

// The last line of a failed git command's error output (or the error's text), at most 300 bytes.
std::string lastLine(const base::Error& err) {
  std::string line = workcopy::GitStderr(err, 1);
  if (line.empty()) line = err.message();
  return std::string(base::CutBytes(line, 300));
}

bool isHexID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool IsLockFile(std::string_view name) {
  for (const char* pattern : kLockPatterns) {
    if (base::Result<bool> m = base::Match(pattern, name); m && *m) return true;
  }
  return false;
}

base::Result<Result> Take(const base::Context& ctx, const std::string& dir, const Opts& opts) {
  Opts o = opts;
  if (o.MaxFile <= 0) o.MaxFile = kDefaultMaxFile;
  if (o.PushTimeout <= base::Duration::zero()) o.PushTimeout = kDefaultPushTimeout;
  const std::string name = base::Base(dir);
  Result out;
  out.Repo.dir = name;

  base::Result<struct stat> st = base::Stat(dir);
  if (!st || !S_ISDIR(st->st_mode)) {
    out.Skipped = fmt::format("仓库目录 {} 不存在，没有保存快照", name);
    return out;
  }
  if (!base::Lstat(base::Join(dir, ".git"))) {
    out.Skipped = fmt::format("{} 不是 git 仓库，没有保存快照", name);
    return out;
  }
  base::Result<std::vector<std::string>> identity = identityEnv(ctx, dir, o);
  if (!identity) return base::Fail(wrap(name, identity.error()));
  const runner g{dir, withEnv(baseGit(o), *identity)};
  base::Result<std::string> head = g.run(ctx, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head) {
    // A Git that did not answer in time says nothing about the commits: no snapshot can be made.
    if (ctx.Done() || workcopy::GitTimedOut(head.error())) return base::Fail(wrap(name, head.error()));
    out.Skipped = fmt::format("{} 还没有任何提交，没有保存快照", name);
    return out;
  }
  out.Repo.head = *head;
  out.Repo.branch = g.run(ctx, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");

  const std::string tag = "run/" + o.RunID;
  if (g.run(ctx, {"rev-parse", "--verify", "--quiet", "refs/tags/" + tag})) {
    return base::Fail(fmt::format("{}: tag {} already exists", name, tag));
  }
  base::Result<treeResult> tree = tempTree(ctx, g, o.MaxFile);
  if (!tree) return base::Fail(wrap(name, tree.error()));
  out.Repo.excluded_files = std::move(tree->excluded);
  base::Result<std::string> headTree = g.run(ctx, {"rev-parse", "HEAD^{tree}"});
  if (!headTree) return base::Fail(wrap(name, headTree.error()));
  if (tree->tree == *headTree) {
    out.Repo.snapshot = out.Repo.head;
    out.Repo.snapshot_is_head = true;
  } else {
    base::Result<std::string> commit =
        g.run(ctx, {"commit-tree", tree->tree, "-p", out.Repo.head, "-m",
                    fmt::format("lab run {}: snapshot of {}", o.RunID, out.Repo.branch)});
    if (!commit) return base::Fail(wrap(name, commit.error()));
    out.Repo.snapshot = *commit;
  }
  if (base::Result<std::string> r = g.run(ctx, {"tag", "-a", "-m", fmt::format("lab run {} ({}, {})", o.RunID, o.Issue, o.Member), tag,
                                                out.Repo.snapshot});
      !r) {
    return base::Fail(wrap(name, r.error()));
  }
  out.Repo.tag = tag;
  out.Repo.lock_files = lockFiles(dir);

  if (o.PushURL.empty()) return out;
  runner pusher = g;
  for (const workcopy::ConfigPair& p : o.PushConfig) pusher.git.Config.push_back(p);
  base::Context pushCtx = ctx.WithTimeout(o.PushTimeout);
  base::Result<std::string> pushed = pusher.run(pushCtx, {"push", "--quiet", "--", o.PushURL, "refs/tags/" + tag});
  pushCtx.Cancel();
  if (pushed) {
    out.Repo.pushed = true;
  } else {
    out.Repo.push_error = lastLine(pushed.error());
    out.Warning = fmt::format("{} 的快照标签 {} 推送失败（{}），自动推送任务稍后重试", name, tag, out.Repo.push_error);
  }
  return out;
}

std::string MainBranch(const base::Context& ctx, const workcopy::Git& g, const std::string& dir) {
  if (!base::Lstat(base::Join(dir, ".git"))) return "";
  const runner r{dir, workcopy::Git{.Home = g.Home, .Timeout = kCommandLimit, .Cmd = g.Cmd}};
  base::Result<std::string> head = r.run(ctx, {"-c", "safe.directory=" + dir, "rev-parse", "HEAD"});
  if (!head || !isHexID(*head)) return "";
  return *head;
}

}  // namespace dovrel::snapshot
