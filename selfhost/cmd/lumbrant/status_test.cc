// Tests of `lumbrant status` and `lumbrant logs`.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"

namespace lumbrant::cli {
namespace {

using testing::Ran;

using namespace std::chrono_literals;
using product::testing::Put;
using testing::FakeDaemon;
using testing::statusOf;
using testing::TestApp;

// Checks the exact words, JSON and exit statuses of the two commands. The status tests call the
// program's code in-process through TestApp, with a FakeDaemon on the control socket where a
// running instance is wanted. The logs test runs the built binary instead, through the helper
// logs, against files it writes itself. Its steps build on each other: each file added changes
// what the later calls list, so their order matters.
TEST(StatusTest, BeforeTheFirstStart) {
  TestApp t;
  for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"}}) {
    EXPECT_EQ(t.run(args), 1);
    EXPECT_EQ(t.out.str(), "lumbrant 还没启动过：lumbrant start\n");
    EXPECT_EQ(t.err.str(), "");
  }
}

// No FakeDaemon is started, so nothing answers on the control socket; both forms must still
// succeed and report from the config alone.
TEST(StatusTest, NotRunning) {
  TestApp t;
  t.config(product::Config{.name = "box", .data = t.dir / "data", .port = 18080, .tier = "B"});
  ASSERT_EQ(t.run({"status", "-json"}), 0) << t.err.str();
  // The ordered type keeps the keys as they stand in the text. The default one sorts them, and as
  // the expected five are already in alphabetical order, it would hide a change in the order
  // written.
  auto j = base::ParseJSON<nlohmann::ordered_json>(t.out.str());
  ASSERT_TRUE(j) << t.out.str();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"addresses", "config", "running", "status", "units"}));
  EXPECT_EQ((*j)["running"], false);
  EXPECT_TRUE((*j)["status"].is_null());
  EXPECT_EQ((*j)["units"], 0);
  EXPECT_EQ((*j)["addresses"]["local_url"], "http://127.0.0.1:18080");
  EXPECT_EQ((*j)["config"]["name"], "box");
  EXPECT_EQ((*j)["config"]["workspace"], "lumbrant");  // as load completes it
  EXPECT_TRUE(t.out.str().ends_with("}\n"));

  ASSERT_EQ(t.run({"status"}), 0);
  EXPECT_TRUE(t.out.str().starts_with("● lumbrant 没有运行（lumbrant start 启动）\n  本机地址   http://127.0.0.1:18080"))
      << t.out.str();
  EXPECT_TRUE(t.out.str().ends_with("  常驻方式   B 档\n  数据目录   " + t.dir / "data" + "\n  会话与运行 0 个\n"))
      << t.out.str();
}

// The fake daemon answers with the status last given to set, so each change to s needs another set
// before the next run.
TEST(StatusTest, Running) {
  TestApp t;
  t.config(product::Config{.name = "box", .data = t.dir / "data", .port = 18080, .tier = "B"});
  FakeDaemon daemon(t.layout().Control());
  control::Status s = statusOf("running", {"postgres", "backend", "gitea"});
  // The fixed offset makes the expected 05:06 independent of the test machine's zone; the seconds
  // show that the text form drops them, while the JSON below keeps them.
  s.started = *base::ParseRFC3339("2026-03-04T05:06:07+08:00");
  // Only backend gets a restart count, so the lines of the other two show that a count of zero
  // prints nothing.
  s.components[1].restarts = 3;
  s.components[2].state = "backoff";
  daemon.set(s);
  ASSERT_EQ(t.run({"status"}), 0) << t.err.str();
  const std::string text = t.out.str();
  EXPECT_TRUE(text.starts_with("● lumbrant 运行中（pid 4321，版本 1.2.3 (abcdef0123)，2026-03-04 05:06 起）\n")) << text;
  EXPECT_NE(text.find("  常驻方式   B 档\n  数据目录   " + t.dir / "data" + "\n"
                      "  postgres   running\n"
                      "  backend    running，重启过 3 次\n"
                      "  gitea      backoff\n"
                      "  会话与运行 0 个\n"),
            std::string::npos)
      << text;

  // A failed start names its error and still lists the components.
  s.phase = "failed";
  s.error = "backend: exit status 1";
  daemon.set(s);
  ASSERT_EQ(t.run({"status"}), 0);
  EXPECT_TRUE(t.out.str().starts_with("● lumbrant 启动失败：backend: exit status 1（lumbrant logs）\n")) << t.out.str();
  EXPECT_NE(t.out.str().find("  postgres   running\n"), std::string::npos);

  // A failed phase still gives running as true, because the daemon is there to answer.
  ASSERT_EQ(t.run({"status", "--json"}), 0);
  auto j = base::ParseJSON(t.out.str());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["running"], true);
  EXPECT_EQ((*j)["status"]["started"], "2026-03-04T05:06:07+08:00");
  EXPECT_EQ((*j)["status"]["components"][1]["restarts"], 3);
}

