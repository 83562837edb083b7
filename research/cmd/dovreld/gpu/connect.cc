// Reaching a leased machine over SSH and putting the work copy's code on it: the address from
// the rental service, the key login with the password fall-back that installs the key, the host
// key pinned in the machine's row, the GPU check; then the code sync and the command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/walk.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dovreld::gpu {

namespace {

// Opens the SSH connection a call works over and prepares the code and command that run on it.
// connect waits for the address, logs in, checks the GPUs and leaves call.target, call.conn and an
// updated call.inst, so it has to come before needsSync and syncCode. The host key pinned in the
// row during login is written to a known_hosts file for rsync. dvcOuts lists the data paths the
// code copy leaves out, and pushData runs after the copy. runCommand builds the shell line, with
// remoteCwd mapping the caller's directory to the machine.
constexpr auto kGPUCheckLimit = std::chrono::seconds(30);

// The code sync never copies these; DVC outputs follow them.
const std::vector<std::string> kSyncExcludes = {".git/", ".venv/", "venv/", "__pycache__/", "*.pyc",
                                                "node_modules/", ".dvc/cache/", ".dvc/tmp/"};

// A host the rental service gives must be a plain name or address before it reaches ssh or rsync.
bool validHost(const std::string& host) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9.:_-]*");
  return RE2::FullMatch(host, re);
}

// The host key store over one machine row: the pinned key is the row's host_key.
class rowHostKeys final : public sshx::HostKeyStore {
 public:
  // Both arguments are kept as plain pointers, so the service and the row must outlive the store.
  rowHostKeys(const core::workService& core, dovrelapi::GpuInstance& row) : core_(&core), row_(&row) {}
  base::Result<std::string> Get(const base::Context&, const std::string&) override { return row_->host_key; }
  // On success the caller's row is replaced by the stored one. In connect that row is call.inst,
  // so the new key is there when syncCode writes known_hosts. When the patch fails the row is
  // unchanged.
  base::Status Set(const base::Context& ctx, const std::string&, const std::string& key) override {
    base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(ctx, row_->id, {.host_key = key});
    if (!r) return base::Fail(r.error());
    *row_ = std::move(*r);
    return base::Ok();
  }

 private:
  const core::workService* core_;
  dovrelapi::GpuInstance* row_;
};

// Returns the context's error when it has ended, else nothing.
std::optional<base::Error> ended(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err().value_or(base::Error("context canceled"));
  return std::nullopt;
}

}  // namespace

// Project demo and dir_name wc1 give /root/workspace/demo/code/wc1. envSetup builds the same path
// by itself, so both places must change together.
std::string codeDir(const dovrelapi::WorkCopy& wc) { return "/root/workspace/" + wc.project + "/code/" + wc.dir_name; }

// The context is asked first, so a call that was cancelled or ran out of time reports that and not
// a broken connection.
base::Error gpuService::connectionLost(const base::Context& ctx, const base::Error& err) const {
  if (auto e = ended(ctx)) return *e;
  return apiErr(502, "gpu_ssh_failed", "与 GPU 实例的连接中断：{}", limitNote(err.message())).because(err);
}

base::Result<std::string> gpuService::writeKnownHosts(const std::string& id, const std::string& host, int port,
                                                       const std::string& hostKey) const {
  base::Result<std::string> path = cfg_->KnownHostsFile(id);
  if (!path) return base::Fail(apiErr(500, "internal_error", "无法写入 known_hosts。").because(path.error()));
  if (base::Status st = sshx::WriteKnownHosts(*path, host, port, hostKey); !st) {
    return base::Fail(apiErr(500, "internal_error", "无法写入 known_hosts。").because(st.error()));
  }
  return path;
}

