// Tests of the transfer guard, in front of a reverse proxy to a stand-in upstream, as the remote
// listener has it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "base/json.h"
#include "base/strconv.h"
#include "selfhost/internal/remote/guard.h"

namespace lumbrant::remote {
namespace {

using namespace std::chrono_literals;
using base::http::ClientRequest;
using base::http::Request;
using base::http::ResponseWriter;

constexpr int64_t kMiB = 1 << 20;

// Writes n zero bytes in 1 MiB pieces.
void zeros(ResponseWriter& w, int64_t n) {
  const std::string piece(kMiB, '\0');
  for (; n > 0; n -= kMiB) {
    if (!w.Write(std::string_view(piece).substr(0, static_cast<size_t>(std::min<int64_t>(n, kMiB))))) return;
  }
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<base::http::Server>([this](Request& r, ResponseWriter& w) { serve(r, w); });
    const std::string up = *upstream_->Listen("127.0.0.1:0");
    proxy_ = std::make_unique<base::http::ReverseProxy>(base::http::ProxyOptions{.target = up});
    guard_ = Guard::New();
    guard_->Rate = 0;  // pacing has its own test
    guard_->now = [this] { return clock_.load(); };
    guard_->OnLogin = [this](const std::string& ip, const std::string& ua) {
      std::lock_guard lock(mu_);
      notices_.push_back(ip + " " + ua);
    };
    server_ = std::make_unique<base::http::Server>(
        guard_->Wrap([this](Request& r, ResponseWriter& w) { proxy_->Serve(r, w); }));
    url_ = "http://" + *server_->Listen("127.0.0.1:0");
  }

  // The upstream: files of a size given in the path, streams without a length, logins that
  // answer as the query says, uploads that count what arrived.
  void serve(Request& r, ResponseWriter& w) {
    const std::string& p = r.path();
    if (p.starts_with("/dovrel/api/fs/raw/")) {
      const int64_t n = base::ParseInt(p.substr(19), 10, 64).value_or(0);
      w.header().Set("Content-Length", std::to_string(n));
      w.header().Set("Content-Disposition", "attachment; filename=\"f\"");
      w.header().Set("Content-Type", "application/octet-stream");
      if (r.method() != "HEAD") zeros(w, n);
      return;
    }
    if (p == "/dovrel/api/fs/zip") {
      zeros(w, base::ParseInt(r.Query("size"), 10, 64).value_or(0));
      return;
    }
    if (p.starts_with("/dovrel/api/fs/uploads") || p == "/api/upload-file") {
      int64_t n = 0;
      std::string first;
      char buf[65536];
      for (;;) {
        auto got = r.Read(buf, sizeof buf);
        if (!got || *got == 0) break;
        if (first.size() < 256) first.append(buf, std::min<size_t>(*got, 256));
        n += static_cast<int64_t>(*got);
      }
      (void)w.Write(std::to_string(n) + " " + (p == "/dovrel/api/fs/uploads" ? first : ""));
      return;
    }
    // Logins: ?status= and ?cookie= say how it went.
    if (!r.Query("cookie").empty()) w.header().Add("Set-Cookie", r.Query("cookie"));
    w.WriteHeader(static_cast<int>(base::Atoi(r.Query("status")).value_or(200)));
    (void)w.Write("login");
  }

