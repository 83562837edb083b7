// Tests of the real lumbrantd program with stand-in components and a real PostgreSQL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/eventually.h"

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrantd/daemon.h"
#include "selfhost/cmd/lumbrantd/lumbrantd_testing.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/update/state.h"
#include "selfhost/internal/version/version.h"
#include "testkit/pgsql/pgsql.h"

namespace lumbrant::lumbrantd {
namespace {

using namespace std::chrono_literals;

using testing::kBin;
using testing::readFile;

// Returns the lines of text that hold every one of parts, in order.
std::vector<std::string> linesWith(const std::string& text, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (auto line : base::Split(text, "\n")) {
    bool all = true;
    // Each part may lie anywhere in the line, so the parts need not follow one another; the order
    // kept is that of the lines in the text.
    for (auto p : parts) all = all && line.find(p) != std::string_view::npos;
    // Copied into a string of its own: callers pass the temporary that log() returns, which is
    // gone once their statement ends.
    if (all) out.emplace_back(line);
  }
  return out;
}

// Returns true when pid names no process that can be opened, or when that process ends within 30
// s.
bool gone(pid_t pid) {
  auto h = base::PidHandle::Open(pid);
  return !h || h->WaitExit(30s);
}

// Returns the pids of live processes whose command line holds every one of parts.
std::vector<pid_t> processesWith(std::initializer_list<std::string> parts) {
  std::vector<pid_t> out;
  auto names = base::ReadDirNames("/proc");
  if (!names) return out;
  for (const auto& name : *names) {
    auto pid = base::Atoi(name);
    // Skips the entries of /proc that are not processes, such as "self" or "meminfo".
    if (!pid) continue;
    // The kernel separates the arguments with NUL bytes, so a part has to lie within one argument:
    // callers pass "-D" and the folder as two parts, not as one text with a space.
    std::string cmdline = readFile("/proc/" + name + "/cmdline");
    // Kernel threads and zombies have an empty command line; they must not match even when parts
    // is empty.
    bool all = !cmdline.empty();
    for (const auto& p : parts) all = all && cmdline.find(p) != std::string::npos;
    // The process may have ended since its command line was read; one without a start time is left
    // out.
    if (all && !base::ProcessStartTime(static_cast<pid_t>(*pid)).empty()) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

// One lumbrantd process and its output.
struct Proc {
  // Stays empty when the program could not be started; wait() and signal() need it set.
  std::optional<base::Process> process;
  std::string out_path;  // standard output and error together

  // Reads the file anew at each call, so during a run it returns what has been written so far.
  std::string log() const { return readFile(out_path); }
  // Waits (60 s at most) for the exit; returns the exit status, or -1.
  int wait() {
    // The handle's wait is what sets the 60 s limit; process->Wait() then only collects the
    // status. Death by a signal also gives -1, which is what a test that sends SIGKILL expects.
    auto h = base::PidHandle::Open(process->pid());
    if (h && !h->WaitExit(60s)) return -1;
    auto st = process->Wait();
    return st && st->signal == 0 ? st->code : -1;
  }
  // A failed ASSERT leaves only this function; the test that called it goes on.
  void signal(int sig) { ASSERT_TRUE(process->Signal(sig)); }
};

// Gives each test a folder of its own and a minimal instance in file_. A test fills in file_,
// calls start(), follows the daemon through its control socket and its output, and may leave it
// running, since TearDown stops it. Changes to file_ reach a daemon only through the next start().
class Lumbrantd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "lumbrantd-test-*");
    // The database server runs as another user when we are root: it must reach its folders.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    // Not created here: the daemon makes it in run(), and CommandLine checks that it is absent
    // after the refused runs.
    file_.state_dir = dir_ + "/state";
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
    file_.entry.listen = {"127.0.0.1:0"};
    // No test here sends a request through the entry, so nothing depends on what listens at these
    // three addresses.
    file_.entry.backend = "127.0.0.1:1";
    file_.entry.frontend = "127.0.0.1:2";
    file_.entry.dovreld = "127.0.0.1:3";
    // The same call gives Daemon::run the path it serves on. It is made once, so sock_ does not
    // follow a later change of file_.
    sock_ = file_.ControlPath();
  }
  void TearDown() override {
    for (auto& r : runs_) {
      // A run whose state cannot be told counts as still running. The signal is SIGTERM because a
      // daemon ended by SIGKILL leaves its components alive, as
      // NextDaemonStopsTheLeftoversOfAKilledOne shows.
      if (r->process && !r->process->TryWait().value_or(std::nullopt)) {
        (void)r->process->Signal(SIGTERM);
        // Waits before the folder is removed, since a stopping daemon and its components still use
        // their logs, pid files and sockets in it. The exit status is not checked here.
        r->wait();
      }
    }
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // A stand-in component serving HTTP on its own socket, probed there.
  super::Component standIn(const std::string& name, std::vector<std::string> extra = {}) {
    super::Component c;
    c.name = name;
    c.argv = {kBin + "/fakecomponent", "--name=" + name, "--unix=" + dir_ + "/" + name + ".sock"};
    // The extra arguments come last, after the name and the socket.
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    // The probe asks the very socket that the component is told to serve, so the daemon's start
    // goes on only once it answers there.
    c.ready.unix_socket = dir_ + "/" + name + ".sock";
    c.ready.unix_path = "/health";
    return c;
  }

  // PostgreSQL as the instance runs it: its data folder and socket in our folder, reached only
  // through the socket, probed with pg_isready and stopped with pg_ctl.
  std::optional<super::Component> postgres() {
    const std::string bin = testkit::pgsql::BinDir();
    // Without PostgreSQL there is no component, and the tests that need one skip themselves.
    if (bin.empty()) return std::nullopt;
    pgdata_ = dir_ + "/pg";
    const std::string run = dir_ + "/run";
    EXPECT_TRUE(testkit::pgsql::MakeCluster(pgdata_));
    EXPECT_TRUE(testkit::pgsql::UserDir(run));
    std::vector<std::string> as_user = testkit::pgsql::AsUser();
    // Puts the words of AsUser() in front of a command. PostgreSQL refuses to run as root, so its
    // server and pg_ctl both go through this.
    auto user = [&](std::vector<std::string> argv) {
      std::vector<std::string> out = as_user;
      out.insert(out.end(), argv.begin(), argv.end());
      return out;
    };
    super::Component c;
    c.name = "postgres";
    // The empty listen_addresses turns TCP off, so port 5432 only names the socket file in run,
    // and clusters of several tests can use the same number. pg_isready below needs the same
    // folder and port to find it.
    c.argv = user({bin + "/postgres", "-D", pgdata_, "-p", "5432", "-k", run, "-c", "listen_addresses="});
    c.dir = dir_;
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir_};
    // test -s succeeds only for a file that is not empty, so initdb runs just when the folder
    // holds no cluster yet; a second daemon on the same folder keeps the data.
    c.before = {{"/bin/sh", "-c",
                 "test -s '" + pgdata_ + "/PG_VERSION' || " + base::Join(as_user, " ") + " '" + bin +
                     "/initdb' -D '" + pgdata_ + "' -U lumbrant --auth=trust -E UTF8 --locale=C.UTF-8"}};
    c.ready.exec = {bin + "/pg_isready", "-q", "-h", run, "-p", "5432"};
    // Shorter than the 90 s of waitStatus, so a server that never gets ready shows up as a failed
    // start before the test gives up.
    c.ready_timeout = "60s";
    // The fast mode disconnects open sessions instead of waiting for them to end.
    c.stop = user({bin + "/pg_ctl", "-D", pgdata_, "stop", "-m", "fast"});
    return c;
  }

