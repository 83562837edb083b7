#include "base/http/client_direct_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "base/http/server.h"
#include "base/http/test_util.h"

namespace base::http {
namespace {

using internal::AnswerReader;

// Feeds the answer whole and byte by byte; both readings must agree.
struct readCase {
  std::string name;
  std::string bytes;
  bool head = false;
  size_t max_body = SIZE_MAX;
  bool ends = false;  // the connection ends after the bytes
  // What the reader must say.
  std::string error;
  int status = 0;
  std::string body;
  bool truncated = false;
  bool closes = false;
};

TEST(AnswerReader, ReadsAnswersInAnyPieces) {
  const std::vector<readCase> cases = {
      {.name = "length, kept alive",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b \r\n\r\nhello",
       .status = 200,
       .body = "hello"},
      {.name = "chunked with extension and trailer",
       .bytes = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n 012345678\r\n"
                "0\r\nT: v\r\n\r\n",
       .status = 201,
       .body = "hello 012345678"},
      {.name = "interim answer first",
       .bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       .status = 200,
       .body = "ok"},
      {.name = "1.0 body until the end",
       .bytes = "HTTP/1.0 200 OK\r\n\r\nall of it",
       .ends = true,
       .status = 200,
       .body = "all of it",
       .closes = true},
      {.name = "close asked", .bytes = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       .status = 404, .closes = true},
      {.name = "head has no body", .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", .head = true,
       .status = 200},
      {.name = "no content", .bytes = "HTTP/1.1 204 No Content\r\n\r\n", .status = 204},
      {.name = "bare line feeds", .bytes = "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", .status = 200, .body = "x"},
      {.name = "cut at the cap", .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", .max_body = 3,
       .status = 200, .body = "hel", .truncated = true, .closes = true},
      {.name = "more than the answer", .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", .status = 200,
       .body = "x", .closes = true},
      {.name = "not http", .bytes = "SSH-2.0-OpenSSH\r\n\r\n", .error = "Weird server reply"},
      {.name = "bad chunk size",
       .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       .error = "Malformed encoding found in chunked-encoding"},
      {.name = "lengths disagree",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       .error = "Invalid Content-Length: 2"},
      {.name = "ended inside the body",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe",
       .ends = true,
       .error = "transfer closed with 3 bytes remaining to read"},
      {.name = "ended inside a chunk",
       .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe",
       .ends = true,
       .error = "transfer closed with outstanding read data remaining"},
      {.name = "ended before anything", .bytes = "", .ends = true, .error = "Empty reply from server"},
  };
  for (const readCase& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " (byte by byte)" : ""));
      AnswerReader r(c.head, c.max_body);
      bool ok = true;
      if (bytewise) {
        for (size_t i = 0; ok && i < c.bytes.size() && !r.done(); ++i) ok = r.Feed(std::string_view(c.bytes).substr(i, 1));
      } else {
        ok = r.Feed(c.bytes);
      }
      if (ok && c.ends) ok = r.End();
      if (!c.error.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.error(), c.error);
        continue;
      }
      ASSERT_TRUE(ok) << r.error();
      ASSERT_TRUE(r.done());
      EXPECT_EQ(r.response().status, c.status);
      EXPECT_EQ(r.response().body, c.body);
      EXPECT_EQ(r.response().truncated, c.truncated);
      // A byte-by-byte reading stops at the answer's end, so it never sees what comes after.
      if (!(bytewise && c.name == "more than the answer")) {
        EXPECT_EQ(r.closes(), c.closes);
      }
    }
  }
  AnswerReader r(false, SIZE_MAX);
  ASSERT_TRUE(r.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  b \r\n\r\nhello"));
  EXPECT_EQ(r.response().headers.Get("X-A"), "b");
}

// A server that answers by a script: for each connection in turn, what it does with each
// request it reads (an answer to write, or "" to close without one). Its waits are bounded, so a
// script that does not match what the client does fails the test rather than hanging it.
class scriptedServer {
 public:
  explicit scriptedServer(std::vector<std::vector<std::string>> script)
      : script_(std::move(script)), thread_([this] { run(); }) {}
  ~scriptedServer() { thread_.join(); }
  std::string url(std::string_view path) const { return "http://" + listener_.addr() + std::string(path); }
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  void run() {
    for (const auto& answers : script_) {
      std::unique_ptr<testing::RawConn> c = listener_.Accept();
      if (!c->ok()) return;
      ++connections_;
      for (const std::string& answer : answers) {
        if (c->ReadUntil("\r\n\r\n").empty()) break;
        ++requests_;
        if (answer.empty()) break;
        c->Send(answer);
      }
    }
  }

