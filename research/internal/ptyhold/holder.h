// holder: one session holder's state and the operations its socket server calls.
//
// Threads of one holder: the main task (runWith, waiting for the child, the end), the terminal
// reader, the accept loop, one serving task per connection (at most maxConns at once), one writer
// task for all streaming connections (sender.h), the idle, start-grace and repaint timers, and
// short tasks (stop per end request or idle limit, the cancellation's stop, repaint waiters).
// Every long-lived thread is started before the child, so a system short of threads refuses a
// session before it starts instead of losing it later; a short task that cannot be started refuses
// its connection or runs on its caller's thread, and the session goes on.
//
// Locks: mu_ guards the state below that is not marked otherwise, including the ring; it is held
// for short stretches and never while writing to a socket, waiting for the child or sleeping.
// writeMu_ serialises writes into the terminal and is never held together with mu_. A queue's
// own lock is taken inside mu_.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "research/internal/dovrelapi/holder.h"
#include "research/internal/ptyhold/conn.h"
#include "research/internal/ptyhold/event.h"
#include "research/internal/ptyhold/out_queue.h"
#include "research/internal/ptyhold/ring.h"
#include "research/internal/ptyhold/screen.h"
#include "research/internal/ptyhold/sender.h"
#include "research/internal/ptyhold/spec.h"
#include "research/internal/ptyhold/status.h"
#include "research/internal/ptyhold/timer.h"
#include "research/internal/ptyhold/tree.h"

namespace dovrel::ptyhold {

// The attach protocol version this holder speaks (reported in the status record).
inline constexpr int kAttachVersion = 2;

// Sees the terminal's output and size changes with the holder's mu held, in output order. The
// status-escape scanner and the screen model plug in here. Implementations must not block.
class outputObserver {
 public:
  virtual ~outputObserver() = default;
  // Called for every chunk after it went into the ring; seq counts the bytes ever output,
  // including this chunk.
  virtual void output(std::string_view chunk, uint64_t seq) = 0;
  // Called when the window size changes; r holds the last output before seq.
  virtual void resized(uint16_t cols, uint16_t rows, const ring& r, uint64_t seq) = 0;
};

// Returns the child's environment: "name=value" per entry, sorted.
std::vector<std::string> envList(const std::map<std::string, std::string>& env);

// Returns the end of the terminal output for exit.json: the last 2000 bytes, invalid UTF-8
// removed, surrounding white space trimmed.
std::string tailOf(std::string_view bytes);

// Writes exit.json atomically (mode 0600; its directory is made with mode 0700 when missing).
base::Status writeExitFile(const std::string& path, const dovrelapi::HolderExitFile& f);

class holder {
 public:
  holder(dovrelapi::HolderSpec spec, timing t, base::Logger log, uid_t uid);
  ~holder();
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;

  // Adds an observer of the output (before the child starts; not owned; must outlive the holder's run).
  void addObserver(outputObserver* o) { observers_.push_back(o); }

  // Runs the child to its end: starts it, starts the accept loop (startAccept), waits for the
  // child, reaps its group and drains the terminal. Returns the child's exit code or -1.
  int runProcess(const base::Context& ctx, const std::function<void()>& startAccept);

  // --- operations used by the socket server ---

  // Writes client input into the terminal.
  base::Status input(std::string_view bytes);
  // Changes the window size (bounds are checked by the caller).
  base::Status resize(uint16_t cols, uint16_t rows);
  // Nudges the program to redraw by narrowing the window by one column for a moment.
  void repaint();
  // Records a hook report of busy or idle.
  base::Status reportActivity(bool busy, std::string_view event);
  // Returns the hook-reported work state.
  base::Result<dovrelapi::HolderWork> work();
  // Returns the status record; mu_ must be held.
  dovrelapi::HolderStatus statusLocked();
  // Ends the session: records reason (unless one is recorded), then SIGHUP, SIGTERM, SIGKILL to
  // the child's group, waiting up to wait after each. Returns when the child has exited.
  void stop(const std::string& reason, Duration wait);
  // Notes activity now; tells watchers at most once per 30 s.
  void activity();
  // Marks the child as started once it has run for the start grace.
  void markStarted();

  // --- the socket server (server.cc) ---

  // Starts the writer of streaming connections; fails when the system refuses its thread.
  base::Status startWriter() { return out_.start(); }
  // Stops the writer; called at the very end, after joinTasks.
  void stopWriter() { out_.stop(); }

  // Accepts connections until the listener is shut down; sets done when it ends. Beyond maxConns
  // connections being served, and when no serving task can be started, a new connection is closed
  // at once (logged at most once a second with the count).
  void acceptLoop(int listenFd, Event* done);
  // Serves one accepted connection from the peer check to the end of its request.
  void serve(std::shared_ptr<conn> c);
  // Sends the exit event to every registered connection and waits up to 2 s for them.
  void finish();
  // Closes every connection still being served.
  void closeAll();

  // Runs fn on a task of its own; tasks are joined by joinTasks(). Fails when the system refuses a
  // thread (fn is then not run). An exception out of fn is logged and ends only that task.
  base::Status spawn(std::function<void()> fn);
  // Waits for every task started with spawn.
  void joinTasks();

  // Starts the task that writes answers to status queries into the terminal; fails when the
  // system refuses its thread. It ends when the child has exited.
  base::Status startReplies();

  // Returns the session's end and whether the child had counted as started.
  std::pair<dovrelapi::HolderExit, bool> exitSnapshot();

