#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http/server_internal.h"

namespace base::http {

namespace bhttp = boost::beast::http;

namespace internal {

uint64_t NextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace internal

namespace {

// Room for one read of request body from the socket.
constexpr size_t kBodyReadSize = 64 * 1024;
// Largest read of a body of known length straight into its place (nothing is copied, so a large
// read costs only the pages the bytes land in).
constexpr size_t kDirectReadSize = 512 * 1024;
// Unread request body that is read and discarded to keep a connection; more closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// Request body read before the handler runs (the whole body when it is no longer).
constexpr size_t kPrefetch = 64 * 1024;
// How long a connection closing after its answer waits for the client to close its side.
constexpr std::chrono::milliseconds kLinger(500);
// How long a connection waits for its next request before its loop looks whether the client has
// ended its side unseen (see ReadMore).
constexpr std::chrono::milliseconds kLookAfter(100);
// Answer bytes that may wait unsent (not taken by the client's window) before the connection
// reads no further request: a client that sends requests and reads no answers makes no more work
// than this. Looked at after every kUnsentCheckEvery bytes sent, so a quick client pays nothing.
// Also the most the system holds unsent for one connection before its writer waits.
constexpr int kMaxUnsent = 128 * 1024;
// The bytes of a TCP socket's send queue not sent yet (linux/sockios.h, which clashes with the
// C library's own socket headers).
constexpr unsigned long kUnsentBytes = 0x894B;  // SIOCOUTNSQ
constexpr size_t kUnsentCheckEvery = 32 * 1024;

// What "Transfer-Encoding" leaves of a request body: nothing to say, a chunked body, or a framing
// the server refuses (400: chunked is not the final coding, so the body's end cannot be known;
// 501: codings it cannot undo).
int TransferEncodingRefusal(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    AppendTokens(std::string_view(f.value().data(), f.value().size()), &codings);
  }
  if (!present) return 0;
  if (codings.empty() || !EqualFold(codings.back(), "chunked") || msg.version() < 11) return 400;
  if (codings.size() > 1) return 501;
  return 0;
}

}  // namespace

struct Connection::Wire {
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
};

Connection::Connection(std::shared_ptr<Server::Impl> srv, Socket sock, uint64_t id, std::string remote,
                       std::string local)
    : srv_(std::move(srv)),
      sock_(std::move(sock)),
      fd_(sock_.native_handle()),
      id_(id),
      remote_(std::move(remote)),
      local_(std::move(local)),
      peer_(PeerAddress(remote_)),
      wire_(std::make_unique<Wire>()) {
  // Quiet in its loop's stripe: connections of one loop are listed and unlisted by its threads.
  quiet_stripe = LoopIndex(net::query(sock_.get_executor(), net::execution::context)) % srv_->admission.quiet_stripes();
  // The socket counts as writable only while less than the bound waits unsent: an answer's writer
  // then waits for its client rather than fill a send buffer that grows to megabytes. A few hundred
  // clients that stop reading would otherwise put the machine's TCP memory under pressure, and
  // the system then slows every connection, everyone else's included. A wait for the socket to be
  // writable is also a wait for the client to take the answers (WaitDrain). Not TCP: nothing set.
  int bound = kMaxUnsent;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, sizeof bound);
}

Connection::~Connection() {
  ReleaseRelay();
  ReleaseBodyWait();
  ReleaseBodyMemory();
  ReleaseHead(false);
  Uncount();
  srv_->Remove(id_);
}

void Connection::Start() {
  MarkQuiet(NowNs());
  SetDeadline(srv_->opts.read_header_timeout);
  phase_ = Phase::kHeader;
  ReadMore();
}

// ---- Connection, driven side ----

