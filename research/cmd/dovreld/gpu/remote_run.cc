// What remote runs ask of the machines: the machine of a run start (its call, preparation and
// sync), and for the run watcher, pulls and stops a login to a machine row, a pull of a remote
// run directory, and the end of the lease of a machine found gone. The runs themselves (their
// records, the watcher's decisions) are the run feature's.
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

// The environment is validated before anything else, so a bad one fails before a call is built.
// Code sync is always asked for here, and the mode becomes callRun only once the call exists; an
// error passes through unchanged.
base::Result<remoteCall> gpuService::newRunCall(const base::Context& ctx, const core::caller& c,
                                                const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                const callParams& p) const {
  if (base::Status st = validateRemoteEnv(p.env); !st) return base::Fail(st.error());
  base::Result<remoteCall> call = newRemoteCall(ctx, c, wc, wcPath, {.cwd = p.cwd,
                                                                     .argv = p.argv,
                                                                     .sessionID = p.sessionID,
                                                                     .gpu = p.gpu,
                                                                     .env = p.env,
                                                                     .cols = p.cols,
                                                                     .rows = p.rows,
                                                                     .sync = true});
  if (call) call->mode = callRun;
  return call;
}

// Works on the call in place: the machine is prepared first, and a connection is tried only if
// that succeeded.
base::Status gpuService::prepareRun(const base::Context& ctx, remoteCall& call, core::stream& s) {
  if (base::Status st = prepareInstance(ctx, call, s); !st) return st;
  return connect(ctx, call, s);
}

// Runs code sync, then the data the code uses, then environment setup, each only if the one before
// succeeded. The first failure is what the caller gets back.
base::Status gpuService::syncRun(const base::Context& ctx, remoteCall& call, core::stream& s,
                                 const std::string& envLog, std::vector<std::string>* notes) {
  // A run start has no shared-machine check: it always syncs the code and always sets up the
  // environment.
  base::Status out = base::Ok();
  {
    // The lock is per machine, so two run starts on one machine take turns while other machines
    // are not held up. It spans all three steps, so that no other sync under this lock can change
    // the code between its copy and the environment setup.
    std::lock_guard sync(inst(call.inst.id).syncMu);
    out = syncCode(ctx, call, s);
    if (out) {
      usesPhase(call, s);
      out = syncUses(ctx, call, s);
    }
    if (out) {
      // Data notes reach the caller only when the data sync succeeded.
      notes->insert(notes->end(), call.dataNotes.begin(), call.dataNotes.end());
      call.envLog = envLog;
      out = envSetup(ctx, call, s);
    }
  }
  // Unlike the data notes, these are passed on after a failure too.
  notes->insert(notes->end(), call.envNotes.begin(), call.envNotes.end());
  return out;
}

// No recipe files means no environment setup to record. Otherwise the script is split from the
// rest: files {setup.sh, a.lock} with script setup.sh give lock_files {a.lock}.
std::optional<dovrelapi::RunEnvSetup> gpuService::runRecipe(const remoteCall& call) {
  const envrecipe::Recipe& rec = call.recipe;
  if (rec.Files.empty()) return std::nullopt;
  dovrelapi::RunEnvSetup e{.script = rec.Script, .hash = rec.Hash};
  for (const envrecipe::File& f : rec.Files) {
    if (f.Path != rec.Script) e.lock_files.push_back(f.Path);
  }
  return e;
}

// Host and port come from the connection target of the call, not from the row.
dovrelapi::RunInstance gpuService::runInstanceOf(const remoteCall& call) {
  const dovrelapi::GpuInstance& row = call.inst;
  return {.id = row.id,
          .name = row.name,
          .platform_uuid = row.platform_uuid,
          .spec = row.spec_display.empty() ? row.spec : row.spec_display,
          .gpu_amount = row.gpu_amount,
          .gpus = row.gpus,
          .host = call.target.Host,
          .port = call.target.Port,
          .lease_id = call.lease.id,
          .holder = call.holder};
}

base::Result<std::string> gpuService::pullRun(const base::Context& ctx, const sshx::Target& t,
                                              const dovrelapi::GpuInstance& row, const std::string& src,
                                              const std::string& dst, const std::vector<std::string>& excludes,
                                              base::Duration timeout) const {
  // The known-hosts entry is made from the row while the connection goes to t, so both must
  // describe the same machine.
  base::Result<std::string> known = writeKnownHosts(row.id, row.ssh_host, static_cast<int>(row.ssh_port), row.host_key);
  if (!known) return base::Fail(known.error());
  return ssh_->Rsync(ctx, {.SSHBin = cfg_->SSHBin,
                           .RsyncBin = cfg_->RsyncBin,
                           .IdentityFile = cfg_->KeyFile(),
                           .KnownHostsFile = *known,
                           .Target = t,
                           .Src = src,
                           .Dst = dst,
                           .Excludes = excludes,
                           .Pull = true,
                           .Timeout = timeout});
}

// The lookup and the close happen under one hold of alloc_, so no other holder of that lock can
// change leases in between. Failures are only logged, as nothing is returned to the caller.
void gpuService::closeLost(const base::Context& ctx, const dovrelapi::GpuInstance& row) {
  std::lock_guard lock(alloc_);
  base::Result<std::optional<dovrelapi::GpuLease>> l = openLeaseOf(ctx, row.id);
  if (!l) {
    log_.Warn("run watch: cannot close lease", {{"instance", row.name}, {"err", l.error()}});
    return;
  }
  // The lookup worked but the machine has no open lease.
  if (!*l) return;
  // A result of false means the lease was gone or closed already, which needs no warning.
  if (base::Result<bool> closed = closeLease(ctx, &**l, "instance_lost"); !closed) {
    log_.Warn("run watch: cannot close lease", {{"lease", (*l)->id}, {"err", closed.error()}});
  }
}

}  // namespace dovrel::dovreld::gpu