  const base::Logger& log() const { return log_; }
  const dovrelapi::HolderSpec& spec() const { return spec_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Output path.
  void readLoop();
  // Writes bytes into the terminal (input and answers), waiting for room; fails once the
  // terminal is closed.
  base::Status writeTerminal(std::string_view bytes);
  bool output(std::string_view chunk);
  void checkIdle();
  void reapGroup();
  void pushWatchersLocked(const std::string& payload);

  // Server pieces.
  void writeOnce(const std::shared_ptr<conn>& c, const std::string& payload);
  void reject(const std::shared_ptr<conn>& c, std::string_view message);
  std::shared_ptr<hconn> registerConn(const std::shared_ptr<conn>& c, const std::string& kind, size_t budget,
                                      const std::function<std::vector<frame>()>& opening);
  void drop(const std::shared_ptr<hconn>& hc);
  void dropLocked(const std::shared_ptr<hconn>& hc);
  void serveWatch(const std::shared_ptr<conn>& c);
  void serveEnd(const std::shared_ptr<conn>& c, const dovrelapi::HoldRequest& req);
  void serveAttach(const std::shared_ptr<conn>& c, const dovrelapi::HoldRequest& req);
  void handleControl(const std::shared_ptr<hconn>& hc, int version, const dovrelapi::HoldRequest& req,
                     bool* repaintAsked);
  std::vector<frame> openingV1Locked();

  // Status escapes (status.h): the observer that scans the output, the report and query handlers
  // (mu_ held) and the task that writes query answers.
  class statusObserver : public outputObserver {
   public:
    explicit statusObserver(holder* h) : h_(h) {}
    void output(std::string_view chunk, uint64_t seq) override;
    void resized(uint16_t, uint16_t, const ring&, uint64_t) override {}

   private:
    holder* h_;
    std::vector<statusEscape> found_;
  };
  void reportStatusLocked(std::string_view text);
  void answerQueryLocked(std::string_view term);
  void replyLoop();
  void stopReplies();
  // Runs fn on a task of its own, or here when no task can be started.
  void spawnOrRun(const std::function<void()>& fn);
  // Reads frames, each within the frame limit, until a read fails.
  base::Result<dovrelapi::HoldFrame> readNext(const std::shared_ptr<conn>& c);
  dovrelapi::HolderEvent peekEventLocked();

  // Version-2 answers built from the ring and the screen model (attach.cc).
  std::vector<frame> openingV2Locked(const dovrelapi::HoldRequest& req);
  std::optional<uint64_t> deltaFromLocked(const dovrelapi::HoldRequest& req);
  frame snapshotFrameLocked(bool reset);
  void replyHistory(const std::shared_ptr<hconn>& hc, int64_t lines, int64_t have);
  void readUntilClosed(const std::shared_ptr<conn>& c);
  void noteRefused(std::string_view why);
  struct unregister;

  // Set at construction, never changed.
  const dovrelapi::HolderSpec spec_;
  const timing t_;
  const base::Logger log_;
  const uid_t uid_;
  std::vector<outputObserver*> observers_;

  // Set when the child starts, never changed afterwards.
  std::optional<base::Process> cmd_;
  pid_t pid_ = 0;
  int ptmx_ = -1;            // controller side; closed by runProcess under writeMu_ (ptmxClosed_)
  int readerWake_ = -1;      // eventfd that stops the reader and waiting input writers
  std::atomic<bool> stopReader_{false};

  std::mutex writeMu_;
  bool ptmxClosed_ = false;  // guarded by writeMu_

  std::mutex mu_;
  ring ring_;
  std::set<std::shared_ptr<hconn>> conns_;
  std::set<std::shared_ptr<conn>> all_;
  bool closingAll_ = false;  // the end closed every connection; later ones are closed at once
  uint16_t cols_ = 80;
  uint16_t rows_ = 24;
  bool started_ = false;
  bool exited_ = false;
  std::string reason_;
  std::optional<dovrelapi::HolderExit> exit_;
  std::optional<std::string> finalMsg_;
  std::string claudeID_;
  base::Time startedAt_ = base::kZeroTime;
  Clock::time_point nudgeUntil_{};
  uint64_t seq_ = 0;
  uint64_t resizeSeq_ = 0;
  screen scr_{80, 24, false};       // the live screen model, fed lazily from ring_
  std::optional<historyCache> hist_;  // the last history answer's lines; dropped on a resize
  bool busy_ = false;
  std::optional<base::Time> busySince_;
  std::optional<base::Time> lastHookAt_;
  std::optional<base::Time> baselineAt_;
  std::optional<procSet> baseline_;
  statusScanner scan_;
  statusTracker status_;
  statusObserver statusObs_{this};

  std::atomic<int64_t> lastActive_{0};  // Unix ns of the last activity
  std::atomic<int64_t> lastEvent_{0};   // Unix ns of the last active event
  Event exitedCh_;

  Timer idleTimer_;
  Timer startTimer_;
  Timer repaintTimer_;

  // The query answers waiting for the reply task (at most kReplies); taken inside mu_.
  static constexpr size_t kReplies = 16;
  std::mutex repliesMu_;
  std::condition_variable repliesCv_;
  std::deque<std::string> replies_;
  bool repliesClosed_ = false;
  std::thread replyThread_;

  const treeLister tree_;  // the session's processes (set at construction)

  std::atomic<size_t> serving_{0};  // connections being served
  // Refused connections not yet logged, and when the last refusal line was written (accept loop only).
  int64_t refusedUnlogged_ = 0;
  Clock::time_point refusedLogged_{};
  sender out_;                      // after everything its drop callback uses

  std::mutex tasksMu_;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;
};

}  // namespace dovrel::ptyhold
