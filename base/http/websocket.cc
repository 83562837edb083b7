/*
 * Runs both ends of a WebSocket over a Boost.Beast stream. Upgrade takes the socket from an HTTP
 * response and Dial connects a new one; each waits for the handshake and wraps the stream in an
 * Impl that pending handlers keep alive. Stream operations are posted to the connection's strand.
 * The blocking calls wait there for the outcome, while the asynchronous ones hand it to a callback
 * on the plain loop. Timeouts, read deadlines and a cancelled dial work by closing the socket, so
 * the connection is finished after any of them.
 */
#include "base/http/websocket.h"

#include <atomic>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http/io_internal.h"
#include "base/http/wire_internal.h"

namespace base::http {

using namespace internal;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

namespace {

// An unknown code, such as an application's own 4000, gives an empty text, and ClosedError then
// leaves out the parentheses.
std::string_view CloseCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
  }
  return "";
}

// Code 1000 with reason "bye" reads "websocket: close 1000 (normal): bye"; code 4000 without a
// reason reads "websocket: close 4000". The reason goes into the text first, because the payload
// then takes the string over.
Error ClosedError(int code, std::string reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto t = CloseCodeText(code); !t.empty()) text += " (" + std::string(t) + ")";
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text), std::string(kWebSocketClosed)).WithPayload(CloseInfo{code, std::move(reason)});
}

// Host part (with port) of an Origin value "scheme://host[:port]".
std::string OriginHost(std::string_view origin) {
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = origin.substr(p + 3);
  size_t end = rest.find('/');
  return std::string(rest.substr(0, end));
}

// A request without an Origin passes, since clients other than browsers commonly send none. The
// comparison ignores case and includes the port, but not the scheme.
bool SameOrigin(const Request& r) {
  std::string origin = r.Header("Origin");
  if (origin.empty()) return true;
  return EqualFold(OriginHost(origin), r.host());
}

// 21 base64 characters carry 126 of the 128 bits and the 22nd the last two, hence the fixed length
// and padding. Only the form is checked; nothing is decoded.
bool ValidKey(std::string_view key) {
  // 16 bytes in base64: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22)) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

}  // namespace