void Connection::ReadMore() {
  // Small reads while no handler runs: a stalled client holds little memory. A large body read
  // ahead comes in larger reads, once it has shown that its bytes come.
  size_t want = 4 * 1024;
  if (phase_ == Phase::kBody) want = body_want_ - body_got_ > kPrefetch && body_got_ >= kPrefetch ? kBodyReadSize : 8 * 1024;
  if (phase_ == Phase::kBody && length_ && wire_->buf.size() == 0) {
    // A body of known length goes from the socket straight to its place, copied by nobody: the
    // handler (or a file) gets it as it arrived. Only the bytes that land count, and only they
    // make pages resident, so the reads take all that has come from the first one on: small
    // first reads held a stalled client to nothing less, and cost a pass of the loop each.
    want = std::min(body_want_ - body_got_, kDirectReadSize);
    BodyRoom(body_got_ + want);
    direct_ = true;
    sock_.async_read_some(net::buffer(body_.data() + body_got_, want),
                          [self = shared_from_this()](ErrorCode ec, size_t n) { self->OnRead(ec, n); });
    return;
  }
  if (wire_->buf.size() > MaxBuffered()) {
    // Bytes the parser cannot take yet and that grow on (a chunk line without end): the read
    // buffer stays bounded.
    Refuse(400, "");
    return;
  }
  if (phase_ == Phase::kHeader && head_parsed_ + wire_->buf.size() + want > srv_->head_free && !HoldHead(want)) {
    // A large head whose bytes the server has no room for: refused before it grows, whatever
    // the number of connections that send such heads.
    // Nothing of what the client still sends is read: reading invites the rest of its head,
    // and a client that reopens at once would keep the loops busy with heads they drop.
    drain_ = false;
    Refuse(431, "too many large request heads in progress");
    return;
  }
  // No read that finds nothing once a request's bytes were all taken: the next ones (or the
  // client's end) are awaited. An end that came along with the last request is found by a look
  // once the connection has waited a moment for its next one (Expire).
  ReadAvailable(sock_, wire_->buf.prepare(want),
                [self = shared_from_this()](ErrorCode ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(ErrorCode ec, size_t n) {
  if (ec || n == 0) {
    // End of stream, a reset, or a shutdown by the sweeper or Shutdown.
    direct_ = false;
    CloseNow();
    return;
  }
  if (direct_) {
    direct_ = false;
    if (phase_ != Phase::kBody) return;  // closed meanwhile
    if (!GrowBody(body_got_ + n)) {
      Refuse(503, "too many request bodies in progress");
      return;
    }
    BodyArrivedAhead(n);
    Process();
    return;
  }
  if (phase_ == Phase::kLinger) return;  // Drain reads from here on
  wire_->buf.commit(n);
  Process();
}

void Connection::Drain() {
  sock_.async_wait(net::socket_base::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (ec) {
      self->CloseNow();
      return;
    }
    // The kernel drops the bytes without copying them (MSG_TRUNC on a TCP socket): a client that
    // goes on sending after its refusal costs a few calls per wake-up, not one per 4 KiB. A
    // bounded number of calls per wake-up, so that a fast sender cannot keep the loop.
    for (int i = 0; i < 8; ++i) {
      const ssize_t got = ::recv(self->fd_, nullptr, size_t{1} << 30, MSG_TRUNC | MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      self->CloseNow();  // the client's end (0), or a reset
      return;
    }
    self->Drain();
  });
}

void Connection::Process() {
  for (;;) {
    if (phase_ == Phase::kHeader && !ParseHeader()) {
      // Answered from its head and kept: the next request may be read at once.
      if (std::exchange(again_, false)) continue;
      return;
    }
    if (phase_ == Phase::kBody && !Prefetch()) return;
    if (!RunRequest()) return;
  }
}

bool Connection::ParseHeader() {
  if (!wire_->parser) head_parsed_ = 0;
  if (wire_->buf.size() == 0) {
    ReadMore();
    return false;
  }
  if (idle_) {
    // The first bytes of the next request: its header is due within the header limit.
    idle_ = false;
    SetDeadline(srv_->opts.read_header_timeout);
    look_at_.store(0, std::memory_order_relaxed);  // after: the old deadline is never a limit
  }
  const size_t limit = std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX);
  // What follows needs of the head, from either parser. The views lie in the read buffer (plain)
  // or in the parser's message, until the request is built.
  std::string_view method;
  std::string_view target_text;
  int version = 11;
  bool host = false;
  std::optional<uint64_t> cl;
  bool chunked = false;
  bool keep_alive = false;
  bool expect_continue = false;
  bool done = false;
  int te_refusal = 0;  // the status that refuses the head's Transfer-Encoding, if any
  size_t plain_size = 0;  // bytes of a plain head, taken from the buffer once it is read
  PlainHead plain;
  const auto* data = static_cast<const char*>(wire_->buf.data().data());
  if (!wire_->parser && ParsePlainHead(std::string_view(data, wire_->buf.size()), limit, &plain)) {
    // Most heads come whole and plain: read without the general parser, which would take them
    // the same way.
    plain_size = plain.size;
    head_parsed_ = plain.size;
    method = plain.method;
    target_text = plain.target;
    version = plain.version;
    host = plain.host;
    if (plain.has_length) cl = plain.length;
    keep_alive = plain.keep_alive;
    expect_continue = plain.expect_continue;
    done = !plain.has_length || plain.length == 0;
  } else {
    if (!wire_->parser) {
      wire_->parser.emplace();
      wire_->parser->header_limit(static_cast<uint32_t>(limit));
      // Bodies have no limit here: handlers read what they accept. (Beast 1.74 mishandles "none".)
      wire_->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    ErrorCode ec;
    size_t used = wire_->parser->put(wire_->buf.data(), ec);
    wire_->buf.consume(used);
    head_parsed_ += used;
    if (ec == bhttp::error::need_more) {
      ReadMore();
      return false;
    }
    if (ec) {
      MarkBusy();
      share_ok_ = false;
      vouch_tried_ = false;
      Refuse(ec == bhttp::error::header_limit ? 431 : 400, "");
      return false;
    }
    auto& msg = wire_->parser->get();
    te_refusal = TransferEncodingRefusal(msg);
    method = std::string_view(msg.method_string().data(), msg.method_string().size());
    target_text = std::string_view(msg.target().data(), msg.target().size());
    version = msg.version();
    host = msg.find(bhttp::field::host) != msg.end();
    if (auto n = wire_->parser->content_length()) cl = *n;
    chunked = wire_->parser->chunked();
    keep_alive = msg.keep_alive();
    auto expect = msg[bhttp::field::expect];
    expect_continue = EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    done = wire_->parser->is_done();
  }
  // A whole head: a request is in progress, and the connection is no longer closed for room.
  MarkBusy();
  share_ok_ = false;
  vouch_tried_ = false;
  std::string target(target_text);
  if (version == 11 && !host) {
    wire_->buf.consume(plain_size);
    Refuse(400, "missing required Host header");
    return false;
  }
  if (!ValidTarget(target)) {
    wire_->buf.consume(plain_size);
    Refuse(400, "");
    return false;
  }
  // A body whose end cannot be known would run its tail as the next request.
  if (te_refusal != 0) {
    Refuse(te_refusal, te_refusal == 400 ? "bad Transfer-Encoding" : "unsupported transfer encoding");
    return false;
  }
  auto req = std::make_shared<Request>(std::string(method), std::move(target));
  if (!ValidEscapes(req->raw_path())) {
    wire_->buf.consume(plain_size);
    Refuse(400, "");
    return false;
  }
  if (plain_size > 0) {
    req->headers().Reserve(std::max<size_t>(plain.field_count, 8));
    for (size_t i = 0; i < plain.field_count; ++i) req->headers().Add(plain.fields[i][0], plain.fields[i][1]);
    wire_->buf.consume(plain_size);
  } else {
    req->headers().Reserve(8);  // room for most requests' fields: no regrowth while they are added
    for (const auto& f : wire_->parser->get()) req->headers().Add(f.name_string(), f.value());
  }
  req->set_proto(version == 11 ? "HTTP/1.1" : "HTTP/1.0");
  if (req->host().empty()) {
    if (const std::string* h = req->headers().Find("Host")) req->set_host(*h);
  }
  if (cl) {
    req->set_content_length(static_cast<int64_t>(*cl));
  } else {
    req->set_content_length(chunked ? -1 : 0);
  }
  req->set_remote_addr(remote_);
  req->set_local_addr(local_);
  req->set_connection_id(serial_);
  req_ = std::move(req);
  keep_alive_ = keep_alive;
  expect_continue_ = version == 11 && expect_continue;
  continue_sent_ = false;
  answer_started_ = false;
  body_want_ = 0;
  body_got_ = 0;
  body_pos_ = 0;
  body_seen_ = 0;
  body_waited_ = 0;
  body_.clear();
  // A body of known length is read without the parser (it has nothing to undo in it).
  length_ = cl.has_value() && !done;
  body_left_ = length_ ? *cl : 0;
  if (srv_->opts.screen) {
    // Refused from its head alone: no handler slot is taken and no body byte read.
    if (std::optional<HeadAnswer> a = srv_->opts.screen(*req_)) {
      if (a->keep && keep_alive_ && version == 11 && done) {
        // Answered on the loop, and the connection goes on: no handler, no thread.
        out_ = ScreenAnswer(*a);
        keep_ = true;
        req_.reset();
        ReleaseHead(true);
        again_ = Deliver(NowNs());
        return false;
      }
      a->keep = false;
      SendRefusal(ScreenAnswer(*a));
      return false;
    }
  }
  if (!done) {
    // The body, as far as the handler reads it, arrives before the handler runs (the way a front
    // proxy buffers it): a client that stops sending holds no thread, no handler slot and none of
    // the handler's locks.
    size_t ahead = srv_->opts.read_ahead ? srv_->opts.read_ahead(*req_) : (expect_continue_ ? 0 : kPrefetch);
    body_want_ = cl ? static_cast<size_t>(std::min<uint64_t>(*cl, ahead)) : ahead;
    body_start_ = body_last_ = NowNs();
    if (body_want_ > 0) {
      if (expect_continue_) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (SendSome(kContinue) != static_cast<ssize_t>(kContinue.size())) {
          CloseNow();
          return false;
        }
        continue_sent_ = true;
      }
      if (!SetPhaseUnlessShut(Phase::kBody)) return false;
      deadline_.store(BodyDeadline(body_last_, body_last_ - body_start_), std::memory_order_relaxed);
    }
  }
  return true;
}

CallerShare& Connection::Share() {
  if (share_ok_) return *share_;
  share_ok_ = true;
  // Only a caller the application has checked has a share of its own: a made-up credential would
  // otherwise be a new caller each time. Everyone else shares the pool of their address.
  std::string checked = srv_->opts.body_caller ? srv_->opts.body_caller(*req_) : std::string();
  if (checked.empty()) {
    if (!share_ || !share_->pool) share_ = srv_->admission.ShareFor(std::string(Admission::kPool) + peer_);
  } else if (!share_ || share_->pool || std::string_view(share_->name).substr(2) != checked) {
    share_ = srv_->admission.ShareFor("k:" + checked);
  }
  return *share_;
}

int64_t Connection::WriteDeadline(int64_t start) const {
  const int64_t wait = Ns(srv_->opts.write_timeout);
  if (wait <= 0) return 0;
  int64_t allowed = wait;
  if (const int64_t rate = srv_->opts.min_write_rate; rate > 0) {
    // As for bodies: the head start plus what the bytes taken so far have earned at the least
    // pace, less the time already spent waiting for the client. Only bytes sent since the first
    // wait count as taken: the ones before went into the system's buffers, read or not. A client
    // ahead of the pace may spend what it is ahead on one wait, up to a second head start: the
    // system takes a steady reader's bytes in steps as its window opens (hundreds of KiB, minutes
    // for a reader little above the least pace, longer still behind a relay), and such a step
    // is progress, not a stall.
    const uint64_t taken = write_base_ <= write_sent_ ? write_sent_ - write_base_ : 0;
    const double earned = std::min(static_cast<double>(taken) / static_cast<double>(rate) * 1e9, 1e17);
    allowed = wait + std::min(static_cast<int64_t>(earned) - write_waited_, wait);
  }
  return start + std::max<int64_t>(allowed, 0);
}

int64_t Connection::BodyDeadline(int64_t start, int64_t waited) const {
  const int64_t wait = Ns(srv_->opts.read_body_timeout);
  if (wait <= 0) return 0;
  int64_t allowed = wait;
  if (const int64_t rate = srv_->opts.min_body_rate; rate > 0) {
    // The head start plus what the bytes so far have earned at the least pace, less the time
    // already spent waiting for them.
    const double earned = std::min(static_cast<double>(body_seen_) / static_cast<double>(rate) * 1e9, 1e17);
    allowed = std::min(allowed, wait + static_cast<int64_t>(earned) - waited);
  }
  return start + std::max<int64_t>(allowed, 0);
}

bool Connection::GrowBody(size_t n) {
  // Every byte that has arrived counts against the server's read-ahead memory, and while the
  // body waits for more, against its caller's share of it.
  if (n > body_held_) {
    const size_t more = n - body_held_;
    if (body_waiting_ && !srv_->admission.TakeCallerBytes(*wait_share_, more)) return false;
    if (!srv_->admission.TakeBodyMemory(more)) {
      if (body_waiting_) srv_->admission.ReleaseCallerBytes(*wait_share_, more);
      return false;
    }
    if (body_waiting_) body_caller_held_ += more;
    body_held_ = n;
  }
  BodyRoom(n);
  return true;
}

void Connection::BodyRoom(size_t n) {
  // Room for all that is read ahead, reserved once: an announced size that never comes costs
  // address space, not memory, and no byte is copied again as the body grows (doubling touched
  // every page of a large body up to three times).
  if (body_.capacity() < body_want_) {
    if (body_want_ >= Server::Impl::kPoolMin) {
      if (std::string kept = srv_->TakeBuffer(body_want_); kept.capacity() >= body_want_) {
        srv_->GiveBuffer(std::move(body_));
        body_ = std::move(kept);
      }
    }
    body_.reserve(body_want_);
  }
  // The new bytes are left as they are: the socket or the parser writes them, and only what was
  // written is read.
  if (n > body_.size()) body_.resize_and_overwrite(n, [](char*, size_t k) { return k; });
}

void Connection::BodyArrivedAhead(size_t n) {
  body_got_ += n;
  if (length_) body_left_ -= n;
  body_seen_ += n;
  body_last_ = NowNs();
  deadline_.store(BodyDeadline(body_last_, body_last_ - body_start_), std::memory_order_relaxed);
}

bool Connection::BodyComplete() const {
  // A head read without the general parser has a body of known length, or none.
  return length_ ? body_left_ == 0 : (!wire_->parser || wire_->parser->is_done());
}

std::optional<std::string> Connection::TakeWholeBody(size_t limit) {
  // Only a body that was read ahead whole, none of it handed out yet.
  if (body_pos_ != 0 || body_got_ > limit || !BodyComplete()) return std::nullopt;
  body_.resize(body_got_);
  body_pos_ = body_got_;
  std::string whole = std::move(body_);
  body_ = std::string();
  return whole;
}

std::optional<std::string_view> Connection::HeldWholeBody(size_t limit) {
  if (body_pos_ != 0 || body_got_ > limit || !BodyComplete()) return std::nullopt;
  body_pos_ = body_got_;
  return std::string_view(body_.data(), body_got_);
}

bool Connection::HoldHead(size_t want) {
  // The parser keeps the lines it has taken (as fields), the buffer the rest.
  const size_t need = head_parsed_ + wire_->buf.size() + want - srv_->head_free;
  if (need <= head_held_) return true;
  if (!head_share_) head_share_ = srv_->admission.ShareFor(std::string(Admission::kPool) + peer_);
  if (!srv_->admission.TakeHeadBytes(*head_share_, need - head_held_)) return false;
  head_held_ = need;
  return true;
}

void Connection::ReleaseHead(bool shrink) {
  if (head_held_ == 0) return;
  srv_->admission.ReleaseHeadBytes(*head_share_, std::exchange(head_held_, 0));
  // The buffer that held a large head goes too (what follows the head is kept).
  if (shrink && wire_->buf.capacity() > 64 * 1024) wire_->buf.shrink_to_fit();
}

void Connection::ReleaseBodyWait() {
  if (!body_waiting_) return;
  body_waiting_ = false;
  srv_->admission.ReleaseBodyWait(*wait_share_, body_caller_held_);
  wait_share_ = nullptr;
  body_caller_held_ = 0;
}

void Connection::ReleaseBodyMemory() {
  if (body_held_ == 0) return;
  srv_->admission.ReleaseBodyMemory(body_held_);
  body_held_ = 0;
}

bool Connection::Prefetch() {
  // Waits for more bytes, as one of the caller's connections that wait for a body.
  auto wait = [&] {
    if (!body_waiting_) {
      if (!srv_->admission.TakeBodyWait(Share(), body_held_)) {
        Refuse(503, "too many request bodies in progress");
        return false;
      }
      wait_share_ = share_.get();
      body_waiting_ = true;
      body_caller_held_ = body_held_;
    }
    ReadMore();
    return false;
  };
  if (length_) {
    // What came with the head (or behind an earlier read) first, then straight from the socket.
    while (body_got_ < body_want_ && body_left_ > 0) {
      if (wire_->buf.size() == 0) return wait();
      const size_t k = std::min(body_want_ - body_got_, wire_->buf.size());
      if (!GrowBody(body_got_ + k)) {
        Refuse(503, "too many request bodies in progress");
        return false;
      }
      std::memcpy(body_.data() + body_got_, wire_->buf.data().data(), k);
      wire_->buf.consume(k);
      BodyArrivedAhead(k);
    }
    ReleaseBodyWait();
    return true;
  }
  auto& body = wire_->parser->get().body();
  while (body_got_ < body_want_ && !wire_->parser->is_done()) {
    if (wire_->buf.size() == 0) return wait();
    // body_ grows with what has arrived, not with what the client announced.
    size_t room = std::min(body_want_, body_got_ + wire_->buf.size());
    if (!GrowBody(room)) {
      Refuse(503, "too many request bodies in progress");
      return false;
    }
    body.data = body_.data() + body_got_;
    body.size = room - body_got_;
    body.more = true;
    ErrorCode ec;
    size_t used = wire_->parser->put(wire_->buf.data(), ec);
    wire_->buf.consume(used);
    const size_t got = room - body.size;
    if (got > body_got_) {
      body_seen_ += got - body_got_;
      body_last_ = NowNs();
      deadline_.store(BodyDeadline(body_last_, body_last_ - body_start_), std::memory_order_relaxed);
    }
    body_got_ = got;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more || (!ec && used == 0)) return wait();
    if (ec) {
      Refuse(400, "");
      return false;
    }
  }
  ReleaseBodyWait();
  return true;
}

bool Connection::SetPhaseUnlessShut(Phase p) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shut_ && !(p == Phase::kHeader && srv_->shutting_down.load())) {
      phase_ = p;
      return true;
    }
  }
  CloseNow();
  return false;
}

