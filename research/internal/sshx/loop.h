// The engine of one connection (internal to the package).
//
// The SSH library's session state is not safe to share between threads, and one connection
// carries many things at once: commands whose output streams in, an SFTP exchange, keep-alive
// requests, cancellations from other threads. So each connection has one thread, the loop, that
// alone calls the library once the login is done: it waits on the socket and on a wake-up
// descriptor, runs the tasks other threads post to it, drives each channel's opening and
// requests as non-blocking steps, and hands output to the channels' callbacks in arrival order.
//
// Callers open a Channel through Loop::Open and wait on it; everything they ask of it is posted
// to the loop. Output callbacks run on the loop's thread and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "research/internal/sshx/sshx.h"

struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_counter_struct;

namespace dovrel::sshx {

// What to open on a channel.
struct ChannelSpec {
  enum class Kind { kExec, kSubsystem };
  Kind kind = Kind::kExec;
  std::string command;  // the command line, or the subsystem's name
  bool pty = false;     // request a terminal first (exec only)
  int cols = 80;
  int rows = 24;
  // Receives each piece of output (standard output and error alike) in arrival order, on the
  // loop's thread.
  std::function<void(std::string_view data)> on_data;
  // Called once on the loop's thread when an opened channel has ended.
  std::function<void()> on_end;
};

// Where opening a channel failed: the payload of Loop::Open's errors (when the connection was
// there to answer).
enum class OpenStage { kSession, kPty, kStart };

// How a channel ended.
struct ChannelEnd {
  std::optional<int> exit_status;          // the command's exit status, when it reported one
  std::optional<std::string> exit_signal;  // the name of the signal that ended it ("KILL")
  std::optional<base::Error> error;        // the connection ended before the channel did
};

class Channel;

class Conn::Loop {
 public:
  // Takes over a logged-in session (made non-blocking here) and starts the loop's thread.
  static base::Result<std::unique_ptr<Loop>> Start(ssh_session_struct* session, std::string addr,
                                                   base::Duration keepalive);
  ~Loop();

  // Opens a channel and runs its requests; returns once the command or subsystem has started.
  // Failures carry an OpenStage payload and the library's text; when ctx ends first the
  // half-open channel is closed and ctx's error returned.
  base::Result<std::shared_ptr<Channel>> Open(const base::Context& ctx, ChannelSpec spec);

  // Ends the connection with reason (first reason wins); pending channels end with it.
  void Close(base::Error reason);
  bool Closed() const;
  bool WaitClosed(base::Duration d) const;
  std::optional<base::Error> CloseReason() const;

  // Returns the address dialled, for messages.
  const std::string& addr() const { return addr_; }

  // Runs fn on the loop's thread; returns false (dropping fn) once the loop has ended.
  bool Post(std::function<void()> fn);

  struct ChannelState;

 private:
  Loop(ssh_session_struct* session, std::string addr, base::Duration keepalive);
  void run();
  void step(ChannelState& c);
  void drop(ChannelState& c);
  void finish(base::Error reason);
  std::optional<base::Error> keepalive(std::chrono::steady_clock::time_point now);
  std::optional<base::Error> sessionEnded();

  // Fixed at construction.
  ssh_session_struct* session_;
  ssh_event_struct* event_ = nullptr;
  std::string addr_;
  base::Duration keepalive_;
  int wake_fd_ = -1;

  // Loop-thread state.
  std::list<std::shared_ptr<ChannelState>> channels_;
  std::optional<base::Error> ended_;  // why the loop ended, once it has
  std::unique_ptr<ssh_counter_struct> counter_;  // what the library read from the socket
  std::chrono::steady_clock::time_point next_tick_;
  bool awaiting_ = false;       // a keep-alive request is unanswered
  uint64_t awaiting_from_ = 0;  // counter_.in_bytes when it was sent

  // Shared with other threads, under mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  std::optional<base::Error> close_request_;
  std::optional<base::Error> closed_;  // set when the loop has ended

  std::thread thread_;
};

// One open channel. Methods may be called from any thread.
class Channel {
 public:
  Channel(Conn::Loop* loop, std::shared_ptr<Conn::Loop::ChannelState> state)
      : loop_(loop), state_(std::move(state)) {}

  // Queues data for the channel's input.
  void Write(std::string data);
  // Sends the signal request named sig ("HUP") without waiting for an answer.
  void Signal(std::string sig);
  // Sends end-of-file and close; the end is recorded when the other side closes too, or when
  // the connection ends.
  void Close();
  // Waits for the channel's end until ctx ends; nullopt when ctx ended first.
  std::optional<ChannelEnd> Wait(const base::Context& ctx);
  // Waits for the channel's end at most d; nullopt when d passed first.
  std::optional<ChannelEnd> WaitFor(base::Duration d);

 private:
  Conn::Loop* loop_;
  std::shared_ptr<Conn::Loop::ChannelState> state_;
};

// Blocks until pred() holds or ctx ends (pred() is evaluated under lock); returns pred().
bool WaitWithContext(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv,
                     const std::function<bool()>& pred);

}  // namespace dovrel::sshx
