// Used projects on a machine: each used project's main-branch commit is shipped once, as a
// plain tree named <name>@<short commit> below the project's .uses directory, and the program is
// pointed at the copies by the same variables and PYTHONPATH rule as on this machine.
#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/uses.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/dvcstage/dvcfiles.h"
#include "research/internal/snapshot/snapshot.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::gpu {

namespace {

// Bounds the one command that lists the copies a machine already has.
constexpr auto kListLimit = std::chrono::seconds(30);
// Bounds each short command around a copy separately: clearing the staging place before rsync and
// the rename after it. The rsync call itself gets the caller's context.
constexpr auto kStageLimit = std::chrono::seconds(60);
// Shared by the commit check and the archive of one project, so a slow check leaves less time for
// the archive.
constexpr auto kGitLimit = std::chrono::minutes(10);
constexpr long kRemoteOutput = 64 << 10;

// The first 12 characters; a shorter string is kept whole.
std::string shortCommit(const std::string& commit) { return commit.substr(0, std::min<size_t>(12, commit.size())); }
// For dir lib and a commit starting 0123456789abcdef this gives lib@0123456789ab. It names the
// directory on the machine and is compared with the listing in syncUses. shipUse joins the same
// parts itself, so the two must change together.
std::string useKey(const dovrelapi::RunUse& u) { return u.dir + "@" + shortCommit(u.commit); }
// Used both for placing the copies and for the variables that point at them, which keeps the two
// in agreement.
std::string usesDir(const dovrelapi::WorkCopy& wc) { return "/root/workspace/" + wc.project + "/.uses"; }

// Takes full lowercase ids only, 40 digits for SHA-1 or 64 for SHA-256. Branch names, short ids
// and anything starting with a dash are refused before they can reach a git command line.
bool commitID(const std::string& s) {
  static const RE2 re("[0-9a-f]{40}|[0-9a-f]{64}");
  return RE2::FullMatch(s, re);
}

// Opens path below root; nothing on the way may lead out of root, links included.
int openBeneath(int root, const std::string& path, int flags) {
  // Zeroed because openat2 refuses a nonzero mode when no file is to be created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel checks every step of the path. A link that stays below root is followed; one that
  // is absolute or climbs out makes the open fail.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT, so root itself is opened as ".". The result is a
  // descriptor the caller must close, or -1 with errno set.
  return static_cast<int>(syscall(SYS_openat2, root, path.empty() ? "." : path.c_str(), &how, sizeof how));
}

// Reads errno itself, so it has to be called right after the system call that failed.
base::Error errnoError(std::string_view what, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Makes dir and its parents below root (0755).
base::Status mkdirBeneath(int root, const std::string& dir) {
  // Both spellings mean root itself, which is already open.
  if (dir.empty() || dir == ".") return base::Ok();
  std::string sofar;
  for (std::string_view part : base::Split(dir, "/")) {
    std::string parent = sofar;
    sofar = sofar.empty() ? std::string(part) : sofar + "/" + std::string(part);
    // Each parent is opened again from root. For a/b/c this opens root and makes a, opens a and
    // makes b, then opens a/b and makes c, so a link unpacked earlier is checked at every level.
    base::UniqueFd p(openBeneath(root, parent, O_DIRECTORY | O_PATH));
    if (p.get() < 0) return base::Fail(errnoError("open", parent.empty() ? "." : parent));
    // An existing name is accepted, because entries share parents and a directory may be listed
    // after its files.
    if (mkdirat(p.get(), std::string(part).c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(errnoError("mkdir", sofar));
    }
  }
  return base::Ok();
}

}  // namespace

// Unpacks a tar stream into dest, which must exist. Directories, regular files and symbolic links
// are carried. The first error ends the work and leaves what was already written for the caller to
// remove; fd stays open and is also the caller's.
base::Status untar(int fd, const std::string& dest) {
  base::UniqueFd root(::open(dest.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  if (root.get() < 0) return base::Fail(errnoError("open", dest));
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) return base::Fail(archive_error_string(a.get()));
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return base::Ok();
    // A warning still leaves a usable entry, so only harder results end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(e);
    std::string rawName = raw != nullptr ? raw : "";
    std::string name = base::Clean(rawName);
    // The cleaned name is what is checked and used, while the message quotes the raw one. One bad
    // name fails the whole tree instead of being skipped.
    if (name == "." || name == ".." || name.starts_with("/") || name.starts_with("../")) {
      return base::Fail("entry " + base::Quote(rawName) + " outside the tree");
    }
    if (archive_entry_hardlink(e) != nullptr) continue;  // hard links are not carried
    std::string dir = base::Dir(name), file = base::Base(name);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        // The entry's own mode is not applied; directories get mkdirBeneath's 0755, less the
        // umask.
        if (base::Status st = mkdirBeneath(root.get(), name); !st) return st;
        break;
      case AE_IFREG: {
        // The stream need not list a directory before the files in it.
        if (base::Status st = mkdirBeneath(root.get(), dir); !st) return st;
        base::UniqueFd parent(openBeneath(root.get(), dir == "." ? "" : dir, O_DIRECTORY | O_PATH));
        if (parent.get() < 0) return base::Fail(errnoError("open", dir));
        // Drops the set-id and sticky bits and makes sure that the owner can read and write: 0444
        // becomes 0644, 0755 stays as it is.
        mode_t mode = (archive_entry_perm(e) & 0777) | 0600;
        // O_EXCL makes a name that already exists an error, so a repeated entry fails and nothing
        // is written through a link unpacked under that name.
        base::UniqueFd out(openat(parent.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0) return base::Fail(errnoError("create", name));
        // The mode given to openat is cut by the umask; this sets it exactly.
        if (fchmod(out.get(), mode) != 0) return base::Fail(errnoError("chmod", name));
        if (archive_read_data_into_fd(a.get(), out.get()) != ARCHIVE_OK) {
          return base::Fail(fmt::format("write {}: {}", name, archive_error_string(a.get())));
        }
        break;
      }
      case AE_IFLNK: {
        if (base::Status st = mkdirBeneath(root.get(), dir); !st) return st;
        base::UniqueFd parent(openBeneath(root.get(), dir == "." ? "" : dir, O_DIRECTORY | O_PATH));
        if (parent.get() < 0) return base::Fail(errnoError("open", dir));
        const char* target = archive_entry_symlink(e);
        // The target is stored as given, without resolving it. Later entries that pass through the
        // link are held below root by openBeneath.
        if (symlinkat(target != nullptr ? target : "", parent.get(), file.c_str()) != 0) {
          return base::Fail(errnoError("symlink", name));
        }
        break;
      }
      // Devices, FIFOs and other kinds are passed over without an error.
      default:
        break;
    }
  }
}

// Returns the variables for the program and the list for PYTHONPATH. The list keeps the order of
// call.uses, which is the order Python searches; the map is ordered by variable name. It only
// computes paths and does not check that the copies are there.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> remoteUsesEnv(const remoteCall& call) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> paths;
  std::string dir = usesDir(call.wc);
  for (const dovrelapi::RunUse& u : call.uses) {
    std::string p = dir + "/" + useKey(u);
    vars[usesVar(u.dir)] = p;
    paths.push_back(p);
  }
  // Set after the loop, so it replaces a value the loop may have put under the same name. It
  // points at the work copy on the machine, and it is not added to the paths.
  if (call.wc.project == "datasets") {
    vars["DOVREL_USES_DATASETS"] = "/root/workspace/datasets/code/" + call.wc.dir_name;
  }
  return {std::move(vars), std::move(paths)};
}

std::vector<std::pair<std::string, std::string>> sortedVars(const std::map<std::string, std::string>& vars) {
  return {vars.begin(), vars.end()};  // a std::map is in byte order already
}

// Returns shell text, not a plain value. The paths are single-quoted, with each quote inside
// written as '\'', and the tail is left for the remote shell to expand. For /a and /b with
// PYTHONPATH=/c the result is /a:/b:/c. If PYTHONPATH is unset or empty no colon is added, since
// Python reads an empty item as the current directory.
std::string pythonpathPrepend(const std::vector<std::string>& paths) {
  std::string joined = base::Join(paths, ":");
  return "'" + base::ReplaceAll(joined, "'", "'\\''") + "'\"${PYTHONPATH:+:$PYTHONPATH}\"";
}

void usesPhase(const remoteCall& call, core::stream& s) {
  for (const dovrelapi::RunUse& u : call.uses) s.phase("uses", "uses {}", useKey(u));
}

base::Result<std::vector<dovrelapi::RunUse>> gpuService::usesNow(const base::Context& ctx,
                                                                const dovrelapi::WorkCopy& wc) const {
  const workcopy::Projects projects = core_->layout().LoadProjects();
  workcopy::Git g{.Cmd = workcopy::Trusted};
  // The main checkouts' heads are read within one Git deadline, as a run start reads them.
  cancelOnExit limited(ctx.WithTimeout(core_->gitDeadline()));
  std::vector<dovrelapi::RunUse> uses;
  for (const project::Use& u : projects.Closure(wc.project)) {
    std::string commit = snapshot::MainBranch(limited.ctx, g, core_->layout().MainDir(u.Name));
    // One project without a readable main branch fails the whole call, so the caller never gets a
    // list with a gap in it.
    if (commit.empty()) {
      return base::Fail(apiErr(422, "uses_main_missing", "{} 的主分支目录不存在或不是 git 仓库，没法送到 GPU 实例。", u.Name));
    }
    uses.push_back({.dir = u.Name, .commit = std::move(commit), .how = u.How});
  }
  return uses;
}

// Builds the script that gives a finished copy its final name. Both paths lie below dir, so the
// move is a plain rename and the final name does not show a half-copied tree. If the name exists
// already, that copy is kept and the staged one dropped. The -T makes mv treat the final path as
// the name itself, not as a directory to move into.
std::string usesCommitScript(const std::string& dir, const std::string& key) {
  std::string incoming = sshx::ShellQuote({dir + "/.incoming/" + key});
  std::string final = sshx::ShellQuote({dir + "/" + key});
  return "set -e; if [ ! -e " + final + " ]; then mv -T " + incoming + " " + final + "; fi; rm -rf " + incoming;
}

// Asks the machine which copies it has and ships the others one by one, in order. The first
// failure ends it; copies shipped before that stay and are found by the next call.
base::Status gpuService::syncUses(const base::Context& ctx, remoteCall& call, core::stream& s) {
  if (call.uses.empty()) return base::Ok();
  std::string dir = usesDir(call.wc);
  std::vector<std::string> keys;
  for (const dovrelapi::RunUse& u : call.uses) keys.push_back(useKey(u));
  // Prints the key of each directory found under its final name, so a tree left in .incoming does
  // not count. The closing true keeps a last missing key from becoming the command's exit status.
  std::string cmd = "for d in " + sshx::ShellQuote(keys) + "; do [ -d " + sshx::ShellQuote({dir}) +
                    "/\"$d\" ] && printf '%s\\n' \"$d\"; done; true";
  base::Context lctx = ctx.WithTimeout(kListLimit);
  sshx::CommandResult r = ssh_->Output(lctx, *call.conn, cmd, kRemoteOutput);
  lctx.Cancel();
  if (r.err) return base::Fail(connectionLost(ctx, *r.err));
  std::set<std::string> present;
  for (std::string_view line : base::Split(r.text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) present.emplace(t);
  }
  std::string known;  // written before the first copy
  for (const dovrelapi::RunUse& u : call.uses) {
    // The name contains the commit, so a copy that is present is taken as current and its files
    // are not compared.
    if (present.contains(useKey(u))) continue;
    // An empty string means not yet written. The file is made only if something has to be shipped,
    // and is then shared by all copies of this call.
    if (known.empty()) {
      base::Result<std::string> written =
          writeKnownHosts(call.inst.id, call.target.Host, call.target.Port, call.inst.host_key);
      if (!written) return base::Fail(written.error());
      known = std::move(*written);
    }
    if (base::Status st = shipUse(ctx, call, s, dir, known, u.dir, u.commit, u.how); !st) return st;
  }
  return base::Ok();
}

// Takes one project through export to a private local directory, rsync into .incoming, pushTree
// and the final rename. The rename comes last because syncUses takes any directory with the final
// name as complete.
base::Status gpuService::shipUse(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& dir,
                                 const std::string& known, const std::string& name, const std::string& commit,
                                 const std::string& how) {
  std::string key = name + "@" + shortCommit(commit);
  std::string incoming = dir + "/.incoming/" + key;
  s.phase("uses", "正在把 {} 的主分支（提交 {}）送到 GPU 实例…", name, shortCommit(commit));
  // Any failure but a missing commit is the export's, with its reason in one line.
  auto failed = [&](std::string reason, std::optional<base::Error> cause) -> base::Status {
    // A cancelled call is reported as cancelled, not as a failed export, and writes no phase line.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    reason = limitNote(reason);
    s.phase("uses", "{} 的主分支没有送到 GPU 实例：{}", name, reason);
    apiError e = apiErr(502, "uses_export_failed", "无法把 {} 的主分支（提交 {}）送到 GPU 实例：{}", name,
                        shortCommit(commit), reason)
                     .with(JSON{{"subproject", name}, {"commit", commit}});
    if (cause) e.because(*cause);
    return base::Fail(e);
  };
  auto remote = [&](const std::string& cmd) -> base::Status {
    // Each command has its own limit. Since failed looks at ctx and not at rctx, running out of
    // this limit counts as an export failure.
    base::Context rctx = ctx.WithTimeout(kStageLimit);
    sshx::CommandResult r = ssh_->Output(rctx, *call.conn, cmd, kRemoteOutput);
    rctx.Cancel();
    // Here the command gave no proper result; a command that ran and returned nonzero is handled
    // below, with its output as the reason.
    if (r.err) return failed(dvcstage::LastLine(r.err->message()), r.err);
    if (r.status != 0) {
      base::Error err(fmt::format("status {}: {}", r.status, base::TrimSpace(r.text)));
      return failed(dvcstage::LastLine(err.message()), err);
    }
    return base::Ok();
  };

  std::string stage = cfg_->StateDir + "/uses";
  if (base::Status st = base::MkdirAll(stage, 0700); !st) return failed(st.error().message(), st.error());
  // A random name keeps exports running at the same time apart, and plain mkdir, unlike MkdirAll,
  // fails if the name is taken.
  std::string tmp = stage + "/" + base::RandomHex(8);
  if (::mkdir(tmp.c_str(), 0700) != 0) {
    base::Error err = errnoError("mkdir", tmp);
    return failed(err.message(), err);
  }
  // Removes the tree and git's error file on every return from here on, success included.
  struct removeAtEnd {
    std::string dir;
    ~removeAtEnd() { (void)base::RemoveAll(dir); }
  } cleanup{tmp};

  base::Result<std::string> tree = exportUse(ctx, call, tmp, name, commit, how);
  if (!tree) {
    // This error already carries its own code and message for the user, so it is passed on
    // unchanged and not wrapped as uses_export_failed.
    if (const apiError* e = tree.error().As<apiError>(); e != nullptr && e->Code == "uses_commit_missing") {
      s.phase("uses", "{} 的主分支没有送到 GPU 实例：{}", name, e->Message);
      return base::Fail(tree.error());
    }
    if (ctx.Done()) return base::Fail(tree.error());
    return failed(tree.error().message(), tree.error());
  }
  // Clears what an interrupted copy of the same key left, which would otherwise mix with the new
  // files. Only the parent is made; rsync creates the last directory itself.
  if (base::Status st = remote("rm -rf " + sshx::ShellQuote({incoming}) + " && mkdir -p " +
                               sshx::ShellQuote({dir + "/.incoming"}));
      !st) {
    return st;
  }
  // rsync opens its own SSH connection and does not use call.conn, hence the key file, the known
  // hosts file and the target.
  base::Result<std::string> copied = ssh_->Rsync(ctx, {.SSHBin = cfg_->SSHBin,
                                                        .RsyncBin = cfg_->RsyncBin,
                                                        .IdentityFile = cfg_->KeyFile(),
                                                        .KnownHostsFile = known,
                                                        .Target = call.target,
                                                        .Src = *tree,
                                                        .Dst = incoming});
  if (!copied) {
    const sshx::RsyncError* re = copied.error().As<sshx::RsyncError>();
    // The last line of rsync's stderr usually says more than the error itself, whose message is
    // used when there is no such line.
    std::string line = re != nullptr ? dvcstage::LastLine(re->StderrTail) : "";
    if (line.empty()) line = dvcstage::LastLine(copied.error().message());
    return failed(line, copied.error());
  }
  if (base::Status st = pushTree(ctx, call, s, *tree, incoming, name); !st) return st;
  if (base::Status st = remote(usesCommitScript(dir, key)); !st) return st;
  log_.Info("uses shipped", {{"member", call.wc.owner_name}, {"holder", call.holder}, {"instance", call.inst.name},
                             {"use", key}});
  return base::Ok();
}

// Writes the commit's files to tmp/tree and returns that path. It runs git archive into a pipe and
// unpacks the other end in this process. The caller owns tmp and removes it whether this succeeds
// or fails.
base::Result<std::string> gpuService::exportUse(const base::Context& ctx, remoteCall&, const std::string& tmp,
                                                const std::string& name, const std::string& commit,
                                                const std::string&) const {
  if (!commitID(commit)) return base::Fail(fmt::format("uses {}: {} is not a commit id", name, base::Quote(commit)));
  std::string main = core_->layout().MainDir(name);
  base::Context gctx = ctx.WithTimeout(kGitLimit);
  cancelOnExit cancel(gctx);
  workcopy::Git g{.Cmd = workcopy::Trusted};
  // Given to both git calls: no hooks of the repository run, and git accepts the directory even if
  // another user owns it.
  const std::vector<std::string> pre = {"-c", "core.hooksPath=/dev/null", "-c", "safe.directory=" + main};

  std::vector<std::string> check = pre;
  // With -e git answers by exit status alone, and ^{commit} makes an id that names a tree or blob
  // fail. Asking first gives a missing commit its own error code instead of a general archive
  // failure.
  check.insert(check.end(), {"cat-file", "-e", commit + "^{commit}"});
  base::ProcessSpec cs = g.Command(main, g.env(), "git", check);
  cs.stdout_to = base::Output::CaptureAndCombined();
  cs.stderr_to = base::Output::CaptureAndCombined();
  base::Result<base::ProcessResult> checked = base::Run(gctx, cs);
  if (!checked || !checked->exit.success()) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    base::Error cause = checked ? base::Error(fmt::format("git cat-file: {}: {}", checked->exit.String(),
                                                          base::TrimSpace(checked->combined)))
                                : checked.error();
    return base::Fail(apiErr(502, "uses_commit_missing",
                             "{} 的主分支目录 {} 里没有提交 {}（主分支被改写过？），没法送到 GPU 实例。", name, main,
                             shortCommit(commit))
                          .with(JSON{{"subproject", name}, {"commit", commit}})
                          .because(cause));
  }