// Runs the real program's logs command; answers its exit status and output.
Ran logs(const TestApp& t, std::vector<std::string> args) {
  // In cmdLogs the tail child inherits the process's real output, which TestApp's string streams
  // would not see; a separate process lets both be captured.
  base::ProcessSpec spec;
  spec.argv = {std::string(DOVREL_BIN_DIR) + "/lumbrant", "logs"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = t.app.env.Entries();
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto r = base::Run(base::Context::Background(), spec);
  // A run that ends with a nonzero status comes back as an error holding the result, so it is
  // taken from there; otherwise the statuses 1 and 2 below could not be checked.
  const base::ProcessResult* res = r ? &*r : r.error().As<base::ProcessResult>();
  return res == nullptr ? Ran{} : Ran{res->exit.code, res->stdout_text, res->stderr_text};
}

TEST(LogsTest, NamesFlagsAndDefaults) {
  TestApp t;
  t.config(product::Config{.data = t.dir / "data", .tier = "B"});
  const std::string dir = t.layout().LogDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // The directory exists but is empty, so no default has a file and the command refuses before it
  // looks for tail.
  Ran none = logs(t, {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "lumbrant: 还没有日志（" + dir + "）\n");

  std::string hundred;
  for (int i = 1; i <= 120; i++) hundred += "line " + std::to_string(i) + "\n";
  Put(dir + "/gitea.log", hundred);
  Put(dir + "/lumbrantd.log", "daemon\n");
  Put(dir + "/postgres.log", "pg\n");
  // Written out of order on purpose of the checks below, which expect a before b.
  for (auto name : {"tunnel-b", "tunnel-a", "frpc-b", "frpc-a", "update"}) Put(dir + "/" + name + ".log", "x\n");

  // A name before or after the flag: the same tail of that one log.
  Ran before = logs(t, {"gitea", "-n", "100"});
  Ran after = logs(t, {"-n", "100", "gitea"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, after.out);
  EXPECT_TRUE(before.out.starts_with("line 21\n") && before.out.ends_with("line 120\n")) << before.out;

  // After a lone "--" everything is a name, even "-n"; the count stays 30.
  Put(dir + "/-n.log", "dashed\n");
  Ran dashed = logs(t, {"--", "-n"});
  EXPECT_EQ(dashed.status, 0);
  EXPECT_EQ(dashed.out, "dashed\n");

  // A name that is no component and has no log is a mistake, answered with the names there are;
  // a component whose log is not written yet goes to tail, which says so.
  const std::string names = "lumbrantd、postgres、backend、gitea、dovreld、frontend、daemon、tunnel-a、tunnel-b、frpc-a、"
                            "frpc-b、-n、update";
  // The log of gitea exists, yet nothing of it is printed, since all names are checked first. The
  // list gives the seven fixed components, then tunnels, then relay clients, then the leftover
  // logs sorted by byte, which puts "-n" before "update".
  Ran unknown = logs(t, {"gitea", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "lumbrant: 没有叫 nosuch 的组件；可以看的日志：" + names + "\n");
  Ran update = logs(t, {"update"});
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.out, "x\n");
  Ran quiet = logs(t, {"daemon"});
  // tail itself fails on the absent file, but its exit status is ignored, so the command ends with
  // 0.
  EXPECT_EQ(quiet.status, 0);
  EXPECT_NE(quiet.err.find(dir + "/daemon.log"), std::string::npos) << quiet.err;

  // Without names: the components' logs that exist, then the tunnels and their relay clients.
  Ran all = logs(t, {"-n", "1"});
  std::vector<std::string> heads;
  // Given several files, tail heads each with "==> path <==", so these lines show which files were
  // passed and in what order.
  for (auto line : base::Split(all.out, "\n")) {
    if (line.starts_with("==> ")) heads.emplace_back(line);
  }
  std::vector<std::string> want;
  // backend, frontend and daemon have no file and drop out; update and "-n" have files but are no
  // defaults, so they appear only when named.
  for (auto name : {"lumbrantd", "postgres", "gitea", "tunnel-a", "tunnel-b", "frpc-a", "frpc-b"}) {
    want.push_back("==> " + dir + "/" + name + ".log <==");
  }
  EXPECT_EQ(heads, want) << all.out;

  // An unknown flag ends with 2, apart from the 1 of a refused name, while asking for help is a
  // success.
  Ran bad = logs(t, {"-x"});
  EXPECT_EQ(bad.status, 2);
  Ran help = logs(t, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("持续输出"), std::string::npos);
}

}  // namespace
}  // namespace lumbrant::cli
