// holder: one session holder's state and the operations its socket server calls.
//
// Threads of one holder, three at most: the main task (runWith: the start, waiting for the child,
// the end), the event loop (loop.h) and one worker. The loop reads the terminal, writes input and
// status answers into it, accepts and reads connections, writes to clients (sender.h, in turns of
// the loop), and runs every timer (idle, start grace, repaint, the steps of an end, frame read
// limits). The worker runs what may take a while with the state unlocked: process listings and
// history builds. No thread is started per connection, timer or request, so a storm of
// connections costs descriptors and memory, never threads. Both threads start before the child,
// so a system short of threads refuses a session before it starts instead of losing it later.
//
// Locks: mu_ guards the state below that is not marked otherwise, including the ring; it is held
// for short stretches and never while writing to a socket, waiting for the child or sleeping. A
// queue's, a timer's and the loop's own locks are taken inside mu_. State marked "loop" is touched
// on the loop's thread only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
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
#include "research/internal/ptyhold/loop.h"
#include "research/internal/ptyhold/out_queue.h"
#include "research/internal/ptyhold/ring.h"
#include "research/internal/ptyhold/screen.h"
#include "research/internal/ptyhold/sender.h"
#include "research/internal/ptyhold/spec.h"
#include "research/internal/ptyhold/status.h"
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

  // Writes client input into the terminal (loop); false once the terminal is closed.
  bool input(std::string_view bytes);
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
  // the child's group, waiting up to wait after each on the loop's timers. Returns at once.
  void stop(const std::string& reason, Duration wait);
  // Notes activity now; tells watchers at most once per 30 s.
  void activity();
  // Marks the child as started once it has run for the start grace.
  void markStarted();

  // --- the socket server (server.cc) ---

  // Opens and starts the event loop and the worker; signalFd, when not -1, is a signalfd whose
  // every signal cancels ctx. Fails when the system refuses a descriptor or a thread.
  base::Status startLoop(const base::Context& ctx, int signalFd);
  // Stops the loop (the writer of streaming connections with it) and closes what it still holds;
  // called at the very end, after joinTasks.
  void stopLoop();

  // Starts accepting connections on the (non-blocking) listener. Beyond maxConns connections
  // being served a new connection is closed at once (logged at most once a second with the count).
  void startAccept(int listenFd);
  // Stops accepting and waits until the listener is no longer used.
  void stopAccept(int listenFd);
  // Sends the exit event to every registered connection and waits up to finishWait for them.
  void finish();
  // Closes every connection still being served.
  void closeAll();

  // Runs fn on the worker; tasks are finished by joinTasks(). Fails once the worker has stopped
  // (fn is then not run). An exception out of fn is logged and ends only that task.
  base::Status spawn(std::function<void()> fn);
  // Runs what the worker holds and stops it.
  void joinTasks();

  // Returns the session's end and whether the child had counted as started.
  std::pair<dovrelapi::HolderExit, bool> exitSnapshot();

  const base::Logger& log() const { return log_; }
  const dovrelapi::HolderSpec& spec() const { return spec_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One connection being served (loop): what has arrived of its frames and what it has become.
  struct client {
    enum class mode { request, watch, end, attach };
    uint64_t id = 0;
    std::shared_ptr<conn> c;
    mode m = mode::request;
    std::shared_ptr<hconn> hc;  // registered streaming connections
    int version = 1;            // attach protocol version
    bool repaintAsked = false;
    bool paused = false;        // not read until the terminal has taken the input before it
    std::string in;             // bytes read, not yet taken as frames
    uint64_t limit = 0;         // the frame read limit's timer, or 0
  };

  // Terminal (loop).
  void onTerminal(uint32_t events);
  void readTerminal();
  // Queues bytes for the terminal behind what waits there and writes what it takes now; false
  // once the terminal is closed.
  bool writeTerminal(std::string_view bytes);
  void flushTerminal();
  void updateTerminalEvents();
  void closeTerminal();
  bool output(std::string_view chunk);
  void checkIdle();
  void reapGroup();
  void escalate(size_t step, Duration wait);
  void pushWatchersLocked(const std::string& payload);

  // Server pieces (loop).
  void onAccept(int listenFd);
  void onClient(uint64_t id, uint32_t events);
  void readClient(client& cl);
  void pauseClient(client& cl);
  // Takes the frames that have arrived whole; false when the connection ended.
  bool takeFrames(client& cl);
  void armFrameLimit(client& cl, Duration d);
  void endClient(uint64_t id);
  bool dispatch(client& cl, dovrelapi::HoldFrame f);
  bool serveRequest(client& cl, const dovrelapi::HoldRequest& req);
  bool attachFrame(client& cl, dovrelapi::HoldFrame& f);
  void resumeClients();
  void afterTurn();
  // Writes frames then payload to c and closes it (through the sender).
  void answer(const std::shared_ptr<conn>& c, std::vector<frame> frames, const std::string& payload);
  void reject(const std::shared_ptr<conn>& c, std::string_view message);
  std::shared_ptr<hconn> registerConn(const std::shared_ptr<conn>& c, const std::string& kind, size_t budget,
                                      const std::function<std::vector<frame>()>& opening);
  void drop(const std::shared_ptr<hconn>& hc);
  void dropLocked(const std::shared_ptr<hconn>& hc);
  void handleControl(client& cl, const dovrelapi::HoldRequest& req);
  std::vector<frame> openingV1Locked();

  // Status escapes (status.h): the observer that scans the output and the report and query
  // handlers (mu_ held); query answers wait in replies_ until the terminal takes them.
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
  // Runs fn on the worker, or here when the worker has stopped.
  void spawnOrRun(const std::function<void()>& fn);
  void workLoop();
  dovrelapi::HolderEvent peekEventLocked();

  // Version-2 answers built from the ring and the screen model (attach.cc).
  std::vector<frame> openingV2Locked(const dovrelapi::HoldRequest& req);
  std::optional<uint64_t> deltaFromLocked(const dovrelapi::HoldRequest& req);
  frame snapshotFrameLocked(bool reset);
  void replyHistory(const std::shared_ptr<hconn>& hc, int64_t lines, int64_t have);
  void noteRefused(std::string_view why);

  // Set at construction, never changed.
  const dovrelapi::HolderSpec spec_;
  const timing t_;
  const base::Logger log_;
  const uid_t uid_;
  std::vector<outputObserver*> observers_;

  // Declared before everything that arms its timers, so it outlives them.
  evloop loop_;

  // Set when the child starts, never changed afterwards.
  std::optional<base::Process> cmd_;
  pid_t pid_ = 0;
  int ptmx_ = -1;  // controller side; closed on the loop at the end (ptmxClosed_)

  // The terminal (loop).
  bool ptmxClosed_ = false;
  bool reading_ = false;    // the terminal is read (until it reports its end)
  bool ptmxInLoop_ = false;
  uint32_t ptmxEvents_ = 0;  // the events the loop waits for on the terminal
  std::string toTerminal_;  // input and answers the terminal has not taken yet, in order
  std::string readBuf_;
  Event readerDone_;        // the terminal reported its end, or was never read

  // Connections being served (loop).
  std::map<uint64_t, std::unique_ptr<client>> clients_;
  uint64_t nextClient_ = 1;
  bool accepting_ = false;
  std::vector<std::weak_ptr<hconn>> repaintAfterOpening_;  // version-1 clients' first resize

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

  // The query answers waiting for the terminal (at most kReplies).
  static constexpr size_t kReplies = 16;
  std::deque<std::string> replies_;
  bool repliesClosed_ = false;

  const treeLister tree_;  // the session's processes (set at construction)

  // Refused connections not yet logged, and when the last refusal line was written (loop).
  int64_t refusedUnlogged_ = 0;
  Clock::time_point refusedLogged_{};
  sender out_;  // after everything its drop callback uses

  // The worker and what waits for it.
  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;
  bool workQuit_ = false;
  std::thread worker_;

  // The cancellation of the session's context by a signal (loop).
  std::optional<base::Context> cancelCtx_;
  int signalFd_ = -1;
};

}  // namespace dovrel::ptyhold