  // Writes the instance file and starts lumbrantd on it.
  Proc& start() {
    // Overwrites the file of an earlier start; the daemon already running has read its own copy.
    // Two starts with file_ unchanged therefore run the same instance, with the same state folder
    // and control socket.
    EXPECT_TRUE(instance::Save(dir_ + "/instance.json", file_));
    return exec({"run", "--instance", dir_ + "/instance.json"});
  }

  // Starts lumbrantd with args.
  Proc& exec(std::vector<std::string> args) {
    auto r = std::make_unique<Proc>();
    // Numbered by run, so the first daemon writes lumbrantd-0.out and a later one does not
    // truncate it.
    r->out_path = dir_ + "/lumbrantd-" + std::to_string(runs_.size()) + ".out";
    auto out = base::Open(r->out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(out);
    base::ProcessSpec spec;
    spec.argv = {kBin + "/lumbrantd"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.inherit_env = true;
    // Both streams share one open file, so messages and usage texts stand in the order they were
    // written.
    spec.stdout_to = base::Output::Fd(out->get());
    spec.stderr_to = base::Output::Fd(out->get());
    auto p = base::Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    if (p) r->process.emplace(std::move(*p));
    // Kept even when the start failed, so that the returned reference is valid. runs_ holds
    // pointers because tests keep a Proc& across further starts, which may move the vector's
    // elements.
    runs_.push_back(std::move(r));
    return *runs_.back();
  }

  // Waits (90 s at most) until the status satisfies pred; returns the last status read.
  control::Status waitStatus(std::function<bool(const control::Status&)> pred) {
    // Lives outside the lambda so that the last answer survives for the failure message, even when
    // the daemon has exited since.
    control::Status last;
    bool came = base::Eventually(
        [&] {
          auto s = control::GetStatus(sock_);
          // A request that fails counts as not yet: right after a start the socket may not exist.
          if (s) last = *s;
          return s && pred(last);
        },
        90s);
    // ADD_FAILURE lets the function still return a value; the test goes on with the last status
    // read.
    if (!came) ADD_FAILURE() << "status never came: phase " << last.phase << " " << last.error;
    return last;
  }
  control::Status waitPhase(std::string phase) {
    // Another phase does not end the wait early: a daemon that fails while "running" is awaited
    // uses up the 90 s, and the message then shows the phase and error last seen.
    return waitStatus([&](const control::Status& s) { return s.phase == phase; });
  }

  // A name that is not listed gives a default Status, so a predicate may ask about a component
  // before the daemon has reached it.
  static super::Status component(const control::Status& s, std::string_view name) {
    for (const auto& c : s.components) {
      if (c.name == name) return c;
    }
    return {};
  }

  base::http::ClientResponse ask(const std::string& method, const std::string& target) {
    base::http::Client client(base::http::ClientOptions{.timeout = 10s, .unix_socket = sock_});
    base::http::ClientRequest req;
    req.method = method;
    // The connection goes to the Unix socket, so the host in the URL chooses no address.
    req.url = "http://lumbrantd" + target;
    auto resp = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    // An HTTP error status is a normal answer here; only a request that got no answer fails the
    // test and returns an empty response.
    return resp ? *resp : base::http::ClientResponse{};
  }

  std::string dir_, sock_, pgdata_;
  instance::File file_;
  std::vector<std::unique_ptr<Proc>> runs_;
};

TEST_F(Lumbrantd, CommandLine) {
  const std::string relative = dir_ + "/relative.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      relative, R"({"state_dir":"state","entry":{"listen":["127.0.0.1:0"],"backend":"b","frontend":"f","dovreld":"d"}})",
      0600));
  // An ordinary file that later stands where the state folder's parent should be.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/plain-file", "", 0600));
  const std::string usage = std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a text the output must hold (whole output when exact)
    bool exact;
  } cases[] = {
      {{}, 2, usage, true},
      {{"start"}, 2, usage, true},
      {{"run"}, 2, usage, true},
      {{"run", "--instance="}, 2, usage, true},
      {{"run", "--instance"}, 2, "flag needs an argument: -instance\n", false},
      {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\n", false},
      {{"run", "-h"}, 0, "instance file", false},
      {{"version"}, 0, "lumbrantd " + version::Text() + "\n", true},
      {{"--version"}, 0, "lumbrantd " + version::Text() + "\n", true},
      {{"run", "-instance", relative}, 2,
       "level=ERROR msg=instance err=\"" + relative + ": state_dir must be an absolute path\"\n", false},
      {{"run", "--instance=" + dir_ + "/missing.json"}, 2,
       "level=ERROR msg=instance err=\"open " + dir_ + "/missing.json: no such file or directory\"\n", false},
  };
  // Each case adds one entry to runs_, so the case at index n is runs_[n]. The check after the
  // loop takes runs_[9], the relative state_dir; a case inserted before it moves that index.
  for (const auto& c : cases) {
    Proc& r = exec(c.args);
    EXPECT_EQ(r.wait(), c.status) << base::Join(c.args, " ");
    if (c.exact) {
      EXPECT_EQ(r.log(), c.out) << base::Join(c.args, " ");
    } else {
      EXPECT_NE(r.log().find(c.out), std::string::npos) << base::Join(c.args, " ") << ": " << r.log();
    }
  }
  // A refused instance file leaves nothing behind: one line, no state folder.
  EXPECT_EQ(linesWith(runs_[9]->log(), {"level="}).size(), 1u);
  // Main returns 2 for a file that does not load, before Daemon::run gets to create the folder.
  EXPECT_NE(::access((dir_ + "/state").c_str(), F_OK), 0);

  // The state folder cannot be made.
  file_.state_dir = dir_ + "/plain-file/state";
  // A regular file in the path makes mkdir fail for root too, which missing permissions would not.
  // The status is 1 because the file itself loaded and the failure came from run().
  Proc& r = start();
  EXPECT_EQ(r.wait(), 1);
  EXPECT_NE(r.log().find("level=ERROR msg=\"state dir\" err=\"mkdir " + dir_ + "/plain-file: not a directory\""),
            std::string::npos)
      << r.log();
}

TEST_F(Lumbrantd, RunsRestartsAndStopsPostgresAndAStandIn) {
  auto pg = postgres();
  if (!pg) GTEST_SKIP() << "PostgreSQL is not installed";
  // The order matters: components start in file order and stop in reverse, so web must be logged
  // as stopped before postgres.
  file_.components = {*pg, standIn("web")};
  Proc& d = start();
  control::Status s = waitPhase("running");
  ASSERT_EQ(s.components.size(), 2u);
  for (const auto& c : s.components) {
    EXPECT_EQ(c.state, "running") << c.name;
    EXPECT_EQ(c.restarts, 0);
    // The pid file holds the pid and the process's start time; together they name one process even
    // if the number is used again.
    EXPECT_EQ(readFile(file_.state_dir + "/pids/" + c.name),
              std::to_string(c.pid) + " " + base::ProcessStartTime(c.pid) + "\n");
  }
  EXPECT_EQ(s.pid, d.process->pid());
  EXPECT_EQ(s.version, version::Text());
  // The status repeats the configured text, so it holds port 0 and not the port the kernel chose.
  EXPECT_EQ(s.listen, file_.entry.listen);
  EXPECT_EQ(s.remote, (control::RemoteStatus{.state = "off"}));
  EXPECT_EQ(s.update, (control::UpdateStatus{.state = "idle"}));
  const pid_t postmaster = component(s, "postgres").pid;
  // Only the postmaster matches, because PostgreSQL's child processes replace their command line
  // with a title.
  EXPECT_EQ(processesWith({"-D", pgdata_}), std::vector<pid_t>{postmaster});
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(base::Stat(sock_)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(file_.state_dir)->st_mode & 0777, 0700u);

  // The stand-in is killed: restarted after the first delay.
  const int web = component(s, "web").pid;
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  // All three must hold in the same answer: counted once, ready again, and no longer the killed
  // process.
  s = waitStatus([&](const control::Status& s) {
    auto c = component(s, "web");
    return c.restarts == 1 && c.state == "running" && c.pid != web;
  });
  EXPECT_EQ(component(s, "web").last_exit, "signal: killed");
  auto exited = linesWith(d.log(), {"msg=\"component exited; restarting\"", "name=web"});
  ASSERT_EQ(exited.size(), 1u) << d.log();
  EXPECT_NE(exited[0].find("exit=\"signal: killed\" in=1s"), std::string::npos) << exited[0];

  // Restart by name through the socket.
  EXPECT_EQ(ask("POST", "/restart?name=web").status, 202);
  // Status 202 only says that the restart was accepted, so its result has to be awaited. The count
  // adds up both kinds: 1 from the kill, 2 with this one.
  waitStatus([&](const control::Status& s) { return component(s, "web").restarts == 2 && component(s, "web").state == "running"; });
  auto unknown = ask("POST", "/restart?name=gitea");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such component\n");
  EXPECT_EQ(ask("GET", "/stop").status, 405);

  // A second daemon on the same socket gives up; the first one serves on.
  Proc& second = start();
  // The second daemon gives up when it cannot serve the control socket, which comes before the
  // supervisor's start, so it does not touch the first one's components.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.log().find("level=ERROR msg=\"control socket\" err=\"" + sock_ + ": another lumbrantd answers there\""),
            std::string::npos)
      << second.log();
  // The "lumbrantd starting" line comes only after the socket is served, so the error is the
  // single log line.
  EXPECT_EQ(linesWith(second.log(), {"level="}).size(), 1u);
  EXPECT_EQ(waitPhase("running").components.size(), 2u);

