// How the GPU feature reaches a machine over SSH: the one interface sshRunner, so that the Parts
// that connect, sync and run never call the toolkit directly (tests hand in their own), and
// realSSH, the implementation over the toolkit with the service's key.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/inject.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::dovreld::gpu {

using sshConn = sshx::Conn;

class sshRunner {
 public:
  virtual ~sshRunner() = default;
  // Logs in with the service key; the host key must be the pinned one (or is pinned now).
  virtual base::Result<std::unique_ptr<sshConn>> DialKey(const base::Context& ctx, const sshx::Target& t,
                                                         sshx::HostKeyStore& keys) const = 0;
  // Logs in with the root password; pin says what happens with the pinned host key.
  virtual base::Result<std::unique_ptr<sshConn>> DialPassword(const base::Context& ctx, const sshx::Target& t,
                                                              sshx::HostKeyStore& keys, const std::string& password,
                                                              sshx::Dialer::Pin pin) const = 0;
  // Runs a command on a terminal, its output to sink.
  virtual sshx::CommandResult Exec(const base::Context& ctx, sshConn& c, const sshx::ExecOpts& opts,
                                   sshx::OutputSink sink) const = 0;
  // Adds the public key line to root's authorized keys.
  virtual base::Status InjectKey(const base::Context& ctx, sshConn& c, const std::string& pub) const = 0;
  // Runs a command and keeps at most limit bytes of its output.
  virtual sshx::CommandResult Output(const base::Context& ctx, sshConn& c, const std::string& cmd,
                                     long limit) const = 0;
  // Checks that the connection runs commands.
  virtual base::Status Probe(const base::Context& ctx, sshConn& c) const = 0;
  // Copies a tree to or from a machine; returns rsync's statistics.
  virtual base::Result<std::string> Rsync(const base::Context& ctx, const sshx::RsyncOpts& opts) const = 0;
};

// sshRunner over the SSH toolkit, signing with the service's key.
class realSSH final : public sshRunner {
 public:
  explicit realSSH(std::shared_ptr<const sshx::Signer> signer) : signer_(std::move(signer)) {}

  base::Result<std::unique_ptr<sshConn>> DialKey(const base::Context& ctx, const sshx::Target& t,
                                                 sshx::HostKeyStore& keys) const override {
    return sshx::Dialer(signer_, keys).DialKey(ctx, t);
  }
  base::Result<std::unique_ptr<sshConn>> DialPassword(const base::Context& ctx, const sshx::Target& t,
                                                      sshx::HostKeyStore& keys, const std::string& password,
                                                      sshx::Dialer::Pin pin) const override {
    return sshx::Dialer(signer_, keys).DialPassword(ctx, t, password, pin);
  }
  sshx::CommandResult Exec(const base::Context& ctx, sshConn& c, const sshx::ExecOpts& opts,
                           sshx::OutputSink sink) const override {
    return sshx::Exec(ctx, c, opts, std::move(sink));
  }
  base::Status InjectKey(const base::Context& ctx, sshConn& c, const std::string& pub) const override {
    return sshx::InjectKey(ctx, c, pub);
  }
  sshx::CommandResult Output(const base::Context& ctx, sshConn& c, const std::string& cmd, long limit) const override {
    return sshx::Output(ctx, c, cmd, limit);
  }
  base::Status Probe(const base::Context& ctx, sshConn& c) const override { return sshx::Probe(ctx, c); }
  base::Result<std::string> Rsync(const base::Context& ctx, const sshx::RsyncOpts& opts) const override {
    return sshx::Rsync(ctx, opts);
  }

 private:
  std::shared_ptr<const sshx::Signer> signer_;
};

}  // namespace dovrel::dovreld::gpu
