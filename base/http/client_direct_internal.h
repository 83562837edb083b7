// Internal to base/http: Client::Start's own transport for plain HTTP to a numeric address (see
// client_direct.cc), and the reader of HTTP/1.x answers it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/io_internal.h"

namespace base::http::internal {

// Where a request sent over the loops' own connections goes.
struct DirectTarget {
  net::ip::tcp::endpoint endpoint;
  std::string host;    // the Host field
  std::string path;    // the request target
  std::string server;  // the idle list's key: address and port
  bool loopback = false;
};

// Returns where req goes when Start may send it over its loops' own connections: an "http://" URL
// with a numeric address, no user part and a target of plain visible characters; no Unix socket;
// no proxy that curl would use; a method and header fields without line breaks. Returns nullopt
// for anything else, which goes through curl, whose handling of it stays as it is.
std::optional<DirectTarget> DirectTargetOf(const ClientOptions& opt, const ClientRequest& req);

// Sends req to t (DirectTargetOf) on io's loop and reads its answer there; must run on io's own
// thread. done is called once, with what Client::Do would return; at once when ctx has ended.
void StartDirect(net::io_context& io, const base::Context& ctx, const ClientOptions& opt, ClientRequest req,
                 DirectTarget t, std::function<void(Result<ClientResponse>)> done);

// Reads one HTTP/1.x answer from the bytes of a connection, given piece by piece.
class AnswerReader {
 public:
  // head: the request was a HEAD (the answer has no body whatever it says). Bodies longer than
  // max_body are cut there (ClientResponse::truncated) and end the answer.
  AnswerReader(bool head, size_t max_body) : head_(head), max_body_(max_body) {}

  // Takes the next bytes of the connection. Returns false when they do not read as an answer
  // (error() tells why).
  bool Feed(std::string_view bytes);
  // The connection ended: returns false when the answer was not complete (error() tells why);
  // an answer whose body runs until the end is complete now.
  bool End();

  // True once the whole answer has been read.
  bool done() const { return phase_ == phase::kDone; }
  // True once any byte has come.
  bool started() const { return started_; }
  // True when the connection cannot carry another request after this answer.
  bool closes() const { return closes_; }
  const std::string& error() const { return error_; }
  ClientResponse& response() { return resp_; }

 private:
  enum class phase { kHead, kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };

  bool fail(std::string why);
  bool head(std::string_view block);
  // Appends body bytes up to the cap; returns false when the cap was reached (the answer ends).
  bool body(std::string_view bytes);
  // Takes one line (without its CR LF) from the front of pending_; false when none is whole yet.
  bool line(std::string_view& out, size_t& used);

  bool head_;
  size_t max_body_;
  ClientResponse resp_;
  phase phase_ = phase::kHead;
  std::string pending_;  // bytes not used yet: the head, or chunk framing
  uint64_t left_ = 0;    // body or chunk bytes still to come
  bool started_ = false;
  bool closes_ = false;
  std::string error_;
};

}  // namespace base::http::internal