bool Connection::RunRequest() {
  if (granted_ != nullptr) {
    // Its turn has come: the handler was taken for it.
    handler_share_ = std::exchange(granted_, nullptr);
  } else if (srv_->opts.max_handlers_per_caller > 0) {
    if (Share().pool && srv_->opts.vouch && !vouch_tried_) {
      // A credential not checked yet is checked first, holding no handler: the pool of the
      // address is left to requests without one.
      vouch_tried_ = true;
      if (Vouch()) return false;
    }
    CallerShare& s = Share();
    if (!srv_->admission.TakeHandler(s)) {
      if (!Queue(s)) RefuseBusy(s);
      return false;
    }
    handler_share_ = &s;
  }
  if (srv_->running.fetch_add(1) >= srv_->max_handlers) {
    srv_->HandlerDone(false);
    if (handler_share_ != nullptr) srv_->admission.ReleaseHandler(*std::exchange(handler_share_, nullptr));
    Refuse(503, "too many requests in progress");
    return false;
  }
  if (!ReserveTakeover()) {
    // No thread could be started to take the loop over should the handler block.
    EndHandler(false);
    srv_->Log("http: cannot start a thread; answered 503");
    Refuse(503, "cannot start a thread");
    return false;
  }
  bool shut;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut = shut_;
    if (!shut) {
      phase_ = Phase::kHandler;
      ++gen_;
      ctx_ = req_->context();
      blocked_ = false;
      watching_ = false;
      body_done_ = BodyComplete();
    }
  }
  if (shut) {
    // Shut down meanwhile (Shutdown, a time limit): the request is dropped.
    EndHandler(false);
    CloseNow();
    return false;
  }
  deadline_.store(0, std::memory_order_relaxed);
  // The head counts against the server's head memory no longer: the running handlers bound what
  // the heads of running requests hold.
  ReleaseHead(true);
  write_sent_ = 0;
  write_waited_ = 0;
  write_base_ = kNoWait;
  // What the handler reads past the read-ahead must keep the pace the read-ahead kept.
  if (body_want_ > 0) body_waited_ = NowNs() - body_start_;
  std::shared_ptr<ConnBody> body;
  if (req_->content_length() != 0) {
    body = std::make_shared<ConnBody>(this);
    req_->set_body_source(body);
  }
  writer_ = std::make_shared<ServerWriter>(this, *req_, body, keep_alive_, expect_continue_ && !continue_sent_);
  return CallHandler(srv_->handler);
}