base::Status gpuService::connect(const base::Context& ctx, remoteCall& call, core::stream& s) {
  s.phase("ssh", "正在连接 GPU 实例…");
  // One deadline spans both loops below: with an SSHTimeout of five minutes, an address that takes
  // two leaves three for the login. Each loop checks it only after an attempt, so each gets at
  // least one try.
  base::Time deadline = core_->now() + cfg_->SSHTimeout;
  dovrelapi::GpuInstance& row = call.inst;
  // Leaves the reason in the row's note before returning the error; the last patch of a successful
  // connect clears the note.
  auto fail = [&](std::string_view text, const base::Error& cause) {
    setNote(ctx, row, "SSH 失败：" + std::string(text));
    return base::Fail(apiErr(502, "gpu_ssh_failed", "连不上 GPU 实例 {}：{}", row.name, text).because(cause));
  };

  autodl::Snapshot snap;
  for (;;) {
    base::Result<autodl::Snapshot> got = autodl_->GetSnapshot(ctx, row.platform_uuid);
    std::optional<base::Error> why;
    // A failed request, a missing address and an invalid one are all retried alike, and why keeps
    // the latest reason for the error at the deadline.
    if (!got) {
      why = got.error();
    } else if (got->ProxyHost.empty() || got->SSHPort <= 0) {
      why = base::Error("snapshot without host/port");
    } else if (!validHost(got->ProxyHost) || got->SSHPort > 65535) {
      why = base::Error("snapshot with an invalid host/port");
    } else {
      snap = std::move(*got);
      break;
    }
    if (auto e = ended(ctx)) return base::Fail(*e);
    if (core_->now() > deadline) return fail("拿不到 SSH 地址", *why);
    if (base::Status st = sleepCtx(ctx, timings_.sshRetry); !st) return st;
  }
  // The row is patched only when the address or the price has changed, so a plain reconnect skips
  // this write.
  if (snap.ProxyHost != row.ssh_host || snap.SSHPort != row.ssh_port || snap.PaygPrice != row.payg_price) {
    auto r = core_->api().PatchGpuInstance(
        ctx, row.id, {.ssh_host = snap.ProxyHost, .ssh_port = snap.SSHPort, .payg_price = snap.PaygPrice});
    if (!r) return base::Fail(serverError(r.error()));
    row = std::move(*r);
  }
  // The cast cannot cut the port short, because the loop lets through only 1 to 65535.
  call.target = {.InstanceID = row.id, .Host = snap.ProxyHost, .Port = static_cast<int>(snap.SSHPort)};

  rowHostKeys keys(*core_, row);
  // One key login and its probe.
  auto keyLogin = [&]() -> base::Result<std::unique_ptr<sshConn>> {
    // A connection that dials but fails the probe is closed when c goes out of scope, and counts
    // as a failed login.
    base::Result<std::unique_ptr<sshConn>> c = ssh_->DialKey(ctx, call.target, keys);
    if (!c) return c;
    if (base::Status st = ssh_->Probe(ctx, **c); !st) return base::Fail(st.error());
    return c;
  };
  for (;;) {
    base::Result<std::unique_ptr<sshConn>> c = keyLogin();
    // Only a changed host key or a rejected key leads to the password. Other errors, such as a
    // machine not yet accepting connections, go straight to the retry below.
    if (!c && (c.error().Is(sshx::kHostKeyMismatch) || c.error().Is(sshx::kAuth))) {
      bool mismatch = c.error().Is(sshx::kHostKeyMismatch);
      // A changed host key is taken only from a machine this call created or powered on (a
      // rebuilt machine); anywhere else it may be someone in the middle.
      if (mismatch && !call.created && !call.poweredOn) {
        const sshx::HostKeyMismatch* m = c.error().As<sshx::HostKeyMismatch>();
        log_.Warn("gpu: host key changed, not trusted",
                  {{"instance", row.name}, {"stored", m ? m->Want : ""}, {"got", m ? m->Got : ""}});
        return fail(limitNote(c.error().message()), c.error());
      }
      // kReplace is passed only after a mismatch on a machine this call created or powered on.
      // After a plain key rejection kKeep is passed.
      base::Result<std::unique_ptr<sshConn>> pw =
          ssh_->DialPassword(ctx, call.target, keys, snap.RootPassword,
                             mismatch ? sshx::Dialer::Pin::kReplace : sshx::Dialer::Pin::kKeep);
      if (!pw) {
        c = base::Fail(pw.error());
      } else {
        base::Status injected = ssh_->InjectKey(ctx, **pw, cfg_->PubKey);
        // The password session serves only to install the key and is closed before the key login
        // that follows, so call.conn always comes from a key login.
        pw->reset();
        if (!injected) {
          c = base::Fail(injected.error());
        } else {
          log_.Info("gpu: ssh key injected", {{"instance", row.name}});
          c = keyLogin();
        }
      }
    }
    if (c) {
      call.conn = std::move(*c);
      break;
    }
    if (auto e = ended(ctx)) return base::Fail(*e);
    if (core_->now() > deadline) return fail(limitNote(c.error().message()), c.error());
    log_.Debug("gpu: ssh not ready, retrying", {{"instance", row.name}, {"err", c.error()}});
    if (base::Status st = sleepCtx(ctx, timings_.sshRetry); !st) return st;
  }

  // The check has its own 30 second limit, so a hanging nvidia-smi cannot use up the rest of the
  // call. If only this limit ends, ctx is still live and the failure is noted on the row.
  base::Context gctx = ctx.WithTimeout(kGPUCheckLimit);
  sshx::CommandResult out = ssh_->Output(gctx, *call.conn, "nvidia-smi -L", 65536);
  gctx.Cancel();
  if (out.err) {
    if (auto e = ended(ctx)) return base::Fail(*e);
    return fail("nvidia-smi: " + limitNote(out.err->message()), *out.err);
  }
  std::vector<std::string> gpus;
  for (std::string_view line : base::Split(out.text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) gpus.emplace_back(t);
  }
  // The empty note wipes what earlier failures wrote, such as a boot timeout or a refused
  // power-on.
  auto r = core_->api().PatchGpuInstance(ctx, row.id, {.ssh_checked = true, .gpus = gpus, .note = ""});
  if (!r) return base::Fail(serverError(r.error()));
  row = std::move(*r);

  s.send({.type = "instance",
          .name = row.name,
          .spec = row.spec_display.empty() ? row.spec : row.spec_display,
          .gpu_amount = row.gpu_amount,
          .gpus = row.gpus,
          .host = call.target.Host,
          .port = call.target.Port,
          .created = call.created,
          .powered_on = call.poweredOn,
          .reused = !call.created && !call.poweredOn});
  return base::Ok();
}

