#include "base/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/io_internal.h"
#include "base/http/router.h"
#include "base/http/test_util.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RawConn;
using testing::ConnectFrom;
using testing::ThreadsNow;

using testing::Event;

// Returns the number of threads of this process.
// Sends a request on a new connection and returns the whole answer (the request closes).
std::string Ask(const std::string& addr, const std::string& path) {
  RawConn c(addr);
  c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return c.ReadAll();
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ServerTest, FramesAnswersOnOneKeptConnection) {
  Router router;
  router.Handle("GET /small", [](Request&, ResponseWriter& w) { (void)w.Write("hello"); });
  router.Handle("GET /big", [](Request&, ResponseWriter& w) { (void)w.Write(std::string(3000, 'x')); });
  router.Handle("GET /empty", [](Request&, ResponseWriter& w) { w.WriteHeader(204); });
  // Large writes go out from the handler's buffer, behind what was gathered before them.
  router.Handle("GET /typed", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("ab");
    (void)w.Write(std::string(40000, 'y'));
    (void)w.Write("cd");
    (void)w.Write(std::string(40000, 'z'));
  });
  router.Handle("GET /declared-big", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", "50000");
    (void)w.Write(std::string(50000, 'q'));
  });
  std::atomic<bool> overlong_refused{false};
  router.Handle("GET /declared", [&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Length", "3");
    overlong_refused = !w.Write("hello");
  });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();

  RawConn c(*addr);
  ASSERT_TRUE(c.ok());
  c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"
         "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /empty HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /declared HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /typed HTTP/1.1\r\nHost: t\r\n\r\n"
         "HEAD /typed HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /declared-big HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string out = c.ReadAll();
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 8u) << out.substr(0, 2000);
  EXPECT_NE(out.find("9c42\r\nab" + std::string(40000, 'y') + "\r\n9c42\r\ncd" + std::string(40000, 'z') +
                     "\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("Content-Length: 50000\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\n" + std::string(50000, 'q') + "HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(Count(out, "HTTP/1.1 204 No Content\r\n"), 1u);
  // Small bodies carry their length; the HEAD answer has the same length and no body.
  EXPECT_EQ(Count(out, "Content-Length: 5\r\n"), 3u);
  EXPECT_EQ(Count(out, "\r\n\r\nhello"), 2u);
  EXPECT_EQ(Count(out, "Content-Type: text/plain; charset=utf-8\r\n"), 5u);
  // A body over the first buffer goes chunked.
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(out.find("bb8\r\n" + std::string(3000, 'x') + "\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(Count(out, "Connection: close\r\n"), 1u);
  EXPECT_EQ(Count(out, "Date: "), 9u);
  // A handler cannot write past the length it declared.
  EXPECT_NE(out.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nhelHTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(overlong_refused);
}

TEST(ServerTest, RefusesBadRequests) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  struct Case {
    std::string request, status_line, body;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      // Framings whose end cannot be trusted: what follows must never run as a second request.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: bad Transfer-Encoding"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConn conn(*addr);
    conn.Send(c.request);
    std::string out = conn.ReadAll();
    EXPECT_TRUE(out.starts_with(c.status_line)) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.body)) << out;
  }
}

TEST(ServerTest, ReadsBodiesUpToTheLimit) {
  Router router;
  // Reads one byte past the limit to tell a body that is too long, as the service does.
  router.Handle("POST /limited", [](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1024 + 1);
    if (!body) return PlainError(w, body.error().message(), 400);
    if (body->size() > 1024) return PlainError(w, "too large", 413);
    (void)w.Write(std::to_string(body->size()));
  });
  router.Handle("POST /echo", [](Request& r, ResponseWriter& w) { (void)w.Write(*r.ReadBody(1 << 20)); });
  // A route whose bodies are read ahead whole: the handler gets them without another copy.
  router.Handle("POST /echo-ahead", [](Request& r, ResponseWriter& w) { (void)w.Write(*r.ReadBody(1 << 20)); },
                1 << 20);
  // The same handed over where they lie: the body then counts as read. Longer ones are read.
  router.Handle(
      "POST /held-ahead",
      [](Request& r, ResponseWriter& w) {
        std::optional<std::string_view> held = r.body_source()->HeldWhole(1 << 20);
        if (!held) return (void)w.Write("read " + *r.ReadBody(1 << 20));
        char more = 0;
        auto rest = r.Read(&more, 1);
        (void)w.Write(rest && *rest == 0 ? "held " + std::string(*held) : std::string("read again"));
      },
      1 << 20);
  ServerOptions opts;
  opts.read_ahead = [&](const Request& r) { return router.ReadAhead(r); };
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client client;
  auto post = [&](std::string path, std::string body) {
    ClientRequest req;
    req.method = "POST";
    req.url = "http://" + *addr + path;
    req.body = std::move(body);
    return client.Do(base::Context::Background(), req);
  };
  auto exact = post("/limited", std::string(1024, 'a'));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, "1024");
  // A long body is refused while the client is still sending it; the answer still arrives.
  auto huge = post("/limited", std::string(4 << 20, 'a'));
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(huge->headers.Get("Connection"), "close");
  auto again = post("/limited", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "0");
  // Read ahead whole but longer than what the handler reads: it gets its limit's worth.
  auto over = post("/limited", std::string(2000, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // Whole bodies read ahead, over and under the handler's limit, come back byte for byte, taken
  // or held; one connection carries them all, so later bodies land in the buffers of earlier ones.
  for (size_t size : {size_t{1}, size_t{300000}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{200000}}) {
    std::string sent(size, '\0');
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + (i + size) % 23);
    auto echoed = post("/echo-ahead", sent);
    ASSERT_TRUE(echoed) << size;
    EXPECT_EQ(echoed->body, sent.substr(0, 1 << 20)) << size;
    auto held = post("/held-ahead", sent);
    ASSERT_TRUE(held) << size;
    EXPECT_EQ(held->body, (size <= (1 << 20) ? "held " : "read ") + sent.substr(0, 1 << 20)) << size;
  }

  // Chunked bodies arrive decoded; "100 Continue" is sent when the handler first reads.
  RawConn c(*addr);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("hello world").find("Content-Length: 11\r\n"), std::string::npos);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  EXPECT_TRUE(c.ReadAll().ends_with("\r\n\r\nbody"));
}

