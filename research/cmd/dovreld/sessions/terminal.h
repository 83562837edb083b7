// The browser terminal: one WebSocket per browser view of a live session, relayed to and from the
// session holder through an attach connection of its own.
//
// termSession is the part of a live session that its browser clients use: the session mutex, the
// set of clients, the last known window size, the conversation id and the end signals. The live
// session derives from it. attach serves one upgraded WebSocket until the browser leaves, the
// session ends (all queued output, then the exit message and close 1000 "session ended") or the
// service detaches the session (close 1000 "service restart").
//
// Per client three tasks run: the handler's own (reading the browser), a writer (the only writer of
// the WebSocket) and a pump (the only reader of the attach connection). Lock order: the session
// mutex before a client's queue and flow mutexes; a client's holdMu is never taken under the
// session mutex.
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

#include "base/duration.h"
#include "base/http/request.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/sessions/flow.h"
#include "research/cmd/dovreld/sessions/out_queue.h"
#include "research/internal/dovrelapi/holder.h"

namespace dovrel::dovreld::sessions {

// A one-shot signal: set once, never reset; any number of tasks wait for it.
class oneShot {
 public:
  // Sets the signal; returns true on the first call.
  bool set();
  bool isSet() const;
  // Blocks until the signal is set or t has come; returns whether it is set.
  bool waitUntil(std::chrono::steady_clock::time_point t) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Waits for the first of several signals (or t); returns the index of the first one set, or -1.
int waitAny(const std::vector<const oneShot*>& signals, std::chrono::steady_clock::time_point t);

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
  std::function<base::Time()> now = base::Now;            // the flow state's clock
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

// Returns true iff a window size is one a terminal may take.
inline bool validSize(int64_t cols, int64_t rows) { return cols >= 2 && cols <= 1000 && rows >= 1 && rows <= 500; }

// Returns the exit message of a session for its browsers: {"code":…,"reason":…,"type":"exit"}.
std::string exitMessage(std::string_view reason, int64_t code);

// Returns the compact JSON text of a browser message (keys in byte order, HTML-safe).
std::string browserJSON(const nlohmann::json& v);

class termSession;

// One browser connection of a live session.
class wsClient {
 public:
  wsClient(std::shared_ptr<base::http::WebSocket> conn, base::UniqueFd hold, size_t budget, bool ackable);
  ~wsClient();

  // The client's flow state, or null (not acking, or before the holder's hello).
  flow* flowState() const { return flow_.load(); }
  // Set by the service's detach: the writer then closes with "service restart".
  std::atomic<bool> bye{false};

 private:
  friend class termSession;

  // Closes the attach connection for both directions; its reader and writers fail from then on.
  void closeHold();

  const std::shared_ptr<base::http::WebSocket> conn_;
  base::UniqueFd hold_;  // non-blocking; shut down by closeHold, closed with the client
  std::mutex holdMu_;    // serialises every write to hold_
  outQueue q_;
  oneShot gone_;     // the writer has ended
  oneShot removed_;  // the client left the session's clients
  const bool ackable_;
  std::unique_ptr<flow> flowOwner_;
  std::atomic<flow*> flow_{nullptr};
  std::atomic<int> holderV_{0};
  std::atomic<int> focus_{0};  // 0 not told, 1 visible, 2 hidden
};

// What a live session offers its browser clients.
class termSession {
 public:
  termSession(std::string id, std::string socket, termTimings timings, base::Logger log);
  virtual ~termSession() = default;
  termSession(const termSession&) = delete;
  termSession& operator=(const termSession&) = delete;

  // Serves one upgraded WebSocket until the client is removed; returns when its writer has ended.
  void attach(std::shared_ptr<base::http::WebSocket> conn, const attachParams& p);

  // Queues a message for one client. Returns false when the client is not (or no more) one of the
  // session's clients: it was never added, was removed, or was too slow and is dropped now.
  bool push(const std::shared_ptr<wsClient>& c, wsMsg m, bool force);
  // Queues a JSON message, unforced.
  void send(const std::shared_ptr<wsClient>& c, const nlohmann::json& v);
  // Queues an error message, forced.
  void sendError(const std::shared_ptr<wsClient>& c, std::string_view code, std::string_view message);
  // Removes a client (queue closed without a final message, attach connection closed).
  void drop(const std::shared_ptr<wsClient>& c);
  // As drop, with mu held.
  void dropLocked(const std::shared_ptr<wsClient>& c);
  // As drop with mu held, the queue closed with a final message after the queued ones.
  void finishLocked(const std::shared_ptr<wsClient>& c, std::optional<std::string> final);
  // Returns true iff the client is still one of the session's clients.
  bool registered(const std::shared_ptr<wsClient>& c);

  // Lets go of every client at service shutdown: each closes with "service restart" and gets no
  // further output. Answers their writers' end signals; empty when already detached.
  std::vector<std::shared_ptr<const oneShot>> detachClients();
  // Records the end for the browsers: exited set, exit message kept, done set. The clients then
  // drain, receive the exit message and close with "session ended".
  void finished(std::string exitMsg);

  // Queues the session's display state after the opening; the live session overrides it.
  virtual void sendState(const std::shared_ptr<wsClient>&) {}

  // Returns the number of clients now.
  size_t clientCount();

  const std::string id;
  const std::string socket;

 protected:
  // Guards everything below and the clients' membership.
  std::mutex mu;
  std::set<std::shared_ptr<wsClient>> clients;
  int64_t cols = 0, rows = 0;  // last known window size
  std::string claudeID;
  bool exited = false;
  bool detached = false;
  std::string exitMsg;
  // Set when the session has finished (exitMsg is then final) and when the service detached it.
  std::shared_ptr<oneShot> done = std::make_shared<oneShot>();
  std::shared_ptr<oneShot> detachCh = std::make_shared<oneShot>();

  const termTimings timings_;
  const base::Logger log_;

 private:
  // Writes one error message and closes the connection without a close frame.
  void fail(base::http::WebSocket& conn, std::string_view code, std::string_view message);
  void pump(const std::shared_ptr<wsClient>& c);
  void writeLoop(const std::shared_ptr<wsClient>& c);
  void readLoop(const std::shared_ptr<wsClient>& c);
  void control(const std::shared_ptr<wsClient>& c, std::string_view text);
  // Writes one holder request on the attach connection (under holdMu).
  base::Status holderRequest(const std::shared_ptr<wsClient>& c, const dovrelapi::HoldRequest& req);
  void input(const std::shared_ptr<wsClient>& c, std::string_view bytes, bool* failed);
  void resize(const std::shared_ptr<wsClient>& c, int64_t cols, int64_t rows);
  void requestSnapshot(const std::shared_ptr<wsClient>& c);
  // Runs requestSnapshot in a task of its own.
  void requestSnapshotLater(const std::shared_ptr<wsClient>& c);
  // Handles one holder event of the pump; returns false at the exit event.
  bool event(const std::shared_ptr<wsClient>& c, const dovrelapi::HolderEvent& ev, bool* ready);
  void removeLocked(const std::shared_ptr<wsClient>& c, std::optional<std::string> final, bool withFinal);
};

}  // namespace dovrel::dovreld::sessions