// Makes one key login for a row without a remoteCall, with no password fall-back, probe or retry.
// A key pinned while dialing is written into the row passed in, so that row must outlive the dial.
base::Result<std::unique_ptr<sshConn>> gpuService::dialRow(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                            const sshx::Target& t) const {
  rowHostKeys keys(*core_, row);
  return ssh_->DialKey(ctx, t, keys);
}

// Maps the local directory to the same place below codeDir. With a work copy at /w/a, the
// directory /w/a/src/x becomes src/x under it, while /w/b gives ../b and falls back to the code
// directory itself.
std::string remoteCwd(const remoteCall& call) {
  std::string b = codeDir(call.wc);
  base::Result<std::string> rel = base::Rel(base::Clean(call.wcPath), base::Clean(call.cwd));
  if (!rel || *rel == "." || rel->starts_with("..")) return b;
  return base::Clean(b + "/" + *rel);
}

// Returns sorted rsync exclude patterns, one per output. data/raw.dvc with the output path raw
// gives /data/raw; the leading slash ties the pattern to the top of the copy, where a bare raw
// would match at any depth.
std::vector<std::string> dvcOuts(const std::string& root) {
  std::vector<std::string> outs;
  static const std::set<std::string_view> kSkip = {".dvc", ".git", "venv", ".venv", "__pycache__", "node_modules"};
  base::UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return outs;
  // Best effort: an output missed here is only shipped along, so a failed walk keeps what it found.
  (void)base::WalkTree(top.get(), "", {.visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
    const std::string& name = *e.name;
    // Directories are settled before the suffix test, because the directory .dvc itself ends in
    // .dvc.
    if (e.isDir()) return kSkip.contains(name) ? base::WalkStep::kSkip : base::WalkStep::kContinue;
    if (!S_ISREG(e.type) || !name.ends_with(".dvc")) return base::WalkStep::kContinue;
    // The entry may have changed since the walk saw it. O_NOFOLLOW refuses a symlink, O_NONBLOCK
    // keeps the open from hanging on a pipe, and fstat checks the opened file itself. Files above
    // 1 MiB (1 << 20 bytes) are passed over.
    base::UniqueFd fd(::openat(e.dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
      return base::WalkStep::kContinue;
    }
    base::Result<std::string> text = base::ReadAllLimited(fd.get(), 1 << 20);
    if (!text) return base::WalkStep::kContinue;
    const std::string rel = base::Dir(*e.path) == "." ? "" : base::Dir(*e.path);
    // A file that is not valid YAML is passed over without ending the walk, and outputs added
    // before the exception stay in the list.
    try {
      YAML::Node doc = YAML::Load(*text);
      if (!doc.IsMap() || !doc["outs"] || !doc["outs"].IsSequence()) return base::WalkStep::kContinue;
      for (const YAML::Node& o : doc["outs"]) {
        if (!o.IsMap() || !o["path"] || !o["path"].IsScalar()) continue;
        std::string p(base::TrimSpace(o["path"].as<std::string>()));
        if (p.ends_with("/")) p.pop_back();
        if (p.empty() || p[0] == '/') continue;
        // Output paths are taken relative to the .dvc file's directory. Under data, ../out becomes
        // out and is kept, while ../../x becomes ../x, lies outside the work copy and is skipped.
        std::string joined = base::Clean(rel.empty() ? p : rel + "/" + p);
        if (joined == "." || joined == ".." || joined.starts_with("../")) continue;
        outs.push_back("/" + joined);
      }
    } catch (const YAML::Exception&) {
    }
    return base::WalkStep::kContinue;
  }});
  std::sort(outs.begin(), outs.end());
  return outs;
}

