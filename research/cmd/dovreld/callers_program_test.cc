// Callers that would shut the others out of the real dovreld: one person with several
// credentials, a person's burst of quick requests, and clients that never read their answers.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "testkit/rawconn/rawconn.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using testing::programEnv;

// A raw client on a connection of its own with a small receive buffer: it sends one request and
// reads its answer only when asked, so a large answer soon waits for it.
class rawClient {
 public:
  rawClient(const std::string& addr, const std::string& request) {
    base::Result<base::UniqueFd> fd = testkit::rawconn::Dial(addr, {.rcvbuf = 4096});
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    EXPECT_TRUE(base::WriteAll(fd_.get(), request).has_value());
  }
  // Reads everything until the server closes or nothing comes for a while; true when it closed.
  bool ReadToClose(std::chrono::milliseconds quiet) {
    char buf[64 * 1024];
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  // Returns the first bytes of the answer (up to n), waiting for them.
  std::string Head(size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_.get(), out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

 private:
  base::UniqueFd fd_;
};

class CallersTest : public ::testing::Test {
 protected:
  // Starts dovreld over the fixture with the settings more, a 64 MiB file to download, and every
  // credential of the seed known to it (each asked whoami once).
  void start(std::vector<std::string> more) {
    ASSERT_NO_FATAL_FAILURE(s_.Prepare());
    ASSERT_TRUE(base::WriteFileAtomic(s_.root + "/projects/alpha/big.bin", std::string(64 << 20, 'b'), 0644));
    testing::ServiceEnv env{.addr = s_.addr, .root = s_.root, .home = s_.home, .sockets = s_.tmp.path()};
    env.more = std::move(more);
    s_.d.emplace(s_.tmp.path(), programEnv(s_.fake, env));
    ASSERT_TRUE(s_.d->AwaitHealthy()) << s_.d->Log();
    for (const std::string& token : {s_.seed.owner_token, s_.seed.member_token, s_.seed.agent_token}) {
      ASSERT_EQ(whoami("Authorization: Bearer " + token), 200);
    }
    ASSERT_EQ(whoami(cookie()), 200);
  }

  std::string cookie() const { return "Cookie: talvora_auth=" + s_.seed.owner_login.cookie; }

  // The status of GET /dovrel/api/whoami with the header line credential.
  int whoami(const std::string& credential) {
    base::http::ClientRequest req{.method = "GET", .url = "http://" + s_.addr + "/dovrel/api/whoami"};
    auto [name, value, found] = base::Cut(credential, ": ");
    req.headers.Set(std::string(name), std::string(value));
    base::Result<base::http::ClientResponse> r = s_.client.Do(base::Context::Background(), req);
    return r ? r->status : 0;
  }

  // A download of the big file by the owner, which its client does not read.
  std::unique_ptr<rawClient> unreadDownload() {
    return std::make_unique<rawClient>(s_.addr, "GET /dovrel/api/fs/raw/alpha/big.bin HTTP/1.1\r\nHost: " + s_.addr +
                                                    "\r\nAuthorization: Bearer " + s_.seed.owner_token + "\r\n\r\n");
  }

  testing::fixtureService s_;
};

// Every credential of one person counts against one share: the owner's downloads that nobody
// reads take the owner's share, and the owner's browser login and agent wait their turn and are
// refused, while another member is served. Once they end, a burst of the owner's quick requests
// larger than the share is served in turn.
TEST_F(CallersTest, APersonsCredentialsShareOneShareAndItsBurstIsServedInTurn) {
  ASSERT_NO_FATAL_FAILURE(start({"DOVRELD_HANDLER_SHARE=4", "DOVRELD_WRITE_TIMEOUT=1h"}));
  std::vector<std::unique_ptr<rawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(unreadDownload());
    EXPECT_TRUE(held.back()->Head(12).starts_with("HTTP/1.1 200")) << s_.d->Log();
  }
  EXPECT_EQ(whoami(cookie()), 503);
  EXPECT_EQ(whoami("Authorization: Bearer " + s_.seed.agent_token), 503);
  EXPECT_EQ(whoami("Authorization: Bearer " + s_.seed.member_token), 200);

  held.clear();
  std::vector<std::thread> burst;
  std::atomic<int> ok{0};
  for (int i = 0; i < 30; ++i) {
    burst.emplace_back([&, i] { ok += whoami(i % 2 == 0 ? cookie() : "Authorization: Bearer " + s_.seed.owner_token) == 200; });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(ok, 30);
}

// A download whose client stops reading is closed once it has waited past the write limit, and
// the handler it held is free again.
TEST_F(CallersTest, UnreadDownloadsAreClosed) {
  ASSERT_NO_FATAL_FAILURE(start({"DOVRELD_HANDLER_SHARE=4", "DOVRELD_WRITE_TIMEOUT=1s"}));
  std::vector<std::unique_ptr<rawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(unreadDownload());
  for (auto& c : held) EXPECT_TRUE(c->Head(12).starts_with("HTTP/1.1 200"));
  // Nothing is read for longer than the limit; then the rest of what was sent, and the close.
  std::this_thread::sleep_for(3s);
  for (auto& c : held) EXPECT_TRUE(c->ReadToClose(10s));
  EXPECT_EQ(whoami("Authorization: Bearer " + s_.seed.owner_token), 200);
}

}  // namespace
}  // namespace dovrel::dovreld
