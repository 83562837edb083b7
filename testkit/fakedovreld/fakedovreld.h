// A scripted stand-in for dovreld, for the tests of lab: a loopback HTTP server that answers
// each route with what the test gave it (a status and a JSON body, or NDJSON lines sent one by
// one after their delays, or a dropped connection) and records every request with its answer.
// With an upstream set, requests that no script answers are passed on to it (a real dovreld),
// so a test sees exactly what lab sent and what the service answered.
//
// Methods may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"

namespace testkit::fakedovreld {

// One piece of an answer body, sent after its delay and pushed out at once.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string data;
};

// How a route answers.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<Piece> body;
  bool drop = false;  // close the connection after the first piece's delay, without an answer

  // Returns an answer of one JSON text (a newline added), sent after delay.
  static Answer JSON(int status, std::string body, std::chrono::milliseconds delay = {});
  // Returns an NDJSON answer (status 200): each line, a newline added, after its own delay.
  static Answer NDJSON(std::vector<Piece> lines);
  // Returns dovreld's error shape {"error":{"code","message"[,"details"]}} with status.
  static Answer Error(int status, std::string_view code, std::string_view message, std::string_view details = "");
};

// One request as it arrived, with what it was answered.
struct Request {
  std::string method;
  std::string path;       // decoded
  std::string raw_query;  // without "?"
  base::http::Headers headers;
  std::string body;
  int status = 0;      // the answer's status; 0 when the connection was dropped
  std::string answer;  // the answer's body

  std::string Header(std::string_view name) const { return headers.Get(name); }
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening on a free loopback port.
  base::Status Start();
  // Returns "http://127.0.0.1:<port>".
  std::string URL() const;

  // Answers method and path (decoded, any query) with answer from now on.
  void On(std::string method, std::string path, Answer answer);
  // Passes requests without a script on to upstream ("http://host:port"); without one they are
  // answered 404 in the error shape.
  void Forward(std::string upstream);

  // Returns the requests so far, oldest first.
  std::vector<Request> Requests() const;
  // Forgets the requests so far.
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit::fakedovreld