TEST(ServerTest, FlushReachesTheClientWhileTheHandlerRuns) {
  Event client_saw_first;
  std::atomic<bool> handler_saw_signal{false};
  Server server([&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"n\":1}\n");
    (void)w.Flush();
    handler_saw_signal = client_saw_first.Wait();
    (void)w.Write("{\"n\":2}\n");
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  ClientRequest req;
  req.url = "http://" + *addr + "/stream";
  std::string got;
  req.on_body = [&](std::string_view piece) {
    got += piece;
    if (got.find("\"n\":1") != std::string::npos) client_saw_first.Set();
    return true;
  };
  Client client;
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(handler_saw_signal);
  EXPECT_EQ(got, "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
}

TEST(ServerTest, ClientGoingAwayEndsTheRequestContext) {
  Event started, finished;
  std::optional<Error> why;
  Server server([&](Request& r, ResponseWriter&) {
    started.Set();
    r.context().WaitFor(seconds(10));
    why = r.context().Err();
    finished.Set();
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  {
    RawConn c(*addr);
    c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(started.Wait());
  }
  ASSERT_TRUE(finished.Wait());
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->Is(base::kCanceled));
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  Event started, release;
  Server server([&](Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    (void)w.Write("done");
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  RawConn idle(*addr);  // connected, no request: closed by the shutdown
  Client client;
  auto answer = std::async(std::launch::async, [&] { return client.Get(base::Context::Background(), "http://" + *addr + "/"); });
  ASSERT_TRUE(started.Wait());

  auto shutdown = std::async(std::launch::async, [&] {
    return server.Shutdown(base::Context::Background().WithTimeout(seconds(10)));
  });
  EXPECT_EQ(serving.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(serving.get().error().Is(kServerClosed));
  idle.ReadAll();
  EXPECT_TRUE(idle.eof());
  EXPECT_EQ(shutdown.wait_for(milliseconds(100)), std::future_status::timeout);
  release.Set();
  auto resp = answer.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->headers.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  RawConn late(*addr);
  EXPECT_FALSE(late.ok());
}

TEST(ServerTest, ShutdownDeadlineClosesRemainingRequests) {
  Event started, finished;
  std::optional<Error> why;
  Server server([&](Request& r, ResponseWriter&) {
    started.Set();
    r.context().WaitFor(seconds(10));
    why = r.context().Err();
    finished.Set();
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  RawConn c(*addr);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  auto s = server.Shutdown(base::Context::Background().WithTimeout(milliseconds(200)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  ASSERT_TRUE(finished.Wait());
  EXPECT_TRUE(why.has_value());
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.eof());
}

TEST(ServerTest, HeaderTimeoutClosesSlowClients) {
  ServerOptions opts;
  opts.read_header_timeout = milliseconds(200);
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  RawConn c(*addr);
  c.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.eof());
}

// A client that ends its side right after its next request (as simple tools do) gets its answer
// and then the close: soon, not at the idle limit, though the loop may see the request and the end
// as one readiness and read only the request.
TEST(ServerTest, AClientThatEndsItsSideWithItsRequestIsClosedAfterItsAnswer) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(60);
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RawConn>(*addr);
    // A first exchange: the last request is a kept connection's next one, read without a look.
    c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(c->ReadUntil("\r\n\r\nok").find("200 OK"), std::string::npos);
    c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    c->CloseWrite();
    conns.push_back(std::move(c));
  }
  for (auto& c : conns) {
    // A read waits at most 10 s: the connection must close well before the idle limit.
    std::string out = c->ReadAll();
    EXPECT_TRUE(c->eof());
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n") && out.ends_with("ok")) << out;
  }
}

TEST(ServerTest, HijackedConnectionsAreNotWaitedFor) {
  Event taken;
  Server server([&](Request&, ResponseWriter& w) {
    auto conn = w.Hijack();
    if (!conn) return;
    taken.Set();
    (void)(*conn)->Write("raw hello\n");
    char buf[64];
    auto n = (*conn)->Read(buf, sizeof buf);
    if (n && *n > 0) (void)(*conn)->Write("echo " + std::string(buf, *n));
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  RawConn c(*addr);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(taken.Wait());
  EXPECT_EQ(c.ReadUntil("\n"), "raw hello\n");
  EXPECT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(seconds(10))));
  c.Send("ping");
  EXPECT_EQ(c.ReadAll(), "echo ping");
}

TEST(ServerTest, ListenReportsAddressesAndErrors) {
  Server server([](Request&, ResponseWriter&) {});
  auto v4 = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->starts_with("127.0.0.1:"));
  EXPECT_NE(*v4, "127.0.0.1:0");
  auto v6 = server.Listen("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->starts_with("[::1]:"));
  }
  auto taken = server.Listen(*v4);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("bind"), std::string::npos);
  EXPECT_FALSE(server.Listen("127.0.0.1"));
  EXPECT_FALSE(server.Listen("127.0.0.1:99999"));
}

// Once Shutdown returns, a new client is refused at once, even while every loop is busy: one the
// kernel took into the backlog would be reset later instead.
TEST(ServerTest, ShutdownStopsListeningBeforeItReturns) {
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("x"); });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  std::vector<std::future<void>> started;
  for (int i = 0; i < internal::UsableCpus(); ++i) {
    auto began = std::make_shared<std::promise<void>>();
    started.push_back(began->get_future());
    boost::asio::post(internal::IoFor(i), [began, released] {
      began->set_value();
      released.wait();
    });
  }
  for (auto& s : started) s.wait();

  ASSERT_TRUE(server.Shutdown(base::Context::Background()));
  RawConn late(*addr);
  EXPECT_FALSE(late.ok()) << "connected after Shutdown returned";
}

// A burst of connections, more than one batch of the backlog: each one is served, with its own
// answer.
TEST(ServerTest, EveryConnectionOfABurstIsServed) {
  Server server([](Request& r, ResponseWriter& w) { (void)w.Write(r.path()); });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<RawConn>(*addr));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i]->Send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    std::string answer = conns[i]->ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n/c" + std::to_string(i))) << i << ": " << answer;
  }
}

// A component that starts again binds the same socket path at once; the old server's Close must
// neither leave its file in the way nor remove the new one.
TEST(ServerTest, UnixSocketFileIsRemovedOnlyWhileItIsTheListeners) {
  auto dir = base::MakeTempDir("", "unix-listen-*");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/s";
  auto answering = [](std::string text) {
    return [text](Request&, ResponseWriter& w) { (void)w.Write(text); };
  };
  auto ask = [&]() -> std::string {
    Client client(ClientOptions{.timeout = seconds(10), .unix_socket = path});
    auto r = client.Get(base::Context::Background(), "http://local/");
    return r ? r->body : "error: " + r.error().message();
  };
  struct stat st {};

  auto first = std::make_unique<Server>(answering("first"));
  ASSERT_TRUE(first->ListenUnix(path));
  EXPECT_FALSE(first->ListenUnix(path)) << "an existing socket file is an error";
  ASSERT_EQ(ask(), "first");

  // Another server replaced the file while the first still ran: the first's Close leaves it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = std::make_unique<Server>(answering("second"));
  ASSERT_TRUE(second->ListenUnix(path));
  first->Close();
  first.reset();
  EXPECT_EQ(ask(), "second");

  // Once Close returns the file is gone, so a new server binds the path at once and keeps it.
  second->Close();
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  Server third(answering("third"));
  ASSERT_TRUE(third.ListenUnix(path));
  second.reset();
  EXPECT_EQ(ask(), "third");
  (void)base::RemoveAll(*dir);
}

TEST(ServerTest, TimeLimitsCloseStalledClients) {
  ServerOptions opts;
  opts.read_header_timeout = milliseconds(200);
  opts.read_body_timeout = milliseconds(200);
  opts.idle_timeout = milliseconds(200);
  // A small read-ahead, so that a body reaches its handler in a few KiB: a larger one may wait on
  // the loopback for a retransmission longer than these limits on a busy machine.
  opts.read_ahead = [](const Request&) -> size_t { return 1024; };
  std::atomic<int> ran{0};
  Router router;
  router.Handle("POST /read", [&](Request& r, ResponseWriter& w) {
    ++ran;
    auto body = r.ReadBody(1 << 20);
    if (!body) return PlainError(w, body.error().message(), 400);
    (void)w.Write(std::to_string(body->size()));
  });
  router.Handle("GET /", [&](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  // A short body that stops coming is closed before any handler runs.
  RawConn short_body(*addr);
  short_body.Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab");
  EXPECT_EQ(short_body.ReadAll(), "");
  EXPECT_TRUE(short_body.eof());
  EXPECT_EQ(ran, 0);

  // A long one reaches its handler, whose read fails; the answer closes the connection.
  RawConn long_body(*addr);
  long_body.Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(4000, 'x'));
  std::string out = long_body.ReadAll();
  EXPECT_TRUE(long_body.eof());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out.substr(0, 200);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("read body: i/o timeout\n")) << out;
  EXPECT_EQ(ran, 1);

  // A kept-alive connection that sends no next request is closed.
  RawConn idle(*addr);
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(idle.ReadAll().ends_with("\r\n\r\nok"));
  EXPECT_TRUE(idle.eof());
}

// A PUT of a 1,000,000-byte body from caller (a bearer token) of which only part is sent.
std::string StalledPut(const std::string& caller, size_t sent) {
  return "PUT /save HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + caller +
         "\r\nContent-Length: 1000000\r\n\r\n" + std::string(sent, 'x');
}

