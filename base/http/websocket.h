// WebSocket connections: the server side (Upgrade inside a handler) and a small client (Dial).
//
// One thread may Read (or Receive may run) while another writes. Writes (Write, Ping, Close) may
// come from several threads; control frames interleave with a message in progress. Pings from the
// peer are answered while reading; pongs reach the pong handler then. No compression, no
// subprotocols.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// Code of the error Read returns after a close frame from the peer; the payload is CloseInfo.
inline constexpr std::string_view kWebSocketClosed = "websocket_closed";
// Code of the error Read returns for a message over the read limit (the peer gets close 1009).
inline constexpr std::string_view kReadLimit = "websocket_read_limit";
// Code of the error Upgrade returns when the request is not a valid upgrade (already answered).
inline constexpr std::string_view kBadHandshake = "websocket_bad_handshake";

// Close status codes in use.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseMessageTooBig = 1009;

// The close frame received from the peer.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

// The kind of a data message.
enum class MessageType { kText, kBinary };

// One whole message as Read returns it.
struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// One WebSocket connection.
class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Impl;
  // Wraps an open connection; made by Upgrade and Dial.
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Closes the connection without a close frame.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks for the next whole message. Errors: kWebSocketClosed (peer's close frame, with a
  // CloseInfo payload), kReadLimit, kDeadlineExceeded (read deadline), or a broken connection.
  // After an error the connection is unusable for reading. A handler blocked here holds a
  // thread and a place under the server's max_handlers; Receive holds neither.
  Result<Message> Read();
  // Reads in the background instead of Read: on_message gets every message in order (the next
  // read starts when it returns), then the error that ends reading (as Read would return it),
  // and is not called again. It runs on an I/O thread and should be short; it may Write (a
  // blocking call there hands the thread's loop to another thread). The handler that upgraded
  // may return at once; keep the WebSocket alive while it is in use (its destructor closes the
  // connection).
  void Receive(std::function<void(Result<Message>)> on_message);
  // Sends one message; timeout zero waits without limit. A write that times out breaks the
  // connection.
  Status Write(MessageType type, std::string_view data, Clock::duration timeout = {});
  // Sends a text message.
  Status WriteText(std::string_view data, Clock::duration timeout = {}) {
    return Write(MessageType::kText, data, timeout);
  }
  // Sends a binary message.
  Status WriteBinary(std::string_view data, Clock::duration timeout = {}) {
    return Write(MessageType::kBinary, data, timeout);
  }
  // Sends a ping with payload (at most 125 bytes).
  Status Ping(std::string_view payload = {}, Clock::duration timeout = {});
  // Sends a close frame with code and reason and waits (up to timeout) for the peer's answer,
  // then closes the connection. A concurrent Read returns kWebSocketClosed.
  Status Close(int code, std::string_view reason, Clock::duration timeout);
  // Closes the connection at once, without a close frame; blocked calls return.
  void CloseNow();

  // The same writes without waiting: done gets the outcome on a loop thread (never inside the
  // call). A caller keeps at most one of each kind (message, ping, close) in flight and does not
  // mix them with the blocking form of the same kind. A time limit that passes breaks the
  // connection, as for the blocking forms.
  void WriteAsync(MessageType type, std::string data, Clock::duration timeout, std::function<void(Status)> done);
  void PingAsync(Clock::duration timeout, std::function<void(Status)> done);
  void CloseAsync(int code, std::string_view reason, Clock::duration timeout, std::function<void(Status)> done);

  // Sets the largest message Read accepts, in bytes (0: no limit).
  void SetReadLimit(size_t bytes);
  // Sets or clears (nullopt) the time after which Read fails; the connection then breaks.
  void SetReadDeadline(std::optional<Clock::time_point> t);
  // Sets the function called with the payload of every pong. It runs while a Read is waiting, on
  // an I/O thread: it must not block (moving the read deadline is fine).
  void SetPongHandler(std::function<void(std::string_view)> fn);

  // Returns the peer address ("ip:port").
  const std::string& remote_addr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// How Upgrade answers; one value may serve every upgrade of a route.
struct UpgradeOptions {
  // Decides whether the Origin of the request is accepted; null accepts requests without an
  // Origin and those whose Origin's host equals the Host header.
  std::function<bool(const Request&)> check_origin;
  // Size of the write buffer: outgoing messages go out in frames of at most this size.
  size_t write_buffer_size = 4096;
};

// Returns true iff the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& r);

// Answers the upgrade request (with the headers already set on w) and returns the connection.
// On failure the client has been answered (400, 403 for a refused origin) and the error says
// why; the handler should just return.
Result<std::unique_ptr<WebSocket>> Upgrade(Request& r, ResponseWriter& w,
                                           const UpgradeOptions& options = {});

// Connects to a ws:// URL (a literal or resolvable host) with extra request headers. A refused
// handshake errors with kBadHandshake and the answer's status in the text.
Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, std::string_view url,
                                        const Headers& headers = {});

}  // namespace base::http