void Connection::EndHandler(bool taken) {
  if (handler_share_ != nullptr) srv_->admission.ReleaseHandler(*std::exchange(handler_share_, nullptr));
  srv_->HandlerDone(taken);
}

bool Connection::Queue(CallerShare& s) {
  const auto wait = srv_->opts.handler_queue_wait;
  if (wait.count() <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_share_ = &s;
  }
  SetDeadline(wait);
  if (!SetPhaseUnlessShut(Phase::kQueued)) return true;
  // Nothing of the connection is touched once it is in the queue: its turn may come on another
  // thread at once.
  if (srv_->admission.Enqueue(s, shared_from_this())) return true;
  std::lock_guard<std::mutex> lock(mu_);
  queued_share_ = nullptr;
  deadline_.store(0, std::memory_order_relaxed);
  return false;
}

bool Connection::Vouch() {
  std::shared_ptr<CallerShare> pool = share_;
  if (!srv_->admission.TakeCheck(*pool)) {
    if (!srv_->opts.vouch(*req_, nullptr)) return false;
    SendRefusal(Refusal(503, "too many new credentials being checked", 1));
    return true;
  }
  Phase before;
  bool shut;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = phase_;
    shut = shut_;
    if (!shut) phase_ = Phase::kChecking;
  }
  if (shut) {
    srv_->admission.ReleaseCheck(*pool);
    CloseNow();
    return true;
  }
  check_share_ = pool;
  deadline_.store(0, std::memory_order_relaxed);
  // Nothing of the connection is touched once the check has begun: it may end on another thread
  // at once.
  if (srv_->opts.vouch(*req_, [self = shared_from_this()] {
        net::post(self->executor(), [self] { self->Vouched(); });
      })) {
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kChecking) phase_ = before;
  }
  srv_->admission.ReleaseCheck(*std::exchange(check_share_, nullptr));
  return false;
}

