/*
 * Runs commands over an open connection by opening one channel per command and turning the way it
 * ended into a CommandResult. Output and Exec share that path: a callback receives the data while
 * waitSession blocks, and exitStatus then maps the end to a status or an error. They differ in
 * where the data goes, a bounded buffer or a gated sink. Both receivers are held by shared
 * pointers, because the channel's callback may outlive the call. Probe is built on Output.
 */
#include "research/internal/sshx/command.h"

#include <memory>

#include "base/strings.h"
#include "research/internal/sshx/loop.h"

namespace dovrel::sshx {

using namespace std::chrono_literals;

namespace {

// How long a cancelled command's session gets to finish after it was sent HUP and closed.
constexpr base::Duration kCancelGrace = 5s;
constexpr long kProbeLimit = 256;
constexpr base::Duration kProbeTimeout = 15s;

// Bytes outside ASCII fail this test, as do blanks, ~, * and $, so a word holding one of them gets
// quoted.
bool plainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Names of the signals a machine reports, as the connection protocol spells them.
int signalNumber(std::string_view name) {
  // The names come without the SIG prefix, and the numbers are Linux's, for example 10 for USR1.
  static const std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},  {"INT", 2},  {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  for (const auto& [n, num] : kSignals) {
    if (n == name) return num;
  }
  // Zero makes the caller's sum a plain 128 for an unlisted name.
  return 0;
}

base::Error withTransport(const std::string& text) {
  // The cause lets callers recognise a connection failure without comparing message text.
  return base::Error(text + ": sshx: transport failure").WithCause(TransportError());
}

// The error of a channel that could not be opened, by the step that failed.
base::Error openError(const Conn& conn, const base::Error& err) {
  // This wording also serves errors that carry no stage.
  std::string step = "session on ";
  if (const OpenStage* stage = err.As<OpenStage>()) {
    if (*stage == OpenStage::kPty) step = "pty on ";
    if (*stage == OpenStage::kStart) step = "start on ";
  }
  return withTransport("sshx: " + step + conn.target().Addr() + ": " + err.message());
}

// Turns how a channel ended into a status and error.
CommandResult exitStatus(const Conn& conn, const ChannelEnd& end) {
  CommandResult r;
  // A reported status wins over a signal, and a signal over a channel error. For example, KILL
  // gives 128 + 9 = 137. In the last two branches status keeps its default of 255.
  if (end.exit_status) {
    r.status = *end.exit_status;
  } else if (end.exit_signal) {
    r.status = 128 + signalNumber(*end.exit_signal);
  } else if (end.error) {
    r.err = withTransport("sshx: " + conn.target().Addr() + ": " + end.error->message());
  } else {
    r.err = withTransport("sshx: " + conn.target().Addr() + ": session ended without exit status");
  }
  return r;
}

// Waits for the command's end; on the end of ctx, sends HUP, closes the session and gives it
// kCancelGrace more before answering 255 and ctx's error.
CommandResult waitSession(const base::Context& ctx, const Conn& conn, Channel& ch) {
  if (auto end = ch.Wait(ctx)) return exitStatus(conn, *end);
  // The signal has to go first, since a closed channel can carry no further requests.
  ch.Signal("HUP");
  ch.Close();
  (void)ch.WaitFor(kCancelGrace);
  // Whatever arrived during the grace time is ignored: the caller gave up, so the answer is 255
  // and the context's error.
  CommandResult r;
  r.err = *ctx.Err();
  return r;
}

}  // namespace

std::string quoteArg(std::string_view s) {
  // An empty word left bare would disappear from the line and shift the arguments after it.
  if (s.empty()) return "''";
  bool plain = true;
  for (char c : s) plain = plain && plainWordChar(c);
  if (plain) return std::string(s);
  // Nothing is special inside single quotes but the quote itself, so it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

std::string ShellQuote(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += quoteArg(args[i]);
  }
  return out;
}

base::Result<std::string> commandLine(const ExecOpts& opts) {
  if (opts.Env.empty()) return opts.Cmd;
  std::string line = "export";
  for (const auto& [name, value] : opts.Env) {  // std::map keeps byte order
    // A name cannot be quoted in an assignment as a value can, so a bad one is refused before it
    // becomes part of the shell line.
    if (!validEnvName(name)) return base::Fail("sshx: invalid environment name " + base::Quote(name));
    line += " " + name + "=" + quoteArg(value);
  }
  return line + "; " + opts.Cmd;
}

size_t limitBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) {
    b_.append(data);
  } else if (b_.size() < static_cast<size_t>(limit_)) {
    // Keeps the part that fits: with limit 5 and 3 bytes held, a write of 4 adds 2.
    b_.append(data.substr(0, static_cast<size_t>(limit_) - b_.size()));
  }
  return data.size();
}