// A call without sync still needs one when the code directory is missing. Any non-zero status of
// test counts as missing, while a connection error is returned as an error and not taken for an
// answer.
base::Result<bool> gpuService::needsSync(const base::Context& ctx, remoteCall& call, core::stream& s) {
  if (call.sync) return true;
  sshx::CommandResult r = ssh_->Output(ctx, *call.conn, "test -d " + sshx::ShellQuote({codeDir(call.wc)}), 256);
  if (r.err) return base::Fail(connectionLost(ctx, *r.err));
  if (r.status == 0) return false;
  s.phase("sync", "GPU 实例上还没有这个工作副本的代码，这次先同步一次（--no-sync 只在同步过之后生效）…");
  return true;
}

base::Status gpuService::syncCode(const base::Context& ctx, remoteCall& call, core::stream& s) {
  s.phase("sync", "正在同步代码到 GPU 实例…");
  // rsync starts its own ssh and cannot use call.conn, so the pinned key has to reach it through
  // this file.
  base::Result<std::string> known =
      writeKnownHosts(call.inst.id, call.target.Host, call.target.Port, call.inst.host_key);
  if (!known) return base::Fail(known.error());
  std::string dir = codeDir(call.wc);
  // Without its --mkpath option rsync creates only the last directory of the destination, so the
  // parents have to exist first.
  sshx::CommandResult mk = ssh_->Output(ctx, *call.conn, sshx::ShellQuote({"mkdir", "-p", dir}), 4096);
  if (mk.err || mk.status != 0) {
    if (auto e = ended(ctx)) return base::Fail(*e);
    std::string detail = mk.err ? mk.err->message() : mk.text;
    apiError e = apiErr(502, "sync_failed", "无法在 GPU 实例上建立目录 {}。", dir).with(JSON{{"stderr", detail}});
    if (mk.err) e.because(*mk.err);
    return base::Fail(e);
  }
  std::vector<std::string> excludes = kSyncExcludes;
  // Besides saving the transfer, the exclusion matters for deletion: rsync's delete mode leaves
  // excluded paths on the receiver alone, so data already on the machine stays.
  for (std::string& o : dvcOuts(call.wcPath)) excludes.push_back(std::move(o));
  base::Result<std::string> done = ssh_->Rsync(ctx, {.SSHBin = cfg_->SSHBin,
                                                      .RsyncBin = cfg_->RsyncBin,
                                                      .IdentityFile = cfg_->KeyFile(),
                                                      .KnownHostsFile = *known,
                                                      .Target = call.target,
                                                      .Src = call.wcPath,
                                                      .Dst = dir,
                                                      .Excludes = excludes,
                                                      .Delete = true});
  if (!done) {
    if (auto e = ended(ctx)) return base::Fail(*e);
    const sshx::RsyncError* re = done.error().As<sshx::RsyncError>();
    // The message shows only the last line of this text; the details carry all of it.
    std::string tail = re != nullptr && !re->StderrTail.empty() ? re->StderrTail : done.error().message();
    return base::Fail(apiErr(502, "sync_failed", "同步代码失败：{}", limitNote(dvcstage::LastLine(tail)))
                          .with(JSON{{"stderr", tail}})
                          .because(done.error()));
  }
  return pushData(ctx, call, s, {});
}

// The variables from remoteUsesEnv come after the DOVREL_ ones in a single export, so on an equal
// name theirs wins. The && after cd keeps the command from running in the wrong directory when the
// cd fails.
std::string runCommand(const remoteCall& call) {
  auto [vars, paths] = remoteUsesEnv(call);
  std::string v;
  // Sorting makes the same variables always give the same line.
  for (const auto& [name, value] : sortedVars(vars)) v += " " + name + "=" + sshx::ShellQuote({value});
  if (!paths.empty()) v += " PYTHONPATH=" + pythonpathPrepend(paths);
  return fmt::format("{} DOVREL_REMOTE=1 DOVREL_MEMBER={} DOVREL_ISSUE={} DOVREL_PROJECT={} DOVREL_SUBPROJECT={}{}; cd {} && {}",
                     "export PATH=/root/.dovrel/venv/bin:/root/miniconda3/bin:$PATH",
                     sshx::ShellQuote({call.wc.owner_name}), sshx::ShellQuote({call.wc.issue_identifier}),
                     sshx::ShellQuote({call.wc.project}), sshx::ShellQuote({call.wc.subproject}), v,
                     sshx::ShellQuote({remoteCwd(call)}), sshx::ShellQuote(call.argv));
}

}  // namespace dovrel::dovreld::gpu