// Waits until count stops growing (the same, above zero, over one look a step apart).
template <typename T>
bool Settles(const std::atomic<T>& count, milliseconds step) {
  T last = 0;
  return base::Eventually([&] {
    const T now = count.load();
    const bool settled = now == last && now > 0;
    last = now;
    std::this_thread::sleep_for(step);
    return settled;
  });
}

// Counts the connections that have been answered (or closed) so far, without waiting.
size_t Answered(const std::vector<std::unique_ptr<RawConn>>& conns) {
  size_t n = 0;
  for (auto& c : conns) n += c->Readable() ? 1 : 0;
  return n;
}

// Opens count connections that each send a stalled PUT of sent bytes, with the caller's token
// from token(i); returns them once refused ones have had time to be answered.
std::vector<std::unique_ptr<RawConn>> StallBodies(const std::string& addr, int count, size_t sent,
                                                  const std::function<std::string(int)>& token) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_unique<RawConn>(addr));
    out.back()->Send(StalledPut(token(i), sent));
  }
  return out;
}

TEST(ServerTest, BodiesArriveBeforeTheirHandlerWithinTheirCheckedCallersShare) {
  ServerOptions opts;
  opts.max_handlers = 2;
  opts.max_body_waits_per_caller = 8;  // a peer's pool of unchecked callers: 4
  opts.max_body_memory = 4 << 20;      // a checked caller: 1 MiB; a pool: 256 KiB
  // The application vouches for tokens that start with "good-" only.
  opts.body_caller = [](const Request& r) {
    std::string auth = r.Header("Authorization");
    return auth.starts_with("Bearer good-") ? auth.substr(7) : std::string();
  };
  std::atomic<int> saves{0};
  Router router;
  router.Handle(
      "PUT /save",
      [&](Request& r, ResponseWriter& w) {
        ++saves;
        auto body = r.ReadBody(2 << 20);
        if (!body) return PlainError(w, body.error().message(), 400);
        (void)w.Write(std::to_string(body->size()));
      },
      2 << 20);
  router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  opts.read_ahead = [&](const Request& r) { return router.ReadAhead(r); };
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto refusedAll = [](std::vector<std::unique_ptr<RawConn>>& conns) {
    for (auto& c : conns) {
      if (!c->Readable()) continue;
      std::string out = c->ReadAll();
      EXPECT_TRUE(out.ends_with("503 Service Unavailable: too many request bodies in progress")) << out;
    }
  };

  // A checked caller's ten stalled bodies: eight wait for their bytes (more than the handlers
  // there are), the other two are refused, whichever came first.
  auto good = StallBodies(*addr, 10, 30000, [](int) { return "good-a"; });
  ASSERT_TRUE(base::Eventually([&] { return Answered(good) >= 2; }));
  // Made-up tokens are no callers of their own: they share the address's pool, whose 256 KiB
  // hold three bodies of 70,000 bytes (every byte counts, the first 64 KiB too).
  auto bogus = StallBodies(*addr, 6, 70000, [](int i) { return "bogus-" + std::to_string(i); });
  ASSERT_TRUE(base::Eventually([&] { return Answered(bogus) >= 3; }));
  EXPECT_EQ(Answered(good), 2u);
  EXPECT_EQ(Answered(bogus), 3u);
  refusedAll(good);
  refusedAll(bogus);
  EXPECT_EQ(saves, 0) << "no handler runs before its body is there";

  // Handlers stay free for everyone, and another checked caller's body has a share of its own.
  EXPECT_TRUE(Ask(*addr, "/").ends_with("\r\n\r\nok"));
  RawConn other(*addr);
  other.Send(StalledPut("good-b", 70000));
  other.Send(std::string(1000000 - 70000 - 1, 'y'));
  EXPECT_FALSE(other.Readable());
  other.Send("y");
  EXPECT_TRUE(other.ReadUntil("1000000").ends_with("\r\n\r\n1000000"));
  EXPECT_EQ(saves, 1);

  // A checked caller's waiting bodies hold at most its share of the memory: two of 600 KB each
  // do not fit in 1 MiB.
  auto big = StallBodies(*addr, 2, 600000, [](int) { return "good-c"; });
  ASSERT_TRUE(base::Eventually([&] { return Answered(big) >= 1; }));
  refusedAll(big);
}

TEST(ServerTest, AChunkLineWithoutEndDoesNotGrowTheReadBuffer) {
  ServerOptions opts;
  opts.max_header_bytes = 8 * 1024;
  std::atomic<bool> read_whole{false};
  Server server(
      [&](Request& r, ResponseWriter& w) {
        read_whole = r.ReadBody(1 << 30).has_value();
        (void)w.Write("read");
      },
      opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  // Read ahead by the loop (the first chunk line) or by the handler (a later one).
  for (std::string first : {"", "5\r\nhello\r\n"}) {
    RawConn c(*addr);
    c.Send("PUT / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + first + "10;ext=");
    for (int i = 0; i < 64 && !c.Readable(); ++i) c.Send(std::string(16 * 1024, 'x'));
    ASSERT_TRUE(base::Eventually([&] { return c.Readable(); })) << "the line is still taken in";
    EXPECT_FALSE(read_whole);
  }
}

TEST(ServerTest, ALateByteDoesNotRenewTheWaitForABody) {
  // Read ahead by the server, or read by the handler past the server's first 64 KiB.
  for (bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read by the handler");
    ServerOptions opts;
    opts.read_body_timeout = milliseconds(300);
    opts.min_body_rate = 1 << 20;
    Router router;
    router.Handle(
        "PUT /save",
        [&](Request& r, ResponseWriter& w) {
          auto body = r.ReadBody(2 << 20);
          if (!body) return PlainError(w, body.error().message(), 400);
          (void)w.Write(std::to_string(body->size()));
        },
        2 << 20);
    if (ahead) opts.read_ahead = [&](const Request& r) { return router.ReadAhead(r); };
    Server server(router.AsHandler(), opts);
    auto addr = server.Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);

    // One byte every 20 ms never waits out the 300 ms, but falls far behind 1 MiB/s.
    RawConn c(*addr);
    c.Send(StalledPut("a", 70000));
    for (int i = 0; i < 200 && !c.Readable(); ++i) {
      c.Send("x");
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(c.Readable()) << "the trickle is still waited for";
    std::string out = c.ReadAll();
    EXPECT_TRUE(out.empty() || out.ends_with("read body: i/o timeout\n")) << out;
  }
}

TEST(ServerTest, CapsConnectionsAndHandlers) {
  ServerOptions opts;
  opts.max_connections = 4;
  opts.max_handlers = 2;
  std::atomic<int> bodies{0};  // heads of requests with a body the server has taken
  opts.read_ahead = [&](const Request&) -> size_t {
    ++bodies;
    return 64 * 1024;
  };
  Event release, both;
  std::atomic<int> started{0};
  Router router;
  router.Handle("GET /block", [&](Request&, ResponseWriter& w) {
    if (++started == 2) both.Set();
    release.Wait();
    (void)w.Write("released");
  });
  router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  RawConn a(*addr), b(*addr);
  a.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  b.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(both.Wait());
  // Both handlers run: a third request is refused, not queued.
  std::string busy = Ask(*addr, "/");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_TRUE(busy.ends_with("503 Service Unavailable: too many requests in progress")) << busy;

  // Four connections are open (the refused one above is closing and does not count), all with a
  // request in progress: the fifth is refused at once.
  RawConn e(*addr), f(*addr);
  e.Send("PUT /block HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nxx");
  f.Send("PUT /block HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nxx");
  ASSERT_TRUE(base::Eventually([&] { return bodies == 2; }));
  std::string full = Ask(*addr, "/");
  EXPECT_TRUE(full.ends_with("503 Service Unavailable: too many open connections")) << full;

  // Once the handlers return, the counts are back: two new handlers may run.
  release.Set();
  EXPECT_TRUE(a.ReadUntil("released").ends_with("released"));
  EXPECT_TRUE(b.ReadUntil("released").ends_with("released"));
  a.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(a.ReadUntil("\r\n\r\nok").ends_with("ok"));
  EXPECT_TRUE(b.ReadUntil("\r\n\r\nok").ends_with("ok"));
}



// A server with opts whose "GET /block" holds its handler until release is set and "GET /"
// answers "ok" at once: connections with a request in progress beside quiet ones.
struct BlockingServer {
  explicit BlockingServer(ServerOptions opts) {
    router.Handle("GET /block", [this](Request&, ResponseWriter& w) {
      ++blocked;
      release.Wait();
      (void)w.Write("released");
    });
    router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    server = std::make_unique<Server>(router.AsHandler(), opts);
    if (auto a = server->Listen("127.0.0.1:0")) addr = *a;
  }
  ~BlockingServer() { release.Set(); }

  Event release;
  std::atomic<int> blocked{0};
  Router router;
  std::unique_ptr<Server> server;
  std::string addr;  // empty when it could not listen
};

TEST(ServerTest, ConnectionCapClosesTheOldestQuietConnectionsFirst) {
  ServerOptions opts;
  opts.max_connections = 4;
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());

  // One request in progress, then three connections without one, quiet in this order: kept
  // alive after an answer, silent from the start, halfway through a head (connections are
  // taken in the order they came; a new one is quiet from then on).
  RawConn busy(b.addr);
  busy.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  RawConn idle(b.addr);
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("\r\n\r\nok").ends_with("ok"));
  // The client reads its answer a moment before the server counts the connection quiet.
  ASSERT_TRUE(base::Eventually([&] { return b.server->quiet_connections() == 1; }));
  RawConn silent(b.addr);
  RawConn partial(b.addr);
  partial.Send("GET / HTTP/1.1\r\nHost:");
  ASSERT_TRUE(base::Eventually([&] { return b.server->quiet_connections() == 3; }));

  // Each newcomer is served, and the oldest quiet connection goes for it; the newcomers stay
  // (kept alive, the youngest quiet ones).
  std::vector<RawConn*> order = {&idle, &silent, &partial};
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<RawConn>(b.addr));
    newcomers.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(newcomers.back()->ReadUntil("\r\n\r\nok").ends_with("ok"));
    ASSERT_TRUE(base::Eventually([&] { return order[i]->Readable(); }));
    EXPECT_EQ(order[i]->ReadAll(), "");
    EXPECT_TRUE(order[i]->eof());
    for (size_t j = i + 1; j < order.size(); ++j) EXPECT_FALSE(order[j]->Readable()) << j;
  }
  EXPECT_FALSE(busy.Readable()) << busy.ReadAll();
  // Gone before the next ones come, or those could be closed as quiet while the server has not
  // yet read their heads.
  ASSERT_TRUE(base::Eventually([&] { return b.server->quiet_connections() == 3; }));
  newcomers.clear();
  ASSERT_TRUE(base::Eventually([&] { return b.server->quiet_connections() == 0; }));

  // When every connection has a request in progress, a newcomer is refused.
  std::vector<std::unique_ptr<RawConn>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<RawConn>(b.addr));
    more.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 4; }));
  std::string full = Ask(b.addr, "/");
  EXPECT_TRUE(full.ends_with("503 Service Unavailable: too many open connections")) << full;
  b.release.Set();
  EXPECT_TRUE(busy.ReadUntil("released").ends_with("released"));
  for (auto& c : more) EXPECT_TRUE(c->ReadUntil("released").ends_with("released"));
}