  base::http::ClientResponse send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                                  base::http::Headers headers = {}) {
    ClientRequest req{.method = std::move(method), .url = url_ + path, .headers = std::move(headers), .body = std::move(body)};
    auto got = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << path << ": " << got.error().message();
    if (!got) return {};
    EXPECT_EQ(got->headers.Get("Strict-Transport-Security"), "max-age=31536000") << path;
    return *got;
  }
  std::string errorBody(std::string_view code, std::string_view message) {
    return *base::MarshalJSON(nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}}, base::kJSONLine);
  }
  // Returns the notices once n have come (they run on threads of their own), or after a second.
  std::vector<std::string> notices(size_t n) {
    for (int i = 0; i < 100; i++) {
      {
        std::lock_guard lock(mu_);
        if (notices_.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::atomic<base::Time> clock_{base::Now()};
  std::mutex mu_;
  std::vector<std::string> notices_;
  std::unique_ptr<base::http::Server> upstream_;
  std::unique_ptr<base::http::ReverseProxy> proxy_;
  std::shared_ptr<Guard> guard_;
  std::unique_ptr<base::http::Server> server_;
  std::string url_;
  base::http::Client client_;
};

TEST_F(GuardTest, LoginAttemptsAreLimitedPerAddress) {
  for (int i = 0; i < 20; i++) EXPECT_EQ(send("POST", "/auth/send-code").status, 200) << i;
  auto refused = send("POST", "/auth/send-code");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "900");
  EXPECT_EQ(refused.body, errorBody("too_many_logins", "登录尝试太多，请过一会儿再试。"));
  EXPECT_EQ(send("GET", "/api/auth/oidc/callback").status, 429);  // one allowance for every login route
  EXPECT_EQ(send("GET", "/api/other").status, 200);               // others are not logins
  clock_ = clock_.load() + 15min;
  EXPECT_EQ(send("POST", "/auth/send-code").status, 200);
}

TEST_F(GuardTest, OnlyFailedSessionLoginsCount) {
  for (int i = 0; i < 25; i++) EXPECT_EQ(send("POST", "/api/lumbrant/session").status, 200) << i;
  for (int i = 0; i < 20; i++) EXPECT_EQ(send("POST", "/api/lumbrant/session?status=401").status, 401) << i;
  EXPECT_EQ(send("POST", "/api/lumbrant/session").status, 429);
  clock_ = clock_.load() + 15min - 1s;
  EXPECT_EQ(send("POST", "/api/lumbrant/session").status, 429);
  clock_ = clock_.load() + 1s;
  EXPECT_EQ(send("POST", "/api/lumbrant/session").status, 200);
}

TEST_F(GuardTest, ALoginIsReportedOncePerAddressAndBrowser) {
  const base::http::Headers firefox = {{"User-Agent", "Firefox"}};
  send("POST", "/api/lumbrant/session?cookie=talvora_auth=%3B%20Max-Age=0", std::nullopt, firefox);
  send("POST", "/api/lumbrant/session?status=401&cookie=talvora_auth=x", std::nullopt, firefox);
  send("POST", "/api/lumbrant/session?cookie=talvora_auth=abc%3B%20Path=/", std::nullopt, firefox);
  // The first notice is the one with a value: the cleared cookie and the refused login sent none.
  EXPECT_EQ(notices(1), std::vector<std::string>{"127.0.0.1 Firefox"});
  send("GET", "/api/auth/oidc/callback?cookie=talvora_auth=def", std::nullopt, firefox);
  clock_ = clock_.load() + 6h;
  send("GET", "/api/auth/oidc/callback?cookie=talvora_auth=def", std::nullopt, {{"User-Agent", "Chrome"}});
  send("GET", "/api/auth/oidc/callback?cookie=talvora_auth=def", std::nullopt, firefox);
  auto all = notices(3);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"127.0.0.1 Chrome", "127.0.0.1 Firefox", "127.0.0.1 Firefox"}));
}

TEST_F(GuardTest, DownloadsAboveTheLimitAreRefusedOrCut) {
  const std::string sixty = std::to_string(60 * kMiB);
  auto refused = send("GET", "/dovrel/api/fs/raw/" + sixty);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.headers.Get("Content-Disposition"), "");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.body, errorBody("too_large_for_remote",
                                    "超过 50 MB 的文件不经远程地址传输。请改用内网地址或本机地址，再下载或上传。"));
  auto head = send("HEAD", "/dovrel/api/fs/raw/" + sixty);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), sixty);

  // A stream whose size shows only as it goes is cut at the limit: the client sees a break.
  auto whole = send("GET", "/dovrel/api/fs/zip?size=" + std::to_string(49 * kMiB));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), static_cast<size_t>(49 * kMiB));
  auto cut = client_.Get(base::Context::Background(), url_ + "/dovrel/api/fs/zip?size=" + std::to_string(51 * kMiB));
  EXPECT_FALSE(cut) << cut->body.size();
  // The limit is exact.
  EXPECT_EQ(send("GET", "/dovrel/api/fs/raw/" + std::to_string(50 * kMiB)).status, 200);
  EXPECT_EQ(send("GET", "/dovrel/api/fs/raw/" + std::to_string(50 * kMiB + 1)).status, 413);
}