  // SIGTERM: every component stopped, last first; pid files and socket gone; status 0.
  const int web_now = component(waitPhase("running"), "web").pid;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
  auto stopped = linesWith(d.log(), {"msg=\"component stopped\""});
  ASSERT_EQ(stopped.size(), 3u) << d.log();  // the restart by name, then web and postgres
  // Index 0 is the restart by name. The killed process is not among the three: it was logged as
  // "component exited; restarting".
  EXPECT_NE(stopped[1].find("name=web"), std::string::npos);
  EXPECT_NE(stopped[2].find("name=postgres"), std::string::npos);
  EXPECT_EQ(linesWith(d.log(), {"msg=signal sig=terminated"}).size(), 1u);
  EXPECT_EQ(linesWith(d.log(), {"msg=\"lumbrantd stopped\""}).size(), 1u);
  EXPECT_TRUE(gone(postmaster));
  EXPECT_TRUE(gone(web_now));
  EXPECT_TRUE(processesWith({"-D", pgdata_}).empty());
  EXPECT_EQ(*base::ReadDirNames(file_.state_dir + "/pids"), std::vector<std::string>{});
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  // The components' output went to their logs.
  EXPECT_NE(readFile(file_.state_dir + "/log/web.log").find("fakecomponent web started"), std::string::npos);
  EXPECT_NE(readFile(file_.state_dir + "/log/postgres.log").find("lumbrantd starts postgres"), std::string::npos);
}

