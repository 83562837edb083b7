// The browser terminal: one WebSocket per browser view of a live session, relayed to and from the
// session holder through an attach connection of its own.
//
// attach serves one upgraded WebSocket as a client of the live session (wsClient) until the
// browser leaves, the session ends (all queued output, then the exit message and close 1000
// "session ended") or the service detaches the session (close 1000 "service restart").
//
// A client holds no thread: the browser's messages, the holder's frames, the writes to the
// browser and the client's timers all run on the HTTP layer's event loops, so an idle tab costs
// memory only and no place under the server's handler cap. Three chains make up a client: the
// reader (the browser's messages), the writer (the only writer of the WebSocket's messages) and the
// pump (the only reader of the attach connection). Lock order: the session mutex before a client's
// writer, queue and flow mutexes; a client's holdMu is never taken under the session mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http/loop.h"
#include "base/http/request.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/log.h"
#include "base/record.h"
#include "base/event.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/sessions/flow.h"
#include "research/cmd/dovreld/sessions/hold_stream.h"
#include "research/cmd/dovreld/sessions/live.h"
#include "research/cmd/dovreld/sessions/out_queue.h"
#include "research/internal/dovrelapi/holder.h"

namespace dovrel::dovreld::sessions {

// Time limits and sizes of browser terminals; tests shorten them.
struct termTimings {
  base::Duration pingEvery = std::chrono::seconds(30);    // WebSocket ping without payload
  base::Duration pingTimeout = std::chrono::seconds(120);  // the browser's silence that ends it
  base::Duration flowTick = std::chrono::seconds(1);      // snapshot retries of behind clients
  base::Duration write = std::chrono::seconds(10);        // every message
  base::Duration finalWrite = std::chrono::seconds(5);    // the exit message
  base::Duration closeWrite = std::chrono::seconds(1);    // a close frame
  base::Duration dial = std::chrono::seconds(2);          // the holder's socket
  base::Duration lostHolder = std::chrono::seconds(2);    // a lost attach while the session goes on
  size_t clientQueue = 4 << 20;                           // bytes that may wait for one browser
  const base::Clock* clock = &base::SystemClock();        // the flow state's clock
};

// The largest message a browser may send.
inline constexpr size_t kBrowserReadLimit = 1 << 20;

// What the browser asked for in the query of its WebSocket request.
struct attachParams {
  bool v2 = false;  // it acknowledges and can take snapshots
  int64_t cols = 0, rows = 0;  // its window size, both 0 when none or out of bounds
  std::optional<uint64_t> since;  // its output position
  std::string epoch;  // the holder run that gave the position
};

// Reads the query of a WebSocket request.
attachParams parseAttachParams(const base::http::Request& r);

// A control message of the browser (a text message): what it asks and the numbers that go with
// it. Absent and null members are zero.
struct controlMessage {
  std::string type;  // ack, ping, peek, focus, resize or history
  uint64_t bytes = 0;          // ack: the output bytes received so far
  std::optional<bool> on;      // focus: whether the view is visible
  int64_t cols = 0, rows = 0;  // resize
  int64_t lines = 0, have = 0;  // history: how many lines, and how many the page has
};
const base::Record& recordOf(const controlMessage*);

// Reads a browser's control message; fails when the text is no JSON object or a member has a
// value of the wrong type.
base::Result<controlMessage> parseControl(std::string_view text);

// Returns true iff a window size is one a terminal may take.
inline bool validSize(int64_t cols, int64_t rows) { return cols >= 2 && cols <= 1000 && rows >= 1 && rows <= 500; }

// Returns the compact JSON text of a browser message (keys in byte order, HTML-safe).
std::string browserJSON(const nlohmann::json& v);

// Returns the state message of a display state (none clears the browser's display).
std::string stateMessage(const std::optional<stateInfo>& s);

// Serves one upgraded WebSocket of a live session until the browser leaves, the session ends
// or the service detaches it. Returns at once; the answered signal is set once the client's chains
// have ended (at once when it could not attach).
std::shared_ptr<base::Event> attach(const std::shared_ptr<liveSession>& live, std::shared_ptr<base::http::WebSocket> conn,
            const attachParams& p, const termTimings& timings, const base::Logger& log);

// One browser connection of a live session. Made by attach; the session holds it in its clients
// while it is served.
class wsClient final : public sessionClient, public std::enable_shared_from_this<wsClient> {
 public:
  wsClient(std::shared_ptr<liveSession> live, std::shared_ptr<base::http::WebSocket> conn, base::UniqueFd hold,
           bool ackable, const termTimings& timings, base::Logger log);
  ~wsClient() override;