TEST_F(GuardTest, UploadsAboveTheLimitAreRefused) {
  guard_->LanHint = "请改用内网地址 http://192.168.1.5:18080，再下载或上传。";
  const std::string hinted = errorBody("too_large_for_remote",
                                       "超过 50 MB 的文件不经远程地址传输。请改用内网地址 http://192.168.1.5:18080，再下载或上传。");
  // A declared length above the limit is refused without passing any of the body on.
  {
    base::http::testing::RawConn c(url_.substr(7));
    c.Send("PUT /dovrel/api/fs/uploads/u1?offset=0 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(50 * kMiB + 1) + "\r\n\r\n" + std::string(64 << 10, 'x'));
    const std::string answer = c.ReadUntil(hinted);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_NE(answer.find("Strict-Transport-Security: max-age=31536000"), std::string::npos);
  }
  EXPECT_EQ(send("PUT", "/dovrel/api/fs/uploads/u1?offset=0", std::string(32 * kMiB, 'x')).body,
            std::to_string(32 * kMiB) + " ");
  // A body of no declared length is held to the limit as it arrives: the upstream's request
  // breaks off and the client is told why.
  base::http::Headers chunked = {{"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(send("POST", "/api/upload-file", std::string(kMiB, 'x'), chunked).body, std::to_string(kMiB) + " ");
  guard_->MaxTransfer = kMiB;
  {
    base::http::testing::RawConn c(url_.substr(7));
    c.Send("POST /api/upload-file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(64 << 10, 'x');
    for (int i = 0; i < 17; i++) c.Send("10000\r\n" + piece + "\r\n");
    const std::string answer = c.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
  guard_->MaxTransfer = 50 * kMiB;

  // The beginning of an upload announces its size.
  auto begin = [&](const std::string& body) { return send("POST", "/dovrel/api/fs/uploads", body); };
  EXPECT_EQ(begin(R"({"path":"a","size":)" + std::to_string(50 * kMiB + 1) + "}").status, 413);
  const std::string exact = R"({"path":"a","size":)" + std::to_string(50 * kMiB) + R"(,"overwrite":false})";
  auto passed = begin(exact);
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, std::to_string(exact.size()) + " " + exact);  // the same bytes reach dovreld
  EXPECT_EQ(begin(R"({"size":6e7})").status, 400);  // dovreld would not read it as a size either
  EXPECT_EQ(begin(R"({"SIZE":60000000})").status, 413);
  EXPECT_EQ(begin("not json").status, 200);
  const std::string large = R"({"path":")" + std::string(100000, 'p') + R"(","size":1})";
  EXPECT_EQ(begin(large).body, std::to_string(large.size()) + " " + large.substr(0, 256));
}

// The pace is shared: pieces of every transfer are booked one after the other at the rate, and
// time spent idle saves up nothing.
TEST(GuardPaceTest, AllTransfersShareOneRate) {
  auto g = Guard::New();
  using Clock = Guard::Clock;
  const Clock::time_point t0 = Clock::now();
  std::atomic<int64_t> now_ns{0};
  std::mutex mu;
  std::vector<int64_t> booked;  // ns after t0, per piece
  g->monotonic = [&] { return t0 + std::chrono::nanoseconds(now_ns.load()); };
  g->sleep_until = [&](Clock::time_point t) {
    std::lock_guard lock(mu);
    booked.push_back((t - t0).count());
  };
  // Two transfers of 16 pieces each at once: together they take a second at 256 KiB/s.
  std::thread a([&] {
    for (int i = 0; i < 16; i++) g->Pace(8192);
  });
  std::thread b([&] {
    for (int i = 0; i < 16; i++) g->Pace(8192);
  });
  a.join();
  b.join();
  std::sort(booked.begin(), booked.end());
  ASSERT_EQ(booked.size(), 32u);
  EXPECT_EQ(booked.front(), 31'250'000);  // one piece: 31.25 ms
  EXPECT_EQ(booked.back(), 1'000'000'000);
  // After a pause the next piece starts from now.
  now_ns = 61'000'000'000;
  g->Pace(8192);
  EXPECT_EQ(booked.back(), 61'031'250'000);
  g->Rate = 0;
  g->Pace(8192);
  EXPECT_EQ(booked.size(), 33u);  // no pacing, no wait
}

}  // namespace
}  // namespace lumbrant::remote