TEST_F(Lumbrantd, NextDaemonStopsTheLeftoversOfAKilledOne) {
  auto pg = postgres();
  if (!pg) GTEST_SKIP() << "PostgreSQL is not installed";
  file_.components = {*pg, standIn("web")};
  Proc& first = start();
  control::Status s = waitPhase("running");
  const pid_t postmaster = component(s, "postgres").pid;
  const pid_t web = component(s, "web").pid;
  // SIGKILL cannot be caught, so neither the shutdown nor a destructor runs.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(), -1);
  // The components outlive their supervisor.
  EXPECT_FALSE(base::ProcessStartTime(postmaster).empty());
  EXPECT_FALSE(base::ProcessStartTime(web).empty());

  // Same instance file, hence the same state folder, with the pid files and the socket file that
  // the killed run left behind.
  Proc& next = start();
  s = waitPhase("running");
  auto leftovers = linesWith(next.log(), {"msg=\"stopping a leftover component\""});
  ASSERT_EQ(leftovers.size(), 2u) << next.log();
  // Leftovers are stopped in file order, unlike the last-first order of a normal stop.
  EXPECT_NE(leftovers[0].find("name=postgres pid=" + std::to_string(postmaster)), std::string::npos);
  EXPECT_NE(leftovers[1].find("name=web pid=" + std::to_string(web)), std::string::npos);
  EXPECT_TRUE(gone(postmaster));
  EXPECT_TRUE(gone(web));
  // Exactly one PostgreSQL runs on the data folder: the new one.
  EXPECT_EQ(processesWith({"-D", pgdata_}), std::vector<pid_t>{component(s, "postgres").pid});
  EXPECT_NE(component(s, "postgres").pid, postmaster);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0) << next.log();
}

