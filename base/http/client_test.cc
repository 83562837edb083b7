/*
 * Tests the HTTP client over real sockets, through the waiting calls (Do and Get) and through
 * Start, which hands its result to a callback. The fixture gives each test a fresh loopback server
 * whose routes echo the request, hold it, redirect it or send a fixed body. Two contexts serve as
 * signals between a held handler and its test: the handler cancels one when the request has
 * arrived, and cancelling the other lets it answer. Tests that abort a call wait for the first
 * signal, then check that the second is still unset, which proves that the client came back by
 * itself.
 */
#include "base/http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/recorder.h"
#include "base/http/router.h"
#include "base/http/server.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback server with the routes the client tests need.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern names no method, so the GET, POST, PUT and DELETE requests of the tests all land
    // here.
    router_.Handle("/echo", [](Request& r, ResponseWriter& w) {
      nlohmann::json j;
      j["method"] = r.method();
      for (const char* h : {"Accept", "Content-Type", "Content-Length", "Cookie", "X-Custom", "Expect"}) {
        // Only headers that arrived are recorded. When none of the six did, the answer has no
        // "headers" key at all, which the comparison in the test reads as null.
        if (r.headers().Has(h)) j["headers"][h] = r.Header(h);
      }
      // The limit of 4 MiB leaves room for the largest body sent here, the 2 MiB PUT.
      j["body"] = *r.ReadBody(4 << 20);
      j["host"] = r.host();
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(j.dump());
    });
    router_.Handle("GET /wait", [started = started_, release = release_](Request& r, ResponseWriter& w) {
      started.Cancel();
      // Until the test releases it or the client goes away; bounded either way.
      auto either = r.context().WithCancel();
      // A client that goes away ends either through its parent, the request's context; the test's
      // release is no ancestor of it and has to be linked by hand.
      auto reg = release.OnDone([either] { either.Cancel(); });
      either.WaitFor(seconds(10));
      (void)w.Write("late");
    });
    router_.Handle("GET /from", [](Request&, ResponseWriter& w) {
      w.header().Set("Location", "/to");
      w.WriteHeader(302);
    });
    router_.Handle("GET /to", [this](Request&, ResponseWriter& w) {
      ++to_hits_;
      (void)w.Write("arrived");
    });
    router_.Handle("GET /big", [](Request&, ResponseWriter& w) { (void)w.Write(std::string(1000, 'b')); });
    router_.Handle("GET /json", [](Request&, ResponseWriter& w) { (void)w.Write(R"({"a":[1,2]})"); });
    server_ = std::make_unique<Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, so the base URL can only be built from the address
    // Listen returns.
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    base_ = "http://" + *addr;
  }
  // Lets a handler still held in /wait return now rather than after its ten seconds, while the
  // fixture's members still exist.
  void TearDown() override { release_.Cancel(); }

  // Used as one-shot flags, not as time limits: Cancel sets them, WaitFor and Done read them. The
  // /wait handler holds copies, which share their state with these.
  base::Context started_ = base::Context::Background();
  base::Context release_ = base::Context::Background();
  std::atomic<int> to_hits_{0};
  Router router_;
  // Declared after to_hits_, so it is destroyed first: the /to handler reaches that counter
  // through the fixture.
  std::unique_ptr<Server> server_;
  std::string base_;
};