  testing::RawListener listener_;
  std::vector<std::vector<std::string>> script_;
  std::atomic<int> requests_{0}, connections_{0};
  std::thread thread_;  // last: it runs on the members above
};

Result<ClientResponse> started(const Client& client, std::string url) {
  std::promise<Result<ClientResponse>> got;
  client.Start(base::Context::Background().WithTimeout(std::chrono::seconds(20)), ClientRequest{.url = std::move(url)},
               [&got](Result<ClientResponse> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

// Kept-alive connections are reused; one the server dropped, seen or not before the request went
// out on it, costs a new connection and never the request.
TEST(ClientDirect, ReusesConnectionsAndSurvivesDroppedOnes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  scriptedServer server({
      {ok, chunked, ""},  // the third request on this connection is read and dropped unanswered
      {ok},               // its retry; then the server closes this one while it is idle
      {ok},
      {""},               // a new connection that gives no answer: an error, not a retry
  });
  Client client;
  auto a = started(client, server.url("/a"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "ok");
  auto b = started(client, server.url("/b"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->body, "abc");
  EXPECT_EQ(server.connections(), 1);
  auto c = started(client, server.url("/c"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(server.connections(), 2);
  // The server closed that connection after its one answer: whether the client sees it before
  // sending or only then, the request is answered on a new one.
  auto d = started(client, server.url("/d"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, "ok");
  EXPECT_EQ(server.requests(), 5);
  auto e = started(client, server.url("/e"));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("Empty reply from server"), std::string::npos) << e.error().message();
  EXPECT_EQ(server.requests(), 6);
}

// Returns how many of this machine's TCP connections to port are open on this side: established,
// or half closed (CLOSE-WAIT: the peer has closed its side and this side still holds it).
int heldTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    size_t colon = remote.find(':');
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port && (state == "01" || state == "08")) ++n;
  }
  return n;
}

// A pooled connection the server closes while it waits for the next request is closed on this
// side too, with no request coming to find out: a server that drops idle connections (as the
// platform's does after a while) leaves none half closed, whichever way the request went.
TEST(ClientPool, DropsIdleConnectionsTheServerClosed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "started, own connections" : "waited for, through curl");
    testing::RawListener listener;
    const int port = std::stoi(listener.addr().substr(listener.addr().rfind(':') + 1));
    std::unique_ptr<testing::RawConn> conn;
    std::thread server([&] {
      conn = listener.Accept();
      if (conn->ReadUntil("\r\n\r\n").empty()) return;
      conn->Send(ok);
    });
    Client client;
    const std::string url = "http://" + listener.addr() + "/a";
    auto r = direct ? started(client, url) : client.Do(base::Context::Background().WithTimeout(std::chrono::seconds(20)),
                                                       ClientRequest{.url = url});
    server.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    ASSERT_TRUE(conn->ok());
    conn->Close();  // the server's idle timeout: the connection is kept open on the client's side
    EXPECT_TRUE(base::Eventually([&] { return heldTo(port) == 0; }, std::chrono::seconds(10)))
        << heldTo(port) << " connection(s) still held";
  }
}

// A server that drops kept-alive connections once they have been idle a while (as the platform's
// does) leaves none of a client's half closed, whichever way its last request went: waited for on a
// thread of no loop while the process serves (no request started before), followed by one that
// never went out on the connection it took, started through curl (a host name) or over the loops'
// own connections (a numeric address).
TEST(ClientPool, NoConnectionStaysHalfClosedOnceTheServerDropsIt) {
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); },
                ServerOptions{.idle_timeout = std::chrono::milliseconds(200)});
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  std::thread serving([&] { (void)server.Serve(); });
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
  const std::string url = "http://" + *addr + "/";
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto gone = base::Context::Background().WithCancel();
  gone.Cancel();
  struct Case {
    std::string name;
    std::function<void(const Client&)> use;
  };
  // The first case comes first in the process: no request has been started yet.
  const Case cases[] = {
      {"waited for on a thread of no loop", [&](const Client& c) { ASSERT_TRUE(c.Get(ctx, url)); }},
      {"one that never went out after it",
       [&](const Client& c) {
         ASSERT_TRUE(c.Get(ctx, url));
         ASSERT_FALSE(c.Get(gone, url));
       }},
      {"started through curl", [&](const Client& c) { ASSERT_TRUE(started(c, "http://localhost:" + std::to_string(port) + "/")); }},
      {"started on the loops' own connections", [&](const Client& c) { ASSERT_TRUE(started(c, url)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    c.use(client);
    EXPECT_TRUE(base::Eventually([&] { return heldTo(port) == 0; }, std::chrono::seconds(10)))
        << heldTo(port) << " connection(s) still held";
  }
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace base::http