void Connection::Vouched() {
  bool gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone = phase_ != Phase::kChecking || shut_;
  }
  srv_->admission.ReleaseCheck(*std::exchange(check_share_, nullptr));
  // As for a queued request: a client that left meanwhile has nobody to answer.
  if (!gone) gone = ClientLeft();
  if (gone) {
    CloseNow();
    return;
  }
  share_ok_ = false;  // the check may have made the caller known
  if (RunRequest()) Process();
}

void Connection::Granted() {
  net::post(sock_.get_executor(), [self = shared_from_this()] { self->RunGranted(); });
}

void Connection::RunGranted() {
  bool gone;
  CallerShare* share;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone = phase_ != Phase::kQueued || shut_;
    share = std::exchange(queued_share_, nullptr);
    deadline_.store(0, std::memory_order_relaxed);
  }
  // A client that left while its request waited has nobody to answer: its work is not begun,
  // and the handler goes to the next in turn. Nobody read the socket meanwhile, so its end of
  // stream (or reset) waits there; bytes (the body's rest, a pipelined request) say nothing.
  if (!gone) gone = ClientLeft();
  if (gone) {
    // Shut down while it waited (Shutdown, Close), or its client left.
    srv_->admission.ReleaseHandler(*share);
    CloseNow();
    return;
  }
  granted_ = share;
  if (RunRequest()) Process();
}

bool Connection::CallHandler(const Suspension::Rest& fn) {
  ServerWriter& w = *writer_;
  {
    HandlerScope scope(this);
    try {
      fn(*req_, w);
    } catch (const std::exception& e) {
      srv_->Log("http: handler for " + req_->method() + " " + req_->target() + " threw: " + e.what());
      w.Abort();
    } catch (...) {
      srv_->Log("http: handler for " + req_->method() + " " + req_->target() + " threw");
      w.Abort();
    }
  }
  if (w.suspended()) {
    Suspension::Rest rest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!resume_) {
        suspended_ = true;  // Resume runs the rest
        return false;
      }
      // Resumed before the handler returned: the rest runs here and now.
      rest = std::move(*resume_);
      resume_.reset();
      StopWatchLocked();
    }
    w.Unsuspend();
    return CallHandler(rest);
  }
  const bool taken = w.taken();
  const bool detached = w.detached();
  // Quiet from before the answer's last bytes go out: a client that has read the answer and
  // opens another connection finds this one the older quiet one.
  const int64_t answered = EventNowNs();
  if (!taken) w.Finish();
  if (!detached) {
    req_->context().Cancel();  // a stream's context ends with the stream
    ReleaseRelay();            // a place taken for a relay that did not start
  }
  req_.reset();
  writer_.reset();
  EndHandler(taken);
  if (relay_start_) {
    // A detached body goes to its producer only now: whatever the relay does next (even ending
    // the answer at once, which goes on with the next request) finds the handler gone.
    auto start = std::exchange(relay_start_, nullptr);
    start(std::exchange(relay_, nullptr));
  }
  if (taken || detached) return false;
  return Deliver(answered);
}

bool Connection::Deliver(int64_t answered) {
  if (!out_.empty()) {
    answer_started_ = true;
    ssize_t n = SendSome(out_);
    if (n < 0) {
      CloseNow();
      return false;
    }
    if (static_cast<size_t>(n) < out_.size()) {
      // A slow client: the rest goes out asynchronously and nobody waits for it.
      out_pos_ = static_cast<size_t>(n);
      WriteRest([self = shared_from_this()](bool ok) {
        if (self->AfterAnswer(self->keep_ && ok)) self->Process();
      });
      return false;
    }
    out_.clear();
  }
  return AfterAnswer(keep_, answered);
}

void Connection::WriteRest(std::function<void(bool)> done) {
  if (write_base_ == kNoWait) write_base_ = write_sent_;
  const int64_t start = NowNs();
  deadline_.store(WriteDeadline(start), std::memory_order_relaxed);
  sock_.async_write_some(net::buffer(out_.data() + out_pos_, out_.size() - out_pos_),
                         [self = shared_from_this(), start, done = std::move(done)](ErrorCode ec, size_t n) mutable {
                           self->write_waited_ += NowNs() - start;
                           self->write_sent_ += n;
                           self->out_pos_ += n;
                           if (!ec && self->out_pos_ < self->out_.size()) {
                             self->WriteRest(std::move(done));
                             return;
                           }
                           self->out_.clear();
                           self->out_pos_ = 0;
                           self->deadline_.store(0, std::memory_order_relaxed);
                           done(!ec);
                         });
}

bool Connection::MustDrain() {
  if (unsent_unknown_ || unsent_check_ < kUnsentCheckEvery) return false;
  unsent_check_ = 0;
  int unsent = 0;
  if (::ioctl(fd_, kUnsentBytes, &unsent) != 0) {
    // Not TCP (a Unix socket's own small buffer bounds what waits): never looked at again.
    unsent_unknown_ = true;
    return false;
  }
  return unsent > kMaxUnsent;
}

void Connection::WaitDrain(int64_t quiet_from) {
  if (!SetPhaseUnlessShut(Phase::kWriting)) return;
  if (write_base_ == kNoWait) write_base_ = write_sent_;
  const int64_t start = NowNs();
  deadline_.store(WriteDeadline(start), std::memory_order_relaxed);
  sock_.async_wait(net::socket_base::wait_write, [self = shared_from_this(), start, quiet_from](ErrorCode ec) {
    self->write_waited_ += NowNs() - start;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->fd_closed_) return;
    }
    (void)ec;  // cancelled below when it was not needed, or woken: either way, look again
    self->unsent_check_ = kUnsentCheckEvery;
    self->deadline_.store(0, std::memory_order_relaxed);
    if (self->AfterAnswer(true, quiet_from)) self->Process();
  });
  // The loops watch sockets edge-triggered: a client that took the answers before the wait was
  // set up wakes nobody, so look once more now that it is.
  int unsent = 0;
  if (::ioctl(fd_, kUnsentBytes, &unsent) == 0 && unsent <= kMaxUnsent) {
    ErrorCode ignored;
    sock_.cancel(ignored);
  }
}

bool Connection::AfterAnswer(bool keep, int64_t quiet_from) {
  if (!keep || srv_->shutting_down.load() || !BodyComplete()) {
    GracefulClose();
    return false;
  }
  if (MustDrain()) {
    WaitDrain(quiet_from);
    return false;
  }
  wire_->parser.reset();
  idle_ = true;
  // An idle connection keeps little memory.
  if (wire_->buf.size() == 0 && wire_->buf.capacity() > 16 * 1024) wire_->buf.shrink_to_fit();
  if (body_.capacity() > 4 * 1024) srv_->GiveBuffer(std::exchange(body_, std::string()));
  ReleaseBodyMemory();
  // Its next request's read waits without looking (ReadMore): the client's end of stream, when it
  // came with the last request, is found by a look a moment later rather than at the idle limit.
  if (srv_->opts.idle_timeout > kLookAfter) {
    const int64_t look = EventNowNs() + Ns(kLookAfter);
    look_at_.store(look, std::memory_order_relaxed);  // first: the deadline is never a limit
    deadline_.store(look, std::memory_order_relaxed);
  } else {
    SetDeadline(srv_->opts.idle_timeout);
  }
  if (!SetPhaseUnlessShut(Phase::kHeader)) return false;
  MarkQuiet(quiet_from != 0 ? quiet_from : EventNowNs());
  return true;
}