// Compares the whole set of recorded headers, so a header the client adds unasked fails the test
// just as a missing one does.
TEST_F(ClientTest, SendsOnlyWhatItIsTold) {
  Client client;
  auto ctx = base::Context::Background();
  struct Case {
    ClientRequest req;
    nlohmann::json want_headers;
    std::string want_body;
  };
  ClientRequest get;
  get.url = base_ + "/echo";
  ClientRequest post;
  post.method = "POST";
  post.url = base_ + "/echo";
  ClientRequest del;
  del.method = "DELETE";
  del.url = base_ + "/echo";
  ClientRequest custom;
  custom.url = base_ + "/echo";
  custom.headers.Set("X-Custom", "v");
  custom.cookies = {{"talvora_auth", "tok"}, {"b", "2"}};
  ClientRequest big;
  big.method = "PUT";
  big.url = base_ + "/echo";
  // 2 MiB, a size at which curl by default announces an upload with "Expect: 100-continue" and
  // waits for the go-ahead.
  big.body = std::string(2 << 20, 'x');
  // A null want_headers means none of the recorded headers was sent. A POST without a body still
  // states length 0, while GET and DELETE state none. In the JSON case < and > become
  // six-character escapes and the keys keep their order, which makes the body 27 bytes.
  Case cases[] = {
      {get, nlohmann::json(nullptr), ""},
      {post, {{"Content-Length", "0"}}, ""},
      {del, nlohmann::json(nullptr), ""},
      {custom, {{"X-Custom", "v"}, {"Cookie", "talvora_auth=tok; b=2"}}, ""},
      {*ClientRequest::JSON("POST", base_ + "/echo", nlohmann::ordered_json{{"k", "<v>"}, {"a", 1}}),
       {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Content-Length", "27"}},
       R"({"k":"\u003cv\u003e","a":1})"},
  };
  // One client sends the whole list in order, so anything left over from a request, such as the
  // POST's Content-Length before the DELETE, would show up in the next.
  for (const auto& c : cases) {
    auto resp = client.Do(ctx, c.req);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status, 200);
    auto got = ParseJSONBody(*resp);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["method"], c.req.method);
    EXPECT_EQ((*got)["headers"], c.want_headers) << c.req.method;
    EXPECT_EQ((*got)["body"], c.want_body);
  }
  // A large body goes out without waiting for "100 Continue".
  auto resp = client.Do(ctx, big);
  ASSERT_TRUE(resp);
  auto got = ParseJSONBody(*resp);
  EXPECT_FALSE((*got)["headers"].contains("Expect"));
  EXPECT_EQ((*got)["body"].get<std::string>().size(), 2u << 20);
}

TEST_F(ClientTest, NeverFollowsRedirects) {
  Client client;
  auto resp = client.Get(base::Context::Background(), base_ + "/from");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/to");
  // Zero hits prove that no second request went out, which the status alone would not.
  EXPECT_EQ(to_hits_, 0);
}

TEST_F(ClientTest, CapsTheAnswerBody) {
  Client client;
  ClientRequest req;
  req.url = base_ + "/big";
  // The body is 1000 bytes. A cap of 999 loses one byte and sets truncated; a cap of exactly 1000
  // loses nothing and must not set it.
  for (size_t cap : {size_t{100}, size_t{999}, size_t{1000}, size_t{5000}}) {
    req.max_body = cap;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), std::min<size_t>(cap, 1000));
    EXPECT_EQ(resp->truncated, cap < 1000) << cap;
    // A cut body is not an error of Do itself; the caller learns of it from truncated or by asking
    // CheckBodySize.
    EXPECT_EQ(!CheckBodySize(*resp).has_value(), cap < 1000);
  }
  req.url = base_ + "/json";
  // Five bytes leave {"a": of the answer. The parser has to report the cut, not the syntax error
  // it causes.
  req.max_body = 5;
  auto cut = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(cut);
  auto parsed = ParseJSONBody(*cut);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Is(kBodyTooLarge));
  // The largest possible cap must behave as no cap; a sum like cap + 1 would wrap to 0 here.
  req.max_body = SIZE_MAX;
  auto whole = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*ParseJSONBody(*whole), nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST_F(ClientTest, TimeoutEndsTheRequest) {
  Client client(ClientOptions{.timeout = milliseconds(200)});
  auto resp = client.Get(base::Context::Background(), base_ + "/wait");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kDeadlineExceeded));
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + base_ + "/wait\": ")) << resp.error().message();
  // Still unset, so the client's own limit ended the call, not an answer from the server.
  EXPECT_FALSE(release_.Done());

  // A context deadline bounds a client without a timeout of its own.
  Client plain;
  auto ctx_resp = plain.Get(base::Context::Background().WithTimeout(milliseconds(200)), base_ + "/wait");
  ASSERT_FALSE(ctx_resp);
  EXPECT_TRUE(ctx_resp.error().Is(base::kDeadlineExceeded));
}