TEST_F(Lumbrantd, StopWaitsBoundStubbornComponentsAndHungStopCommands) {
  super::Component stubborn = standIn("stubborn", {"--ignore-term", "--child", "--pidfile=" + dir_ + "/stubborn.pids"});
  stubborn.stop_wait = "300ms";
  super::Component hung = standIn("hung");
  // The stop command would take 1000 s against a stop_wait of 300 ms; if nothing cut it off,
  // d.wait() would return -1 after 60 s.
  hung.stop = {"/bin/sleep", "1000"};
  hung.stop_wait = "300ms";
  file_.components = {stubborn, hung};
  Proc& d = start();
  waitPhase("running");
  std::vector<pid_t> pids;
  const std::string pid_text = readFile(dir_ + "/stubborn.pids");
  for (auto f : base::Fields(pid_text)) pids.push_back(static_cast<pid_t>(*base::Atoi(f)));
  // The component and its child: both must end, not just the process that lumbrantd started
  // itself.
  ASSERT_EQ(pids.size(), 2u);
  // A second signal during the shutdown changes nothing.
  d.signal(SIGTERM);
  // The signal thread acts on the first signal only and drops later ones. Two SIGTERMs may also
  // merge into one while pending; either way a single line is logged.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid));
  EXPECT_EQ(linesWith(d.log(), {"msg=signal"}).size(), 1u) << d.log();
  auto stopped = linesWith(d.log(), {"msg=\"component stopped\""});
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_NE(stopped[0].find("name=hung"), std::string::npos);
  EXPECT_NE(stopped[1].find("name=stubborn"), std::string::npos);
  // The hung stop command must not outlive the daemon either.
  EXPECT_TRUE(processesWith({"/bin/sleep", "1000"}).empty());
}

