// Tests of the change check of a running instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"

namespace lumbrant::cli {
namespace {

using namespace std::chrono_literals;
using product::testing::Put;
using product::testing::Script;
using testing::TestApp;

// Saves an instance file, reads it back through viewInstance, then changes the file to flip the
// telemetry and LAN answers.
TEST(ChangesTest, ViewOfTheRunningInstance) {
  TestApp t;
  product::Layout l = t.layout();
  EXPECT_FALSE(viewInstance(l).known);  // no file
  // A file that exists but does not parse must give the same empty view as a missing one.
  Put(l.InstancePath(), "{not json", 0600);
  View broken = viewInstance(l);
  EXPECT_FALSE(broken.known || broken.remote || broken.lan || broken.telemetry_off);

  instance::File f;
  f.state_dir = l.System();
  // The second address is what makes the view report LAN.
  f.entry.listen = {"127.0.0.1:18080", "192.168.1.5:18080"};
  f.entry.backend = f.entry.frontend = f.entry.dovreld = "127.0.0.1:1";
  // The environment is present but has no telemetry URL, which must read as telemetry off.
  super::Component backend{.name = "backend", .argv = {"/b"}, .env = std::vector<std::string>{"PATH=/bin"}};
  // Two values for one variable pin down that the later one is reported.
  super::Component daemon{.name = "daemon",
                          .argv = {"/d"},
                          .env = std::vector<std::string>{"TALVORA_CLAUDE_PATH=/old", "TALVORA_CLAUDE_PATH=/c"}};
  f.components = {backend, daemon};
  ASSERT_TRUE(instance::Save(l.InstancePath(), f));
  View v = viewInstance(l);
  EXPECT_TRUE(v.known);
  EXPECT_TRUE(v.lan);
  // The file was saved without a remote section, and its absence means remote access is off.
  EXPECT_FALSE(v.remote);
  EXPECT_TRUE(v.telemetry_off);  // no telemetry URL for the platform server
  EXPECT_EQ(v.claude, "/c");

  // Component 0 is the backend, and its optional environment was set above, so it can be
  // dereferenced here.
  f.components[0].env->push_back("LUMBRANT_TELEMETRY_URL=https://s/v1/telemetry/events");
  // Keeps the loopback address alone, so LAN must turn false in the same reading in which
  // telemetry turns on.
  f.entry.listen.resize(1);
  ASSERT_TRUE(instance::Save(l.InstancePath(), f));
  v = viewInstance(l);
  EXPECT_FALSE(v.telemetry_off);
  EXPECT_FALSE(v.lan);
}

// Table test of startChanges: a row gives a request, a view and saved settings, and expects the
// exact labels in order.
TEST(ChangesTest, Labels) {
  TestApp t;
  const std::string claude = t.dir / "claude";
  // The file has to exist and be executable: startChanges probes the running program's path, and
  // the row with /other/claude expects no label because this one still works.
  Script(claude, "exit 0\n");
  const product::Config saved{.name = "box", .port = 18080, .tier = "B", .entry_origins = {"https://a"}};
  // The baseline runs without LAN or remote access and with telemetry on, so a row that leaves
  // view and saved alone shows the effect of its request by itself.
  const View running{.known = true, .claude = claude};
  struct Case {
    std::string name;
    StartRequest request;
    View view;
    product::Config saved;
    std::vector<std::string> labels;
  };
  // Works on a copy, so a row's change to the saved settings cannot leak into other rows.
  auto with = [&](auto change) {
    product::Config c = saved;
    change(c);
    return c;
  };
  const std::vector<Case> cases{
      {"nothing asked", {}, running, saved, {}},
      {"the same name, port and tier", {.name = "box", .port = 18080, .tier = "B"}, running, saved, {}},
      {"a new name and port", {.name = "x", .port = 18090}, running, saved, {"机器名", "端口"}},
      {"--lan on an instance without", {.lan = true}, running, saved, {"内网地址（--lan）"}},
      {"--lan while it runs with LAN", {.lan = true}, View{.known = true, .lan = true, .claude = claude},
       with([](auto& c) { c.lan = true; }), {}},
      {"saved LAN not running", {}, running, with([](auto& c) {
         c.lan = true;
         c.lan_ips = {"10.0.0.2"};
       }),
       {"内网地址（--lan）"}},
      {"remote differs", {}, View{.known = true, .remote = true, .claude = claude}, saved, {"远程访问"}},
      {"unknown view: no remote label", {}, View{}, with([](auto& c) { c.remote = true; }), {}},
      {"--auth", {.auth = "lbpair1_x"}, running, saved, {"绑定账号（--auth）"}},
      {"--auth with --skip-auth-check", {.auth = "lbpair1_x", .skip_auth_check = true}, running, saved, {}},
      {"DO_NOT_TRACK", {.do_not_track = " 1 "}, running, saved, {"匿名统计关闭（DO_NOT_TRACK）"}},
      {"DO_NOT_TRACK=0", {.do_not_track = "0"}, running, saved, {}},
      {"telemetry turned off", {}, running, with([](auto& c) { c.telemetry_off = true; }), {"匿名统计关闭"}},
      {"telemetry wanted on", {}, View{.known = true, .telemetry_off = true, .claude = claude}, saved,
       {"匿名统计开启"}},
      {"origins emptied", {.entry_origins_set = true}, running, saved, {"网页入口来源"}},
      {"origins the same", {.entry_origins = {"https://a"}, .entry_origins_set = true}, running, saved, {}},
      {"--no-autostart", {.no_autostart = true}, running, saved, {"不加开机自启"}},
      {"--tier", {.tier = "A"}, running, saved, {"常驻方式（--tier）"}},
      {"claude elsewhere while one runs", {.claude = "/other/claude"}, running, saved, {}},
      {"claude while none runs", {.claude = claude}, View{.known = true}, saved, {"找到了 claude"}},
      {"claude while the one running is gone", {.claude = claude}, View{.known = true, .claude = "/gone"}, saved,
       {"找到了 claude"}},
      {"everything", {.name = "x", .port = 1, .lan = true, .auth = "a", .no_autostart = true, .tier = "A",
                      .do_not_track = "1", .entry_origins_set = true, .claude = claude},
       View{.known = true, .remote = true}, saved,
       {"机器名", "端口", "内网地址（--lan）", "远程访问", "绑定账号（--auth）", "匿名统计关闭（DO_NOT_TRACK）",
        "网页入口来源", "不加开机自启", "常驻方式（--tier）", "找到了 claude"}},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
    EXPECT_EQ(startChanges(c.saved, c.view, c.request), c.labels) << c.name;
  }
}

// Holds a real port open for the whole test, then places port groups around it to see when
// portsBusyForChange looks at the ports and when it returns early.
TEST(ChangesTest, PortsOfAChange) {
  // A port of the would-be new group is taken.
  base::http::Server holder([](base::http::Request&, base::http::ResponseWriter&) {});
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed number being
  // available.
  auto addr = holder.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  // The port is whatever follows the last colon of the returned address.
  const int taken = std::stoi(addr->substr(addr->rfind(':') + 1));
  // Puts the held port third in the group base to base + 5. Coming from base - 100 the groups are
  // apart and the port is reported; from base - 3 they share ports, so the answer is empty
  // although the port is still held.
  const int base = taken - 2;

  // (Its neighbours lie in the range other programs' connections take ports from: only ours is
  // certain.)
  EXPECT_THAT(portsBusyForChange(base - 100, base, false, false),
              ::testing::Contains("127.0.0.1:" + std::to_string(taken)));
  // Overlapping groups are checked after the stop; the same port or no port, nothing.
  EXPECT_TRUE(portsBusyForChange(base - 3, base, false, false).empty());
  // An unchanged port is not probed, even though the group contains the held port.
  EXPECT_TRUE(portsBusyForChange(base, base, false, false).empty());
  // Port 0 means no port was asked for, and turning LAN off needs no new address.
  EXPECT_TRUE(portsBusyForChange(base, 0, false, true).empty());
}

}  // namespace
}  // namespace lumbrant::cli
