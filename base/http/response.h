// Writing an HTTP answer, and the raw connection a handler can take over.
//
// A ResponseWriter belongs to one request and is used by its handler's thread only. Headers may
// be changed until the status line goes out (WriteHeader, or the first Write that fills the
// buffer, or Flush). Without a Content-Length, a body that ends within the buffer is sent with
// its length and a longer one is sent chunked. Answers to HEAD carry headers only.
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

namespace base::http {

namespace internal {
class Suspendable;
}  // namespace internal

// A connection taken over from the server (Hijack). Read and Write may run on two threads at
// once; Close may be called from any thread and wakes both.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of a connected socket; pending holds bytes already read from it.
  Conn(int fd, std::string pending, std::string remote_addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; returns 0 at end of stream. Errors with kDeadlineExceeded after the
  // read deadline.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of data. Errors with kDeadlineExceeded after the write deadline.
  Status Write(std::string_view data);
  // Sets or clears (nullopt) the time after which reads fail.
  void SetReadDeadline(std::optional<Clock::time_point> t);
  // Sets or clears (nullopt) the time after which writes fail.
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  // Shuts down the sending side (the peer reads end of stream).
  void CloseWrite();
  // Shuts the connection down in both directions; blocked reads and writes return.
  void Close();
  // Returns the socket, for poll(2); it stays owned by the Conn.
  int fd() const { return fd_; }
  // Returns the peer address ("ip:port", "@" for a Unix socket peer).
  const std::string& remote_addr() const { return remote_addr_; }

 private:
  struct Deadlines;
  int fd_;                       // non-blocking socket, closed by the destructor only
  std::string pending_;          // bytes read before the take-over, returned first (reader only)
  std::string remote_addr_;
  std::unique_ptr<Deadlines> deadlines_;
};

// An answer that goes on after its handler has returned (ResponseWriter::Detach), so that one
// producer can feed many clients (a feed, a log being followed) without a thread waiting for
// each. Its methods may be called from any thread.
class Stream {
 public:
  // Ends the answer (End) if it has not ended.
  virtual ~Stream() = default;
  // Sends data as one piece, without waiting for the client. Errors once the client is gone,
  // the answer has ended, or more than 1 MiB waits to go out (the slow client is then dropped).
  virtual Status Write(std::string_view data) = 0;
  // Ends the answer; the connection goes on with the client's next request.
  virtual void End() = 0;
  // Returns the request's context: it ends when the client goes away, when the answer ends, or
  // when the server closes the connection at its shutdown deadline.
  virtual const base::Context& context() const = 0;
  // Returns the bytes written and not yet sent.
  virtual size_t buffered() const = 0;
};

// The rest of an answer's body, sent without a thread waiting for a slow client
// (ResponseWriter::DetachBody): a relay reads its next piece only once the client has taken the
// last one, so it holds one piece and its connections, never a thread. Used by one producer at a
// time, from the thread that runs its callbacks.
class AsyncBody {
 public:
  // How Send went.
  enum class Sent {
    kNow,     // the socket took all of it; done is never called
    kLater,   // the rest goes out as the client takes it; done runs on the connection's loop
    kFailed,  // the answer has ended as failed (the client is gone or too slow); done never runs
  };
  // Fails the answer (the connection is dropped) unless End was called.
  virtual ~AsyncBody() = default;
  // Sends data as the answer's next bytes, framed as the answer is (chunks, or a declared
  // length: bytes past it fail the answer). data must stay valid until done runs. A client that
  // takes nothing for the write deadline, or falls behind the least pace, is dropped and done
  // gets false. One Send at a time.
  virtual Sent Send(std::string_view data, std::function<void(bool ok)> done) = 0;
  // Ends the answer; the connection goes on with the client's next request. An answer shorter
  // than its declared length ends as failed.
  virtual void End() = 0;
  // Ends the answer as failed: the connection is dropped, so the client never takes a cut answer
  // for a whole one.
  virtual void Fail() = 0;
  // Returns the request's context: it ends when the client goes away, when the answer ends, or at
  // the server's shutdown deadline.
  virtual const base::Context& context() const = 0;
};

// Where a handler writes its answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Returns the answer's headers, to change before the status line goes out.
  virtual Headers& header() = 0;
  // Sets the status; the first call wins, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 unless set). Errors once the client is gone.
  virtual Status Write(std::string_view data) = 0;
  // Sends the status line, headers and buffered body now, chunked when no length is known.
  virtual Status Flush() = 0;
  // Appends data and sends it at once, as Write then Flush. A writer on a connection sends the
  // caller's bytes as they are, without gathering them into a buffer of its own, when nothing is
  // buffered ahead of them: a relayed body passes through one buffer.
  virtual Status WriteFlush(std::string_view data) {
    if (auto s = Write(data); !s) return s;
    return Flush();
  }
  // Takes the connection over: the server writes nothing more and forgets it (shutdown does
  // not wait for it). Fails when the writer has no connection or has sent anything.
  virtual Result<std::unique_ptr<Conn>> Hijack() = 0;
  // Returns the status set so far, or 0.
  virtual int status() const = 0;
  // Drops the connection once the handler returns instead of ending the answer, so that the
  // client sees a broken answer, never a cut one taken as whole (a relayed stream that broke).
  virtual void Abort() {}
  // Hands the answer to a Stream that outlives the handler: the status line, the headers and
  // what is buffered go out now (chunked), and the handler may return without ending the answer.
  // Fails when the answer has gone out or has a declared length or no body, after Hijack, and
  // for writers without a connection.
  virtual Result<std::shared_ptr<Stream>> Detach() {
    return Fail("http: this answer cannot be detached");
  }
  // Hands the rest of the answer's body to an AsyncBody that start gets once the handler has
  // returned (on a thread of the server's, which start must not block): the status line, the
  // headers and what is buffered go out now, a declared length included, and the handler's slot
  // is free while the client takes the rest. Fails (start is dropped, the writer is as it was)
  // for answers without a body, after Hijack or Detach, and for writers without a connection.
  virtual Status DetachBody(std::function<void(std::shared_ptr<AsyncBody>)> start) {
    (void)start;
    return Fail("http: this answer's body cannot be detached");
  }
  // Before the header: takes a place for a DetachBody among the answers the request's caller
  // may have relayed to it at once; false when it has its share of them already, or the server
  // its bound (answer 503 then). The place goes back when the answer ends, or with the handler
  // when the answer was not detached. Writers that do not count them always have one.
  virtual bool ReserveDetachedBody() { return true; }
  // The server's own writer, whose handler may wait without a thread (the reverse proxy's wait
  // for its upstream); null for every other writer.
  virtual internal::Suspendable* suspendable() { return nullptr; }
};

