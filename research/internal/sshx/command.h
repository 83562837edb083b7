// Commands on a machine over an open connection, and the one quoting rule for their lines.
//
// Output runs a command without a terminal and collects a bounded amount of its output; Probe
// checks that a connection runs commands at all; Exec runs a command on a terminal and streams
// its output to a sink until it ends or the caller gives up. Remote commands run as root under
// root's login shell on the machine.
//
// Exit status: the command's own status when it reported one; 128 plus the signal's number when
// a signal ended it (128 for a signal without a known number); 255 together with an error
// whenever no status exists (connection, session, terminal or start failure, the caller's
// context ending). When the caller's context ends, the command is sent SIGHUP, its session is
// closed, and the call returns within 5 s.
//
// All functions may be called from several threads at once, also on one Conn.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::sshx {

// Returns the word as the machine's shell reads it back unchanged: as it stands when every
// character is an ASCII letter or digit or one of _@%+=:,./- (and it is not empty), else in
// single quotes with each inner quote written '\''.
std::string quoteArg(std::string_view s);
// Returns the words quoted by quoteArg and joined by one blank ("" for none).
std::string ShellQuote(const std::vector<std::string>& args);

// A command to run on a terminal.
struct ExecOpts {
  std::string Cmd;                       // the shell command line
  int Cols = 0;                          // terminal width; not positive means 80
  int Rows = 0;                          // terminal height; not positive means 24
  std::map<std::string, std::string> Env;  // exported before the command; names [A-Za-z_][A-Za-z0-9_]*
};

// Returns Cmd alone without variables, else "export A=1 B='x y'; <Cmd>" (names in byte order,
// values quoted). Fails with "sshx: invalid environment name \"1A\"" for a bad name.
base::Result<std::string> commandLine(const ExecOpts& opts);

// How a command ended.
struct CommandResult {
  std::string text;                 // Output: standard output and error in arrival order
  int status = 255;                 // see the exit status rule above
  std::optional<base::Error> err;   // set whenever no status exists
};

// Receives Exec's output; returns false when it failed, after which it gets nothing more.
using OutputSink = std::function<bool(std::string_view data)>;

// Runs cmd without a terminal; text keeps at most limit bytes (not positive: all of it) and is
// returned also when waiting ends with an error.
CommandResult Output(const base::Context& ctx, Conn& conn, const std::string& cmd, long limit);

// Runs "echo ok" (15 s at most); fails unless it answers exactly ok.
base::Status Probe(const base::Context& ctx, Conn& conn);

// Runs opts on an xterm-256color terminal and streams all its output to sink; sink is never
// called after Exec returns.
CommandResult Exec(const base::Context& ctx, Conn& conn, const ExecOpts& opts, OutputSink sink);

// Collects output up to a limit and silently drops the rest, so the command never sees its
// output fail. Thread-safe.
class limitBuffer {
 public:
  explicit limitBuffer(long limit) : limit_(limit) {}
  // Keeps what still fits; always reports the whole length as written.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  long limit_;     // bytes kept at most; not positive means all
  std::string b_;  // what was kept
};

// Feeds a sink until it fails or the gate is shut; after that, output is dropped. Thread-safe.
class gateWriter {
 public:
  explicit gateWriter(OutputSink w) : w_(std::move(w)) {}
  // Passes data on while open; always reports the whole length as written.
  size_t Write(std::string_view data);
  // Closes the gate; once it returns, the sink is not called again.
  void shut();

 private:
  std::mutex mu_;
  OutputSink w_;
  bool closed_ = false;
  bool failed_ = false;  // the sink reported a failure
};

}  // namespace dovrel::sshx