// Owned jointly by the WebSocket and by the handlers of operations under way, so the stream and
// its timers outlive the WebSocket until the last handler has run.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  // The loop member is declared before ws, so LoopOf reads the socket's executor before the socket
  // is moved away; swapping the two declarations would break that.
  explicit Impl(Socket sock, std::string remote)
      : loop(LoopOf(sock.get_executor())),
        ws(std::move(sock)),
        read_timer(ws.get_executor()),
        write_timer(ws.get_executor()),
        ping_timer(ws.get_executor()),
        close_timer(ws.get_executor()),
        remote_addr(std::move(remote)) {
    // Zero turns off Beast's own default limit on message size; SetReadLimit sets another.
    ws.read_message_max(0);
  }

  net::any_io_executor exec() { return ws.get_executor(); }

  // Strand only: breaks the connection so that every pending operation ends.
  void Break() {
    // The error is dropped on purpose: several paths may break the same connection, and closing a
    // closed socket does no harm.
    ErrorCode ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  void ReadOne(std::function<void(Result<Message>)> done);

  // Strand only: (re)arms the read timer for a read in progress.
  void ArmReadTimer() {
    // Cancelling cannot recall a timer handler that is already queued. The new generation makes
    // such a handler return without breaking the connection.
    ++read_gen;
    read_timer.cancel();
    // Without a read under way or a deadline, the call only disarms the timer. A deadline that has
    // already passed fires at once.
    if (!reading || !read_deadline) return;
    read_timer.expires_at(*read_deadline);
    read_timer.async_wait([self = shared_from_this(), gen = read_gen](ErrorCode ec) {
      if (ec || gen != self->read_gen || !self->reading) return;
      self->read_timed_out = true;
      self->Break();
    });
  }

  // Runs op on the strand with a timer that breaks the connection after timeout; blocks.
  template <typename Start>
  ErrorCode RunTimed(net::steady_timer& timer, Clock::duration timeout, bool* timed_out, Start start) {
    // The waiter and timed_out live in the caller's frames, which is sound only because this call
    // returns after done has run. It must not be called on the strand: the posted start would need
    // the strand that the wait is holding.
    Waiter w;
    RunTimedAsync(timer, timeout, std::move(start), [&w, timed_out](ErrorCode ec, bool t) {
      *timed_out = t;
      w.Done(ec);
    });
    return w.Wait().first;
  }

  // Runs op on the strand with a timer that breaks the connection after timeout; done gets the
  // outcome on the loop, off the strand, so that it may start the next operation.
  template <typename Start>
  void RunTimedAsync(net::steady_timer& timer, Clock::duration timeout, Start start,
                     std::function<void(ErrorCode, bool)> done) {
    // Shared by the timer's handler and the operation's completion, as either of them may run
    // last.
    struct Op {
      bool finished = false;  // strand only
      bool timed_out = false;
    };
    auto op = std::make_shared<Op>();
    net::post(exec(), [&timer, timeout, op, self = shared_from_this(), start = std::move(start),
                       done = std::move(done)]() mutable {
      // A timeout of zero or less means no limit.
      if (timeout.count() > 0) {
        timer.expires_after(timeout);
        timer.async_wait([self, op](ErrorCode ec) {
          // The timer may expire just as the operation completes, with its handler already queued;
          // finished then keeps it from closing a healthy connection.
          if (ec || op->finished) return;
          op->timed_out = true;
          self->Break();
        });
      }
      start([op, &timer, self, done = std::move(done)](ErrorCode ec) {
        op->finished = true;
        timer.cancel();
        // The flag is copied while still on the strand, so done reads no strand-only state.
        // Posting to the loop also lets done call a blocking Write, which would deadlock on the
        // strand.
        net::post(self->loop, [done, ec, t = op->timed_out] { done(ec, t); });
      });
    });
  }

  // The plain executor of the loop under the connection's strand.
  static net::io_context::executor_type LoopOf(const net::any_io_executor& ex) {
    // A handler posted to this inner executor does not occupy the strand. A socket that was made
    // without a Strand falls back to the shared loop.
    if (const Strand* s = ex.target<Strand>()) return s->get_inner_executor();
    return Io().get_executor();
  }

  net::io_context::executor_type loop;
  bws::stream<Socket> ws;
  // Holds the message being read. ReadOne empties it after each read, since Beast appends to
  // whatever is there.
  beast::flat_buffer rbuf;
  // One timer for each kind of operation, so that a ping's limit does not replace that of a write
  // still in progress.
  net::steady_timer read_timer;
  net::steady_timer write_timer;
  net::steady_timer ping_timer;
  net::steady_timer close_timer;
  std::string remote_addr;

  // Beast allows one write, one ping and one close to be pending side by side, but not two of a
  // kind. The blocking calls hold their mutex until the outcome is in; the asynchronous forms take
  // none, so their callers must wait for done before starting another of the same kind.
  std::mutex write_mu;  // one message write at a time
  std::mutex ping_mu;   // one ping at a time
  std::mutex close_mu;  // one close at a time

  // Strand-only state.
  bool reading = false;
  // Lets ReadOne tell its own deadline from other failures, since both surface as an error of the
  // closed socket.
  bool read_timed_out = false;
  uint64_t read_gen = 0;
  // Stays in force from one message to the next until SetReadDeadline changes it.
  std::optional<Clock::time_point> read_deadline;
  // Runs on the strand, so it must not make a blocking call such as Write.
  std::function<void(std::string_view)> on_pong;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The callback is stored in the stream inside Impl; a shared pointer there would form a cycle
  // and keep the connection alive for good.
  std::weak_ptr<Impl> weak = impl_;
  net::post(impl_->exec(), [weak] {
    auto impl = weak.lock();
    if (!impl) return;
    // Beast calls this only from within a read, so pongs go unnoticed while no read is pending.
    impl->ws.control_callback([weak](bws::frame_type kind, beast::string_view payload) {
      auto impl = weak.lock();
      if (!impl || kind != bws::frame_type::pong || !impl->on_pong) return;
      impl->on_pong(std::string_view(payload.data(), payload.size()));
    });
  });
}

// Does not wait: the posted Break holds the Impl, and pending operations end with an error
// afterwards.
WebSocket::~WebSocket() { CloseNow(); }

