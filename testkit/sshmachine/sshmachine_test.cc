// The machine stand-in itself: what later tests rely on seeing inside it.
#include "testkit/sshmachine/sshmachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"

namespace testkit::sshmachine {
namespace {

TEST(Machine, KeepsItsOwnRootAndStandIns) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto m = Machine::Start({.gpus = {"A100", "A100"}, .autodl_fs = true});
  ASSERT_TRUE(m) << m.error().message();
  auto ctx = base::Context::Background();

  auto out = (*m)->Run(ctx, "touch /root/made-inside; nvidia-smi -L | wc -l; "
                            "df -P /root/autodl-fs | awk 'NR==2{print $6}'");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "2\n/root/autodl-fs\n");
  EXPECT_TRUE(base::Stat((*m)->RootDir() + "/made-inside"));
  EXPECT_FALSE(base::Stat("/root/made-inside"));  // the real /root is untouched

  ASSERT_TRUE((*m)->Authorize("ssh-ed25519 AAAAkey one"));
  EXPECT_EQ((*m)->AuthorizedKeys(), "ssh-ed25519 AAAAkey one\n");

  std::string key = (*m)->HostKey();
  ASSERT_TRUE((*m)->Rekey());
  EXPECT_NE((*m)->HostKey(), key);
  ASSERT_TRUE((*m)->Stop());
  EXPECT_FALSE((*m)->Run(ctx, "true"));
  ASSERT_TRUE((*m)->Restart());
  EXPECT_TRUE((*m)->Run(ctx, "true"));
}

// Whether a plain bind (no address reuse) of the loopback port succeeds.
bool bindable(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

TEST(Machine, KeepsItsPortWhileStopped) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto a = Machine::Start();
  ASSERT_TRUE(a) << a.error().message();
  const int port = (*a)->Port();
  EXPECT_GE(port, 10000);  // below the range that outgoing connections take their ports from
  EXPECT_LT(port, 15000);
  ASSERT_TRUE((*a)->Stop());
  EXPECT_FALSE(bindable(port));
  // A machine started meanwhile takes another port, and the first one comes back on its own.
  auto b = Machine::Start();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE((*b)->Port(), port);
  ASSERT_TRUE((*a)->Restart()) << (*a)->Log();
  EXPECT_EQ((*a)->Port(), port);
  auto ctx = base::Context::Background();
  EXPECT_TRUE((*a)->Run(ctx, "true"));
  a->reset();
  EXPECT_TRUE(bindable(port));
}

// The kernel gives a freed namespace's number to the next namespace made. A machine that stops
// while other programs make namespaces of their own must end its own processes only.
TEST(Machine, StopEndsNothingOutsideTheMachine) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto m = Machine::Start();
  ASSERT_TRUE(m) << m.error().message();
  // Detached programs, which only the namespace tells as the machine's.
  ASSERT_TRUE((*m)->Run(base::Context::Background(),
                        "for i in 1 2 3 4; do setsid sleep 60 </dev/null >/dev/null 2>&1 & done"));
  std::atomic<bool> stopped{false};
  std::vector<base::Process> others;
  std::thread maker([&] {
    while (!stopped) {
      auto p = base::Process::Start({.argv = {"unshare", "-m", "sleep", "60"}});
      ASSERT_TRUE(p) << p.error().message();
      others.push_back(std::move(*p));
    }
  });
  EXPECT_TRUE((*m)->Stop());
  stopped = true;
  maker.join();
  ASSERT_FALSE(others.empty());
  for (base::Process& p : others) {
    auto ended = p.TryWait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "process " << p.pid() << " ended: " << (*ended)->String();
    (void)p.Signal(SIGKILL);
    (void)p.Wait();
  }
}

// Whether pid names a process that still runs (a zombie has ended).
bool running(const std::string& pid) {
  auto stat = base::ReadFileLimited("/proc/" + pid + "/stat", 4096);
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(Machine, LeavesNoProcessOrFolderBehind) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto parent = base::MakeTempDir("", "machine-parent-*");
  ASSERT_TRUE(parent) << parent.error().message();
  auto m = Machine::Start({.parent_dir = *parent});
  ASSERT_TRUE(m) << m.error().message();
  const std::string dir = (*m)->RootDir();
  EXPECT_TRUE(dir.starts_with(*parent + "/gpu-machine-")) << dir;
  // A program started in the background, as a remote run is: no longer a child of the server.
  auto pid = (*m)->Run(base::Context::Background(),
                       "setsid sh -c 'while :; do date >/root/out.log; sleep 0.01; done' </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string bg(base::TrimSpace(*pid));
  ASSERT_TRUE(running(bg));
  m->reset();
  EXPECT_FALSE(running(bg));
  EXPECT_FALSE(base::Stat(dir));
  EXPECT_TRUE(base::RemoveAll(*parent));
}

}  // namespace
}  // namespace testkit::sshmachine