// A caller whose requests hang takes only its share of the handlers: its next request is refused,
// and everyone else's still run.
TEST(ServerTest, ACallerRunsAtMostItsShareOfTheHandlers) {
  ServerOptions opts;
  opts.max_handlers = 8;
  opts.max_handlers_per_caller = 2;  // a peer's pool of unchecked callers: 1
  opts.handler_queue_wait = milliseconds(0);  // refused at once (the next test has them wait)
  opts.body_caller = [](const Request& r) {
    std::string auth = r.Header("Authorization");
    return auth.starts_with("Bearer good-") ? auth.substr(7) : std::string();
  };
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  auto request = [](const std::string& path, const std::string& token) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: t\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    return head + "\r\n";
  };
  const std::string refused = "503 Service Unavailable: too many requests from this caller in progress";

  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* token : {"good-a", "good-a", ""}) {
    held.push_back(std::make_unique<RawConn>(b.addr));
    held.back()->Send(request("/block", token));
  }
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 3; }));
  // good-a and the unchecked pool are at their share; good-b and the handlers left are not.
  for (const char* token : {"good-a", ""}) {
    RawConn c(b.addr);
    c.Send(request("/", token));
    std::string out = c.ReadAll();
    EXPECT_TRUE(out.ends_with(refused)) << token << ": " << out;
  }
  RawConn other(b.addr);
  other.Send(request("/", "good-b"));
  EXPECT_TRUE(other.ReadUntil("\r\n\r\nok").ends_with("ok"));
  EXPECT_EQ(b.blocked, 3);

  // Handlers that return give their share back.
  b.release.Set();
  for (auto& c : held) EXPECT_TRUE(c->ReadUntil("released").ends_with("released"));
  for (const char* token : {"good-a", ""}) {
    RawConn c(b.addr);
    c.Send(request("/", token));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\nok").ends_with("ok")) << token;
  }
}

// However many callers hang all the handlers they may, handlers stay for the others: past a
// caller's first few, its handlers count against one bound for all (half of the handlers), and
// the last eighth goes only to callers that run few. A health check needs no handler at all.
TEST(ServerTest, HeavyCallersLeaveHandlersForTheOthers) {
  ServerOptions opts;
  opts.max_handlers = 64;  // 4 free per caller, 32 past them together, the last 8 for light callers
  opts.max_handlers_per_caller = 32;
  opts.handler_queue_wait = milliseconds(0);
  opts.body_caller = [](const Request& r) { return r.Header("Authorization").substr(std::min<size_t>(7, r.Header("Authorization").size())); };
  opts.screen = [](const Request& r) -> std::optional<HeadAnswer> {
    if (r.path() != "/health") return std::nullopt;
    return HeadAnswer{.status = 200, .body = "healthy", .keep = true};
  };
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  auto request = [](const std::string& path, const std::string& who) {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + who + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawConn>> held;
  auto hang = [&](const std::string& who, int n) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawConn>(b.addr));
      held.back()->Send(request("/block", who));
    }
  };
  auto served = [&](const std::string& who) {
    RawConn c(b.addr);
    c.Send(request("/", who));
    return c.ReadUntil("\r\n\r\nok").ends_with("ok");
  };

  // Three callers that each ask for their whole share hold 4 + 4 + 4 + 32 of the 64.
  for (const char* who : {"a", "b", "c"}) hang(who, 32);
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 44; }));
  EXPECT_TRUE(served("d"));
  // Any number of them (one after the other): the last eight handlers go one by one to callers
  // that run none.
  for (const char* who : {"e", "f", "g", "h", "i", "j", "k", "l"}) {
    const int before = b.blocked;
    hang(who, 8);
    ASSERT_TRUE(base::Eventually([&] {
      size_t refused = 0;
      for (size_t i = held.size() - 8; i < held.size(); ++i) refused += held[i]->Readable();
      return static_cast<size_t>(b.blocked - before) + refused == 8;
    }));
  }
  EXPECT_EQ(b.blocked, 61);
  EXPECT_TRUE(served("m"));
  // The health check is answered on the loop, and its connection kept for the next request.
  RawConn health(b.addr);
  health.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string out = health.ReadAll();
  EXPECT_EQ(Count(out, "healthy"), 2u) << out;
  EXPECT_EQ(Count(out, "Connection: close"), 1u) << out;
  ASSERT_TRUE(base::Eventually([&] {
    size_t answered = 0;
    for (auto& c : held) answered += c->Readable();
    return answered == held.size() - 61;
  }));
  size_t refused = 0;
  for (auto& c : held) {
    if (c->Readable()) refused += c->ReadAll().ends_with("too many requests from this caller in progress");
  }
  EXPECT_EQ(refused, held.size() - 61);
  b.release.Set();
}