// Strand only: reads one whole message and hands its outcome to done (on the strand).
void WebSocket::Impl::ReadOne(std::function<void(Result<Message>)> done) {
  // Must be set before ArmReadTimer, which arms nothing unless a read is under way. Only one read
  // may be pending at a time.
  reading = true;
  read_timed_out = false;
  ArmReadTimer();
  ws.async_read(rbuf, [self = shared_from_this(), done = std::move(done)](ErrorCode ec, size_t) {
    self->reading = false;
    // A deadline handler that is already queued now belongs to an old generation and cannot break
    // the connection after this read has ended.
    ++self->read_gen;
    self->read_timer.cancel();
    bool timed_out = self->read_timed_out;
    if (ec && self->ws.reason().code != bws::close_code::none) {
      // The peer's close frame arrived; a failure while tearing down after it is no news.
      ec = bws::error::closed;
    }
    Result<Message> out = Message{};
    if (!ec) {
      out->type = self->ws.got_text() ? MessageType::kText : MessageType::kBinary;
      out->data = beast::buffers_to_string(self->rbuf.data());
    } else if (timed_out) {
      out = Fail(TimeoutError());
    } else if (ec == bws::error::closed) {
      int code = self->ws.reason().code;
      // A close frame may carry no code, which Beast reports as 0; 1005 is the protocol's number
      // for that case.
      out = Fail(ClosedError(code ? code : 1005, std::string(self->ws.reason().reason.c_str())));
    } else if (ec == bws::error::message_too_big || ec == bws::error::buffer_overflow) {
      out = Fail("websocket: read limit exceeded", std::string(kReadLimit));
    } else if (ec == net::error::eof || ec == beast::error::timeout || ec == net::error::connection_reset) {
      // The connection ended without a close frame, for which the protocol reserves 1006, a code
      // that is not sent on the wire.
      out = Fail(ClosedError(1006, "unexpected EOF"));
    } else {
      out = Fail("websocket: read: " + ec.message());
    }
    // The data has been copied out by now. Emptying the buffer on failure too keeps leftovers out
    // of a later read.
    self->rbuf.consume(self->rbuf.size());
    done(std::move(out));
  });
}

// Blocks until a message or an error arrives, so the lambdas may refer to locals. It must not
// overlap another Read or a running Receive.
Result<Message> WebSocket::Read() {
  Waiter w;
  std::optional<Result<Message>> got;
  auto impl = impl_;
  net::post(impl->exec(), [&, impl] {
    impl->ReadOne([&](Result<Message> r) {
      got = std::move(r);
      w.Done();
    });
  });
  w.Wait();
  return std::move(*got);
}

void WebSocket::Receive(std::function<void(Result<Message>)> on_message) {
  // Each message starts the next read once on_message has returned; the error ends the chain.
  // on_message runs beside the strand, so that it may write (which needs the strand). The chain
  // holds the connection, not the WebSocket, whose destructor breaks it.
  struct Chain : std::enable_shared_from_this<Chain> {
    std::shared_ptr<Impl> impl;
    std::function<void(Result<Message>)> fn;
    // Strand only, as ReadOne is. While fn runs no read is pending, so pongs wait and the deadline
    // is not armed; a deadline that passes meanwhile fails the next read at once.
    void Next() {
      impl->ReadOne([self = shared_from_this()](Result<Message> r) {
        net::post(self->impl->loop, [self, r = std::move(r)]() mutable {
          // Taken before r is moved into fn.
          bool more = r.has_value();
          self->fn(std::move(r));
          if (more) net::post(self->impl->exec(), [self] { self->Next(); });
        });
      });
    }
  };
  auto chain = std::make_shared<Chain>();
  chain->impl = impl_;
  chain->fn = std::move(on_message);
  net::post(impl_->exec(), [chain] { chain->Next(); });
}

// The data is not copied, as the caller's bytes stay valid while the call blocks. The timeout
// starts when the write does, so time spent waiting for write_mu does not count.
Status WebSocket::Write(MessageType type, std::string_view data, Clock::duration timeout) {
  std::lock_guard<std::mutex> lock(impl_->write_mu);
  bool timed_out = false;
  auto impl = impl_;
  ErrorCode ec = impl->RunTimed(impl->write_timer, timeout, &timed_out, [&](auto done) {
    // The text flag belongs to the stream and applies to the next message, so it is set on the
    // strand directly before the write.
    impl->ws.text(type == MessageType::kText);
    impl->ws.async_write(net::buffer(data.data(), data.size()),
                         [done](ErrorCode ec, size_t) { done(ec); });
  });
  // Success is checked first: a write that completed is reported as done even if the timer expired
  // at the same moment.
  if (!ec) return Ok();
  if (timed_out) return Fail(TimeoutError());
  return Fail("websocket: write: " + ec.message());
}

