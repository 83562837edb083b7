// A GPU machine for tests: Debian's real OpenSSH server on a loopback port of its own (from
// 10000-14999, below the ephemeral range, and held for the machine's life, so that a restart
// finds it free), with its own host key and configuration, run as root inside a private mount
// namespace where a folder of the test's own is mounted over /root (so the real /root/.ssh is
// never touched), a stand-in /etc/shadow gives root a known password, and a stand-in
// `nvidia-smi` is first on the path.
//
// Tests reach it as the service would (root by key or password, commands, SFTP, rsync over the
// real `ssh`), look at its files through RootDir() or Run(), and misbehave it on purpose: Freeze
// (every process of the server stopped, so the connection goes silent), Stop (unreachable),
// Restart, and Rekey (a new host key, as a rebuilt machine shows).
//
// Machines need root and mount namespaces; Unavailable() says why not when they cannot run, and
// tests skip with that text. A Machine is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/process.h"

namespace testkit::sshmachine {

// How a machine is set up.
struct Options {
  // Root's password (for password logins).
  std::string root_password = "gpu-machine-root";
  // What `nvidia-smi -L` lists, one GPU a line as "GPU <n>: <name> (UUID: GPU-<n>...)".
  std::vector<std::string> gpus = {"NVIDIA GeForce RTX 4090"};
  // Mounts a tmpfs at /root/autodl-fs (the shared disk of the rental machines).
  bool autodl_fs = false;
  // The server's LogLevel (its log is Log()).
  std::string log_level = "INFO";
  // Where the machine's temp folder goes ("" for the system's temp folder).
  std::string parent_dir;
};

// Returns why machines cannot run here, or "" when they can.
std::string Unavailable();

class Machine {
 public:
  // Starts a machine and waits until it greets.
  static base::Result<std::unique_ptr<Machine>> Start(Options options = {});
  // Stops the server and every process of the machine (those its sessions left running in the
  // background too), and removes its files.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Returns the address to dial: host "127.0.0.1" and the port.
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string Addr() const { return Host() + ":" + std::to_string(port_); }
  // Returns the current host key in authorized-keys form without a comment.
  const std::string& HostKey() const { return host_key_; }
  // Returns root's password.
  const std::string& Password() const { return options_.root_password; }
  // Returns the folder that the machine sees as /root.
  std::string RootDir() const;
  // Returns the server's log so far.
  std::string Log() const;

  // Appends a public key line to root's authorized keys.
  base::Status Authorize(std::string_view line);
  // Returns root's authorized keys file ("" when there is none).
  std::string AuthorizedKeys() const;
  // Runs script with bash as root inside the machine (its /root, its path); returns standard
  // output and error together, or an error carrying them when the script fails.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& script) const;

  // Stops (SIGSTOP) the server and everything it started, so the machine answers nothing.
  base::Status Freeze();
  // Lets a frozen machine run again.
  base::Status Thaw();
  // Kills the server and everything it started, detached programs included (every process in
  // the machine's mount namespace, and nothing outside it); the port then refuses connections
  // but stays the machine's.
  base::Status Stop();
  // Starts the server again on the same port with the current host key.
  base::Status Restart();
  // Gives the machine a new host key and restarts it.
  base::Status Rekey();

 private:
  Machine() = default;
  base::Status makeHostKey();
  base::Status launch();
  std::vector<pid_t> processes() const;  // the server and its descendants, server first
  std::vector<pid_t> inNamespace() const;  // every process in the server's mount namespace
  void signal(pid_t pid, int sig) const;   // signals pid if it is in the server's mount namespace

  Options options_;
  std::string dir_;  // everything of the machine: root/, bin/, shadow, keys, config, log
  int port_ = 0;
  base::UniqueFd port_hold_;  // keeps port_ the machine's while the server is stopped
  std::string host_key_;
  std::optional<base::Process> server_;  // the listening sshd while it runs
  base::UniqueFd mount_ns_;              // the server's mount namespace, held from its start to the end of Stop
  ino_t mount_ns_ino_ = 0;               // ... and its number
};

}  // namespace testkit::sshmachine
