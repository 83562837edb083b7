// Stand-ins of the GPU side of remote runs for tests and benchmarks: real SSH machines reached
// with the real SSH toolkit and rsync, with the rental service's answers set by the caller. The
// leases, boots and code syncs of real starts are left out: a start's machine is the first one.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::dovreld::runs::testing {

namespace sm = testkit::sshmachine;

// Shared by target, instance and row, so the run's record, the SSH target and the machine's row
// all name the same machine.
inline const std::string kMachineID = "id-kq-1";
inline const std::string kLease = "lease-kq-1";

// Host keys as the machine row pins them.
class rowKeys final : public sshx::HostKeyStore {
 public:
  explicit rowKeys(std::string key) : key_(std::move(key)) {}
  // Answers with the row's key whichever host is asked for, so one store serves exactly one
  // machine.
  base::Result<std::string> Get(const base::Context&, const std::string&) override { return key_; }
  // Reports success but keeps nothing: a connection cannot change the pinned key.
  base::Status Set(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }

 private:
  std::string key_;
};

// The GPU side of remote runs over one SSH machine; the rental service's answers are set by the
// test.
class machineStandIn final : public gpuMachines {
 public:
  // Borrowed: set it before target, or a run's instance or row, is called, since they dereference
  // it unchecked, and keep it alive as long as those runs.
  sm::Machine* machine = nullptr;
  std::shared_ptr<const sshx::Signer> signer;
  // pull reads the private key id_ed25519 from here and writes its known_hosts files beside it.
  std::string stateDir;
  std::string rental = "running";  // what the rental service says; "absent": no such machine
  bool blockPrepare = false;       // a start's preparation waits for its context's end
  std::optional<apiError> blockedFails;  // what a blocked preparation then fails with (else ctx's error)
  // Counts calls of closeLost, not distinct leases: two calls for one row add two.
  int closedLeases = 0;
  std::atomic<int> prepares{0};  // machine preparations of starts (leases, in the real service)
  // Pulls in progress now, not a total: two begun and one ended leave 1.
  std::atomic<int> pulling{0};

  // Defined at the end of the header, because it needs the complete machineRun.
  base::Result<std::unique_ptr<runMachine>> newRun(const base::Context&, const caller&, const dovrelapi::WorkCopy&,
                                                  const std::string&, const startParams& p) override;
  base::Duration prepareLimit() const override { return std::chrono::minutes(73); }
  base::Duration bootLimit() const override { return std::chrono::minutes(13); }
  base::Duration pingEvery() const override { return std::chrono::seconds(15); }
  // The address comes from t and the expected host key from row, which is left unchanged although
  // the reference would allow writing.
  base::Result<std::unique_ptr<sshx::Conn>> dial(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                 const sshx::Target& t) override {
    rowKeys keys(row.host_key);
    return sshx::Dialer(signer, keys).DialKey(ctx, t);
  }
  sshx::CommandResult output(const base::Context& ctx, sshx::Conn& c, const std::string& line, long limit) override {
    return sshx::Output(ctx, c, line, limit);
  }
  // rsync takes its key and known hosts from files, so the pinned key is written out before each
  // pull. The file name carries the row's id, which keeps machines apart. The entry is made from
  // the row's host and port, while the transfer goes to t, so both must give the same address.
  base::Result<std::string> pull(const base::Context& ctx, const sshx::Target& t, const dovrelapi::GpuInstance& row,
                                 const std::string& src, const std::string& dst,
                                 const std::vector<std::string>& excludes, base::Duration timeout) override {
    const std::string known = stateDir + "/known_hosts-" + row.id;
    if (base::Status st = sshx::WriteKnownHosts(known, row.ssh_host, static_cast<int>(row.ssh_port), row.host_key);
        !st) {
      return base::Fail(st.error());
    }
    return sshx::Rsync(ctx, {.IdentityFile = stateDir + "/id_ed25519",
                             .KnownHostsFile = known,
                             .Target = t,
                             .Src = src,
                             .Dst = dst,
                             .Excludes = excludes,
                             .Pull = true,
                             .Timeout = timeout});
  }
  // With rental at "absent" the error carries the kind that absent looks for; any other text, such
  // as "running", is handed back as the state.
  base::Result<std::string> status(const base::Context&, const dovrelapi::GpuInstance&) override {
    if (rental == "absent") return base::Fail(base::Error("no such machine", "absent"));
    return rental;
  }
  bool absent(const base::Error& err) const override { return err.Is("absent"); }
  void observe(const base::Context&, dovrelapi::GpuInstance&, const std::string&) override {}
  void closeLost(const base::Context&, const dovrelapi::GpuInstance&) override { ++closedLeases; }
  std::function<void()> beginPull(const std::string&) override {
    ++pulling;
    return [this] { --pulling; };
  }
  base::Status sleep(const base::Context& ctx, base::Duration d) override {
    // A true result means the context ended before d had passed, which fails the sleep; otherwise
    // the full real time has gone by.
    if (ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(d))) {
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    }
    return base::Ok();
  }
  sshx::Target target() const { return {.InstanceID = kMachineID, .Host = machine->Host(), .Port = machine->Port()}; }
};