Status WebSocket::Ping(std::string_view payload, Clock::duration timeout) {
  // The protocol caps control frames at 125 bytes, and Beast's fixed-size ping_data cannot hold
  // more.
  if (payload.size() > 125) return Fail("websocket: control frame payload over 125 bytes");
  std::lock_guard<std::mutex> lock(impl_->ping_mu);
  bool timed_out = false;
  auto impl = impl_;
  bws::ping_data data(payload.data(), payload.size());
  ErrorCode ec = impl->RunTimed(impl->ping_timer, timeout, &timed_out, [&](auto done) {
    impl->ws.async_ping(data, [done](ErrorCode ec) { done(ec); });
  });
  // Success means that the ping was sent; the answer shows up only through the pong handler.
  if (!ec) return Ok();
  if (timed_out) return Fail(TimeoutError());
  return Fail("websocket: ping: " + ec.message());
}

Status WebSocket::Close(int code, std::string_view reason, Clock::duration timeout) {
  std::lock_guard<std::mutex> lock(impl_->close_mu);
  bool timed_out = false;
  auto impl = impl_;
  // A control frame holds 125 bytes, two of which are the code, so the reason is cut to 123.
  bws::close_reason cr(static_cast<bws::close_code>(code), beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  ErrorCode ec = impl->RunTimed(impl->close_timer, timeout, &timed_out, [&](auto done) {
    impl->ws.async_close(cr, [done](ErrorCode ec) { done(ec); });
  });
  // Closes the socket whatever the outcome, so a peer that never answers the close frame cannot
  // keep the connection open.
  net::post(impl->exec(), [impl] { impl->Break(); });
  if (!ec || ec == bws::error::closed) return Ok();
  if (timed_out) return Fail(TimeoutError());
  return Fail("websocket: close: " + ec.message());
}

void WebSocket::WriteAsync(MessageType type, std::string data, Clock::duration timeout,
                           std::function<void(Status)> done) {
  auto impl = impl_;
  // The call returns before the write ends, so the handlers share ownership of the bytes.
  auto buf = std::make_shared<std::string>(std::move(data));
  impl->RunTimedAsync(
      impl->write_timer, timeout,
      [impl, buf, text = type == MessageType::kText](auto finished) {
        impl->ws.text(text);
        impl->ws.async_write(net::buffer(*buf), [buf, finished](ErrorCode ec, size_t) { finished(ec); });
      },
      [done = std::move(done)](ErrorCode ec, bool timed_out) {
        if (!ec) return done(Ok());
        if (timed_out) return done(Fail(TimeoutError()));
        done(Fail("websocket: write: " + ec.message()));
      });
}

void WebSocket::PingAsync(Clock::duration timeout, std::function<void(Status)> done) {
  auto impl = impl_;
  // The empty payload is shared with the handlers for the same reason: the ping outlives this
  // call.
  auto data = std::make_shared<bws::ping_data>();
  impl->RunTimedAsync(
      impl->ping_timer, timeout,
      [impl, data](auto finished) { impl->ws.async_ping(*data, [data, finished](ErrorCode ec) { finished(ec); }); },
      [done = std::move(done)](ErrorCode ec, bool timed_out) {
        if (!ec) return done(Ok());
        if (timed_out) return done(Fail(TimeoutError()));
        done(Fail("websocket: ping: " + ec.message()));
      });
}

void WebSocket::CloseAsync(int code, std::string_view reason, Clock::duration timeout,
                           std::function<void(Status)> done) {
  auto impl = impl_;
  // Copies the reason, since the caller's view may be gone by the time the strand runs the close.
  auto cr = std::make_shared<bws::close_reason>(static_cast<bws::close_code>(code),
                                                beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  impl->RunTimedAsync(
      impl->close_timer, timeout,
      [impl, cr](auto finished) { impl->ws.async_close(*cr, [cr, finished](ErrorCode ec) { finished(ec); }); },
      [impl, done = std::move(done)](ErrorCode ec, bool timed_out) {
        // Posted rather than called, because this handler runs off the strand. The socket may
        // still be open when done is called.
        net::post(impl->exec(), [impl] { impl->Break(); });
        if (!ec || ec == bws::error::closed) return done(Ok());
        if (timed_out) return done(Fail(TimeoutError()));
        done(Fail("websocket: close: " + ec.message()));
      });
}

// Sends no close frame, so the peer sees the connection end abruptly. It may be called from any
// thread and more than once.
void WebSocket::CloseNow() {
  net::post(impl_->exec(), [impl = impl_] { impl->Break(); });
}

// Zero removes the limit. A longer message fails the read with kReadLimit.
void WebSocket::SetReadLimit(size_t bytes) {
  net::post(impl_->exec(), [impl = impl_, bytes] { impl->ws.read_message_max(bytes); });
}

// Affects a read already in progress as well as later ones; an empty value removes the deadline. A
// pong handler can move it forward this way to keep a live connection open.
void WebSocket::SetReadDeadline(std::optional<Clock::time_point> t) {
  // Dispatch: from a pong handler (already on the strand) the new deadline applies at once.
  net::dispatch(impl_->exec(), [impl = impl_, t] {
    impl->read_deadline = t;
    impl->ArmReadTimer();
  });
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) {
  net::post(impl_->exec(), [impl = impl_, fn = std::move(fn)]() mutable { impl->on_pong = std::move(fn); });
}

const std::string& WebSocket::remote_addr() const { return impl_->remote_addr; }

// Looks at these two headers only; Upgrade itself checks the method, version, origin and key.
bool IsWebSocketUpgrade(const Request& r) {
  return HasHeaderToken(r.headers(), "Connection", "upgrade") &&
         HasHeaderToken(r.headers(), "Upgrade", "websocket");
}

Result<std::unique_ptr<WebSocket>> Upgrade(Request& r, ResponseWriter& w, const UpgradeOptions& options) {
  // Refusals are answered over plain HTTP, so these checks must all come before TakeSocket takes
  // the connection from the response writer.
  auto refuse = [&](int status, std::string why) -> Result<std::unique_ptr<WebSocket>> {
    // Tells a client that asked for another version which one is spoken here.
    w.header().Set("Sec-Websocket-Version", "13");
    PlainError(w, StatusText(status), status);
    return Fail("websocket: " + why, std::string(kBadHandshake));
  };
  const std::string not_ws = "the client is not using the websocket protocol: ";
  if (!HasHeaderToken(r.headers(), "Connection", "upgrade")) {
    return refuse(400, not_ws + "'upgrade' token not found in 'Connection' header");
  }
  if (!HasHeaderToken(r.headers(), "Upgrade", "websocket")) {
    return refuse(400, not_ws + "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method() != "GET") return refuse(405, not_ws + "request method is not GET");
  if (!HasHeaderToken(r.headers(), "Sec-Websocket-Version", "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // A check given in the options replaces the same-origin rule instead of adding to it.
  bool origin_ok = options.check_origin ? options.check_origin(r) : SameOrigin(r);
  if (!origin_ok) return refuse(403, "request origin not allowed");
  if (!ValidKey(r.Header("Sec-Websocket-Key"))) {
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  auto* taker = dynamic_cast<SocketTaker*>(&w);
  if (taker == nullptr) return Fail("websocket: the response writer has no connection to upgrade");
  auto taken = taker->TakeSocket();
  if (!taken) return Fail(Error::Wrap(taken.error(), "websocket: upgrade"));

  auto impl = std::make_shared<WebSocket::Impl>(std::move(taken->socket), std::move(taken->remote_addr));
  // Beast rejects a write buffer smaller than 8 bytes.
  impl->ws.write_buffer_bytes(std::max<size_t>(options.write_buffer_size, 8));
  // Headers that the handler set before upgrading are copied and sent with the 101 response.
  Headers extra = w.header();
  impl->ws.set_option(bws::stream_base::decorator([extra](bws::response_type& res) {
    res.erase(bhttp::field::server);
    // Insert keeps repeated fields, where set would leave only the last.
    for (const auto& [k, v] : extra) res.insert(k, v);
  }));
  // The handshake needs the request header again. Handed over as text, it must fit the stream's
  // small read buffer (about 1.5 KiB), which a browser's cookies alone can exceed: so it goes
  // over as a parsed request, unless the client sent bytes after it, which only the text form
  // can carry along; that form then holds just the fields the handshake reads.
  bhttp::request<bhttp::empty_body> req;
  // Also selects the form used below: while it is empty, the parsed request is used.
  std::string raw;
  if (taken->pending.empty()) {
    req.method_string(r.method());
    req.target(r.target());
    req.version(11);
    for (const auto& [k, v] : r.headers()) req.insert(k, v);
  } else {
    raw = r.method() + " " + r.target() + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers()) {
      for (std::string_view name : {"Host", "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                    "Sec-WebSocket-Extensions"}) {
        if (EqualFold(k, name)) raw += k + ": " + v + "\r\n";
      }
    }
    raw += "\r\n";
    // These bytes followed the request and may already hold the first frames. Beast takes whatever
    // comes after the blank line as stream data, so they are not lost.
    raw += taken->pending;
  }
  Waiter wait;
  // The lambda refers to req, raw and wait on this stack, so nothing may return before the wait
  // below.
  net::post(impl->exec(), [&] {
    auto done = [&wait](ErrorCode ec) { wait.Done(ec); };
    if (raw.empty()) {
      impl->ws.async_accept(req, done);
    } else {
      impl->ws.async_accept(net::buffer(raw), done);
    }
  });
  ErrorCode ec = wait.Wait().first;
  if (ec) return Fail("websocket: handshake: " + ec.message(), std::string(kBadHandshake));
  return std::make_unique<WebSocket>(std::move(impl));
}

Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, std::string_view url, const Headers& headers) {
  std::string_view rest = url;
  if (!rest.starts_with("ws://")) return Fail("websocket: dial " + std::string(url) + ": only ws:// URLs");
  rest.remove_prefix(5);
  size_t slash = rest.find('/');
  std::string hostport(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host = hostport;
  std::string port = "80";
  // An IPv6 literal has colons of its own, so the brackets mark the host. For "[::1]:9000" the
  // bracket closes at index 4, host is the 3 characters "::1" and port starts at index 6.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    host = hostport.substr(1, end - 1);
    if (end + 1 < hostport.size() && hostport[end + 1] == ':') port = hostport.substr(end + 2);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  auto fail = [&](std::string why) { return Fail("websocket: dial " + std::string(url) + ": " + why); };

  ErrorCode ec;
  net::ip::tcp::resolver resolver(Io());
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + (ec ? ec.message() : "no address"));
  auto ep = results.begin()->endpoint();

  // The strand given here serialises the connection's handlers, and LoopOf later unwraps it.
  Socket sock(net::make_strand(Io()));
  auto impl = std::make_shared<WebSocket::Impl>(std::move(sock), FormatEndpoint(net::generic::stream_protocol::endpoint(ep)));
  // Cancelling closes the socket, which ends a pending connect or handshake with an error and so
  // releases the wait below.
  auto reg = ctx.OnDone([impl] { net::post(impl->exec(), [impl] { impl->Break(); }); });

  Waiter w;
  // Beast fills this in during the handshake, so it must live until the wait ends; its status
  // explains a refusal.
  bws::response_type res;
  net::post(impl->exec(), [&] {
    auto& sock = beast::get_lowest_layer(impl->ws);
    sock.async_connect(net::generic::stream_protocol::endpoint(ep), [&](ErrorCode ec) {
      if (ec) {
        w.Done(ec);
        return;
      }
      SetNoDelay(sock);
      impl->ws.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
        req.erase(bhttp::field::user_agent);
        // Set replaces a field of the same name that Beast has already put in the request.
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      // The Host header gets hostport, with the port and any brackets, not the bare host used for
      // the lookup.
      impl->ws.async_handshake(res, hostport, target, [&w](ErrorCode ec) { w.Done(ec); });
    });
  });
  ec = w.Wait().first;
  // Comes before the other outcomes: cancelling surfaces as a mere socket error, and even a
  // completed handshake is of no use once Break has been posted.
  if (ctx.Done()) return Fail(Error::Wrap(*ctx.Err(), "websocket: dial " + std::string(url)));
  if (ec == bws::error::upgrade_declined) {
    return Fail("websocket: dial " + std::string(url) + ": bad handshake (status " + std::to_string(res.result_int()) + ")",
                std::string(kBadHandshake));
  }
  if (ec) return fail(ec.message());
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace base::http