std::string limitBuffer::String() const {
  std::lock_guard lock(mu_);
  return b_;
}

size_t gateWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The sink runs under the lock, so a slow sink also holds up shut. A false answer is remembered
  // and ends the feeding for good.
  if (!closed_ && !failed_ && w_ && !w_(data)) failed_ = true;
  return data.size();
}

void gateWriter::shut() {
  // Waits for a sink call in progress, which is what lets Exec promise silence after it returns.
  std::lock_guard lock(mu_);
  closed_ = true;
}

CommandResult Output(const base::Context& ctx, Conn& conn, const std::string& cmd, long limit) {
  auto buf = std::make_shared<limitBuffer>(limit);
  ChannelSpec spec;
  spec.command = cmd;
  spec.on_data = [buf](std::string_view data) { buf->Write(data); };
  auto ch = conn.loop().Open(ctx, std::move(spec));
  CommandResult r;
  if (!ch) {
    // When the context has ended, its error is reported in place of the open error, so giving up
    // does not look like a transport failure.
    r.err = ctx.Done() ? *ctx.Err() : openError(conn, ch.error());
    return r;
  }
  r = waitSession(ctx, conn, **ch);
  // Set after waitSession, whose result replaces r as a whole; partial output is thus kept on
  // errors too.
  r.text = buf->String();
  (*ch)->Close();
  return r;
}

base::Status Probe(const base::Context& ctx, Conn& conn) {
  // Derived from ctx, so an earlier deadline of the caller still applies.
  base::Context limited = ctx.WithTimeout(kProbeTimeout);
  CommandResult r = Output(limited, conn, "echo ok", kProbeLimit);
  const std::string addr = conn.target().Addr();
  if (r.err) return base::Fail(base::Error::Wrap(*r.err, "sshx: probe " + addr));
  if (r.status != 0 || base::TrimSpace(r.text) != "ok") {
    return base::Fail("sshx: probe " + addr + ": status " + std::to_string(r.status) + ", output " +
                      base::Quote(r.text));
  }
  return base::Ok();
}

CommandResult Exec(const base::Context& ctx, Conn& conn, const ExecOpts& opts, OutputSink sink) {
  CommandResult r;
  // A bad variable name ends the call here, before a channel is opened.
  auto line = commandLine(opts);
  if (!line) {
    r.err = line.error();
    return r;
  }
  auto gate = std::make_shared<gateWriter>(std::move(sink));
  ChannelSpec spec;
  spec.command = *line;
  spec.pty = true;
  spec.cols = opts.Cols > 0 ? opts.Cols : 80;
  spec.rows = opts.Rows > 0 ? opts.Rows : 24;
  spec.on_data = [gate](std::string_view data) { gate->Write(data); };
  auto ch = conn.loop().Open(ctx, std::move(spec));
  if (!ch) {
    gate->shut();
    r.err = ctx.Done() ? *ctx.Err() : openError(conn, ch.error());
    return r;
  }
  r = waitSession(ctx, conn, **ch);
  // Shut on every way out after the gate exists, because data may still arrive while the channel
  // closes.
  gate->shut();
  (*ch)->Close();
  return r;
}

}  // namespace dovrel::sshx