// A run start's machine: the one machine, logged in to at prepare.
class machineRun final : public runMachine {
 public:
  machineRun(machineStandIn* m, gpuMachines::startParams p) : m_(m), p_(std::move(p)) {}
  // The attempt is counted and the phase announced before anything can block or fail, so a test
  // can see that a start got here. conn_ is set only on success.
  base::Status prepare(const base::Context& ctx, core::stream& s) override {
    ++m_->prepares;
    s.phase("ssh", "正在连接 GPU 实例…");
    if (m_->blockPrepare) {
      // Returns only once ctx ends, so a test that sets blockPrepare has to cancel the start or
      // give it a deadline.
      ctx.Wait();
      if (m_->blockedFails) return base::Fail(*m_->blockedFails);
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    }
    // A named copy, since dial takes the row by non-const reference.
    dovrelapi::GpuInstance r = row();
    base::Result<std::unique_ptr<sshx::Conn>> c = m_->dial(ctx, r, m_->target());
    if (!c) return base::Fail(apiErr(502, "gpu_ssh_failed", "连不上 GPU 实例 kq-1：{}", c.error().message()));
    conn_ = std::move(*c);
    return base::Ok();
  }
  dovrelapi::RunInstance instance() const override {
    return {.id = kMachineID, .name = "kq-1", .gpus = {"GPU 0: A100"}, .host = m_->machine->Host(),
            .port = m_->machine->Port(), .lease_id = kLease, .holder = holder()};
  }
  // Copies nothing to the machine and only returns the note; files a command needs must be there
  // already.
  synced sync(const base::Context&, core::stream&, const std::string&) override {
    return {.notes = {"数据已推送"}};
  }
  void touch(const base::Context&) override {}
  // Valid only between a successful prepare and close, as is conn: both dereference conn_
  // unchecked.
  sshx::CommandResult output(const base::Context& ctx, const std::string& line, long limit) override {
    return sshx::Output(ctx, *conn_, line, limit);
  }
  sshx::Conn& conn() override { return *conn_; }
  sshx::Target target() const override { return m_->target(); }
  // Built afresh from the machine on each call. The key is the machine's own, so dial's host check
  // matches; the state stays "ready" whatever rental says.
  dovrelapi::GpuInstance row() const override {
    return {.id = kMachineID, .name = "kq-1", .state = "ready", .ssh_host = m_->machine->Host(),
            .ssh_port = m_->machine->Port(), .host_key = m_->machine->HostKey()};
  }
  std::string remoteCwd() const override { return "/root/workspace/alpha/code/dev-7"; }
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> usesEnv() const override { return {}; }
  std::string holder() const override { return "workcopy:dev-7"; }
  void setUses(std::vector<dovrelapi::RunUse>) override {}
  std::optional<dovrelapi::RunEnvSetup> recipe() const override { return std::nullopt; }
  void unclaim() override {}
  // Drops the connection; a second call does nothing.
  void close() override { conn_.reset(); }

 private:
  machineStandIn* m_;
  gpuMachines::startParams p_;
  std::unique_ptr<sshx::Conn> conn_;
};

inline base::Result<std::unique_ptr<runMachine>> machineStandIn::newRun(const base::Context&, const caller&,
                                                            const dovrelapi::WorkCopy&, const std::string&,
                                                            const startParams& p) {
  return std::unique_ptr<runMachine>(std::make_unique<machineRun>(this, p));
}

}  // namespace dovrel::dovreld::runs::testing