// A credential the server does not know is checked before its request takes a handler, holding
// neither a handler nor a thread: the pool of the address is left to requests without one, and
// a credential found good has its own share at once.
TEST(ServerTest, NewCredentialsAreCheckedBeforeTheyTakeAHandler) {
  ServerOptions opts;
  opts.max_handlers_per_caller = 2;  // the address's pool: 1
  opts.handler_queue_wait = milliseconds(0);
  opts.max_checks_per_peer = 2;
  std::mutex mu;
  std::set<std::string> good;
  std::vector<std::pair<std::string, std::function<void()>>> checks;  // in progress
  auto token = [](const Request& r) {
    const std::string& auth = r.Header("Authorization");
    return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  };
  opts.body_caller = [&](const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    return good.contains(token(r)) ? token(r) : std::string();
  };
  opts.vouch = [&](Request& r, std::function<void()> done) {
    if (token(r).empty()) return false;
    if (done) {
      std::lock_guard<std::mutex> lock(mu);
      checks.emplace_back(token(r), std::move(done));
    }
    return true;
  };
  // Ends the check of the credential that was asked for n-th, as good or not.
  auto answer = [&](size_t n, bool ok) {
    std::function<void()> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ok) good.insert(checks[n].first);
      done = checks[n].second;
    }
    done();
  };
  auto pending = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return checks.size();
  };
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  auto request = [](const std::string& path, const std::string& tok) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!tok.empty()) head += "Authorization: Bearer " + tok + "\r\n";
    return head + "\r\n";
  };
  const std::string pool_full = "503 Service Unavailable: too many requests from this caller in progress";

  // The pool's one handler is taken by a request without a credential.
  RawConn anonymous(b.addr);
  anonymous.Send(request("/block", ""));
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  // Two new credentials wait for their checks; a third finds the address's checks all taken.
  RawConn fresh(b.addr), madeUp(b.addr), third(b.addr);
  fresh.Send(request("/", "fresh"));
  ASSERT_TRUE(base::Eventually([&] { return pending() == 1; }));
  madeUp.Send(request("/", "made-up"));
  ASSERT_TRUE(base::Eventually([&] { return pending() == 2; }));
  third.Send(request("/", "third"));
  EXPECT_TRUE(third.ReadAll().ends_with("503 Service Unavailable: too many new credentials being checked"));
  // A good one runs as its own caller, though the pool is full; a bad one goes to the pool.
  answer(0, true);
  EXPECT_TRUE(fresh.ReadAll().ends_with("\r\n\r\nok"));
  answer(1, false);
  EXPECT_TRUE(madeUp.ReadAll().ends_with(pool_full));
  // Checks that ended leave room for the next; a request without a credential is not checked.
  RawConn after(b.addr), none(b.addr);
  after.Send(request("/", "after"));
  ASSERT_TRUE(base::Eventually([&] { return pending() == 3; }));
  none.Send(request("/", ""));
  EXPECT_TRUE(none.ReadAll().ends_with(pool_full));
  answer(2, true);
  EXPECT_TRUE(after.ReadAll().ends_with("\r\n\r\nok"));
  b.release.Set();
  EXPECT_TRUE(anonymous.ReadAll().ends_with("released"));
}

// A request over its caller's share waits its turn in a bounded queue of the caller's own: served
// when one of the caller's handlers returns within the wait, refused 503 after it, and refused at
// once when the queue is full; other callers are not held up meanwhile.
TEST(ServerTest, ARequestOverItsCallersShareWaitsItsTurn) {
  ServerOptions opts;
  opts.max_handlers = 8;
  opts.max_handlers_per_caller = 1;
  opts.max_queued_per_caller = 2;
  opts.handler_queue_wait = seconds(30);
  opts.body_caller = [](const Request& r) { return r.Header("Authorization"); };
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  auto request = [](const std::string& path, const std::string& who) {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + who + "\r\n\r\n";
  };
  const std::string refused = "503 Service Unavailable: too many requests from this caller in progress";

  RawConn held(b.addr);
  held.Send(request("/block", "a"));
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  // Three more of a's: two wait, whichever came last is refused at once.
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConn>(b.addr));
    waiting.back()->Send(request("/", "a"));
  }
  ASSERT_TRUE(base::Eventually([&] { return Answered(waiting) == 1; }));
  for (auto& c : waiting) {
    if (c->Readable()) {
      std::string out = c->ReadAll();
      EXPECT_TRUE(out.ends_with(refused));
      // When to come back: the turns of those queued ahead, each up to the wait (at most 60 s).
      EXPECT_NE(out.find("\r\nRetry-After: 60\r\n"), std::string::npos) << out;
    }
  }
  // Another caller is served meanwhile.
  RawConn other(b.addr);
  other.Send(request("/", "b"));
  EXPECT_TRUE(other.ReadUntil("\r\n\r\nok").ends_with("ok"));
  EXPECT_EQ(Answered(waiting), 1u);

  // a's handler returns: the two waiting ones run in turn.
  b.release.Set();
  EXPECT_TRUE(held.ReadUntil("released").ends_with("released"));
  size_t served = 0;
  for (auto& c : waiting) served += c->ReadUntil("\r\n\r\nok").ends_with("ok") ? 1 : 0;
  EXPECT_EQ(served, 2u);
}

TEST(ServerTest, AQueuedRequestWhoseClientLeftNeverRuns) {
  ServerOptions opts;
  opts.max_handlers_per_caller = 1;
  opts.max_queued_per_caller = 1;
  opts.handler_queue_wait = seconds(30);
  opts.body_caller = [](const Request& r) { return r.Header("Authorization"); };
  BlockingServer b(opts);
  std::atomic<int> ran{0};
  b.router.Handle("GET /work", [&](Request&, ResponseWriter& w) {
    ++ran;
    (void)w.Write("worked");
  });
  ASSERT_FALSE(b.addr.empty());
  RawConn held(b.addr);
  held.Send("GET /block HTTP/1.1\r\nHost: t\r\nAuthorization: a\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  // Of two more of a's, one waits its turn and the other is refused at once: then the one in
  // the queue is known, and its client leaves.
  std::vector<std::unique_ptr<RawConn>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(std::make_unique<RawConn>(b.addr));
    more.back()->Send("GET /work HTTP/1.1\r\nHost: t\r\nAuthorization: a\r\n\r\n");
  }
  ASSERT_TRUE(base::Eventually([&] { return Answered(more) == 1; }));
  for (auto& c : more) {
    if (!c->Readable()) c->Close();
  }
  // Its turn comes and goes to nobody: the next request of a's runs, and only it works.
  b.release.Set();
  EXPECT_TRUE(held.ReadUntil("released").ends_with("released"));
  RawConn next(b.addr);
  next.Send("GET /work HTTP/1.1\r\nHost: t\r\nAuthorization: a\r\n\r\n");
  EXPECT_TRUE(next.ReadUntil("worked").ends_with("\r\n\r\nworked"));
  EXPECT_EQ(ran, 1);
}

TEST(ServerTest, AQueuedRequestIsRefusedWhenItsWaitIsOver) {
  ServerOptions opts;
  opts.max_handlers_per_caller = 2;  // a peer's pool of unchecked callers: 1
  opts.handler_queue_wait = milliseconds(200);
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  RawConn held(b.addr);
  held.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  std::string out = Ask(b.addr, "/");
  EXPECT_TRUE(out.ends_with("503 Service Unavailable: too many requests from this caller in progress")) << out;
  EXPECT_NE(out.find("\r\nRetry-After: 1\r\n"), std::string::npos) << out;
  // The refusal gave nothing away: once the handler returns, the pool runs again.
  b.release.Set();
  EXPECT_TRUE(held.ReadUntil("released").ends_with("released"));
  EXPECT_TRUE(Ask(b.addr, "/").ends_with("\r\n\r\nok"));
}