  // Lets go at service shutdown: the writer closes with "service restart" and sends nothing more.
  std::shared_ptr<base::Event> detachLocked() override;
  // Queues a state message, forced.
  void pushState(const std::string& message) override;

  // Queues a message. Returns false when the client is not (or no more) one of the session's
  // clients: removed, or too slow and dropped now. Takes the session's lock.
  bool push(wsMsg m, bool force);
  // Queues a JSON message, unforced.
  void send(const nlohmann::json& v);
  // Queues an error message, forced.
  void sendError(std::string_view code, std::string_view message);
  // Queues the session's state message (forced), when the session has a display state.
  void sendState();
  // Removes the client from its session (queue closed without a final message, attach connection
  // closed); dropLocked and finishLocked with the session's lock held, the latter with a final
  // message after the queued ones.
  void drop();
  void dropLocked();
  void finishLocked(std::optional<std::string> final) override;
  // Returns true iff the client is still one of the session's clients.
  bool registered();

  // The client's flow state, or null (not acking, or before the holder's hello).
  flow* flowState() const { return flow_.load(); }

 private:
  friend std::shared_ptr<base::Event> attach(const std::shared_ptr<liveSession>&,
                                             std::shared_ptr<base::http::WebSocket>, const attachParams&,
                                             const termTimings&, const base::Logger&);

  // Starts the three chains and the client's timer.
  void start(std::unique_ptr<base::http::LoopReader> reader);
  // The pump: reads the attach connection; holdBytes handles what arrived.
  void readHold();
  void holdBytes(base::Result<std::string_view> got);
  // Handles one frame of the holder: true to read on.
  bool holdFrame(dovrelapi::HoldFrame& f, bool* gone);
  // The pump's end: after the holder's exit (or a lost connection) the client waits for the
  // session's end, its detach, its removal, or (only for a lost connection) lostHolder.
  void pumpEnded(bool readFailed, bool gone);
  // The writer: starts the next write when none is in flight; written continues after one.
  void kick();
  void written(const base::Status& st);
  void writerEnded();
  // The reader: one message of the browser, or the error that ends reading.
  void browserMessage(base::Result<base::http::Message> m);
  // The timer: pings the browser and retries snapshots of a client that fell behind. It wakes
  // for the flow only while the flow waits for a snapshot, so an idle tab costs one wake-up per
  // ping.
  void tick();
  // Brings the next tick near: the flow has just begun to wait for a snapshot.
  void wakeTick();
  // True while the flow waits for a snapshot (behind, or asked for one).
  bool flowWaits() const;
  // One chain has ended; the last one sets gone_.
  void chainEnded();
  void control(std::string_view text);
  // Handles one holder event of the pump; false at the exit event or when the client is gone.
  bool event(const dovrelapi::HolderEvent& ev, bool* ready);
  base::Status holderRequest(const dovrelapi::HoldRequest& req);
  bool input(std::string_view bytes);
  void resize(int64_t cols, int64_t rows);
  void requestSnapshot();
  // Runs requestSnapshot soon on a loop thread.
  void requestSnapshotLater();
  // Removes the client (the session's lock held): closes the queue (with final, when given) and
  // the attach connection.
  void removeLocked(std::optional<std::string> final);
  // Closes the attach connection for both directions; its reader and writers fail from then on.
  void closeHold();

  const std::shared_ptr<liveSession> live_;
  const std::shared_ptr<base::http::WebSocket> conn_;
  base::UniqueFd hold_;  // non-blocking; shut down by closeHold, closed with the client
  std::mutex holdMu_;    // serialises every write to hold_
  outQueue q_;
  const bool ackable_;
  const termTimings timings_;
  const base::Logger log_;
  std::shared_ptr<base::Event> gone_ = std::make_shared<base::Event>();  // every chain has ended
  std::atomic<int> chains_{3};  // reader, writer and pump still running
  std::unique_ptr<base::http::LoopReader> holdReader_;
  holdStream frames_;  // the pump's only
  bool ready_ = false;  // the pump's only: the holder's ready has come
  std::mutex wmu_;
  bool writing_ = false;      // guarded by wmu_: a write (or the ending close) is in flight
  bool writerDone_ = false;   // guarded by wmu_
  std::atomic<bool> pinging_{false};
  base::http::LoopTimer timer_;  // pings and flow ticks
  base::http::LoopTimer lost_;   // the wait for the session's end after a lost attach connection
  std::chrono::steady_clock::time_point nextPing_, nextTick_;  // the timer's only
  std::atomic<bool> bye_{false};
  std::unique_ptr<flow> flowOwner_;
  std::atomic<flow*> flow_{nullptr};
  std::atomic<int> holderV_{0};
  std::atomic<int> focus_{0};  // 0 not told, 1 visible, 2 hidden
};

}  // namespace dovrel::dovreld::sessions
