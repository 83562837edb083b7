// Copying directory trees to and from a machine with the local rsync over the local ssh, which
// accepts only the machine's pinned host key (written by WriteKnownHosts) and offers only the
// service's key. Each Rsync call is one local process with its own SSH connection; no Conn is
// involved. Pulls keep links that point outside the copied tree out of the destination
// (--safe-links), since a machine's files land in the team root.
//
// Everything here may be called from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::sshx {

// One copy.
struct RsyncOpts {
  std::string SSHBin;                 // the local ssh program; empty means "ssh"
  std::string RsyncBin;               // the local rsync program; empty means "rsync"
  std::string IdentityFile;           // the private key ssh offers; required
  std::string KnownHostsFile;         // the known-hosts file ssh trusts; required
  sshx::Target Target;                // Host and Port required; InstanceID unused
  std::string Src;                    // source directory (on the machine when Pull)
  std::string Dst;                    // destination directory (on the machine unless Pull)
  std::vector<std::string> Excludes;  // rsync exclude patterns, in order
  bool Delete = false;                // remove what the source lacks from the destination
  bool CopyLinks = false;             // copy link targets instead of links
  bool Pull = false;                  // from the machine to the local directory
  base::Duration Timeout{0};          // limit of the whole copy; not positive means 30 minutes

  // Returns the value of rsync's -e: the quoted ssh command line.
  std::string sshCommand() const;
  // Returns the whole rsync command line, program first.
  std::vector<std::string> argv() const;
};

// The payload of a failed Rsync (err.As<RsyncError>()). Its error reads "sshx: rsync <Err>", or
// "sshx: rsync timed out (<Err>)", then ":\n<StderrTail>" when there is a tail; its cause is Err.
struct RsyncError {
  std::vector<std::string> Argv;  // the full command, program first
  base::Error Err{""};            // the process error, the caller's context error, or the limit's
  bool TimedOut = false;          // Timeout passed
  std::string StderrTail;         // the last 20 lines of rsync's error output

  base::Error ToError() const;
};

// Runs one rsync; returns its --stats report with surrounding white space removed.
base::Result<std::string> Rsync(const base::Context& ctx, const RsyncOpts& opts);

// Writes the one-line known-hosts file for host:port and key (an authorized-keys line; a comment
// is dropped): "host key" for port 22, "[host]:port key" otherwise; mode 0600, parent directories
// made 0700.
base::Status WriteKnownHosts(const std::string& path, const std::string& host, int port,
                             const std::string& key);

// Returns the last n lines of text (trailing line feeds ignored), trimmed.
std::string tailLines(std::string_view text, size_t n);

}  // namespace dovrel::sshx