TEST_F(Lumbrantd, FailedStartStaysReadableUntilStopped) {
  file_.components = {standIn("ok"), standIn("bad", {"--exit=3"}), standIn("never")};
  Proc& d = start();
  // The phase can be read only while the daemon lingers, 3 s after the failure, so the polling has
  // to hit that window.
  control::Status s = waitPhase("failed");
  EXPECT_EQ(s.error, "bad: exited during start (exit status 3; log " + file_.state_dir + "/log/bad.log)");
  // The start ends at the first component that fails, so "never" is not reached and not listed;
  // "ok", which was already up, has been stopped again.
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_EQ(s.components[0].state, "stopped");
  EXPECT_EQ(s.components[1].state, "stopped");
  EXPECT_EQ(s.components[1].last_exit, "exited during start (exit status 3; log " + file_.state_dir + "/log/bad.log)");
  EXPECT_EQ(s.remote.state, "off");
  // A stop request ends the wait (unless the wait has just run out on a loaded machine).
  auto stop = control::RequestStop(sock_, 2min);
  EXPECT_TRUE(stop || stop.error().Is(control::kNotRunning)) << stop.error().message();
  // The stop request shortens the wait but does not turn the failed start into a success.
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(linesWith(d.log(), {"level=ERROR msg=\"start failed\" err=\"bad: exited during start"}).size(), 1u) << d.log();
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
}

TEST_F(Lumbrantd, StopDuringTheStartFails) {
  // Ready only after 600000 ms, ten minutes, which holds the start at the second component for
  // longer than the test runs.
  super::Component slow = standIn("slow", {"--ready-after=600000"});
  file_.components = {standIn("first"), slow, standIn("later")};
  Proc& d = start();
  // Only the components reached so far are listed, in file order.
  control::Status s = waitStatus([](const control::Status& s) { return s.components.size() == 2; });
  EXPECT_EQ(s.phase, "starting");
  EXPECT_EQ(s.components[0].name, "first");
  EXPECT_EQ(s.components[0].state, "running");
  EXPECT_EQ(s.components[1].name, "slow");
  EXPECT_EQ(s.components[1].state, "starting");
  EXPECT_TRUE(control::RequestStop(sock_, 2min));
  // The stop cancels the run's context, so the supervisor's start returns an error and run() takes
  // its failure path: status 1, not 0. The wait for a reader ends at once because the stop is
  // already requested.
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(linesWith(d.log(), {"level=ERROR msg=\"start failed\" err=\"slow: context canceled\""}).size(), 1u)
      << d.log();
  // "first" and "slow"; "later" was never started.
  EXPECT_EQ(linesWith(d.log(), {"msg=\"component stopped\""}).size(), 2u);
}