// A client that stops reading its answer is closed once the answer has waited past the head
// start and fallen behind the least pace: the handler's write fails and the handler returns, a
// detached stream ends, and the connection's memory goes with it.
TEST(ServerTest, AClientThatStopsReadingItsAnswerIsClosed) {
  ServerOptions opts;
  opts.write_timeout = milliseconds(300);
  opts.min_write_rate = 4096;
  std::atomic<int> returned{0};
  std::mutex mu;
  std::string write_error;
  std::shared_ptr<Stream> stream;
  Router router;
  router.Handle("GET /download", [&](Request&, ResponseWriter& w) {
    const std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 1024; ++i) {
      if (auto s = w.Write(piece); !s) {
        std::lock_guard<std::mutex> lock(mu);
        write_error = s.error().message();
        break;
      }
    }
    ++returned;
  });
  router.Handle("GET /follow", [&](Request&, ResponseWriter& w) {
    auto s = w.Detach();
    if (!s) return PlainError(w, s.error().message(), 500);
    std::lock_guard<std::mutex> lock(mu);
    stream = std::move(*s);
  });
  router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  RawConn download(*addr, 4096);
  download.Send("GET /download HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return returned == 1; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(write_error.find("i/o timeout"), std::string::npos) << write_error;
  }

  RawConn follow(*addr, 4096);
  follow.Send("GET /follow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return stream != nullptr;
  }));
  // Quickly until the system's buffers are full and bytes wait, then slowly: the waiting bytes
  // stay far below the stream's own bound, so only the time limit can end it.
  bool ended = false;
  for (int i = 0; i < 4096 && stream->buffered() == 0 && !ended; ++i) {
    ended = !stream->Write(std::string(64 * 1024, 's'));
  }
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !stream->Write(std::string(8 * 1024, 's')) || stream->context().Done();
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(stream->buffered(), size_t{512} << 10);
  EXPECT_TRUE(Ask(*addr, "/").ends_with("\r\n\r\nok"));
}

// What a client leaves unread waits in the system's buffers only up to a small bound: the writer
// waits beyond it, so that stalled clients cannot fill the machine's TCP memory, which would slow
// every other connection.
TEST(ServerTest, AnAnswerItsClientLeavesUnreadFillsNoLargeSendBuffer) {
  std::atomic<size_t> written{0};
  Router router;
  router.Handle("GET /download", [&](Request&, ResponseWriter& w) {
    const std::string piece(16 * 1024, 'd');
    for (int i = 0; i < 1024 && w.Write(piece); ++i) written += piece.size();
  });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  RawConn download(*addr, 4096);
  download.Send("GET /download HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(Settles(written, milliseconds(200)));
  EXPECT_LT(written.load(), size_t{512} << 10);
}

// A client that sends requests and reads no answers gets no more of them served than a small
// bound of answers waiting unsent; once it reads, the rest are served on the same connection.
TEST(ServerTest, UnreadAnswersStopFurtherPipelinedRequests) {
  std::atomic<int> served{0};
  Router router;
  router.Handle("GET /page", [&](Request&, ResponseWriter& w) {
    ++served;
    (void)w.Write(std::string(4096, 'p'));
  });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  constexpr int kRequests = 2000;  // 8 MB of answers
  RawConn c(*addr, 16 * 1024);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /page HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(requests);
  // The count settles well below the requests sent.
  ASSERT_TRUE(Settles(served, milliseconds(100)));
  EXPECT_LT(served.load(), kRequests / 4);
  // Reading the answers lets the rest through.
  EXPECT_EQ(Count(c.ReadCount("HTTP/1.1 200 OK", kRequests), "HTTP/1.1 200 OK"), static_cast<size_t>(kRequests));
  EXPECT_EQ(served.load(), kRequests);
}

// Bodies of unchecked callers hold at most half of the read-ahead memory together, however many
// addresses they come from: a checked caller's body still finds room.
TEST(ServerTest, UncheckedBodiesLeaveHalfTheMemoryToCheckedCallers) {
  ServerOptions opts;
  opts.max_body_memory = 4 << 20;  // per address's pool 256 KiB; unchecked ones together 2 MiB
  opts.body_caller = [](const Request& r) {
    std::string auth = r.Header("Authorization");
    return auth.starts_with("Bearer good-") ? auth.substr(7) : std::string();
  };
  Router router;
  router.Handle(
      "PUT /save",
      [](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(2 << 20);
        (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
      },
      2 << 20);
  opts.read_ahead = [&](const Request& r) { return router.ReadAhead(r); };
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  // Nine addresses, each a stalled body of 250,000 bytes: the first eight fill the half. Each is
  // in before the next is sent, so that no two bodies are on their way at once, when both could
  // meet a full pool.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 2; i <= 10; ++i) {
    stalled.push_back(std::make_unique<RawConn>(ConnectFrom("127.0.0." + std::to_string(i), *addr)));
    stalled.back()->Send(StalledPut("bogus", 250000));
    if (i < 10) {
      ASSERT_TRUE(base::Eventually([&] { return server.body_memory() == size_t(i - 1) * 250000; }));
    }
  }
  ASSERT_TRUE(base::Eventually([&] { return stalled.back()->Readable(); }));
  EXPECT_EQ(Answered(stalled), 1u) << "only the ninth refused";
  EXPECT_TRUE(stalled.back()->ReadAll().ends_with("too many request bodies in progress"));
  // A checked caller's whole body of 1,000,000 bytes goes through.
  RawConn good(*addr);
  good.Send(StalledPut("good-a", 1000000));
  EXPECT_TRUE(good.ReadUntil("\r\n\r\n1000000").ends_with("1000000"));
}

TEST(ServerTest, APeersConnectionsAreBoundedByThePeersOwn) {
  ServerOptions opts;
  opts.max_connections_per_peer = 2;
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  auto ask = [&](const std::string& from) {
    RawConn c(ConnectFrom(from, b.addr));
    c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return c.ReadAll();
  };

  // Peer 127.0.0.1 holds its bound: one idle connection, one busy.
  RawConn idle(b.addr);
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("\r\n\r\nok").ends_with("ok"));
  RawConn busy(b.addr);
  busy.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  // Its next connection costs it its idle one.
  EXPECT_TRUE(ask("127.0.0.1").ends_with("\r\n\r\nok"));
  ASSERT_TRUE(base::Eventually([&] { return idle.Readable(); }));
  EXPECT_EQ(idle.ReadAll(), "");
  // With both busy, it gets no more; another peer is not affected.
  RawConn busy2(b.addr);
  busy2.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 2; }));
  EXPECT_TRUE(ask("127.0.0.1").ends_with("503 Service Unavailable: too many open connections"));
  EXPECT_TRUE(ask("127.0.0.2").ends_with("\r\n\r\nok"));
  b.release.Set();
  EXPECT_TRUE(busy.ReadUntil("released").ends_with("released"));
  EXPECT_TRUE(busy2.ReadUntil("released").ends_with("released"));
}

