#include "base/http/proxy.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/io_internal.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "base/http/websocket.h"

namespace base::http {
namespace {

using std::chrono::seconds;
using testing::RawConn;
using testing::ConnectFrom;
using testing::RawListener;
using testing::ThreadsNow;

using testing::Event;

// 6 MiB in a pattern that a lost, doubled or reordered piece breaks.
std::string bigBody() {
  std::string b(6 << 20, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + i / 65536) % 251);
  return b;
}

// Returns a chunked body's bytes without their framing; "" when the framing is broken.
std::string dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return "";
    size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (n == 0) return out;
    if (in.size() < n + 2) return "";
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// An upstream with a few routes, and a proxy server in front of it.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/echo/", [this](Request& r, ResponseWriter& w) {
      peers_.Add(r.remote_addr());
      auto body = r.ReadBody(1 << 24);
      std::string out = r.method() + " " + r.target() + "\n";
      for (const auto& [k, v] : r.headers()) out += k + ": " + v + "\n";
      out += "\n" + (body ? *body : "<body error>");
      w.header().Set("X-Upstream", "yes");
      w.header().Set("Connection", "X-Secret");
      w.header().Set("X-Secret", "hop");
      w.WriteHeader(201);
      (void)w.Write(out);
    });
    router_.Handle("GET /stream", [this](Request&, ResponseWriter& w) {
      (void)w.Write("{\"n\":1}\n");
      (void)w.Flush();
      release_.Wait();
      (void)w.Write("{\"n\":2}\n");
    });
    // A large answer in uneven writes, with its length declared or chunked.
    for (const char* path : {"GET /big", "GET /bigsized"}) {
      const bool sized = std::string_view(path).ends_with("sized");
      router_.Handle(path, [sized](Request&, ResponseWriter& w) {
        const std::string body = bigBody();
        if (sized) w.header().Set("Content-Length", std::to_string(body.size()));
        for (size_t off = 0, step = 1000; off < body.size(); off += step, step = step * 3 % 200003 + 1) {
          if (!w.Write(std::string_view(body).substr(off, step))) return;
        }
      });
    }
    router_.Handle("GET /cut", [](Request&, ResponseWriter& w) {
      w.header().Set("Content-Length", "100");
      (void)w.Write("only ten b");
      (void)w.Flush();
      throw std::runtime_error("upstream dies mid-answer");
    });
    router_.Handle("GET /ws", [this](Request& r, ResponseWriter& w) {
      w.header().Set("X-Upstream", "ws");
      auto ws = Upgrade(r, w);
      if (!ws) return;
      ++ws_handlers_;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) break;
        if (!(*ws)->Write(m->type, "echo:" + m->data)) break;
      }
      --ws_handlers_;
    });
    upstream_ = std::make_unique<Server>(router_.AsHandler());
    auto addr = upstream_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    upstream_addr_ = *addr;
  }

  void TearDown() override {
    release_.Set();
    if (proxy_server_) proxy_server_->Close();
    upstream_->Close();
    for (int i = 0; i < 500 && ws_handlers_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Starts a proxy server with opts (target defaults to the upstream) and returns its address.
  std::string StartProxy(ProxyOptions opts = {}, ServerOptions server = {}) {
    if (opts.target.empty() && opts.unix_socket.empty()) opts.target = upstream_addr_;
    proxy_ = std::make_unique<ReverseProxy>(std::move(opts));
    proxy_server_ =
        std::make_unique<Server>([this](Request& r, ResponseWriter& w) { proxy_->Serve(r, w); }, std::move(server));
    auto addr = proxy_server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    return addr ? *addr : "";
  }

  // Remote addresses seen by the upstream, for connection reuse.
  struct Peers {
    std::mutex mu;
    std::set<std::string> seen;
    void Add(const std::string& a) {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(a);
    }
    size_t size() {
      std::lock_guard<std::mutex> lock(mu);
      return seen.size();
    }
  } peers_;

  Router router_;
  std::unique_ptr<Server> upstream_;
  std::string upstream_addr_;
  std::unique_ptr<ReverseProxy> proxy_;
  std::unique_ptr<Server> proxy_server_;
  Event release_;
  std::atomic<int> ws_handlers_{0};
};

// The forwarded fields name the peer's host as the server wrote its address; one that is no
// host and port names none, and whatever the client sent of them is replaced.
TEST(SetForwardedHeaders, NamesThePeersHostOnly) {
  struct Case {
    std::string remote, forwarded_for;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"}, {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"@", ""}, {"::1", ""}, {"", ""},
  };
  for (const Case& c : cases) {
    Request in("GET", "/");
    in.set_remote_addr(c.remote);
    in.set_host("example.test");
    ProxyRequest out;
    out.headers.Add("x-forwarded-for", "6.6.6.6");
    out.headers.Add("Forwarded", "for=6.6.6.6");
    SetForwardedHeaders(in, out, true);
    EXPECT_EQ(out.headers.Values("X-Forwarded-For"),
              c.forwarded_for.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.forwarded_for})
        << c.remote;
    EXPECT_FALSE(out.headers.Has("Forwarded"));
    EXPECT_EQ(out.headers.Get("X-Forwarded-Proto"), "https");
    EXPECT_EQ(out.headers.Get("X-Forwarded-Host"), "example.test");
  }
}