void Connection::Refuse(int status, std::string_view text) { SendRefusal(Refusal(status, text)); }

void Connection::RefuseBusy(const CallerShare& s) {
  // When to come back, from what is known of the caller's queue: a request that waited its whole
  // turn found the caller's handlers busy that long, and those queued behind it wait their turns
  // too.
  const double wait = std::max<double>(1.0, static_cast<double>(srv_->opts.handler_queue_wait.count()) / 1000.0);
  const double turns = 1.0 + static_cast<double>(s.queued.load(std::memory_order_relaxed)) /
                                 static_cast<double>(std::max<size_t>(1, s.max_handlers));
  const int retry = static_cast<int>(std::clamp(std::ceil(wait * turns), 1.0, 60.0));
  SendRefusal(Refusal(503, "too many requests from this caller in progress", retry));
}

std::string Connection::ScreenAnswer(const HeadAnswer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(StatusText(a.status)) + "\r\n";
  for (const auto& [name, value] : a.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    AppendField(out, name, value);
  }
  const bool body = BodyAllowed(a.status) && req_->method() != "HEAD";
  AppendField(out, "Content-Length", std::to_string(body ? a.body.size() : 0));
  out += a.keep ? "\r\n" : "Connection: close\r\n\r\n";
  if (body) out += a.body;
  return out;
}

void Connection::SendRefusal(std::string answer) {
  ReleaseBodyWait();
  if (!SetPhaseUnlessShut(Phase::kWriting)) return;
  out_ = std::move(answer);
  ssize_t n = SendSome(out_);
  if (n < 0) {
    CloseNow();
    return;
  }
  if (static_cast<size_t>(n) == out_.size()) {
    out_.clear();
    GracefulClose();
    return;
  }
  out_pos_ = static_cast<size_t>(n);
  write_sent_ = write_waited_ = 0;
  write_base_ = kNoWait;
  WriteRest([self = shared_from_this()](bool ok) {
    if (ok) {
      self->GracefulClose();
    } else {
      self->CloseNow();
    }
  });
}

// Closes after an answer: stops sending, then reads and drops what the client still sends for a
// moment, so that the close does not reset the connection before the client has read the answer.
void Connection::GracefulClose() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
    phase_ = Phase::kLinger;
    Uncount();
  }
  // Nothing more is parsed: the buffers go at once, not when the client is done.
  wire_->buf.consume(wire_->buf.size());
  wire_->buf.shrink_to_fit();
  wire_->parser.reset();
  ReleaseHead(false);
  ::shutdown(fd_, SHUT_WR);
  SetDeadline(kLinger);
  srv_->GiveBuffer(std::exchange(body_, std::string()));
  ReleaseBodyMemory();
  if (!drain_) {
    CloseNow();
    return;
  }
  Drain();
}

void Connection::CloseNow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
    phase_ = Phase::kClosed;
    fd_closed_ = true;
    ++gen_;
    ErrorCode ec;
    sock_.close(ec);
    // With the phase, so that an eviction never meets a closed one still counted and listed.
    Uncount();
  }
  deadline_.store(0, std::memory_order_relaxed);
  ReleaseBodyWait();
  ReleaseHead(false);
  srv_->Remove(id_);
}

void Connection::Uncount() {
  // Off the open count before off the quiet lists: a newcomer that finds the server full then
  // always finds a quiet one to close, never a full table whose closing ones it cannot see.
  srv_->SetLingering(id_);
  MarkBusy();
}

void Connection::MarkBusy() {
  if (quiet_since_.load(std::memory_order_relaxed) == 0) return;
  quiet_since_.store(0, std::memory_order_relaxed);
  srv_->admission.UnlistQuiet(this);
}

void Connection::MarkQuiet(int64_t since) {
  quiet_since_.store(since, std::memory_order_relaxed);
  srv_->admission.ListQuiet(this);
}

ssize_t Connection::SendSome(std::string_view data) {
  if (gone_) {
    errno = EBADF;
    return -1;
  }
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  write_sent_ += sent;
  unsent_check_ += sent;
  return static_cast<ssize_t>(sent);
}