// Large request heads count against the server's head memory, from their first byte past a
// connection's free part until their request runs: one address's unfinished (or queued) heads
// hold at most its share, the next one is refused before it grows, and small heads and other
// addresses are served.
TEST(ServerTest, LargeHeadsHoldAtMostTheirAddressesShareOfTheHeadMemory) {
  ServerOptions opts;
  opts.max_head_memory = 1 << 20;  // an address: 128 KiB; 8 KiB of each head free
  opts.max_handlers_per_caller = 2;  // an address's pool: one handler, the rest queued
  opts.handler_queue_wait = std::chrono::hours(1);
  opts.body_caller = [](const Request& r) { return r.Header("Authorization") == "Bearer good-a" ? "a" : ""; };
  BlockingServer b(opts);
  ASSERT_FALSE(b.addr.empty());
  const std::string head = "GET /block HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'a');
  // Counted: what the buffer may hold after its next read (4 KiB), past the free 8 KiB.
  const size_t charge = head.size() - 4096;

  // A running request's head is not counted (running handlers bound those); a queued one's is.
  RawConn running(b.addr);
  running.Send(head + "\r\n\r\n");
  ASSERT_TRUE(base::Eventually([&] { return b.blocked == 1; }));
  EXPECT_EQ(b.server->head_memory(), 0u);
  RawConn queued(b.addr);
  queued.Send(head + "\r\n\r\n");
  // Its head is counted whole once the count reaches that of its last read (a read takes 4 KiB).
  const size_t whole = head.size() + 4;
  ASSERT_TRUE(base::Eventually([&] { return b.server->head_memory() >= whole - 8192; }));
  const size_t q = b.server->head_memory();

  std::vector<std::unique_ptr<RawConn>> unfinished;
  for (size_t i = 1; i <= 2; ++i) {
    unfinished.push_back(std::make_unique<RawConn>(b.addr));
    unfinished.back()->Send(head);
    ASSERT_TRUE(base::Eventually([&] { return b.server->head_memory() == q + i * charge; }));
  }
  RawConn refused(b.addr);
  refused.Send(head);
  EXPECT_TRUE(refused.ReadAll().ends_with("431 Request Header Fields Too Large: too many large request heads in progress"));
  // What the refused client still sends is not read (reading would invite the rest of its head):
  // its connection is gone, so its next bytes are refused.
  EXPECT_LT(refused.SendTaken(std::string(32 << 20, 'a')), size_t{32} << 20);
  EXPECT_TRUE(base::Eventually([&] { return b.server->head_memory() == q + 2 * charge; }))
      << "the refused head counts no more";

  // A small head of the same address (a checked caller's, whose handlers are free), and a large
  // one of another address, are served.
  RawConn small(b.addr);
  small.Send("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good-a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(small.ReadAll().ends_with("\r\n\r\nok"));
  RawConn other(ConnectFrom("127.0.0.2", b.addr));
  other.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n");
  EXPECT_TRUE(other.ReadAll().ends_with("\r\n\r\nok"));

  // Heads that end, or whose connections close, give their bytes back.
  unfinished.clear();
  b.release.Set();
  EXPECT_TRUE(running.ReadUntil("released").ends_with("released"));
  EXPECT_TRUE(queued.ReadUntil("released").ends_with("released"));
  EXPECT_TRUE(base::Eventually([&] { return b.server->head_memory() == 0; }));
}

TEST(ServerTest, AScreenRefusesFromTheHeadBeforeAnyBodyOrHandler) {
  ServerOptions opts;
  opts.max_handlers = 1;
  opts.screen = [](const Request& r) -> std::optional<HeadAnswer> {
    if (r.Header("Authorization") == "pass") return std::nullopt;
    HeadAnswer a{.status = 401, .body = "no entry"};
    a.headers.Set("WWW-Authenticate", "Bearer");
    a.headers.Set("Content-Length", "999");  // the server's own length wins
    return a;
  };
  Event release, started;
  std::atomic<int> handled{0};
  Server server(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        started.Set();
        release.Wait();
        (void)w.Write("in");
      },
      opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  // The only handler slot is taken: refusals still go out, even of a body that never comes.
  RawConn in(*addr);
  in.Send("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: pass\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  RawConn out(*addr);
  out.Send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nxx");
  std::string refused = out.ReadAll();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\nContent-Length: 8\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nno entry")) << refused;
  EXPECT_TRUE(out.eof());
  release.Set();
  EXPECT_TRUE(in.ReadUntil("\r\n\r\nin").ends_with("in"));
  EXPECT_EQ(handled, 1);
}

TEST(ServerTest, StalledClientsAndBlockedHandlersHoldNoExtraThreads) {
  ServerOptions opts;
  opts.max_handlers = 6;
  Event release;
  std::atomic<int> started{0};
  Event all_started;
  Router router;
  // Blocks without telling the server (no call of ours): the loop must still be handed over.
  router.Handle("GET /block", [&](Request&, ResponseWriter& w) {
    if (++started == 4) all_started.Set();
    release.Wait();
    (void)w.Write("released");
  });
  router.Handle("GET /healthz", [](Request&, ResponseWriter& w) { (void)w.Write("ok\n"); });
  router.Handle("POST /upload", [](Request& r, ResponseWriter& w) { (void)w.Write(*r.ReadBody(1 << 20)); });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int before = ThreadsNow();

  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<RawConn>(*addr);
    c->Send(i % 3 == 0 ? "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"
            : i % 3 == 1 ? "GET /healthz HTTP/1.1\r\nHo"
                         : "");
    stalled.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<RawConn>(*addr));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(all_started.Wait());
  // Every loop may have a blocked handler by now: the health route answers all the same.
  for (int i = 0; i < 2 * internal::UsableCpus(); ++i) {
    EXPECT_TRUE(Ask(*addr, "/healthz").ends_with("\r\n\r\nok\n"));
  }
  EXPECT_LE(ThreadsNow() - before, opts.max_handlers + 2);
  release.Set();
  for (auto& c : blocked) EXPECT_TRUE(c->ReadUntil("released").ends_with("released"));
}

// A handler that computes for long holds its loop as much as one that sleeps: it is handed over
// too (later than a sleeping one, as a thread that runs may only be waiting for a CPU).
TEST(ServerTest, ComputingHandlersAreHandedOverToo) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  Router router;
  router.Handle("GET /compute", [&](Request&, ResponseWriter& w) {
    ++started;
    uint64_t x = 0;
    while (!release.load(std::memory_order_relaxed)) x = x * 31 + 7;
    (void)w.Write(x == 42 ? "?" : "computed");
  });
  router.Handle("GET /healthz", [](Request&, ResponseWriter& w) { (void)w.Write("ok\n"); });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int loops = internal::UsableCpus();
  std::vector<std::unique_ptr<RawConn>> computing;
  for (int i = 0; i < loops; ++i) {
    computing.push_back(std::make_unique<RawConn>(*addr));
    computing.back()->Send("GET /compute HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  while (started.load() < loops) std::this_thread::sleep_for(milliseconds(1));
  for (int i = 0; i < 2 * loops; ++i) EXPECT_TRUE(Ask(*addr, "/healthz").ends_with("\r\n\r\nok\n"));
  release = true;
  for (auto& c : computing) EXPECT_TRUE(c->ReadUntil("computed").ends_with("computed"));
}

TEST(ServerTest, FailedThreadStartIsAnswered503AndCountsComeBack) {
  ServerOptions opts;
  // Spares parked by earlier tests (each waits a while before it ends) each take one blocked
  // handler before a start is needed: the cap leaves room for all of them.
  opts.max_handlers = internal::LoopThreads() + 24;
  Event release;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  Router router;
  router.Handle("GET /block", [&](Request&, ResponseWriter& w) {
    internal::EnterBlocking();  // the loop is handed over before the test sends the next request
    {
      std::lock_guard<std::mutex> lock(mu);
      ++entered;
      cv.notify_all();
    }
    release.Wait();
    (void)w.Write("released");
  });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  // Sends a blocking request; returns "" once its handler runs, or the answer when refused.
  auto block = [&](RawConn& c) -> std::string {
    int was;
    {
      std::lock_guard<std::mutex> lock(mu);
      was = entered;
    }
    c.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 1000; ++i) {
      {
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_for(lock, milliseconds(10), [&] { return entered > was; })) return "";
      }
      if (c.Readable()) return c.ReadAll();
    }
    return "no answer";
  };

  internal::FailThreadStartsForTest(true);
  // Blocked handlers use up the spare threads; then no request can be promised a thread.
  std::vector<std::unique_ptr<RawConn>> conns;
  std::string refused;
  while (refused.empty() && conns.size() < static_cast<size_t>(opts.max_handlers) - 1) {
    conns.push_back(std::make_unique<RawConn>(*addr));
    refused = block(*conns.back());
  }
  internal::FailThreadStartsForTest(false);
  EXPECT_TRUE(refused.ends_with("503 Service Unavailable: cannot start a thread")) << refused;
  release.Set();
  for (auto& c : conns) c->ReadUntil("released");

  // Every handler count is back to zero: the whole cap is there for new handlers.
  Event release2;
  release = release2;
  conns.clear();
  for (int i = 0; i < opts.max_handlers; ++i) {
    conns.push_back(std::make_unique<RawConn>(*addr));
    EXPECT_EQ(block(*conns.back()), "");
  }
  release.Set();
  for (auto& c : conns) EXPECT_TRUE(c->ReadUntil("released").ends_with("released"));
}

