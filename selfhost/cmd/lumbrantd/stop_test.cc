// Stopping the real lumbrantd at random moments: while its components start one after the other,
// while it runs, while a component that keeps exiting is restarted. Every stop ends as the
// daemon promises: status 0 once it ran, status 1 when the stop cancelled the start, never a
// crash; every component is gone and the control socket removed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strconv.h"
#include "selfhost/cmd/lumbrantd/lumbrantd_testing.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"

namespace lumbrant::lumbrantd {
namespace {

using namespace std::chrono_literals;
using testing::kBin;
using testing::readFile;

// Returns the pids of live processes whose command line holds text.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  for (const std::string& name : base::ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
    base::Result<int64_t> pid = base::Atoi(name);
    if (!pid) continue;
    const std::string cmdline = readFile("/proc/" + name + "/cmdline");
    const std::string stat = readFile("/proc/" + name + "/stat");
    const size_t paren = stat.rfind(')');
    const bool zombie = paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
    if (cmdline.find(text) != std::string::npos && !zombie) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

class LumbrantdStop : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("", "lumbrantd-stop-*"); }
  void TearDown() override {
    for (pid_t pid : processesWith(dir_)) ::kill(pid, SIGKILL);
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // A stand-in component on its own socket, ready after readyMs, with more flags.
  super::Component standIn(const std::string& name, long readyMs, std::vector<std::string> more = {}) {
    super::Component c;
    c.name = name;
    c.argv = {kBin + "/fakecomponent", "--name=" + name, "--unix=" + dir_ + "/" + name + ".sock",
              fmt::format("--ready-after={}", readyMs)};
    c.argv.insert(c.argv.end(), more.begin(), more.end());
    c.ready.unix_socket = dir_ + "/" + name + ".sock";
    c.ready.unix_path = "/health";
    c.stop_wait = "200ms";
    return c;
  }

  std::string dir_;
};

TEST_F(LumbrantdStop, EveryStopEndsAsPromisedWhateverTheComponentsDo) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(rnd); };

  for (int n = 0; n < 24; ++n) {
    SCOPED_TRACE(fmt::format("stop {}", n));
    instance::File file;
    file.state_dir = dir_ + "/state";
    file.entry.listen = {"127.0.0.1:0"};
    file.entry.backend = "127.0.0.1:1";
    file.entry.frontend = "127.0.0.1:2";
    file.entry.dovreld = "127.0.0.1:3";
    // Components that take a while to be ready, one that ignores SIGTERM and leaves a child, and
    // last one that exits soon after it is ready and is started again and again.
    file.components = {standIn("db", pick(300)), standIn("app", pick(300), {"--ignore-term", "--child"}),
                       standIn("flaky", 0, {"--exit=1", fmt::format("--after={}", 300 + pick(300))})};
    ASSERT_TRUE(instance::Save(dir_ + "/instance.json", file));
    const std::string out = fmt::format("{}/lumbrantd-{}.out", dir_, n);
    base::Result<base::UniqueFd> fd = base::Open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    base::ProcessSpec spec{.argv = {kBin + "/lumbrantd", "run", "--instance", dir_ + "/instance.json"},
                           .inherit_env = true};
    spec.stdout_to = base::Output::Fd(fd->get());
    spec.stderr_to = base::Output::Fd(fd->get());
    base::Result<base::Process> d = base::Process::Start(spec);
    ASSERT_TRUE(d) << d.error().message();

    // Once its signals are taken (the control socket answers): every third stop at a random
    // moment of the start, the others at a random moment of the run, where the flaky component
    // exits and is started again.
    const std::string sock = file.ControlPath();
    ASSERT_TRUE(base::Eventually([&] { return control::GetStatus(sock).has_value(); }, 30s)) << readFile(out);
    if (n % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
    } else {
      ASSERT_TRUE(base::Eventually(
          [&] {
            base::Result<control::Status> s = control::GetStatus(sock);
            return s && s->phase != "starting";
          },
          30s))
          << readFile(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(1500)));
    }
    switch (n / 3 % 3) {
      case 0:
        ASSERT_TRUE(d->Signal(SIGTERM));
        break;
      case 1:
        ASSERT_TRUE(d->Signal(SIGINT));
        break;
      default:
        ASSERT_TRUE(control::RequestStop(sock, 60s)) << readFile(out);
    }
    base::Result<base::ExitStatus> st = d->Wait();
    ASSERT_TRUE(st);
    const std::string log = readFile(out);
    ASSERT_EQ(st->signal, 0) << st->String() << "\n" << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    // Status 0 once it ran; a stop that cancelled the start fails it, as the start's error says.
    if (log.find("msg=\"lumbrantd running\"") != std::string::npos) {
      EXPECT_EQ(st->code, 0) << log;
      EXPECT_NE(log.find("msg=\"lumbrantd stopped\""), std::string::npos) << log;
    } else {
      EXPECT_EQ(st->code, 1) << log;
      EXPECT_NE(log.find("msg=\"start failed\""), std::string::npos) << log;
    }
    EXPECT_TRUE(processesWith(dir_).empty()) << log;
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace lumbrant::lumbrantd