  // A directory below tmp, so that git-archive.err lies beside the tree and is not shipped with
  // it.
  std::string tree = tmp + "/tree";
  if (::mkdir(tree.c_str(), 0755) != 0) return base::Fail(errnoError("mkdir", tree));
  int fds[2];
  // Close-on-exec on both ends: another child started meanwhile could otherwise keep the write end
  // open, and the unpacker would wait for an end that does not come.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(errnoError("pipe", tree));
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  // A file and not a second pipe: nobody reads stderr while untar is busy, and a full pipe would
  // block git.
  std::string errFile = tmp + "/git-archive.err";
  base::UniqueFd errFd(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (errFd.get() < 0) return base::Fail(errnoError("create", errFile));
  std::vector<std::string> archiveArgs = pre;
  archiveArgs.insert(archiveArgs.end(), {"archive", "--format=tar", commit});
  base::ProcessSpec as = g.Command(main, g.env(), "git", archiveArgs);
  as.stdout_to = base::Output::Fd(wr.get());
  as.stderr_to = base::Output::Fd(errFd.get());
  base::Result<base::Process> p = base::Process::Start(as);
  // git has its own copy by now. While this one is open, reading the pipe cannot reach its end,
  // even after git exits.
  wr.reset();
  errFd.reset();
  if (!p) return base::Fail(fmt::format("git archive: {}", p.error().message()));
  // The time limit ends git; the unpacker then sees the end of its input.
  pid_t pid = p->pid();
  // gctx derives from ctx, so the caller's cancellation ends git as well as the time limit does.
  base::Context::Registration killer = gctx.OnDone([pid] { ::kill(pid, SIGKILL); });
  base::Status unpacked = untar(rd.get(), tree);
  char buf[64 << 10];
  // untar may stop before the end of the stream. Reading the rest lets git finish writing, so that
  // Wait does not hang on a process blocked by a full pipe.
  while (::read(rd.get(), buf, sizeof buf) > 0) {
  }
  base::Result<base::ExitStatus> exit = p->Wait();
  killer = {};
  // Looked at before the unpack result: when git dies midway the cut stream can make untar fail
  // too, and git's reason is the one worth showing.
  if (!exit || !exit->success()) {
    std::string line = dvcstage::LastLine(base::ReadFileLimited(errFile, 64 << 10).value_or(""));
    if (line.empty()) line = exit ? exit->String() : exit.error().message();
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    return base::Fail("git archive: " + line);
  }
  // Reached only when git succeeded, so the fault lies in the unpacking, for example a refused
  // name or a full disk.
  if (!unpacked) return base::Fail("unpack: " + unpacked.error().message());
  return tree;
}

}  // namespace dovrel::dovreld::gpu