TEST_F(ProxyTest, PassesRequestAndAnswerThroughWithHooks) {
  ProxyOptions opts;
  opts.rewrite = [](const Request& in, ProxyRequest& out) {
    out.raw_path = "/echo" + in.raw_path();
    out.headers.Set("X-Added", "1");
    SetForwardedHeaders(in, out, false);
  };
  opts.modify_response = [](const ProxyRequest& out, ProxyResponse& a) {
    a.headers.Set("X-Seen-Path", out.raw_path);
  };
  std::string addr = StartProxy(opts);

  RawConn c(addr);
  std::string body = "hello body";
  c.Send("POST /a%20b/?q=1&r=x%2Fy HTTP/1.1\r\nHost: example.test:8080\r\n"
         "Connection: keep-alive, X-Drop\r\nX-Drop: gone\r\nKeep-Alive: 5\r\n"
         "X-Forwarded-For: 6.6.6.6\r\nForwarded: for=6.6.6.6\r\nX-Keep: kept\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string got = c.ReadUntil(body);
  EXPECT_NE(got.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Upstream: yes\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Seen-Path: /echo/a%20b/\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Secret"), std::string::npos) << "a field the upstream named in Connection leaked";
  // What the upstream saw.
  EXPECT_NE(got.find("POST /echo/a%20b/?q=1&r=x%2Fy\n"), std::string::npos) << got;
  for (std::string_view want : {"Host: example.test:8080\n", "X-Keep: kept\n", "X-Added: 1\n",
                                "X-Forwarded-For: 127.0.0.1\n", "X-Forwarded-Host: example.test:8080\n",
                                "X-Forwarded-Proto: http\n"}) {
    EXPECT_NE(got.find(want), std::string::npos) << want << " missing in\n" << got;
  }
  for (std::string_view gone : {"X-Drop", "Keep-Alive", "6.6.6.6"}) {
    EXPECT_EQ(got.find(gone), std::string::npos) << gone << " reached the upstream:\n" << got;
  }
  EXPECT_NE(got.find("\n\nhello body"), std::string::npos) << got;
}

TEST_F(ProxyTest, StreamsChunkedBodiesBothWaysAndReusesConnections) {
  std::string addr = StartProxy({.rewrite = [](const Request& in, ProxyRequest& out) { out.raw_path = "/echo" + in.raw_path(); }});
  RawConn c(addr);
  c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  c.Send("6\r\n world\r\n0\r\n\r\n");
  std::string got = c.ReadUntil("hello world");
  EXPECT_NE(got.find("PUT /echo/up\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\n"), std::string::npos) << got;

  // Several requests, one after the other: one upstream connection carries them all.
  Client client;
  for (int i = 0; i < 5; i++) {
    auto r = client.Get(base::Context::Background(), "http://" + addr + "/n" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_NE(r->body.find("GET /echo/n" + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(peers_.size(), 1u);
}

TEST_F(ProxyTest, ManyClientsAtOnceEachGetTheirOwnAnswer) {
  std::string addr = StartProxy({.rewrite = [](const Request& in, ProxyRequest& out) { out.raw_path = "/echo" + in.raw_path(); }});
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  // A few clients only: the threads they leave parked are shared with the tests that follow.
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      Client client;
      for (int i = 0; i < 200; i++) {
        std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client.Get(base::Context::Background(), "http://" + addr + path);
        if (!r || r->status != 201 || r->body.find("GET /echo" + path + "\n") == std::string::npos) wrong++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ProxyTest, FlushesEachPieceAsItArrives) {
  std::string addr = StartProxy();
  RawConn c(addr);
  c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // The first line arrives while the upstream still holds the second one back.
  std::string first = c.ReadUntil("{\"n\":1}\n");
  EXPECT_NE(first.find("{\"n\":1}\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("{\"n\":2}"), std::string::npos);
  release_.Set();
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("{\"n\":2}\n"), std::string::npos) << rest;
}

TEST_F(ProxyTest, LargeAnswersPassWholeWithOrWithoutALength) {
  std::string addr = StartProxy();
  const std::string want = bigBody();
  Client client;
  for (const std::string path : {"/bigsized", "/big", "/bigsized"}) {
    auto r = client.Get(base::Context::Background().WithTimeout(std::chrono::seconds(60)), "http://" + addr + path);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << path;
    ASSERT_EQ(r->body.size(), want.size()) << path;
    EXPECT_TRUE(r->body == want) << path;
  }
}

TEST_F(ProxyTest, ChunkedAnswersArriveDecodedAndWhole) {
  std::string addr = StartProxy();
  release_.Set();
  // The upstream keeps its connection: the answer ends with its last chunk, not at a close.
  auto r = Client().Do(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                       ClientRequest{.url = "http://" + addr + "/stream"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(ProxyTest, UpstreamFailures) {
  // Nothing listens: the error hook answers (the default is a plain 502).
  std::string down;
  {
    Server probe([](Request&, ResponseWriter&) {});
    auto a = probe.Listen("127.0.0.1:0");
    ASSERT_TRUE(a);
    down = *a;
  }
  std::string addr = StartProxy({.target = down});
  Client client;
  auto r = client.Get(base::Context::Background(), "http://" + addr + "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "Bad Gateway\n");

  std::string seen;
  addr = StartProxy({.target = down, .on_error = [&](const Request& in, ResponseWriter& w, const Error& err) {
                       seen = err.message();
                       PlainError(w, "down: " + in.path(), 502);
                     }});
  r = client.Get(base::Context::Background(), "http://" + addr + "/y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "down: /y\n");
  EXPECT_NE(seen.find("dial tcp " + down), std::string::npos) << seen;

  // An answer that breaks after it began reaches the client broken, never as whole.
  addr = StartProxy();
  RawConn c(addr);
  c.Send("GET /cut HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_TRUE(c.eof());
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("only ten b")) << got;
}

// A kept connection that the upstream closed while it was idle never costs a request: one
// without a body is sent on it and then again on a new connection when nothing comes back, and
// one with a body passes it over before anything is sent.
// An idle kept connection that the upstream closes (its idle timeout) is closed by the proxy at
// once, not left half closed until a request would have found it so; the next request goes on a
// new one. For answers relayed from the first read and for those relayed piece by piece, and for
// an upstream that closes right behind its answer (its end may come with the answer's last bytes).
TEST_F(ProxyTest, KeptConnectionTheUpstreamClosesIsClosedAtOnce) {
  for (const std::string& body : {std::string("one!"), std::string(300000, 'o') + "one!"})
  for (bool right_behind : {false, true}) {
    SCOPED_TRACE(std::to_string(body.size()) + (right_behind ? " closed right behind" : " closed later"));
    RawListener up;
    ASSERT_FALSE(up.addr().empty());
    std::string addr = StartProxy({.target = up.addr()});
    RawConn client(addr);
    client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = up.Accept();
    EXPECT_TRUE(first->ReadUntil("\r\n\r\n").starts_with("GET /one "));
    first->Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    if (right_behind) first->CloseWrite();
    EXPECT_TRUE(client.ReadCount("one!", 1).ends_with("\r\n\r\n" + body));
    if (!right_behind) first->CloseWrite();  // as an idle timeout closes it
    EXPECT_EQ(first->ReadAll(), "");
    EXPECT_TRUE(first->eof()) << "the proxy keeps a connection its upstream closed";

    client.Send("GET /two HTTP/1.1\r\nHost: t\r\n\r\n");
    auto second = up.Accept();
    EXPECT_TRUE(second->ReadUntil("\r\n\r\n").starts_with("GET /two "));
    second->Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntwo!");
    EXPECT_TRUE(client.ReadUntil("two!").ends_with("\r\n\r\ntwo!"));
    proxy_server_->Close();
  }
}

TEST_F(ProxyTest, KeptConnectionClosedByTheUpstreamIsReplaced) {
  struct Case {
    std::string name, request, arrived;
  };
  const Case cases[] = {
      {"bodiless", "GET /two HTTP/1.1\r\nHost: t\r\n\r\n", "GET /two "},
      {"with a body", "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nxyz!", "xyz!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener up;
    ASSERT_FALSE(up.addr().empty());
    std::string addr = StartProxy({.target = up.addr()});
    RawConn client(addr);
    client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = up.Accept();
    EXPECT_TRUE(first->ReadUntil("\r\n\r\n").starts_with("GET /one "));
    first->Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\none!");
    EXPECT_TRUE(client.ReadUntil("one!").ends_with("\r\n\r\none!"));
    first->Close();  // idle in the proxy's keeping now

    client.Send(c.request);
    auto second = up.Accept();
    std::string got = second->ReadUntil(c.arrived);
    EXPECT_NE(got.find(c.arrived), std::string::npos) << got;
    second->Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntwo!");
    std::string answer = client.ReadUntil("two!");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ntwo!")) << answer;
    proxy_server_->Close();
  }
}

// An upstream on a Unix socket that closed a kept connection fails the next request's write (not
// its read, as over TCP): the wait for its answer, begun before the write, ends, and the request
// goes again on a new connection.
TEST_F(ProxyTest, KeptUnixConnectionClosedByTheUpstreamIsReplaced) {
  auto dir = base::MakeTempDir("", "proxy-test");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/up.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  auto accept = [&] {
    pollfd p{lfd, POLLIN, 0};
    return std::make_unique<RawConn>(::poll(&p, 1, 10000) == 1 ? ::accept(lfd, nullptr, nullptr) : -1);
  };
  std::string addr = StartProxy({.unix_socket = path});
  RawConn client(addr);
  for (int pause_ms : {0, 20}) {  // taken again at once, and once a close could go unseen
    SCOPED_TRACE(pause_ms);
    client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = accept();
    EXPECT_TRUE(first->ReadUntil("\r\n\r\n").starts_with("GET /one "));
    first->Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\none!");
    EXPECT_TRUE(client.ReadUntil("one!").ends_with("\r\n\r\none!"));
    first.reset();  // closed while the proxy keeps it
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));

    client.Send("GET /two HTTP/1.1\r\nHost: t\r\n\r\n");
    auto second = accept();
    EXPECT_TRUE(second->ReadUntil("\r\n\r\n").starts_with("GET /two "));
    second->Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntwo!");
    EXPECT_TRUE(client.ReadUntil("two!").ends_with("\r\n\r\ntwo!"));
  }
  proxy_server_->Close();
  ::close(lfd);
  (void)base::RemoveAll(*dir);
}

// A read that waits for readiness without trying first: it completes with the bytes that come
// after it started, at the end of the stream, or when its socket is cancelled.
TEST(QuietReadTest, CompletesWithWhatComesNext) {
  struct Case {
    std::string name;
    std::function<void(int peer, internal::Socket& s)> then;
    internal::ErrorCode ec;
    std::string got;
  };
  const Case cases[] = {
      {"bytes", [](int peer, internal::Socket&) { ASSERT_EQ(::write(peer, "abc", 3), 3); }, {}, "abc"},
      {"end", [](int peer, internal::Socket&) { ::shutdown(peer, SHUT_WR); }, internal::net::error::eof, ""},
      {"cancel", [](int, internal::Socket& s) { s.cancel(); }, internal::net::error::operation_aborted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    internal::Socket s(internal::Io());
    s.assign(internal::net::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    char buf[16];
    internal::ErrorCode ec;
    std::string got;
    Event done;
    internal::ReadWhenReady(s, internal::net::buffer(buf), [&](internal::ErrorCode e, size_t n) {
      ec = e;
      got.assign(buf, n);
      done.Set();
    });
    c.then(fds[1], s);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(ec, c.ec) << ec.message();
    EXPECT_EQ(got, c.got);
    ::close(fds[1]);
  }
}

// Requests waiting for their upstream's answer hold no thread of the proxy: a hundred wait at
// once on an upstream answered by hand, each gets its own answer, and a short body goes up whole
// with its head. The threads are counted against a baseline taken once a few requests wait, so
// that what the count shows is growth with the number of waiting requests (one thread each, if
// waiting held one), not the threads a loaded machine makes the loops hand over meanwhile.
// Requests go one at a time, each once the previous one has reached the upstream.
TEST_F(ProxyTest, WaitingForTheUpstreamHoldsNoThread) {
  testing::QuietMonitor quiet;
  RawListener up;
  ASSERT_FALSE(up.addr().empty());
  std::string addr = StartProxy({.target = up.addr()});
  constexpr int kClients = 100;
  constexpr int kBaseline = 10;
  std::vector<std::unique_ptr<RawConn>> clients, upstreams;
  std::vector<std::string> paths;
  int baseline = 0;
  for (int i = 0; i < kClients; ++i) {
    if (i == kBaseline) baseline = ThreadsNow();
    clients.push_back(std::make_unique<RawConn>(addr));
    clients.back()->Send("POST /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nxyz!");
    upstreams.push_back(up.Accept());
    std::string got = upstreams.back()->ReadUntil("xyz!");
    ASSERT_TRUE(got.starts_with("POST /n/")) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 4\r\n\r\nxyz!"), std::string::npos) << got;
    paths.push_back(got.substr(5, got.find(' ', 5) - 5));
  }
  EXPECT_LT(ThreadsNow() - baseline, (kClients - kBaseline) / 2) << "threads wait for upstream answers";
  for (int i = 0; i < kClients; ++i) {
    upstreams[i]->Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(paths[i].size() + 1) + "\r\n\r\n" +
                       paths[i] + "!");
  }
  for (int i = 0; i < kClients; ++i) {
    std::string got = clients[i]->ReadUntil("!");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n/n/" + std::to_string(i) + "!")) << got;
  }
}

// Answers whose clients do not read them hold no handler: with twice as many such clients as
// the proxy has handlers, each gets its answer's head, someone else is still served, and each
// answer (with a length, or chunked) arrives whole once its client reads after all. (The threads
// are counted with the real entry, whose upstreams are processes of their own.)
TEST_F(ProxyTest, UnreadAnswersHoldNoHandler) {
  constexpr int kHandlers = 8;
  constexpr int kReaders = 2 * kHandlers;
  std::string addr = StartProxy({}, ServerOptions{.max_handlers = kHandlers});
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawConn>(addr, 4096));
    readers.back()->Send(std::string(i % 2 == 0 ? "GET /bigsized" : "GET /big") + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string head = readers.back()->ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << head;
  }
  ClientRequest q;
  q.method = "GET";
  q.url = "http://" + addr + "/echo/other";
  auto other = Client().Do(base::Context::Background().WithTimeout(seconds(10)), q);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 201);

  const std::string want = bigBody();
  for (int i = 0; i < kReaders; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(readers[i]->ReadN(want.size()) == want, true) << i;
    } else {
      EXPECT_EQ(dechunk(readers[i]->ReadCount("\r\n0\r\n\r\n", 1)) == want, true) << i;
    }
  }
}

// Answers relayed without a handler count against their caller's share of them (here the pool
// of its address): past it the caller is answered 503 before its answer begins, while another
// address is served, and a place comes back when its answer ends.
TEST_F(ProxyTest, UnreadAnswersHoldTheirCallersShareOfRelays) {
  // An address's pool: half of a caller's 8, so 4 relays.
  std::string addr = StartProxy({}, ServerOptions{.max_handlers = 64, .max_handlers_per_caller = 8});
  auto get = [](RawConn& c) {
    c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.ReadUntil("\r\n\r\n");
  };
  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<RawConn>(addr, 4096));
    ASSERT_TRUE(get(*unread.back()).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  RawConn over(addr);
  const std::string refused = get(over);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  RawConn other(ConnectFrom("127.0.0.2", addr));
  EXPECT_TRUE(get(other).starts_with("HTTP/1.1 200 OK\r\n"));

  unread.pop_back();
  EXPECT_TRUE(base::Eventually([&] {
    RawConn again(addr, 4096);
    return get(again).starts_with("HTTP/1.1 200 OK\r\n");
  }));
}

// A client that reads a long answer through the proxy above the least pace is cut by neither
// the proxy nor its upstream, though the system takes its bytes in steps as its window opens:
// steps that, relayed, leave the upstream waiting longer than the write deadline at once. The
// time scale is shrunk: a deadline of 1 s, a least pace of 100 kB/s and a reader of 250 kB/s.
TEST_F(ProxyTest, ReaderAboveTheLeastPaceIsNeverCut) {
  constexpr int64_t kLeast = 100000, kReader = 250000;
  constexpr int kSeconds = 8;
  constexpr size_t kSize = kReader * kSeconds * 2;
  Router files;
  files.Handle("GET /file", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Length", std::to_string(kSize));
    const std::string piece(64 * 1024, 'f');
    for (size_t off = 0; off < kSize; off += piece.size()) {
      if (!w.Write(std::string_view(piece).substr(0, std::min(piece.size(), kSize - off)))) return;
    }
  });
  const ServerOptions limits{.write_timeout = std::chrono::milliseconds(1000), .min_write_rate = kLeast};
  Server upstream(files.AsHandler(), limits);
  auto up = upstream.Listen("127.0.0.1:0");
  ASSERT_TRUE(up);
  RawConn c(StartProxy({.target = *up}, limits));
  c.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  bool cut = false;
  for (auto now = start; now - start < std::chrono::seconds(kSeconds); now = std::chrono::steady_clock::now()) {
    const auto due = static_cast<size_t>(kReader * std::chrono::duration<double>(now - start).count());
    if (got >= due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const size_t n = c.ReadN(std::min<size_t>(4096, due - got)).size();
    if (n == 0) {
      cut = true;
      break;
    }
    got += n;
  }
  EXPECT_FALSE(cut) << "cut after " << got << " bytes";
}

// Bodies the server read ahead, past the short ones sent with the head, go up whole, and their
// wait for the answer holds no thread either.
TEST_F(ProxyTest, HeldLongBodiesGoUpWholeAndWaitWithoutThreads) {
  testing::QuietMonitor quiet;
  const ServerOptions ahead{.read_ahead = [](const Request&) -> size_t { return 1 << 20; }};
  {
    std::string addr = StartProxy({.max_held_body = 1 << 20}, ahead);
    const std::string body = bigBody().substr(0, 900000);
    ClientRequest q;
    q.method = "PUT";
    q.url = "http://" + addr + "/echo/held";
    q.body = body;
    auto got = Client().Do(base::Context::Background().WithTimeout(seconds(30)), q);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 201);
    EXPECT_TRUE(got->body.ends_with("\n\n" + body)) << got->body.size();
    EXPECT_NE(got->body.find("\nContent-Length: 900000\n"), std::string::npos);
  }

  RawListener up;
  ASSERT_FALSE(up.addr().empty());
  std::string addr = StartProxy({.target = up.addr(), .max_held_body = 1 << 20}, ahead);
  constexpr int kClients = 30;
  constexpr int kBaseline = 5;
  const std::string body = std::string(80000, 'b') + "END!";
  std::vector<std::unique_ptr<RawConn>> clients, upstreams;
  int baseline = 0;
  for (int i = 0; i < kClients; ++i) {
    if (i == kBaseline) baseline = ThreadsNow();
    clients.push_back(std::make_unique<RawConn>(addr));
    clients.back()->Send("PUT /n HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    upstreams.push_back(up.Accept());
    std::string got = upstreams.back()->ReadUntil("END!");
    ASSERT_TRUE(got.ends_with("\r\n\r\n" + body)) << got.size();
  }
  EXPECT_LT(ThreadsNow() - baseline, (kClients - kBaseline) / 2) << "threads wait for upstream answers";
  for (int i = 0; i < kClients; ++i) upstreams[i]->Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok!");
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(clients[i]->ReadUntil("ok!").ends_with("ok!"));
}

// An answer head longer than the first read, arriving in pieces that end mid-line: every field
// is read across reads that grow the buffer, and each arrives whole.
TEST_F(ProxyTest, LongAnswerHeadInPiecesArrivesWhole) {
  RawListener up;
  ASSERT_FALSE(up.addr().empty());
  std::string addr = StartProxy({.target = up.addr()});
  RawConn client(addr);
  client.Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  auto upstream = up.Accept();
  ASSERT_TRUE(upstream->ReadUntil("\r\n\r\n").starts_with("GET /long "));
  const std::string value(40000, 'v');
  const std::string head =
      "HTTP/1.1 200 OK\r\nX-First: 1\r\nX-Long: " + value + "\r\nX-Last: 2\r\nContent-Length: 2\r\n\r\nok";
  for (size_t off = 0; off < head.size(); off += 9000) {
    upstream->Send(head.substr(off, 9000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string got = client.ReadUntil("\r\n\r\nok");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  for (const std::string& field : {std::string("X-First: 1"), "X-Long: " + value, std::string("X-Last: 2")}) {
    EXPECT_NE(got.find("\r\n" + field + "\r\n"), std::string::npos) << field.substr(0, 20);
  }
}

TEST_F(ProxyTest, UnixSocketUpstream) {
  auto dir = base::MakeTempDir("", "proxy-test");
  ASSERT_TRUE(dir);
  std::string sock = *dir + "/up.sock";
  ASSERT_TRUE(upstream_->ListenUnix(sock));
  std::string addr = StartProxy({.unix_socket = sock, .rewrite = [](const Request& in, ProxyRequest& out) {
                                   out.raw_path = "/echo" + in.raw_path();
                                 }});
  auto r = Client().Get(base::Context::Background(), "http://" + addr + "/over-unix");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_NE(r->body.find("GET /echo/over-unix"), std::string::npos) << r->body;
  upstream_->Close();
  (void)base::RemoveAll(*dir);
}

TEST_F(ProxyTest, WebSocketUpgradePassesThrough) {
  std::string addr = StartProxy({.modify_response = [](const ProxyRequest&, ProxyResponse& a) {
    if (a.status == 101) a.headers.Set("X-Proxy", "101");
  }});
  auto ws = Dial(base::Context::Background().WithTimeout(seconds(10)), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText("one"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "echo:one");
  std::string big(200000, 'b');
  ASSERT_TRUE((*ws)->WriteBinary(big));
  m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, "echo:" + big);
  EXPECT_TRUE((*ws)->Close(kCloseNormal, "bye", seconds(5)));

  // The 101 carries the upstream's and the hook's headers.
  RawConn c(addr);
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("X-Upstream: ws\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Proxy: 101\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;

  // Fields that the handler set before passing the request on go out with the 101 too.
  Server before([this](Request& r, ResponseWriter& w) {
    w.header().Set("X-Before", "set");
    proxy_->Serve(r, w);
  });
  auto beforeAddr = before.Listen("127.0.0.1:0");
  ASSERT_TRUE(beforeAddr);
  RawConn c2(*beforeAddr);
  c2.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  head = c2.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("X-Before: set\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Upstream: ws\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace base::http
