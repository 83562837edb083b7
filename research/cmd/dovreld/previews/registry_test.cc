#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/eventually.h"
#include "research/cmd/dovreld/previews/previews_testing.h"

namespace dovrel::dovreld::previews {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Registry = testing::Service;

// The number goes in unchecked, so negative and oversized ports reach the server as well-formed
// JSON and are refused for their range.
std::string portBody(int port) { return "{\"port\":" + std::to_string(port) + "}"; }

// Follows one preview from registration to removal, with rows of other members and kinds added
// midway. The order matters: the later listing and row counts rely on what the earlier steps left
// on the platform.
TEST_F(Registry, RegisterListSignInAndRemove) {
  auto server = echo();
  ASSERT_TRUE(server);
  // A port preview is named by its port in decimal, so this one string turns up in the host name,
  // the target and the delete path.
  const std::string name = std::to_string(server->port());

  auto made = call("POST", "/dovrel/api/previews", seed_.agent_token, portBody(server->port()));
  ASSERT_EQ(made.status, 200) << made.body;
  nlohmann::json v = parse(made);
  EXPECT_EQ(v["url"], "http://" + name + ".p.test/");
  EXPECT_THAT(v["login_url"].get<std::string>(), StartsWith("http://" + name + ".p.test/__dovrel_preview/login?ticket="));
  const nlohmann::json& p = v["preview"];
  EXPECT_EQ(p["name"], name);
  EXPECT_EQ(p["kind"], "port");
  EXPECT_EQ(p["member"], "zhang");
  EXPECT_EQ(p["session_id"], "s-1");
  EXPECT_EQ(p["target"], "127.0.0.1:" + name);
  EXPECT_TRUE(p["created_at"].is_string());
  EXPECT_EQ(p["url"], v["url"]);
  EXPECT_EQ(p["mine"], true);
  EXPECT_EQ(p["up"], true);
  // Registration has to reach the platform, not just the answer. The assertion is fatal because
  // later counts build on this single row.
  ASSERT_THAT(platform_.Rows("previews"), SizeIs(1));
  EXPECT_THAT(lines_.With("msg=\"preview registered\""),
              ::testing::ElementsAre(HasSubstr("session=s-1 target=127.0.0.1:" + name + " agent=")));

  // Rows the platform holds besides: another member's port that nothing listens on, and a row of
  // another kind, which is listed but never served.
  platform_.PutRow("previews", {{"name", "10000"}, {"kind", "port"}, {"member", "li"}, {"session_id", nullptr},
                                {"target", "127.0.0.1:10000"}, {"created_at", "2026-01-02T03:04:05Z"}}, "name");
  platform_.PutRow("previews", {{"name", "docs"}, {"kind", "env"}, {"member", "li"}, {"session_id", nullptr},
                                {"target", ""}, {"created_at", nullptr}}, "name");
  // Read with another member's token: the listing covers all members' previews, and rows put
  // straight into the platform after the registration must appear too.
  auto list = call("GET", "/dovrel/api/previews", seed_.member_token);
  ASSERT_EQ(list.status, 200) << list.body;
  nlohmann::json l = parse(list);
  EXPECT_EQ(l["domain"], "p.test");
  std::vector<std::string> names;
  for (const auto& row : l["previews"]) names.push_back(row["name"]);
  // Names are ordered as strings, not numbers, so digits come before letters and docs is last.
  // Sorting here avoids assuming which port the echo server got.
  std::vector<std::string> sorted = {"10000", name, "docs"};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  for (const auto& row : l["previews"]) {
    if (row["name"] == "10000") {
      EXPECT_EQ(row["up"], false);
      EXPECT_EQ(row["mine"], false);
    } else if (row["name"] == "docs") {
      // Three states exist for up: true for a port that answers, false for 10000 where nothing
      // listens, and null for the env row, which has no port to try.
      EXPECT_TRUE(row["up"].is_null());
      EXPECT_EQ(row["url"], "http://docs.p.test/");
    }
  }

  // Any caller may ask for a sign-in link of a port preview.
  auto login = call("POST", "/dovrel/api/previews/10000/login", seed_.member_token);
  // The link is issued even though 10000 belongs to li and is down; neither ownership nor a
  // running service is a condition.
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(parse(login)["url"], "http://10000.p.test/");
  EXPECT_THAT(parse(login)["login_url"].get<std::string>(), StartsWith("http://10000.p.test/__dovrel_preview/login?ticket="));

  // An empty message means that only the status and code are compared.
  struct Case {
    std::string method, path, token;
    int status;
    std::string code, message;
  };
  // The env row docs is in the listing, yet login and delete treat it exactly like 4242, which
  // does not exist: 404 even for the owner.
  const Case cases[] = {
      {"POST", "/dovrel/api/previews/docs/login", seed_.owner_token, 404, "not_found", "没有预览 docs。"},
      {"POST", "/dovrel/api/previews/4242/login", seed_.owner_token, 404, "not_found", "没有预览 4242。"},
      {"DELETE", "/dovrel/api/previews/docs", seed_.owner_token, 404, "not_found", "没有预览 docs。"},
      // Only its person or an administrator removes a preview.
      {"DELETE", "/dovrel/api/previews/10000", seed_.member_token, 403, "not_owner", "这是 li 的预览，只有本人或管理员能删除。"},
      {"DELETE", "/dovrel/api/previews/" + name, seed_.member_token, 403, "not_owner",
       "这是 zhang 的预览，只有本人或管理员能删除。"},
      {"GET", "/dovrel/api/previews", "", 401, "not_logged_in", ""},
  };
  for (const Case& c : cases) {
    auto got = call(c.method, c.path, c.token);
    EXPECT_EQ(got.status, c.status) << c.path << ": " << got.body;
    EXPECT_EQ(parse(got)["error"]["code"], c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(parse(got)["error"]["message"], c.message) << c.path;
    }
  }

  // The owner's token removes li's preview, which the plain member was refused above. The agent
  // then removes the one it registered itself.
  auto gone = call("DELETE", "/dovrel/api/previews/10000", seed_.owner_token);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(parse(gone), nlohmann::json({{"removed", "10000"}}));
  EXPECT_EQ(call("DELETE", "/dovrel/api/previews/" + name, seed_.agent_token).status, 200);
  ASSERT_THAT(platform_.Rows("previews"), SizeIs(1));
  EXPECT_EQ(platform_.Rows("previews")[0]["name"], "docs");
  // Two lines for two removals: the refused deletes above logged none.
  EXPECT_THAT(lines_.With("msg=\"preview removed\""), SizeIs(2));
}

// Returns a port below the system's ephemeral range that no socket holds on any IPv4 address,
// a new one each time (tests' stand-ins take theirs from 10000-17999).
int quietPort() {
  // The process id picks the starting point, so test processes running side by side begin at
  // different ports: id 4321 starts at 18321. Being static, the counter carries on between calls.
  static int next = 18000 + static_cast<int>(::getpid() % 1000);
  for (int tries = 0; tries < 2000; ++tries) {
    // Wraps within 18000-19999: when next reaches 20000 the remainder is 0 and the search goes on
    // at 18000.
    const int port = 18000 + (next++ - 18000) % 2000;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  // By now each of the 2000 ports has been tried once and found taken.
  return 0;
}

// A port is accepted only if a program in the caller's session listens on it at a usable address.
// Each holder below breaks one part of that rule.
TEST_F(Registry, PortsThatAreNotTheCallers) {
  auto outside = testing::Child::Start("portholder", {"127.0.0.1:0"});  // not in the session
  ASSERT_TRUE(outside) << outside.error().message();
  // Ports no other program on the machine is given meanwhile, on any address: one that another
  // test's program listened on elsewhere would be "not yours" instead.
  auto lan = holder({"192.0.2.7:" + std::to_string(quietPort())});  // a LAN address, in the session
  // Listening on loopback as well does not help: one extra LAN address on the same port is enough
  // for a refusal.
  auto both = holder({"127.0.0.1:" + std::to_string(quietPort()), "192.0.2.7:same"});
  auto freed = holder({"127.0.0.1:" + std::to_string(quietPort())});
  ASSERT_TRUE(lan && both && freed);
  // Nothing listens on this port once its holder has ended, which is the first of the 409 cases.
  const int nothing = freed->port();
  freed->End();
  // dovreld's own port: its process lies in no session.
  const int own = std::stoi(addr_.substr(addr_.rfind(':') + 1));

  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // fmt checks literal formats at compile time; text is a parameter here, so it has to go through
  // fmt::runtime.
  const auto refused = [](int port, std::string_view text) { return fmt::format(fmt::runtime(text), port); };
  // 1023 and 65536 lie just outside the allowed range, and an empty body is answered like a bad
  // port, while a port of the wrong JSON type is a malformed request. The five 409 cases share one
  // code, so only the message tells them apart.
  const Case cases[] = {
      {portBody(1023), 400, "invalid_name", "端口要在 1024 到 65535 之间。"},
      {portBody(65536), 400, "invalid_name", "端口要在 1024 到 65535 之间。"},
      {portBody(-1), 400, "invalid_name", "端口要在 1024 到 65535 之间。"},
      {"", 400, "invalid_name", "端口要在 1024 到 65535 之间。"},
      {"{\"port\":\"8080\"}", 400, "invalid_request", ""},
      {"[8080]", 400, "invalid_request", ""},
      {portBody(nothing), 409, "port_not_yours",
       refused(nothing, "端口 {} 上没有程序在监听：先把服务起起来（绑在 127.0.0.1 上），再运行 lab preview。")},
      {portBody((*outside)->port()), 409, "port_not_yours",
       refused((*outside)->port(), "端口 {} 不是你的：在监听它的程序属于这台机器上的别的账号。")},
      {portBody(own), 409, "port_not_yours", refused(own, "端口 {} 不是你的：在监听它的程序属于这台机器上的别的账号。")},
      {portBody(lan->port()), 409, "port_not_yours",
       refused(lan->port(), "端口 {} 上的服务要绑在 127.0.0.1、localhost 或 0.0.0.0 上，不能绑别的地址。")},
      {portBody(both->port()), 409, "port_not_yours",
       refused(both->port(), "端口 {} 上的服务要绑在 127.0.0.1、localhost 或 0.0.0.0 上，不能绑别的地址。")},
  };
  for (const Case& c : cases) {
    auto got = call("POST", "/dovrel/api/previews", seed_.owner_token, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    EXPECT_EQ(parse(got)["error"]["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(parse(got)["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_TRUE(platform_.Rows("previews").empty());
}

TEST_F(Registry, TargetByAddressFamily) {
  if (!testing::ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto v6 = echo("[::1]:0");
  auto wild = holder({"0.0.0.0:0", "[::]:same"});
  ASSERT_TRUE(v6 && wild);
  auto a = call("POST", "/dovrel/api/previews", seed_.owner_token, portBody(v6->port()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a)["preview"]["target"], "[::1]:" + std::to_string(v6->port()));
  auto b = call("POST", "/dovrel/api/previews", seed_.owner_token, portBody(wild->port()));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(parse(b)["preview"]["target"], "127.0.0.1:" + std::to_string(wild->port()));
}

// The second login within the wait must fail from the remembered error: two 502 answers, but one
// request to the platform.
TEST_F(Registry, AFailedFirstLoadIsNotRetriedForFiveSeconds) {
  platform_.SetFault("GET /api/dovrel/internal/previews", testkit::fakeplatform::Fault{.status = 500});
  for (int i = 0; i < 2; i++) {
    auto got = call("POST", "/dovrel/api/previews/4242/login", seed_.owner_token);
    EXPECT_EQ(got.status, 502) << got.body;
    EXPECT_EQ(parse(got)["error"]["code"], "server_unavailable");
  }
  EXPECT_THAT(platform_.RequestsTo("GET /api/dovrel/internal/previews"), SizeIs(1));

  platform_.ClearFaults();
  // Exactly five seconds is enough. The 404 then shows that the load succeeded and 4242 is simply
  // unknown.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(call("POST", "/dovrel/api/previews/4242/login", seed_.owner_token).status, 404);
  // Loaded once, the registry is read from the copy.
  EXPECT_EQ(call("POST", "/dovrel/api/previews/4242/login", seed_.owner_token).status, 404);
  // The failed load counts as a request too: one failed, one successful, none for the last login.
  EXPECT_THAT(platform_.RequestsTo("GET /api/dovrel/internal/previews"), SizeIs(2));
}

TEST_F(Registry, TheSweepForgetsPortsUnownedForTenMinutes) {
  auto kept = echo();
  auto stops = echo();
  ASSERT_TRUE(kept && stops);
  for (int port : {kept->port(), stops->port()}) {
    ASSERT_EQ(call("POST", "/dovrel/api/previews", seed_.owner_token, portBody(port)).status, 200);
  }
  // Registered by another dovreld an hour ago, and never owned since.
  platform_.PutRow("previews", {{"name", "10000"}, {"kind", "port"}, {"member", "zhang"}, {"session_id", nullptr},
                                {"target", "127.0.0.1:10000"}, {"created_at", "2026-01-02T03:04:05Z"}}, "name");
  platform_.PutRow("previews", {{"name", "docs"}, {"kind", "env"}, {"member", "zhang"}, {"session_id", nullptr},
                                {"target", ""}, {"created_at", nullptr}}, "name");

  // Reads the platform's rows rather than the registry's answer, so a sweep counts only once its
  // delete has arrived there.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& r : platform_.Rows("previews")) out.insert(r["name"].get<std::string>());
    return out;
  };
  const std::string keptName = std::to_string(kept->port()), stopsName = std::to_string(stops->port());
  base::Context ctx = base::Context::Background();
  // A row is kept for 10 minutes after the service started, even when it is older.
  clock_.Advance(std::chrono::minutes(9) + std::chrono::seconds(59));
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"10000", "docs", keptName, stopsName}));
  stops->End();  // last seen owned by the sweep just now
  // Now 10:00 after the start: the row 10000, never seen owned, has reached its limit, while stops
  // was seen owned one second ago.
  clock_.Advance(std::chrono::seconds(1));
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs", keptName, stopsName}));
  // Now 19:58, so stops has been unowned for 9:59 and stays.
  clock_.Advance(std::chrono::minutes(9) + std::chrono::seconds(58));
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs", keptName, stopsName}));
  // Now 19:59, ten minutes after the sweep at 9:59 that last saw stops owned, so it goes.
  clock_.Advance(std::chrono::seconds(1));
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs", keptName}));
  // The last sweep that saw kept is five hours back, but its program still listens. Ownership must
  // therefore be renewed before the age is judged.
  clock_.Advance(std::chrono::hours(5));
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs", keptName}));
  EXPECT_THAT(lines_.With("msg=\"preview forgotten: port not owned by its member\""), SizeIs(2));

  // A failed delete keeps the row for the next sweep.
  kept->End();
  // Ten minutes after the last sweep that saw kept owned, its row is due, and the fault makes just
  // the delete fail.
  clock_.Advance(std::chrono::minutes(10));
  platform_.SetFault("DELETE /api/dovrel/internal/previews/{name}", testkit::fakeplatform::Fault{.status = 500});
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs", keptName}));
  EXPECT_THAT(lines_.With("previews: cannot delete an unowned port row"), SizeIs(1));
  platform_.ClearFaults();
  // The clock has not moved, so a failed delete does not start a new ten-minute wait.
  svc_->sweep(ctx);
  EXPECT_EQ(names(), (std::set<std::string>{"docs"}));
}

TEST_F(Registry, TheLoopLoadsAtStartAndEndsWithItsContext) {
  base::Context loops = base::Context::Background().WithCancel();
  waitFunc wait = svc_->startLoop(loops);
  // The load at start is the loop's only call until the first sweep, a minute later.
  ASSERT_TRUE(base::Eventually([&] { return !platform_.RequestsTo("GET /api/dovrel/internal/previews").empty(); }));
  // The context is cancelled before waiting, since a loop that ignored the cancellation would hold
  // the test at wait().
  loops.Cancel();
  wait();
  // Counted after the loop has ended, when it can add no further request.
  EXPECT_THAT(platform_.RequestsTo("GET /api/dovrel/internal/previews"), SizeIs(1));
}

}  // namespace
}  // namespace dovrel::dovreld::previews