ssize_t Connection::SendSomeParts(const std::string_view* parts, size_t n) {
  if (gone_) {
    errno = EBADF;
    return -1;
  }
  constexpr size_t kMaxParts = 4;
  struct iovec iov[kMaxParts];
  size_t count = 0;
  for (size_t i = 0; i < n && count < kMaxParts; ++i) {
    if (!parts[i].empty()) iov[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  size_t sent = 0, first = 0;
  while (first < count) {
    struct msghdr msg {};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w < 0) return -1;
    sent += static_cast<size_t>(w);
    size_t left = static_cast<size_t>(w);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count && left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  write_sent_ += sent;
  unsent_check_ += sent;
  return static_cast<ssize_t>(sent);
}

// ---- Connection, handler side ----

Status Connection::WaitClient(short events, int64_t until) {
  EnterBlocking();
  const int64_t start = NowNs();
  for (;;) {
    const int64_t now = NowNs();
    int64_t limit = until > 0 ? until : std::numeric_limits<int64_t>::max();
    const bool stopping = srv_->shutting_down.load();
    if (stopping && srv_->opts.shutdown_stall_timeout.count() > 0) {
      // Stopping: a client that makes no progress does not hold the stop up.
      limit = std::min(limit, std::max(start, srv_->shutdown_start.load()) + Ns(srv_->opts.shutdown_stall_timeout));
    }
    if (now >= limit) return Fail(TimeoutError());
    int timeout_ms = -1;
    if (limit != std::numeric_limits<int64_t>::max()) {
      timeout_ms = static_cast<int>(std::min<int64_t>((limit - now + 999'999) / 1'000'000, 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {srv_->wake_fd, POLLIN, 0}};
    int r = ::poll(fds, stopping ? 1 : 2, timeout_ms);
    if (r < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (r > 0 && fds[0].revents != 0) return Ok();
  }
}

Status Connection::Send(std::string_view data) {
  answer_started_ = true;
  return SendRaw(data);
}

Status Connection::SendParts(std::initializer_list<std::string_view> parts) {
  answer_started_ = true;
  if (gone_) return Fail("write " + remote_ + ": " + std::strerror(EBADF));
  constexpr size_t kMaxParts = 4;
  struct iovec iov[kMaxParts];
  size_t n = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (n == kMaxParts) return Fail("write " + remote_ + ": too many parts");
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < n) {
    struct msghdr msg {};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("write " + remote_ + ": " + std::strerror(errno));
    }
    size_t left = w > 0 ? static_cast<size_t>(w) : 0;
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n && left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
    if (w > 0) {
      write_sent_ += static_cast<size_t>(w);
      unsent_check_ += static_cast<size_t>(w);
    }
    if (first == n) break;
    if (w > 0) continue;
    if (auto s = AwaitWrite(); !s) return Fail(Error::Wrap(s.error(), "write " + remote_));
  }
  return Ok();
}

Status Connection::AwaitWrite() {
  if (write_base_ == kNoWait) write_base_ = write_sent_;
  const int64_t start = NowNs();
  Status s = WaitClient(POLLOUT, WriteDeadline(start));
  write_waited_ += NowNs() - start;
  return s;
}

Status Connection::SendRaw(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = SendSome(data);
    if (n < 0) return Fail("write " + remote_ + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
    if (data.empty()) break;
    if (auto s = AwaitWrite(); !s) return Fail(Error::Wrap(s.error(), "write " + remote_));
  }
  return Ok();
}

void Connection::MarkBodyDone() {
  std::lock_guard<std::mutex> lock(mu_);
  body_done_ = true;
  if (blocked_ && !watching_ && phase_ == Phase::kHandler) ArmWatchLocked();
}

Result<size_t> Connection::ReadBody(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (body_pos_ < body_got_) {
    size_t k = std::min(n, body_got_ - body_pos_);
    std::memcpy(out, body_.data() + body_pos_, k);
    body_pos_ += k;
    return k;
  }
  if (BodyComplete()) return size_t{0};
  if (gone_) return Fail("read body: connection taken over");
  if (expect_continue_ && !continue_sent_ && !answer_started_) {
    continue_sent_ = true;
    if (auto s = SendRaw("HTTP/1.1 100 Continue\r\n\r\n"); !s) return Fail(Error::Wrap(s.error(), "read body"));
  }
  if (length_) return ReadLengthBody(out, n);
  auto& body = wire_->parser->get().body();
  for (;;) {
    if (wire_->buf.size() > 0) {
      body.data = out;
      body.size = n;
      body.more = true;
      ErrorCode ec;
      size_t used = wire_->parser->put(wire_->buf.data(), ec);
      wire_->buf.consume(used);
      size_t got = n - body.size;
      body_seen_ += got;
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        return Fail("read body: " + ec.message());
      }
      if (wire_->parser->is_done()) MarkBodyDone();
      if (got > 0 || wire_->parser->is_done()) return got;
      if (wire_->buf.size() > 0 && ec != bhttp::error::need_more && used > 0) continue;
    }
    if (wire_->buf.size() > MaxBuffered()) return Fail("read body: chunk framing too long");
    auto room = wire_->buf.prepare(kBodyReadSize);
    ssize_t r = ::recv(fd_, room.data(), room.size(), 0);
    if (r > 0) {
      wire_->buf.commit(static_cast<size_t>(r));
      continue;
    }
    if (Status s = AwaitBody(r); !s) return Fail(s.error());
  }
}

Status Connection::AwaitBody(ssize_t r) {
  if (r == 0) return Fail("unexpected EOF", std::string(kBodyCut));
  if (errno == EINTR) return Ok();
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    if (errno == ECONNRESET) return Fail("unexpected EOF", std::string(kBodyCut));
    return Fail(std::string("read body: ") + std::strerror(errno));
  }
  const int64_t start = NowNs();
  Status waited = WaitClient(POLLIN, BodyDeadline(start, body_waited_));
  body_waited_ += NowNs() - start;
  if (!waited) return Fail(Error::Wrap(waited.error(), "read body"));
  return Ok();
}

Result<size_t> Connection::ReadLengthBody(char* out, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, body_left_));
  for (;;) {
    size_t got = 0;
    if (wire_->buf.size() > 0) {
      got = std::min(n, wire_->buf.size());
      std::memcpy(out, wire_->buf.data().data(), got);
      wire_->buf.consume(got);
    } else {
      // Straight into the handler's buffer; never past the body (the next request stays).
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r <= 0) {
        if (Status s = AwaitBody(r); !s) return Fail(s.error());
        continue;
      }
      got = static_cast<size_t>(r);
    }
    body_left_ -= got;
    body_seen_ += got;
    if (body_left_ == 0) MarkBodyDone();
    return got;
  }
}

bool Connection::DrainBody() {
  if (BodyComplete()) return true;
  if (gone_) return false;
  char scratch[16 * 1024];
  if (length_) {
    // Drops what has arrived, never past the body.
    size_t total = 0;
    while (body_left_ > 0) {
      size_t k = 0;
      if (wire_->buf.size() > 0) {
        k = static_cast<size_t>(std::min<uint64_t>(wire_->buf.size(), body_left_));
        wire_->buf.consume(k);
      } else {
        ssize_t r = ::recv(fd_, scratch, static_cast<size_t>(std::min<uint64_t>(sizeof scratch, body_left_)), 0);
        if (r <= 0) return false;  // not there yet (no waiting), the end, or an error
        k = static_cast<size_t>(r);
      }
      body_left_ -= k;
      total += k;
      if (total > kMaxDrain) return false;
    }
    return true;
  }
  auto& body = wire_->parser->get().body();
  size_t total = 0;
  for (;;) {
    while (wire_->buf.size() > 0 && !wire_->parser->is_done()) {
      body.data = scratch;
      body.size = sizeof scratch;
      body.more = true;
      ErrorCode ec;
      size_t used = wire_->parser->put(wire_->buf.data(), ec);
      wire_->buf.consume(used);
      total += sizeof scratch - body.size;
      if (total > kMaxDrain) return false;
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec && ec != bhttp::error::need_buffer) return false;
    }
    if (wire_->parser->is_done()) return true;
    if (wire_->buf.size() > MaxBuffered()) return false;
    auto room = wire_->buf.prepare(kBodyReadSize);
    ssize_t r = ::recv(fd_, room.data(), room.size(), 0);
    if (r <= 0) return false;  // not there yet (no waiting), the end, or an error
    wire_->buf.commit(static_cast<size_t>(r));
  }
}

void Connection::Finish(std::string data, bool keep) {
  {
    // The handler is done with the connection: a watch still pending is stale from here on, and
    // none starts again.
    std::lock_guard<std::mutex> lock(mu_);
    ++gen_;
    phase_ = Phase::kWriting;
    watch_due_ = false;
    if (watching_) {
      ErrorCode ec;
      sock_.cancel(ec);
      watching_ = false;
    }
  }
  out_ = std::move(data);
  keep_ = keep;
}

