#include <algorithm>
#include <charconv>

#include "base/http/server_internal.h"

namespace base::http {

namespace {

// Bodies up to this size that end with the handler go out with a Content-Length.
constexpr size_t kFirstFlush = 2048;
// Once the header is out, body bytes are gathered up to this size per write.
constexpr size_t kStreamBuffer = 32 * 1024;

// The first value of the field named name, or "" (no copy).
std::string_view FieldValue(const Headers& h, std::string_view name) {
  const std::string* v = h.Find(name);
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

}  // namespace

ServerWriter::ServerWriter(Connection* conn, Request& req, std::shared_ptr<ConnBody> body, bool keep_alive,
                           bool expect_continue)
    : conn_(conn),
      req_(req),
      body_(std::move(body)),
      head_(req.method() == "HEAD"),
      http11_(req.proto() == "HTTP/1.1"),
      close_(!keep_alive),
      expect_continue_(expect_continue) {}

void ServerWriter::WriteHeader(int status) {
  if (status_ != 0 || taken_ || status < 100 || status > 999) return;
  status_ = status;
}

Status ServerWriter::Write(std::string_view data) {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer handed to a stream");
  if (failed_) return Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) return Fail("http: request method or response status code does not allow body");
  if (data.empty()) return Ok();
  // Bytes past a declared length would be read as the start of the next answer.
  bool too_long = false;
  if (int64_t declared = header_sent_ ? declared_ : ParseLength(FieldValue(headers_, "Content-Length")); declared >= 0) {
    size_t room = static_cast<size_t>(declared) - std::min(written_, static_cast<size_t>(declared));
    if (data.size() > room) {
      data = data.substr(0, room);
      too_long = true;
    }
  }
  if (auto s = Append(data); !s) return s;
  if (too_long) return Fail("http: wrote more than the declared Content-Length");
  return Ok();
}

Status ServerWriter::WriteFlush(std::string_view data) {
  // Once the header is out and nothing is gathered, the bytes go from the caller's buffer
  // straight to the socket (with the chunk's frame around them): no copy into buf_, none into a
  // send buffer.
  if (!header_sent_ || !buf_.empty() || head_ || taken_ || detached_ || failed_ || data.empty() ||
      !BodyAllowed(status_)) {
    if (auto s = Write(data); !s) return s;
    return Flush();
  }
  bool too_long = false;
  if (declared_ >= 0) {
    size_t room = static_cast<size_t>(declared_) - std::min(written_, static_cast<size_t>(declared_));
    if (data.size() > room) {
      data = data.substr(0, room);
      too_long = true;
    }
  }
  written_ += data.size();
  Status s = Ok();
  if (!data.empty()) {
    if (chunked_) {
      const std::string size = Hex(data.size()) + "\r\n";
      s = conn_->SendParts({size, data, "\r\n"});
    } else {
      s = conn_->Send(data);
    }
  }
  if (!s) {
    failed_ = s.error();
    return s;
  }
  if (too_long) return Fail("http: wrote more than the declared Content-Length");
  return Ok();
}

Status ServerWriter::Append(std::string_view data) {
  if (data.empty()) return Ok();
  written_ += data.size();
  if (header_sent_ && head_) return Ok();
  if (buf_.size() + data.size() <= (header_sent_ ? kStreamBuffer : kFirstFlush)) {
    buf_.append(data);
    return Ok();
  }
  // A large write goes out from the caller's buffer, behind what is gathered: a client that reads
  // slowly then holds one copy of a large answer (the caller's), not three. The type is guessed
  // from the first bytes only while they are gathered.
  if (!header_sent_ && !headers_.Has("Content-Type")) {
    buf_.append(data);
    return SendPart(false);
  }
  return SendPart(false, data);
}

Status ServerWriter::Flush() {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer handed to a stream");
  if (status_ == 0) WriteHeader(200);
  return SendPart(false);
}

Result<std::shared_ptr<Stream>> ServerWriter::Detach() {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer already handed to a stream");
  if (failed_) return Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  if (head_ || !BodyAllowed(status_)) return Fail("http: a streamed answer needs a body");
  if (header_sent_ ? declared_ >= 0 : headers_.Has("Content-Length")) {
    return Fail("http: a streamed answer has no declared length");
  }
  // The header and what is buffered go out now; the stream writes the rest.
  if (auto s = SendPart(false); !s) return Fail(s.error());
  detached_ = true;
  return conn_->Detach(chunked_, !close_);
}

Status ServerWriter::DetachBody(std::function<void(std::shared_ptr<AsyncBody>)> start) {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer already handed to a stream");
  if (failed_) return Fail(*failed_);
  if (status_ == 0) WriteHeader(200);
  if (head_ || !BodyAllowed(status_)) return Fail("http: a detached body needs a body");
  // The header and what is buffered go out now; the relay writes the rest.
  if (auto s = SendPart(false); !s) return s;
  const int64_t left =
      declared_ >= 0 ? declared_ - static_cast<int64_t>(std::min<size_t>(written_, static_cast<size_t>(declared_))) : -1;
  detached_ = true;
  conn_->DetachBody(chunked_, !close_, left, std::move(start));
  return Ok();
}

bool ServerWriter::ReserveDetachedBody() { return taken_ || detached_ || conn_->TakeRelay(); }

Result<std::shared_ptr<Suspension>> ServerWriter::Suspend() {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer handed to a stream");
  if (suspended_) return Fail("http: handler already suspended");
  if (header_sent_ || failed_) return Fail("http: answer already started; cannot suspend");
  // A body that has arrived whole waits in the connection's buffer for the rest of the handler.
  if (body_ && !body_->eof() && !conn_->BodyArrived()) {
    return Fail("http: request body not read to its end; cannot suspend");
  }
  suspended_ = true;
  return conn_->Suspend();
}

net::any_io_executor ServerWriter::executor() { return conn_->executor(); }

Result<std::unique_ptr<Conn>> ServerWriter::Hijack() {
  auto t = TakeSocket();
  if (!t) return Fail(t.error());
  int fd = t->socket.release();
  return std::make_unique<Conn>(fd, std::move(t->pending), std::move(t->remote_addr));
}

Result<TakenSocket> ServerWriter::TakeSocket() {
  if (taken_) return Fail("http: connection has been hijacked");
  if (detached_) return Fail("http: answer handed to a stream");
  if (header_sent_) return Fail("http: answer already started; cannot take the connection over");
  auto t = conn_->Take();
  if (t) taken_ = true;
  return t;
}

void ServerWriter::Finish() {
  if (taken_ || detached_) return;
  if (failed_) {
    conn_->Finish({}, false);
    return;
  }
  if (status_ == 0) WriteHeader(200);
  (void)SendPart(true);
}

void ServerWriter::Abort() {
  if (taken_) return;
  failed_ = Error("handler failed");
}

Status ServerWriter::SendPart(bool final, std::string_view more) {
  if (failed_) {
    if (final) conn_->Finish({}, false);
    return Fail(*failed_);
  }
  if (!final && !more.empty()) {
    std::string head;
    if (!header_sent_) HeaderBlock(false, head);
    header_sent_ = true;
    Status s = Ok();
    if (head_ || !BodyAllowed(status_)) {
      s = conn_->Send(head);
    } else if (chunked_) {
      head += Hex(buf_.size() + more.size());
      head += "\r\n";
      s = conn_->SendParts({head, buf_, more, "\r\n"});
    } else {
      s = conn_->SendParts({head, buf_, more});
    }
    buf_.clear();
    if (!s) failed_ = s.error();
    return s;
  }
  // The connection's last answer's buffer, with its room: most answers fit it again.
  std::string out = conn_->SpareOut();
  if (!header_sent_) {
    HeaderBlock(final, out);
    header_sent_ = true;
  }
  bool body = !head_ && BodyAllowed(status_);
  if (body && !buf_.empty()) {
    if (chunked_) {
      out += Hex(buf_.size());
      out += "\r\n";
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
  }
  buf_.clear();
  if (final) {
    if (body && chunked_) out += "0\r\n\r\n";
    if (body && declared_ >= 0 && static_cast<int64_t>(written_) != declared_) close_ = true;
    conn_->Finish(std::move(out), !close_);
    return Ok();
  }
  if (out.empty()) return Ok();
  auto s = conn_->Send(out);
  if (!s) failed_ = s.error();
  return s;
}

void ServerWriter::HeaderBlock(bool final, std::string& out) {
  // Drop what the client has sent of an unread body, so that the connection can carry the next
  // request; a body that is not all there yet closes it instead of waiting for the client. A
  // client waiting for "100 Continue" never sent it.
  if (body_ && !body_->eof() && req_.content_length() != 0) {
    if (expect_continue_ && !body_->touched()) {
      close_ = true;
    } else if (conn_->DrainBody()) {
      body_->set_eof();
    } else {
      close_ = true;
    }
  }
  // The fields that decide the framing, found in one pass (the first of each name).
  const std::string *connection = nullptr, *length = nullptr, *te = nullptr, *type = nullptr, *encoding = nullptr;
  bool date = false;
  for (const auto& [k, v] : headers_) {
    const std::string** slot = nullptr;
    switch (k.size()) {
      case 4: date = date || EqualFold(k, "Date"); break;
      case 10: if (EqualFold(k, "Connection")) slot = &connection; break;
      case 12: if (EqualFold(k, "Content-Type")) slot = &type; break;
      case 14: if (EqualFold(k, "Content-Length")) slot = &length; break;
      case 16: if (EqualFold(k, "Content-Encoding")) slot = &encoding; break;
      case 17: if (EqualFold(k, "Transfer-Encoding")) slot = &te; break;
      default: break;
    }
    if (slot != nullptr && *slot == nullptr) *slot = &v;
  }
  if (conn_->srv_->shutting_down.load() || (connection != nullptr && EqualFold(*connection, "close"))) close_ = true;

  const int status = status_;
  bool bad_length = false;
  if (length != nullptr) {
    declared_ = ParseLength(*length);
    bad_length = declared_ < 0;
  }
  const bool user_te = te != nullptr;
  const bool identity = user_te && EqualFold(*te, "identity");
  const bool detect_type = type == nullptr && !user_te && BodyAllowed(status) && !buf_.empty() &&
                           (encoding == nullptr || encoding->empty());
  // The pointers go stale from here on, as fields are removed and added.
  if (bad_length) headers_.Del("Content-Length");
  if (detect_type) headers_.Add("Content-Type", DetectContentType(buf_));
  if (final && declared_ < 0 && !user_te && BodyAllowed(status) && (!head_ || written_ > 0)) {
    headers_.Set("Content-Length", std::to_string(written_));
    declared_ = static_cast<int64_t>(written_);
  }
  if (head_ || !BodyAllowed(status) || declared_ >= 0) {
    if (user_te) headers_.Del("Transfer-Encoding");
  } else if (http11_) {
    if (identity) {
      close_ = true;
      headers_.Del("Transfer-Encoding");
    } else {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    }
  } else {
    close_ = true;
    if (user_te) headers_.Del("Transfer-Encoding");
  }
  if (!date) headers_.Add("Date", DateNow());
  if (close_) {
    headers_.Set("Connection", "close");
  } else if (!http11_) {
    headers_.Set("Connection", "keep-alive");
  }

  char code[16];
  const auto digits = std::to_chars(code, code + sizeof code, status).ptr;
  const std::string_view number(code, static_cast<size_t>(digits - code));
  std::string_view text = StatusText(status);
  out.append("HTTP/1.1 ", 9).append(number).append(" ", 1);
  if (text.empty()) {
    out.append("status code ").append(number);
  } else {
    out.append(text);
  }
  out.append("\r\n", 2);
  AppendFields(out, headers_);
  out.append("\r\n", 2);
}

}  // namespace base::http