TEST(ServerTest, ShutdownDoesNotWaitForStalledClients) {
  ServerOptions opts;
  opts.shutdown_stall_timeout = milliseconds(100);
  opts.max_body_waits_per_caller = 100;  // twenty stalled bodies of one peer all wait
  Event reading;
  Router router;
  router.Handle("POST /upload", [&](Request& r, ResponseWriter& w) {
    reading.Set();
    auto body = r.ReadBody(1 << 20);
    if (!body) return PlainError(w, body.error().message(), 400);
    (void)w.Write(std::to_string(body->size()));
  });
  Server server(router.AsHandler(), opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::vector<std::unique_ptr<RawConn>> clients;
  for (std::string request : {std::string("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"),
                              std::string("GET / HTTP/1.1\r\nHo"), std::string("")}) {
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<RawConn>(*addr));
      clients.back()->Send(request);
    }
  }
  // One client stalls in the middle of a long body while its handler reads.
  RawConn uploader(*addr);
  uploader.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'x'));
  ASSERT_TRUE(reading.Wait());

  // None of them holds the stop up to its deadline.
  EXPECT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(seconds(30))));
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadAll(), "");
    EXPECT_TRUE(c->eof());
  }
  std::string out = uploader.ReadAll();
  EXPECT_TRUE(out.ends_with("read body: i/o timeout\n")) << out;
}

TEST(ServerTest, HandlerIgnoringItsContextDoesNotHoldTheServerPastItsDeadline) {
  Event started, release, finished;
  auto server = std::make_unique<Server>([&](Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();  // ignores its context
    (void)w.Write("late");
    finished.Set();
  });
  auto addr = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  RawConn c(*addr);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  auto s = server->Shutdown(base::Context::Background().WithTimeout(milliseconds(100)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  // The handler still runs, and the server goes all the same.
  auto gone = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(gone.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(finished.IsSet());
  release.Set();
  EXPECT_TRUE(finished.Wait());
}


TEST(ServerTest, DetachedStreamOutlivesItsHandler) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<bool> writer_refused{false};
  Router router;
  router.Handle("GET /follow", [&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"n\":0}\n");
    auto s = w.Detach();
    if (!s) return PlainError(w, s.error().message(), 500);
    writer_refused = !w.Write("late");  // the stream has the answer now
    std::lock_guard<std::mutex> lock(mu);
    streams.push_back(std::move(*s));
    cv.notify_all();
  });
  router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  RawConn a(*addr), b(*addr);
  a.Send("GET /follow HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return streams.size() == 1; }));
  }
  b.Send("GET /follow HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return streams.size() == 2; }));
  }
  EXPECT_TRUE(writer_refused);
  std::string head = a.ReadUntil("{\"n\":0}\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos);

  // Written from here, after the handlers have returned: each client gets its lines in order.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(streams[0]->Write("{\"n\":" + std::to_string(i) + "}\n"));
    ASSERT_TRUE(streams[1]->Write("{\"m\":" + std::to_string(i) + "}\n"));
  }
  EXPECT_TRUE(a.ReadUntil("{\"n\":3}\n").ends_with("8\r\n{\"n\":2}\n\r\n8\r\n{\"n\":3}\n"));
  EXPECT_TRUE(b.ReadUntil("{\"m\":3}\n").ends_with("8\r\n{\"m\":2}\n\r\n8\r\n{\"m\":3}\n"));

  // The end of the answer gives the connection back for the next request.
  streams[0]->End();
  EXPECT_FALSE(streams[0]->Write("more"));
  EXPECT_TRUE(streams[0]->context().Done());
  EXPECT_EQ(a.ReadUntil("0\r\n\r\n"), "\r\n0\r\n\r\n");
  a.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(a.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 OK\r\n"));

  // A client that goes away ends its stream's context.
  b.Close();
  EXPECT_TRUE(streams[1]->context().WaitFor(seconds(10)));
  streams.clear();
}

// A suspended handler holds no thread while it waits; its rest runs on the connection's loop
// once resumed (from any thread, even before the handler has returned), answers, and the
// connection goes on with its next request. A suspension dropped unresumed drops the connection,
// and a client that goes away ends the suspended request's context.
TEST(ServerTest, SuspendedHandlersHoldNoThreadAndResumeOnTheLoop) {
  testing::QuietMonitor quiet;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<internal::Suspension>> waiting;
  auto suspend = [](ResponseWriter& w) -> std::shared_ptr<internal::Suspension> {
    auto* s = dynamic_cast<internal::Suspendable*>(&w);
    if (s == nullptr) return nullptr;
    auto got = s->Suspend();
    return got ? *got : nullptr;
  };
  Router router;
  router.Handle("GET /later", [&](Request&, ResponseWriter& w) {
    w.header().Set("X-Before", "kept");  // set before suspending, sent with the rest's answer
    auto s = suspend(w);
    if (!s) return PlainError(w, "cannot suspend", 500);
    EXPECT_FALSE(suspend(w)) << "suspended twice";
    std::lock_guard<std::mutex> lock(mu);
    waiting.push_back(std::move(s));
    cv.notify_all();
  });
  router.Handle("GET /now", [&](Request&, ResponseWriter& w) {
    auto s = suspend(w);
    if (!s) return PlainError(w, "cannot suspend", 500);
    // Resumed before this handler returns; the rest suspends once more and is resumed by a
    // thread of its own.
    s->Resume([&](Request&, ResponseWriter& w) {
      auto again = suspend(w);
      if (!again) return PlainError(w, "cannot suspend again", 500);
      std::thread([again] { again->Resume([](Request&, ResponseWriter& w) { (void)w.Write("twice"); }); }).detach();
    });
  });
  router.Handle("GET /dropped", [&](Request&, ResponseWriter& w) { (void)suspend(w); });
  router.Handle("GET /", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  Server server(router.AsHandler(), ServerOptions{.max_handlers = 1000});
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  constexpr int kClients = 100;
  const int before = ThreadsNow();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>(*addr));
    clients.back()->Send("GET /later?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return waiting.size() == kClients; }));
  }
  EXPECT_LE(ThreadsNow() - before, 2 * internal::UsableCpus() + 4) << "threads wait for suspended handlers";
  EXPECT_FALSE(clients[0]->Readable());

  // Resumed from this thread; the rests run on the loops and write their answers.
  for (auto& s : waiting) {
    s->Resume([](Request& r, ResponseWriter& w) {
      EXPECT_FALSE(r.context().Done());
      (void)w.Write("resumed " + r.path() + "?" + r.raw_query() + "!");
    });
  }
  for (int i = 0; i < kClients; ++i) {
    std::string got = clients[i]->ReadUntil("!");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("X-Before: kept\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nresumed /later?n=" + std::to_string(i) + "!")) << got;
  }
  clients[0]->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(clients[0]->ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 OK\r\n"));
  waiting.clear();

  RawConn now(*addr);
  now.Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(now.ReadUntil("twice").ends_with("\r\n\r\ntwice"));

  RawConn dropped(*addr);
  dropped.Send("GET /dropped HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(dropped.ReadAll(), "");
  EXPECT_TRUE(dropped.eof());

  RawConn leaving(*addr);
  leaving.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return waiting.size() == 1; }));
  }
  leaving.Close();
  EXPECT_TRUE(waiting[0]->context().WaitFor(seconds(10)));
  waiting.clear();  // unresumed: the answer fails, nobody is there to get it
}

}  // namespace
}  // namespace base::http