TEST_F(ClientTest, CancelAbortsTheTransfer) {
  Client client;
  auto ctx = base::Context::Background().WithCancel();
  // Get blocks its thread, so it runs on another one and leaves this one free to cancel.
  auto call = std::async(std::launch::async, [&] { return client.Get(ctx, base_ + "/wait"); });
  // Cancelling before the request has reached the server would only test the early failure checked
  // at the end, not the abort of a running transfer.
  ASSERT_TRUE(started_.WaitFor(seconds(10)));
  ctx.Cancel();
  auto resp = call.get();
  // The answer came back while the server was still holding the request.
  EXPECT_FALSE(release_.Done());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kCanceled));
  // A cancelled context fails at once.
  EXPECT_TRUE(client.Get(ctx, base_ + "/echo").error().Is(base::kCanceled));
}

TEST_F(ClientTest, ReportsTransportFailures) {
  Server closed([](Request&, ResponseWriter&) {});
  auto addr = closed.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  closed.Close();
  // Gives the server a moment to let go of the port, so that the connection is refused.
  std::this_thread::sleep_for(milliseconds(50));
  Client client;
  auto resp = client.Get(base::Context::Background(), "http://" + *addr + "/");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"http://" + *addr + "/\": ")) << resp.error().message();
}

TEST_F(ClientTest, SharedBetweenThreads) {
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto resp = client.Get(base::Context::Background(), base_ + "/big");
        // The threads only count successes; the total is checked once they are joined: 8 threads
        // with 20 calls each make 160.
        if (resp && resp->status == 200 && resp->body.size() == 1000) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
}

// Start's outcome, waited for.
Result<ClientResponse> StartAndWait(const Client& client, const base::Context& ctx, ClientRequest req) {
  // The callback refers to this local, so the function may not return before it has run; get()
  // sees to that, and would wait forever if Start dropped the callback.
  std::promise<Result<ClientResponse>> got;
  client.Start(ctx, std::move(req), [&got](Result<ClientResponse> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

// Start answers what Do answers, case for case: bodies, caps, limits, failures.
TEST_F(ClientTest, StartAnswersAsDoDoes) {
  Server closed([](Request&, ResponseWriter&) {});
  auto dead = closed.Listen("127.0.0.1:0");
  ASSERT_TRUE(dead);
  closed.Close();

  auto bg = base::Context::Background();
  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  struct Case {
    std::string name;
    ClientRequest req;
    ClientOptions opt;
    base::Context ctx;
  };
  auto make = [&](std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    ClientRequest r;
    r.method = std::move(method);
    // A path starting with "http" is taken as a whole URL, which the refused case needs to reach
    // the closed port.
    r.url = path.starts_with("http") ? path : base_ + path;
    r.body = std::move(body);
    r.headers.Set("X-Custom", "v");
    r.cookies = {{"a", "1"}, {"b", "2"}};
    return r;
  };
  ClientRequest capped = make("GET", "/big");
  capped.max_body = 999;
  std::vector<Case> cases = {
      {"get", make("GET", "/echo"), {}, bg},
      {"post", make("POST", "/echo", std::string(100000, 'p')), {}, bg},
      {"head", make("HEAD", "/big"), {}, bg},
      {"redirect", make("GET", "/from"), {}, bg},
      {"capped", capped, {}, bg},
      {"timeout", make("GET", "/wait"), ClientOptions{.timeout = milliseconds(100)}, bg},
      {"deadline", make("GET", "/wait"), {}, bg.WithTimeout(milliseconds(100))},
      {"cancelled", make("GET", "/echo"), {}, cancelled},
      {"refused", make("GET", "http://" + *dead + "/"), {}, bg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.opt);
    auto want = client.Do(c.ctx, c.req);
    auto got = StartAndWait(client, c.ctx, c.req);
    // Prints the message of whichever call failed: if Start succeeded, the error is Do's.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (!want) {
      EXPECT_EQ(got.error().message().substr(0, 20), want.error().message().substr(0, 20));
      EXPECT_EQ(got.error().Is(base::kDeadlineExceeded), want.error().Is(base::kDeadlineExceeded));
      EXPECT_EQ(got.error().Is(base::kCanceled), want.error().Is(base::kCanceled));
      continue;
    }
    EXPECT_EQ(got->status, want->status);
    EXPECT_EQ(got->body, want->body);
    EXPECT_EQ(got->truncated, want->truncated);
    EXPECT_EQ(got->headers.Get("Location"), want->headers.Get("Location"));
  }
  EXPECT_FALSE(release_.Done());
}

TEST_F(ClientTest, StartedRequestEndsWithItsContext) {
  Client client;
  auto ctx = base::Context::Background().WithCancel();
  std::promise<Result<ClientResponse>> got;
  client.Start(ctx, ClientRequest{.url = base_ + "/wait"}, [&](Result<ClientResponse> r) { got.set_value(std::move(r)); });
  ASSERT_TRUE(started_.WaitFor(seconds(10)));
  ctx.Cancel();
  auto resp = got.get_future().get();
  EXPECT_FALSE(release_.Done());  // back while the server still held the request
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kCanceled));
}