Result<TakenSocket> Connection::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandler || shut_) return Fail("http: connection closed");
    ++gen_;
    watch_due_ = false;
    if (watching_) {
      ErrorCode ec;
      sock_.cancel(ec);
      watching_ = false;
    }
    phase_ = Phase::kTaken;
  }
  auto undo = [&](const ErrorCode& ec) -> Result<TakenSocket> {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::kHandler;
    return Fail("http: take connection: " + ec.message());
  };
  ErrorCode ec;
  auto local = sock_.local_endpoint(ec);
  if (ec) return undo(ec);
  int fd = sock_.release(ec);
  if (ec) return undo(ec);
  // A strand of its own: the WebSocket code may run completions of one connection on two
  // threads of a loop that has been taken over.
  Socket taken(net::make_strand(Io()));
  taken.assign(local.protocol(), fd, ec);
  if (ec) {
    // The socket is gone; the handler's writes fail from here on.
    ::close(fd);
    gone_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      phase_ = Phase::kClosed;
      fd_closed_ = true;
    }
    srv_->Remove(id_);
    return Fail("http: take connection: " + ec.message());
  }
  std::string pending(body_.data() + body_pos_, body_got_ - body_pos_);
  pending += beast::buffers_to_string(wire_->buf.data());
  wire_->buf.consume(wire_->buf.size());
  body_pos_ = body_got_;
  ++srv_->taken_running;
  srv_->Remove(id_);
  return TakenSocket{std::move(taken), std::move(pending), remote_};
}

// ---- Connection, other threads ----

void Connection::CloseIfIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kBody:
    case Phase::kLinger:
      if (!shut_ && !fd_closed_) {
        shut_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      }
      break;
    case Phase::kChecking:
      // Its check ends on its own (the check's own limit); then it closes.
      shut_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      break;
    case Phase::kQueued:
      // Waiting for a handler of its caller: taken out of the queue by the next sweep.
      shut_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      deadline_.store(NowNs(), std::memory_order_relaxed);
      break;
    case Phase::kWriting: {
      // The end of an answer still going out: a stalled client gets a short while only.
      auto stall = srv_->opts.shutdown_stall_timeout;
      int64_t limit = NowNs() + Ns(stall.count() > 0 ? stall : std::chrono::milliseconds(1));
      int64_t d = deadline_.load(std::memory_order_relaxed);
      if (d == 0 || d > limit) deadline_.store(limit, std::memory_order_relaxed);
      break;
    }
    default:
      break;
  }
}

bool Connection::Evict() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::kHeader || shut_ || fd_closed_ || quiet_since() == 0) return false;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // Off the count and out of the quiet lists at once, so that the next eviction finds the next one.
  srv_->SetLingering(id_);
  srv_->admission.UnlistQuiet(this);
  return true;
}

void Connection::ForceClose() {
  base::Context ctx = base::Context::Background();
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken || fd_closed_) return;
    if (phase_ == Phase::kHandler || phase_ == Phase::kStream) {
      ctx = ctx_;
      cancel = true;
    }
    if (!shut_) {
      shut_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    if (phase_ == Phase::kQueued) deadline_.store(NowNs(), std::memory_order_relaxed);
  }
  if (cancel) ctx.Cancel();
}

void Connection::Expire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ == Phase::kQueued) {
    // Its wait for a handler is over (or the server stops): refused, unless its turn came
    // meanwhile (then it is no longer in the queue, and runs).
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || d > NowNs() || queued_share_ == nullptr || !srv_->admission.Dequeue(*queued_share_, this)) return;
    deadline_.store(0, std::memory_order_relaxed);
    queued_share_ = nullptr;
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      bool shut;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        shut = self->shut_;
      }
      if (shut) {
        self->CloseNow();
      } else {
        self->RefuseBusy(*self->share_);
      }
    });
    return;
  }
  if (phase_ == Phase::kHandler && watch_due_) {
    // A suspended handler that has waited a while: its client is watched from now on.
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || d > NowNs() || shut_ || fd_closed_) return;
    watch_due_ = false;
    deadline_.store(0, std::memory_order_relaxed);
    if (body_done_ && !watching_) ArmWatchLocked();
    return;
  }
  if (phase_ == Phase::kHandler || phase_ == Phase::kClosed || phase_ == Phase::kTaken || fd_closed_ || shut_) return;
  int64_t d = deadline_.load(std::memory_order_relaxed);
  if (d == 0 || d > NowNs()) return;
  if (int64_t look = look_at_.load(std::memory_order_relaxed); look != 0 && phase_ == Phase::kHeader) {
    // It has waited a moment for its next request: its loop looks whether the client has ended
    // its side (the loop, since a request may be arriving), and the idle limit runs from its
    // answer (unless the next request came meanwhile and set a limit of its own).
    if (look != d) return;  // a new time is being set
    if (!look_at_.compare_exchange_strong(look, 0, std::memory_order_relaxed)) return;
    deadline_.compare_exchange_strong(d, d + Ns(srv_->opts.idle_timeout - kLookAfter), std::memory_order_relaxed);
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->LookIdle(); });
    return;
  }
  // Only the limit that passed: not one a next request has set since.
  if (!deadline_.compare_exchange_strong(d, 0, std::memory_order_relaxed)) return;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::LookIdle() {
  if (!idle_) return;  // its next request has begun
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::kHeader || shut_ || fd_closed_ || !ClientLeft()) return;
  // The read waiting for the next request ends with the end of stream.
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::OnBlocked() {
  std::lock_guard<std::mutex> lock(mu_);
  blocked_ = true;
  if (phase_ == Phase::kHandler && body_done_ && !watching_) ArmWatchLocked();
}

bool Connection::ClientLeft() const { return Peek(fd_) == Peeked::kEnd; }

// Notices a client that goes away while its handler runs (once the body is read, any byte or
// end of stream is news): end of stream or an error ends the request's context.
void Connection::ArmWatchLocked() {
  watching_ = true;
  // A watch's peek leaves the end of stream where it is, but the loops watch sockets
  // edge-triggered and the reactor then takes the socket for drained: a later watch on the same
  // socket (another part of the same request) waits for an edge that has passed. Looking first
  // sees a client that already left.
  if (ClientLeft()) {
    // Not under mu_: the context's callbacks are the handler's.
    net::post(sock_.get_executor(), [ctx = ctx_] { ctx.Cancel(); });
    return;
  }
  net::socket_base::message_flags peek = net::socket_base::message_peek;
  sock_.async_receive(net::buffer(&peek_, 1), peek,
                      [self = shared_from_this(), gen = gen_, ctx = ctx_](ErrorCode ec, size_t n) {
                        {
                          std::lock_guard<std::mutex> lock(self->mu_);
                          if (gen != self->gen_) return;  // the handler has returned
                          self->watching_ = false;
                        }
                        if (ec == net::error::operation_aborted) return;
                        // Bytes of a pipelined request: stop watching; the next read takes them.
                        if (!ec && n > 0) return;
                        ctx.Cancel();
                      });
}

}  // namespace base::http