TEST_F(Lumbrantd, EntryListeners) {
  // Holds its port until the end of the test, so both runs below find the address in use.
  base::http::Server taken([](base::http::Request&, base::http::ResponseWriter&) {});
  auto addr = taken.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  // Only a later address is taken: the instance runs and says so once.
  file_.entry.listen = {"127.0.0.1:0", *addr};
  file_.components = {standIn("web")};
  Proc& d = start();
  control::Status s = waitPhase("running");
  // Both addresses are listed, including the one that could not be opened, because the status
  // copies the instance file.
  EXPECT_EQ(s.listen, file_.entry.listen);
  auto warned = linesWith(d.log(), {"level=WARN msg=\"entry: cannot listen\" addr=" + *addr});
  EXPECT_EQ(warned.size(), 1u) << d.log();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);

  // The first address is taken: the start fails, the components are stopped, status 1.
  file_.entry.listen = {*addr};
  Proc& failed = start();
  EXPECT_EQ(failed.wait(), 1);
  EXPECT_EQ(linesWith(failed.log(), {"level=ERROR msg=entry err=\"listen tcp " + *addr}).size(), 1u) << failed.log();
  // The listeners open only after the components are up, so web was already running and has to be
  // stopped.
  EXPECT_EQ(linesWith(failed.log(), {"msg=\"component stopped\" name=web"}).size(), 1u);
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lumbrant::lumbrantd

namespace lumbrant::lumbrantd {
namespace {

TEST_F(Lumbrantd, UpdatesStartedFromTheWeb) {
  // The updater's stand-in notes how it was started and waits for the test's word; it never
  // writes a state of its own.
  const std::string updater = dir_ + "/updater";
  // The script writes its arguments and working directory to args, prints one line for the update
  // log, and then polls until the file go exists.
  ASSERT_TRUE(base::WriteFileAtomic(updater,
                                    "#!/bin/sh\necho \"$* $(pwd)\" > " + dir_ + "/args\necho working\n"
                                    "while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done\n",
                                    0755));
  file_.components = {standIn("ok")};
  file_.update = instance::Update{.lumbrant = updater, .state_file = dir_ + "/update.json", .log = dir_ + "/update.log"};
  start();
  EXPECT_EQ(waitPhase("running").update.state, "idle");

  EXPECT_EQ(ask("POST", "/update").status, 202);
  auto second = ask("POST", "/update");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "an update is running already\n");
  // Nothing in the script writes this state, so it comes from the daemon's side.
  control::Status s = waitStatus([](const control::Status& s) { return s.update.state == "downloading"; });
  // Polled because the shell creates the file before echo fills it. The text shows the arguments
  // and that the updater runs in the root folder, not in the daemon's.
  EXPECT_TRUE(base::Eventually([&] { return readFile(dir_ + "/args") == "update --from-web /\n"; }, 30s));
  EXPECT_TRUE(base::Eventually([&] { return readFile(dir_ + "/update.log") == "working\n"; }, 30s));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // It exits without having begun: the waiter says so, and a new update may start.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/go", "", 0600));
  s = waitStatus([](const control::Status& s) { return s.update.state == "error"; });
  // The message says that the updater exited without having begun and points to its log.
  EXPECT_EQ(s.update.error, "更新程序没有开始就退出了（看 .system/log/update.log）");
  (void)base::Remove(dir_ + "/go");
  EXPECT_EQ(ask("POST", "/update").status, 202);
  // Releases the second updater, whose loop would otherwise go on after TearDown has removed the
  // folder.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/go", "", 0600));
  waitStatus([](const control::Status& s) { return s.update.state == "error"; });
}

TEST_F(Lumbrantd, UpdaterThatCannotStart) {
  file_.components = {standIn("ok")};
  file_.update = instance::Update{.lumbrant = dir_ + "/missing", .state_file = dir_ + "/update.json", .log = dir_ + "/update.log"};
  start();
  waitPhase("running");
  auto r = ask("POST", "/update");
  EXPECT_EQ(r.status, 500);
  // Read straight from the file: the failure must be recorded there as well as in the answer and
  // in the status, all with the same text.
  update::State s = update::ReadState(dir_ + "/update.json");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(r.body, s.error + "\n");
  EXPECT_NE(s.error.find("missing"), std::string::npos) << s.error;
  // A failed update leaves the daemon itself running.
  EXPECT_EQ(waitPhase("running").update.error, s.error);
}

}  // namespace
}  // namespace lumbrant::lumbrantd