// A relay as the service builds it: each handler suspends while its upstream call is out, and
// resumes with the answer; many requests at once from several threads, all answered whole.
TEST_F(ClientTest, SuspendedHandlersRelayStartedRequests) {
  // Declared before relay and so destroyed after it, since the relay's handlers use it by
  // reference.
  Client upstream;
  const std::string big = base_ + "/big";
  Server relay([&](Request& r, ResponseWriter& w) {
    auto s = Suspend(w);
    if (!s) return PlainError(w, s.error().message(), 500);
    // The callback keeps its own copy of the suspension, as the handler has returned by the time
    // most answers come. Passing the request's context ends the upstream call when the relay's
    // client leaves.
    upstream.Start(r.context(), ClientRequest{.url = big}, [s = *s](Result<ClientResponse> got) {
      // May run before the handler has returned; the connection then keeps this function and runs
      // it right after the return.
      s->Resume([got = std::move(got)](Request&, ResponseWriter& w) {
        if (!got) return PlainError(w, got.error().message(), 502);
        (void)w.Write(got->body);
      });
    });
  });
  auto addr = relay.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto resp = client.Get(base::Context::Background(), "http://" + *addr + "/");
        if (resp && resp->status == 200 && resp->body == std::string(1000, 'b')) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 16 threads with 25 requests each; a body that is short or mixed up is not counted.
  EXPECT_EQ(ok, 400);
  // A writer that is not the server's (a test's recorder) cannot be suspended.
  ResponseRecorder recorder;
  EXPECT_FALSE(Suspend(recorder));
}

TEST(ClientUnixTest, TalksOverAUnixSocket) {
  // The process id keeps test runs at the same time from sharing a socket file.
  std::string dir = std::filesystem::temp_directory_path() / ("http-unix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/control.sock";
  std::string seen_host, seen_remote;
  {
    // The inner block destroys the server before the check that its socket file is gone; the
    // strings its handler writes live outside it.
    Server server([&](Request& r, ResponseWriter& w) {
      seen_host = r.host();
      seen_remote = r.remote_addr();
      (void)w.Write("status " + r.path());
    });
    ASSERT_TRUE(server.ListenUnix(path));
    Client client(ClientOptions{.unix_socket = path});
    // The connection goes to the socket's path; the URL's host only ends up in the Host header.
    auto resp = client.Get(base::Context::Background(), "http://localhost/status");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "status /status");
    auto started = StartAndWait(client, base::Context::Background(), ClientRequest{.url = "http://localhost/s"});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->body, "status /s");
    EXPECT_EQ(seen_host, "localhost");
    // The client's end of a Unix socket has no address, and the server reports it as "@".
    EXPECT_EQ(seen_remote, "@");
    EXPECT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(seconds(10))));
  }
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(path));  // the listener removes its socket file
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base::http
