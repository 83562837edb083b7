// The client side of a session holder's Unix socket, and the files beside the socket.
//
// dovreld talks to every holder over its socket <socket dir>/<id>-<nonce>/sock: one short
// connection per request (status, meta, activity, work, end), one long watch connection per live
// session and one attach connection per browser client. Every request goes out through
// holdRequest and every JSON answer comes back through readHoldJSON. holder.json lies in the
// socket's directory, which belongs to that one holder run; exit.json lies in the member's home.
//
// The request functions each use a connection of their own and close it before returning, so
// they may run on any thread at any time. A connection shared by several threads needs a lock of
// its owner around holdRequest (it sets and clears the write deadline).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "research/internal/dovrelapi/holder.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::dovreld::sessions {

// Starts and stops holder units. The session service holds one; tests may replace it.
class launcher {
 public:
  virtual ~launcher() = default;
  // Starts the holder of spec, reading its spec file at path, in the unit spec.unit.
  virtual base::Status Launch(const base::Context& ctx, const dovrelapi::HolderSpec& spec,
                              const std::string& path) = 0;
  // Stops a holder's unit and waits until it is gone.
  virtual base::Status Stop(const base::Context& ctx, const std::string& unit) = 0;
};

// The launcher over process units or systemd user units: `<lab> session-hold --spec <path>` as
// the unit's main program, with the runner's default stop time.
class unitLauncher final : public launcher {
 public:
  unitLauncher(sysrun::Runner sys, std::string lab) : sys_(std::move(sys)), lab_(std::move(lab)) {}

  base::Status Launch(const base::Context& ctx, const dovrelapi::HolderSpec& spec, const std::string& path) override;
  base::Status Stop(const base::Context& ctx, const std::string& unit) override;

  const sysrun::Runner& runner() const { return sys_; }

 private:
  sysrun::Runner sys_;
  std::string lab_;
};

// Code of the errors that carry a holder's "error" answer; their text is "session holder: " and
// the holder's message.
inline constexpr std::string_view kHolderRefused = "holder_refused";
// Code of openWatch's error when the holder had already finished before it answered.
inline constexpr std::string_view kHolderFinished = "holder_finished";

// Returns the error of a holder's refusal with its message.
base::Error errHolder(std::string_view message);

// Returns the one shared error "session holder already finished".
const base::Error& errHolderFinished();

// A connection to a holder that another thread may cut: shutdown() wakes a reader blocked on it
// (its read then ends as at the end of the stream) while the descriptor stays open until the
// owner destroys the object, so no other file can take its number meanwhile.
class holderConn {
 public:
  explicit holderConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  holderConn(const holderConn&) = delete;
  holderConn& operator=(const holderConn&) = delete;

  int fd() const { return fd_.get(); }
  // Ends both directions of the connection; any thread, any number of times.
  void shutdown() const;

 private:
  base::UniqueFd fd_;
};

// Creates dir with its parents (mode 0700) and sets mode 0700 on it, also when it existed.
base::Status ensureSocketDir(const std::string& dir);

// Writes one request to a holder connection as a 'J' frame within 10 s. proto is set to 1 for
// every op but "resize", which keeps the proto its sender gave.
base::Status holdRequest(int fd, dovrelapi::HoldRequest req);

// Reads one JSON answer and returns its payload for the caller to decode into its record. A
// data frame fails with "session holder: unexpected data frame", JSON that is no event with
// "session holder: <reason>", an "error" event with errHolder. deadline bounds the read.
base::Result<std::string> readHoldJSON(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

// Returns the holder's status, dialling, sending and reading each within limit.
base::Result<dovrelapi::HolderStatus> holderStatus(const std::string& socket, base::Duration limit);

// An open watch connection and the holder's status it began with.
struct watchOpened {
  std::shared_ptr<holderConn> conn;
  dovrelapi::HolderStatus status;
};

// Opens a watch connection: dials every 20 ms until budget is spent, or until finished (when
// given) answers true, which fails with errHolderFinished(); the first answer must be a status
// (read within 10 s). The connection then carries only events, read without a deadline.
base::Result<watchOpened> openWatch(const std::string& socket, base::Duration budget,
                                    const std::function<bool()>& finished = {});

// Tells the holder the Claude Code conversation id now in use.
base::Status holderMeta(const std::string& socket, const std::string& id);
// Forwards a hook's busy or idle report with the hook's event name (left out when empty).
base::Status holderActivity(const std::string& socket, bool busy, const std::string& event);
// Returns the holder's work state; a missing process list reads as an empty one.
base::Result<dovrelapi::HolderWork> holderWork(const std::string& socket);

// Types text (trimmed of surrounding white space) into a holder's terminal, then, after pause on
// clock, Enter (one carriage return), each as one data frame of a fresh attach connection, as a
// person's keystrokes. Once the text is typed, the pause and Enter follow even when ctx ends. What
// the holder sends meanwhile is read and dropped. Dialling is bounded by 2 s and each write by
// 10 s; the connection is closed on every way out.
base::Status typeIn(const base::Context& ctx, const std::string& socket, std::string_view text,
                    const base::Clock& clock, base::Duration pause);

// Replaces path with data atomically, mode 0600; no temporary file is left on any way out.
base::Status writePrivateFile(const std::string& path, std::string_view data);

// Reads exit.json. The record is answered in every case; valid is true only when the file was
// read and decoded, names sessionID (ignoring case) and gives a known end reason.
std::pair<dovrelapi::HolderExitFile, bool> readExitFile(const std::string& path, std::string_view sessionID);

// Returns true iff reason is one the service records: exit, idle, limit, manual, start_failed or
// service_restart.
bool knownEndReason(std::string_view reason);

// Returns the path of holder.json beside a holder's socket.
std::string holderSpecPath(const std::string& socket);

// Returns true iff path is a directory (links not followed) last modified more than 60 s before
// now.
bool staleSocketDir(const std::string& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace dovrel::dovreld::sessions