class Request;

// A handler that waits for something without a thread (Suspend): it has returned, and its answer
// has not begun.
class Suspended {
 public:
  // The rest of the handler, run with its request and writer.
  using Rest = std::function<void(Request&, ResponseWriter&)>;

  virtual ~Suspended() = default;
  // Runs rest on the connection's loop as the rest of the handler: it may block, answer, or
  // suspend again. Callable from any thread, even before the handler has returned; only the first
  // call counts. Dropped unresumed, the answer ends as failed (the connection is dropped).
  virtual void Resume(Rest rest) = 0;
};

// Suspends w's handler from the moment it returns until the answer is resumed. No thread waits
// meanwhile; the request still counts against the server's handler cap, and its context ends
// when the client goes away. Fails for a writer that is not the server's own (a test's
// recorder), once anything of the answer has gone out, after Hijack or Detach, and while the
// request body has neither arrived whole nor been read to its end.
Result<std::shared_ptr<Suspended>> Suspend(ResponseWriter& w);

// Returns the reason phrase of an HTTP status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// Writes a plain-text error answer: text and a newline, with Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void PlainError(ResponseWriter& w, std::string_view text, int status);

// Writes a redirect to location with status (301, 302, 303, 307, 308); answers to GET and HEAD
// carry a small HTML body naming the target.
void Redirect(ResponseWriter& w, std::string_view method, std::string_view location, int status);

}  // namespace base::http
