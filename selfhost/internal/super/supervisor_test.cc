/*
 * Runs the supervisor against real shell and sleep processes, and checks probes, duration
 * fallbacks and the JSON forms without one. A fixture gives each supervisor test a temporary
 * directory for logs and pid files, plus a supervisor with short delays whose log lines go to a
 * capture object. The tests act through signals, files and the public calls, then compare
 * statuses, captured lines, pid files and live processes. Since watchers work in threads of their
 * own, tests wait for a state or a line with a bound of 20 s. The capture must outlive the
 * supervisor that writes to it.
 */
#include "selfhost/internal/super/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/eventually.h"

#include "base/files.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/internal/super/probe.h"

namespace lumbrant::super {
namespace {

using namespace std::chrono_literals;

// Collects the supervisor's log lines.
class LogCapture {
 public:
  // The returned logger keeps a pointer to this object, so the object must stay in place until the
  // last user of the logger is gone. The sink may be called from several threads at once; mu_
  // keeps the lines whole and in order.
  base::Logger logger() {
    return base::Logger(base::Logger::Options{.sink = [this](std::string_view line) {
      {
        // The inner block releases the lock before notify_all, so a thread woken in waitFor does
        // not run straight into a mutex that is still held.
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    }});
  }
  // Returns the lines that hold text, in order.
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits (20 s at most) until n lines hold text.
  bool waitFor(std::string_view text, size_t n = 1) {
    std::unique_lock lock(mu_);
    // The predicate counts over the whole capture, so lines that arrived before the call count too
    // and a late caller returns at once. A line that holds text twice counts once.
    return cv_.wait_for(lock, 20s, [&] {
      size_t count = 0;
      for (const auto& l : lines_) count += l.find(text) != std::string::npos;
      return count >= n;
    });
  }
  std::string all() {
    std::lock_guard lock(mu_);
    return base::Join(lines_, "");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Returns the value of key in a log line ("in=50ms" gives "50ms", `exit="signal: killed"` gives
// "signal: killed").
std::string value(const std::string& line, std::string_view key) {
  // The space in front and the "=" behind keep a key from matching the tail of a longer one. For
  // "in" in ` in=50ms`, at is the index of the space and moves on by 2 + 2 to the "5". A key at
  // the very start of a line is not found.
  size_t at = line.find(" " + std::string(key) + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  // Without a space or newline after the value, end is npos and substr takes the rest of the line.
  size_t end = line.find_first_of(" \n", at);
  return line.substr(at, end - at);
}

// Scripts that only need a live process use "exec sleep 100": exec replaces the shell, so the
// recorded pid is the sleep itself and a signal to that pid ends it directly.
Component sh(std::string name, std::string script) {
  Component c;
  c.name = std::move(name);
  c.argv = {"/bin/sh", "-c", std::move(script)};
  return c;
}

// A pid that cannot be opened counts as gone. Otherwise the process gets up to 20 s to exit, so
// false means it was still alive after that time.
bool gone(pid_t pid) {
  auto h = base::PidHandle::Open(pid);
  return !h || h->WaitExit(20s);
}

// A file that cannot be read gives an empty string, the same as an empty file. Callers that must
// tell the two apart use access instead.
std::string readFile(const std::string& path) {
  auto t = base::ReadFileLimited(path, 1 << 20);
  return t ? *t : "";
}

// Members are destroyed in reverse order, so sup_ must stay declared after log_: the supervisor's
// sink writes into the capture that log_ owns.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("", "super-test-*"); }
  void TearDown() override {
    // The destructor stops the components, which use the logs and pid files below dir_. Removing
    // the directory first would pull it away from running processes.
    sup_.reset();
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Makes a new supervisor (ending the one before) with a fresh log.
  Supervisor& make(Settings s = {}) {
    // The old supervisor goes first for two reasons: its sink points into the capture replaced on
    // the next line, and its components use the same log and pid directories as the new one. dir_
    // itself stays, so log files grow across several calls in one test.
    sup_.reset();
    log_ = std::make_unique<LogCapture>();
    s.log_dir = dir_ + "/log";
    s.pid_dir = dir_ + "/pids";
    s.log = log_->logger();
    // Zero stands for "not set by the test". With these values the restart delays run 50, 100,
    // 200, 200 ms, and the stable time of one hour means that no run in a test counts as stable
    // unless the test sets its own.
    if (s.backoff_min == base::Duration::zero()) s.backoff_min = 50ms;
    if (s.backoff_max == base::Duration::zero()) s.backoff_max = 200ms;
    if (s.stop_wait == base::Duration::zero()) s.stop_wait = 5s;
    if (s.stable_after == base::Duration::zero()) s.stable_after = 1h;
    sup_ = std::make_unique<Supervisor>(s);
    return *sup_;
  }

  // An unknown name gives an empty Status with state "" and pid 0. A predicate for waitStatus must
  // therefore reject these values, as it may be called before the component's start has begun.
  Status status(std::string_view name) {
    for (const auto& s : sup_->Statuses()) {
      if (s.name == name) return s;
    }
    return {};
  }

  // Waits (20 s at most) until the named component's status satisfies pred.
  bool waitStatus(std::string_view name, std::function<bool(const Status&)> pred) {
    // Each poll takes a fresh snapshot, so a state that passes between two polls can be missed.
    // Predicates should ask for something that lasts, such as a restart count together with
    // "running".
    return base::Eventually([&] { return pred(status(name)); }, 20s);
  }

  std::string logOf(std::string_view name) { return dir_ + "/log/" + std::string(name) + ".log"; }

  std::string dir_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<Supervisor> sup_;
};

TEST(ProbeTest, EachKindDecides) {
  base::http::Server http([](base::http::Request& r, base::http::ResponseWriter& w) {
    // Paths not named here get a 200 with "hello there". /hop leads to /hello, which is such a
    // path, so the text is found only if the probe follows the redirect.
    if (r.path() == "/404") return base::http::PlainError(w, "nothing here", 404);
    if (r.path() == "/503") return base::http::PlainError(w, "busy", 503);
    if (r.path() == "/hop") return base::http::Redirect(w, r.method(), "/hello", 302);
    (void)w.Write("hello there");
  });
  auto addr = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const std::string url = "http://" + *addr;

  auto dir = base::MakeTempDir("", "probe-test-*");
  ASSERT_TRUE(dir);
  const std::string sock = *dir + "/s";
  base::http::Server unix_http([](base::http::Request& r, base::http::ResponseWriter& w) {
    if (r.path() != "/api/healthz") return base::http::PlainError(w, "starting", 503);
    (void)w.Write("ok");
  });
  ASSERT_TRUE(unix_http.ListenUnix(sock));

  // Without a wanted text a 404 is enough, since something answered, while a 503 means not ready.
  // With a text the status matters too: the 404 body "nothing here" holds "nothing" and still
  // fails. A socket without a path needs just an accepted connection. In the case with both http
  // and exec, exec would succeed, so the false result shows that http decides.
  struct Case {
    const char* what;
    Ready ready;
    bool want;
  } cases[] = {
      {"a 404 answers", {.http = url + "/404"}, true},
      {"a 503 does not", {.http = url + "/503"}, false},
      {"nobody listening", {.http = "http://127.0.0.1:1/"}, false},
      {"the text is there", {.http = url + "/x", .http_contains = "hello"}, true},
      {"the text is missing", {.http = url + "/x", .http_contains = "bye"}, false},
      {"a 404 with a text wanted", {.http = url + "/404", .http_contains = "nothing"}, false},
      {"a redirect is followed", {.http = url + "/hop", .http_contains = "hello"}, true},
      {"unix path answers", {.unix_socket = sock, .unix_path = "/api/healthz"}, true},
      {"unix path is busy", {.unix_socket = sock, .unix_path = "/other"}, false},
      {"unix socket accepts", {.unix_socket = sock}, true},
      {"no unix socket", {.unix_socket = *dir + "/none"}, false},
      {"exec succeeds", {.exec = {"true"}}, true},
      {"exec fails", {.exec = {"/bin/false"}}, false},
      {"http wins over exec", {.http = url + "/503", .exec = {"true"}}, false},
      {"no probe", {}, true},
  };
  for (const auto& c : cases) {
    Component comp;
    comp.ready = c.ready;
    EXPECT_EQ(Probe(base::Context::Background().WithTimeout(3s), comp), c.want) << c.what;
  }
  // The exec probe runs with the component's environment.
  Component env;
  // The list replaces the inherited environment, so PATH has to be in it. The second run drops
  // READY; the test then compares "" with "yes" and fails, which shows that the value came from
  // this list.
  env.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "READY=yes"};
  env.ready.exec = {"sh", "-c", "test \"$READY\" = yes"};
  EXPECT_TRUE(Probe(base::Context::Background().WithTimeout(3s), env));
  env.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  EXPECT_FALSE(Probe(base::Context::Background().WithTimeout(3s), env));
  // The server is closed before the directory that holds its socket is removed.
  unix_http.Close();
  ASSERT_TRUE(base::RemoveAll(*dir));
}

// Empty, unreadable, zero and negative texts all take the fallback: 60 s for the ready limit, and
// for the stop wait the value handed in by the caller, here 7 s. So "250ms" with "0s" gives 250 ms
// and 7 s: a stop wait of zero cannot be asked for this way.
TEST(ComponentTest, DurationsFallBack) {
  struct Case {
    std::string ready_timeout, stop_wait;
    base::Duration ready, stop;
  } cases[] = {
      {"", "", 60s, 7s},
      {"2m", "1m30s", 120s, 90s},
      {"soon", "later", 60s, 7s},
      {"250ms", "0s", 250ms, 7s},
      {"1s", "-5s", 1s, 7s},
  };
  for (const auto& c : cases) {
    Component comp;
    comp.ready_timeout = c.ready_timeout;
    comp.stop_wait = c.stop_wait;
    EXPECT_EQ(ReadyLimit(comp), c.ready) << c.ready_timeout;
    EXPECT_EQ(StopWaitOf(comp, 7s), c.stop) << c.stop_wait;
  }
}

TEST(ComponentTest, JSONRoundTripAndErrors) {
  Component c;
  c.name = "postgres";
  c.argv = {"/usr/bin/postgres", "-c", "listen_addresses="};
  c.dir = "/data";
  c.env = std::vector<std::string>{"LANG=C.UTF-8"};
  c.before = {{"/bin/sh", "-c", "true"}};
  c.ready.exec = {"pg_isready", "-q"};
  c.ready_timeout = "60s";
  c.stop = {"pg_ctl", "stop"};
  c.stop_wait = "40s";
  c.term_main_only = true;
  c.optional = true;
  auto text = base::MarshalJSON(ToJSON(c));
  ASSERT_TRUE(text);
  // The whole text is compared, so the order of the keys is part of the check, not just their
  // values.
  EXPECT_EQ(*text,
            R"({"name":"postgres","argv":["/usr/bin/postgres","-c","listen_addresses="],"dir":"/data",)"
            R"("env":["LANG=C.UTF-8"],"before":[["/bin/sh","-c","true"]],"ready":{"exec":["pg_isready","-q"]},)"
            R"("ready_timeout":"60s","stop":["pg_ctl","stop"],"stop_wait":"40s","term_main_only":true,)"
            R"("optional":true})");
  auto back = ComponentFromJSON(*base::ParseJSON(*text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  // Empty keys are left out, but ready always stays.
  Component bare;
  bare.name = "x";
  bare.argv = {"/x"};
  EXPECT_EQ(*base::MarshalJSON(ToJSON(bare)), R"({"name":"x","argv":["/x"],"ready":{}})");

  // An absent or null env inherits; an empty one is the whole environment.
  auto inherit = ComponentFromJSON(*base::ParseJSON(R"({"name":"x","env":null,"Ready":{"UNIX":"/s"}})"));
  ASSERT_TRUE(inherit);
  EXPECT_FALSE(inherit->env.has_value());
  // Keys match regardless of case: "Ready" and "UNIX" in the text above fill ready and
  // unix_socket.
  EXPECT_EQ(inherit->ready.unix_socket, "/s");
  auto empty = ComponentFromJSON(*base::ParseJSON(R"({"name":"x","env":[]})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->env.has_value());
  EXPECT_TRUE(empty->env->empty());

  // Messages name the JSON type found, the field and the type wanted. For before the wanted type
  // shows the depth of the mistake: a string in the outer list should have been a []string, while
  // an object in place of the list should have been a [][]string.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"name":1})", "json: cannot unmarshal number 1 into field name of type string"},
      {R"({"before":["/bin/true"]})", "json: cannot unmarshal string into field before of type []string"},
      {R"({"before":{}})", "json: cannot unmarshal object into field before of type [][]string"},
      {R"({"ready":[]})", "json: cannot unmarshal array into field ready of type Ready"},
      {R"({"optional":"yes"})", "json: cannot unmarshal string into field optional of type bool"},
  };
  for (const auto& b : bad) {
    auto r = ComponentFromJSON(*base::ParseJSON(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().message(), b.error) << b.json;
  }
}

TEST(StatusTest, JSON) {
  Status s{.name = "backend", .state = "backoff", .since = base::ParseRFC3339("2026-01-02T03:04:05.5+08:00")->time,
           .restarts = 2};
  // The time was parsed with offset +08:00 but is written with the local one, so the expected text
  // is formatted from s.since and holds in whatever zone the test runs.
  auto text = base::MarshalJSON(ToJSON(s));
  ASSERT_TRUE(text);
  // pid 0 and an empty last_exit are left out.
  EXPECT_EQ(*text, R"({"name":"backend","state":"backoff","since":")" +
                       base::FormatRFC3339Nano(s.since, base::Zone::kLocal) + R"(","restarts":2})");
  // Fills the two keys left out above, so that the way back covers them as well.
  s.pid = 42;
  s.last_exit = "exit status 1";
  auto back = StatusFromJSON(*base::ParseJSON(*base::MarshalJSON(ToJSON(s))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST_F(SupervisorTest, StartsInOrderAndStopsInReverse) {
  Supervisor& sup = make();
  std::vector<Component> cs = {sh("a", "exec sleep 100"), sh("b", "exec sleep 100"), sh("c", "exec sleep 100")};
  // b is ready once its file exists, which its before-step writes; c has no probe.
  cs[0].ready.exec = {"true"};
  // Nothing else creates b-ready, so b can pass its probe only if the before-step ran first. Its
  // echo also puts a known line into b's log, checked below.
  cs[1].before = {{"/bin/sh", "-c", "echo before-b; touch " + dir_ + "/b-ready"}};
  cs[1].ready.exec = {"test", "-f", dir_ + "/b-ready"};
  ASSERT_TRUE(sup.Start(base::Context::Background(), cs));

  auto ready = log_->with("component ready");
  ASSERT_EQ(ready.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(value(ready[i], "name"), cs[i].name);
  std::vector<pid_t> pids;
  for (const auto& s : sup.Statuses()) {
    EXPECT_EQ(s.state, "running") << s.name;
    EXPECT_EQ(s.restarts, 0);
    ASSERT_GT(s.pid, 0);
    // Kept for the check after Stop that the processes themselves are gone, not just marked as
    // stopped.
    pids.push_back(s.pid);
    // The pid file names the process by pid and start time.
    EXPECT_EQ(readFile(dir_ + "/pids/" + s.name), std::to_string(s.pid) + " " + base::ProcessStartTime(s.pid) + "\n");
    // Each runs in a group of its own.
    EXPECT_EQ(::getpgid(s.pid), s.pid);
  }
  // The log holds the header line and the before-step's output.
  const std::string blog = readFile(logOf("b"));
  // The header starts with a newline because the log is appended to: it stays on a line of its own
  // even if earlier output ended without one.
  EXPECT_TRUE(blog.starts_with("\n=== ")) << blog;
  EXPECT_NE(blog.find(" lumbrantd starts b\nbefore-b\n"), std::string::npos) << blog;
  auto st = base::Stat(logOf("b"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir_ + "/pids")->st_mode & 0777, 0700u);

  sup.Stop();
  auto stopped = log_->with("component stopped");
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(value(stopped[0], "name"), "c");
  EXPECT_EQ(value(stopped[1], "name"), "b");
  EXPECT_EQ(value(stopped[2], "name"), "a");
  for (const auto& s : sup.Statuses()) EXPECT_EQ(s.state, "stopped");
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid));
  // A pid file left behind would make the next start look for a leftover, so an orderly stop has
  // to empty the directory.
  EXPECT_EQ(*base::ReadDirNames(dir_ + "/pids"), std::vector<std::string>{});
}

// Each case starts one required component and expects Start to return "c: " plus the reason, with
// the same reason kept in last_exit, the state "stopped" and no pid file.
TEST_F(SupervisorTest, FirstStartFailures) {
  const std::string log = dir_ + "/log/c.log";
  struct Case {
    const char* what;
    Component c;
    std::string error;
  } cases[] = {
      {"no probe, exits at once", sh("c", "exit 1"), "c: exited during start (exit status 1; log " + log + ")"},
      {"exits while probed", [] {
         // The probe never succeeds, so the exit after 0.2 s has to end the wait by itself;
         // otherwise the error would be "not ready" after the default limit of 60 s.
         Component c = sh("c", "sleep 0.2; exit 4");
         c.ready.exec = {"false"};
         return c;
       }(),
       "c: exited during start (exit status 4; log " + log + ")"},
      {"never ready", [] {
         Component c = sh("c", "exec sleep 100");
         c.ready.exec = {"false"};
         c.ready_timeout = "300ms";
         return c;
       }(),
       "c: not ready after 300ms (log " + log + ")"},
      {"a before-step fails", [] {
         Component c = sh("c", "exec sleep 100");
         // The first step passes and the second ends the start. The message names the step by the
         // last part of its path, "sh" for /bin/sh.
         c.before = {{"/bin/true"}, {"/bin/sh", "-c", "exit 3"}};
         return c;
       }(),
       "c: sh: exit status 3 (log " + log + ")"},
      {"a before-step is not found", [] {
         Component c = sh("c", "exec sleep 100");
         c.before = {{"no-such-step"}};
         return c;
       }(),
       "c: no-such-step: exec: \"no-such-step\": executable file not found in $PATH (log " + log + ")"},
      {"a before-step without a program", [] {
         Component c = sh("c", "exec sleep 100");
         // One step with an empty argument list. Steps are counted from 1 in the message.
         c.before = {{}};
         return c;
       }(),
       "c: before-step 1 has no program (log " + log + ")"},
      {"the program is missing", [] {
         Component c;
         c.name = "c";
         c.argv = {"/nonexistent/prog"};
         return c;
       }(),
       "c: fork/exec /nonexistent/prog: no such file or directory"},
  };
  // The cases share one directory, so each supervisor starts where the one before left off; the
  // check for c's pid file at the end keeps one case from leaking into the next.
  for (auto& c : cases) {
    Supervisor& sup = make();
    auto s = sup.Start(base::Context::Background(), {c.c});
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
    Status st = status("c");
    EXPECT_EQ(st.state, "stopped") << c.what;
    EXPECT_EQ("c: " + st.last_exit, c.error) << c.what;
    // The pid stays 0 when the program itself was never started, for example when it does not
    // exist; there is no process to wait for then.
    if (st.pid != 0) {
      EXPECT_TRUE(gone(st.pid)) << c.what;
    }
    EXPECT_NE(::access((dir_ + "/pids/c").c_str(), F_OK), 0) << c.what;
  }
}

TEST_F(SupervisorTest, RequiredFailureStopsWhatStarted) {
  Supervisor& sup = make();
  auto s = sup.Start(base::Context::Background(), {sh("a", "exec sleep 100"), sh("b", "exit 2"), sh("c", "exec sleep 100")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("b: exited during start (exit status 2;")) << s.error().message();
  auto statuses = sup.Statuses();
  ASSERT_EQ(statuses.size(), 2u);  // c was never reached
  EXPECT_EQ(statuses[0].state, "stopped");
  EXPECT_EQ(statuses[1].state, "stopped");
  // The pid in the status outlives the process, which is what makes this check possible after the
  // stop.
  EXPECT_TRUE(gone(statuses[0].pid));
}

TEST_F(SupervisorTest, CancelledStartEndsTheComponent) {
  Supervisor& sup = make();
  Component c = sh("c", "exec sleep 100");
  c.ready.exec = {"false"};
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancelling waits for a pid, so that the cancel hits a component that is already running and
    // being probed, not a start that has yet to launch anything.
    ASSERT_TRUE(waitStatus("c", [](const Status& s) { return s.pid != 0; }));
    ctx.Cancel();
  });
  auto s = sup.Start(ctx, {c, sh("d", "exec sleep 100")});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "c: context canceled");
  // The "c: " prefix must not hide the cause: callers can still recognise a cancelled start by its
  // kind, without reading the text.
  EXPECT_TRUE(s.error().Is(base::kCanceled));
  EXPECT_TRUE(gone(status("c").pid));
  EXPECT_EQ(sup.Statuses().size(), 1u);
}

TEST_F(SupervisorTest, OptionalFailureIsRetriedWithDoublingDelay) {
  Supervisor& sup = make();
  Component opt;
  opt.name = "opt";
  opt.argv = {"/nonexistent/prog"};
  opt.optional = true;
  // Start succeeds although opt cannot run, and it goes on to next; the retries of opt happen in
  // the background.
  ASSERT_TRUE(sup.Start(base::Context::Background(), {opt, sh("next", "exec sleep 100")}));
  EXPECT_EQ(status("next").state, "running");
  ASSERT_EQ(log_->with("optional component did not start; retrying").size(), 1u);
  // The fifth line comes after the waits of 50, 100, 200 and 200 ms, so at least 550 ms pass here.
  // More lines may arrive before the list is read, hence the check for five or more.
  ASSERT_TRUE(log_->waitFor("component exited; restarting", 5));
  auto exits = log_->with("component exited; restarting");
  ASSERT_GE(exits.size(), 5u);
  std::vector<std::string> delays;
  for (size_t i = 0; i < 5; i++) {
    delays.push_back(value(exits[i], "in"));
    // No process was ever started: nothing to describe.
    EXPECT_EQ(value(exits[i], "exit"), "unknown");
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"50ms", "100ms", "200ms", "200ms", "200ms"}));
  Status st = status("opt");
  // Retries go on while this reads the status, so it may catch the wait or the attempt itself.
  EXPECT_TRUE(st.state == "backoff" || st.state == "starting") << st.state;
  // The status keeps why the start failed, through every retry.
  EXPECT_NE(st.last_exit.find("/nonexistent/prog"), std::string::npos) << st.last_exit;
  sup.Stop();
  EXPECT_EQ(status("opt").state, "stopped");
}

// Two kills in a row show both sides of the delay rule. With 1 h no run is stable and the delays
// are 50 and 100 ms; with 1 ns each run counts as stable and both are 50 ms.
TEST_F(SupervisorTest, ExitedComponentIsRestarted) {
  struct Case {
    const char* what;
    base::Duration stable_after;
    std::vector<std::string> delays;
  } cases[] = {
      {"unstable: the delay doubles", 1h, {"50ms", "100ms"}},
      {"stable: the delay starts over", 1ns, {"50ms", "50ms"}},
  };
  for (const auto& c : cases) {
    Supervisor& sup = make({.stable_after = c.stable_after});
    ASSERT_TRUE(sup.Start(base::Context::Background(), {sh("c", "exec sleep 100")}));
    for (int round = 1; round <= 2; round++) {
      const int pid = status("c").pid;
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      // The count alone is not enough: it rises with the attempt, and the next round needs the new
      // process to be up before it reads the pid and kills it.
      ASSERT_TRUE(waitStatus("c", [&](const Status& s) { return s.restarts == round && s.state == "running"; }))
          << c.what;
      EXPECT_NE(status("c").pid, pid);
      EXPECT_EQ(status("c").last_exit, "signal: killed");
    }
    auto exits = log_->with("component exited; restarting");
    ASSERT_EQ(exits.size(), 2u) << c.what;
    EXPECT_EQ(value(exits[0], "in"), c.delays[0]) << c.what;
    EXPECT_EQ(value(exits[1], "in"), c.delays[1]) << c.what;
    EXPECT_EQ(value(exits[0], "exit"), "signal: killed");
    // The pid file follows the new process.
    EXPECT_EQ(readFile(dir_ + "/pids/c"), std::to_string(status("c").pid) + " " +
                                              base::ProcessStartTime(status("c").pid) + "\n");
    sup.Stop();
  }
}

TEST_F(SupervisorTest, RestartByName) {
  Supervisor& sup = make();
  ASSERT_TRUE(sup.Start(base::Context::Background(), {sh("a", "exec sleep 100"), sh("b", "exec sleep 100")}));
  // Let a's delay grow first: the restart resets it.
  ASSERT_EQ(::kill(status("a").pid, SIGKILL), 0);
  // After this one exit the next delay would be 100 ms. The 50 ms expected further down therefore
  // proves that Restart reset it, as the stable time of 1 h cannot have passed.
  ASSERT_TRUE(waitStatus("a", [](const Status& s) { return s.restarts == 1 && s.state == "running"; }));
  const int pid = status("a").pid;
  EXPECT_TRUE(sup.Restart("a"));
  ASSERT_TRUE(waitStatus("a", [](const Status& s) { return s.restarts == 2 && s.state == "running"; }));
  EXPECT_TRUE(gone(pid));
  // The first process ended by SIGKILL, so "terminated" shows that this one ended by the SIGTERM
  // that Restart sent.
  EXPECT_EQ(status("a").last_exit, "signal: terminated");
  auto exits = log_->with("component exited; restarting");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(value(exits[1], "in"), "50ms");
  EXPECT_FALSE(sup.Restart("nope"));
  EXPECT_EQ(status("b").restarts, 0);
}

TEST_F(SupervisorTest, StopEscalatesAndEndsTheGroup) {
  const std::string marker = dir_ + "/child-got-term";
  // The child writes its own pid here: $$ stands inside single quotes, so the inner shell expands
  // it, not the outer one.
  const std::string child_pid = dir_ + "/child-pid";
  // A child in the component's group notes a SIGTERM in the marker file.
  const std::string child = "sh -c 'echo $$ > " + child_pid + "; trap \"echo term > " + marker +
                            "; exit 0\" TERM; while :; do sleep 0.05; done' & ";
  // In the first case the main shell ignores SIGTERM and has to be killed after the wait, while
  // the child gets the signal and leaves its mark. In the second the main shell exits on SIGTERM
  // and the child never sees it, yet must still be gone after Stop. The loops use short sleeps
  // because a shell runs its trap only once the current foreground command has ended.
  struct Case {
    const char* what;
    std::string script;
    bool term_main_only;
    bool child_sees_term;
  } cases[] = {
      {"the group gets SIGTERM, the main process is killed", child + "trap '' TERM; while :; do sleep 0.05; done", false, true},
      {"only the main process gets SIGTERM", child + "trap 'exit 0' TERM; while :; do sleep 0.05; done", true, false},
  };
  for (const auto& c : cases) {
    (void)base::Remove(marker);
    (void)base::Remove(child_pid);
    Supervisor& sup = make();
    Component comp = sh("c", c.script);
    comp.stop_wait = "300ms";
    comp.term_main_only = c.term_main_only;
    ASSERT_TRUE(sup.Start(base::Context::Background(), {comp}));
    const int pid = status("c").pid;
    pid_t child_process = 0;
    // Polls for up to 2000 × 10 ms = 20 s. A missing or empty file does not parse as a number and
    // leaves child_process at 0, so the loop goes on; Stop must not be called before the child
    // exists.
    for (int i = 0; i < 2000 && child_process == 0; i++) {
      auto n = base::Atoi(base::TrimSpace(readFile(child_pid)));
      if (n) child_process = static_cast<pid_t>(*n);
      if (child_process == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child_process, 0);
    sup.Stop();
    EXPECT_TRUE(gone(pid)) << c.what;
    // Nothing of the group is left.
    EXPECT_TRUE(gone(child_process)) << c.what;
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.child_sees_term) << c.what;
  }
}

TEST_F(SupervisorTest, StopCommandRunsFirstAndIsBounded) {
  Supervisor& sup = make();
  Component polite = sh("polite", "exec sleep 100");
  polite.dir = dir_;
  polite.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "WHO=polite"};
  // The relative file name and $WHO tie the result to the component's own dir and env: the file
  // appears in dir_ with "polite" only if the stop command runs with both.
  polite.stop = {"sh", "-c", "echo \"$WHO\" > stopped-by"};
  Component hung = sh("hung", "exec sleep 100");
  // This stop command would take 100 s. The limit of 200 ms must cut it short, so that Stop goes
  // on to end the process by signals.
  hung.stop = {"/bin/sleep", "100"};
  hung.stop_wait = "200ms";
  ASSERT_TRUE(sup.Start(base::Context::Background(), {polite, hung}));
  const int hung_pid = status("hung").pid;
  sup.Stop();
  EXPECT_EQ(readFile(dir_ + "/stopped-by"), "polite\n");
  EXPECT_TRUE(gone(hung_pid));
  EXPECT_EQ(status("hung").state, "stopped");
}

TEST_F(SupervisorTest, StopDuringARestartsReadinessWait) {
  Supervisor& sup = make();
  const std::string flag = dir_ + "/ready";
  ASSERT_TRUE(base::WriteFileAtomic(flag, "", 0600));
  Component c = sh("c", "exec sleep 100");
  c.ready.exec = {"test", "-f", flag};
  ASSERT_TRUE(sup.Start(base::Context::Background(), {c}));
  // The flag goes before the kill. The first start needed it to become ready; without it the
  // restarted process cannot pass its probe and stays in "starting" long enough for the stops to
  // meet it there.
  ASSERT_TRUE(base::Remove(flag));
  const int first = status("c").pid;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The new process runs and is probed in vain.
  ASSERT_TRUE(waitStatus("c", [&](const Status& s) { return s.restarts == 1 && s.pid != first; }));
  EXPECT_EQ(status("c").state, "starting");
  // Two stops at once: both return once the component has stopped.
  std::thread other([&] { sup.StopComponent("c"); });
  sup.Stop();
  other.join();
  Status st = status("c");
  EXPECT_EQ(st.state, "stopped");
  EXPECT_TRUE(gone(st.pid));
  EXPECT_NE(::access((dir_ + "/pids/c").c_str(), F_OK), 0);
  EXPECT_FALSE(sup.StopComponent("nope"));
}

TEST_F(SupervisorTest, LeftoversAreEndedByPidAndStartTime) {
  // The supervisor has not run yet, so the test makes the directory itself to plant pid files in
  // it.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/pids", 0700));
  // Each process leads a group of its own, as a real component does. The test is its parent, so an
  // ended process can still be asked by Wait how it ended.
  auto startGroup = [](std::vector<std::string> argv) {
    base::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.new_group = true;
    auto p = base::Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    return std::make_shared<base::Process>(std::move(*p));
  };
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/pids/" + name, text, 0600));
  };
  auto plain = startGroup({"/bin/sleep", "100"});
  const std::string trapped = dir_ + "/trapped";
  auto stubborn = startGroup({"/bin/sh", "-c", "trap '' TERM; touch " + trapped + "; while :; do sleep 0.05; done"});
  // The script touches the file after setting its trap, so once the file exists SIGTERM is ignored
  // for certain. Without this wait an early SIGTERM could end the process and the later check for
  // "killed" would fail.
  for (int i = 0; i < 2000 && ::access(trapped.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  auto other = startGroup({"/bin/sleep", "100"});
  write("plain", std::to_string(plain->pid()) + " " + base::ProcessStartTime(plain->pid()) + "\n");
  write("stubborn", std::to_string(stubborn->pid()) + " " + base::ProcessStartTime(stubborn->pid()) + "\n");
  // The pid now belongs to another process: a different start time.
  write("reused", std::to_string(other->pid()) + " 1\n");
  // Without a start time the pid cannot be matched to the process that was recorded, so other must
  // be left alone although it is alive.
  write("onefield", std::to_string(other->pid()) + "\n");
  // Pid and start time both match here, and process 1 must still not be signalled.
  write("init", "1 " + base::ProcessStartTime(1) + "\n");
  // For kill, pid 0 means the caller's own process group, so acting on this entry would hit the
  // test itself.
  write("zero", "0 0\n");
  // Not a component of this file: neither read nor removed.
  write("removed-from-file", std::to_string(other->pid()) + " " + base::ProcessStartTime(other->pid()) + "\n");

  // The short wait also applies to leftovers: stubborn ignores SIGTERM and is killed after 300 ms.
  Supervisor& sup = make({.stop_wait = 300ms});
  std::vector<Component> cs;
  for (const char* name : {"plain", "stubborn", "reused", "onefield", "init", "zero"}) {
    cs.push_back(sh(name, "exec sleep 100"));
  }
  ASSERT_TRUE(sup.Start(base::Context::Background(), cs));
  auto stopping = log_->with("stopping a leftover component");
  // Of the six planted files that belong to components, just plain and stubborn name a process by
  // both pid and start time and may be ended. Their lines come in the order of the component list.
  ASSERT_EQ(stopping.size(), 2u) << log_->all();
  EXPECT_EQ(value(stopping[0], "name"), "plain");
  EXPECT_EQ(value(stopping[0], "pid"), std::to_string(plain->pid()));
  EXPECT_EQ(value(stopping[1], "name"), "stubborn");
  // The two endings show both steps: SIGTERM was enough for plain, while stubborn needed the
  // SIGKILL that follows the wait.
  EXPECT_EQ(plain->Wait()->String(), "signal: terminated");
  EXPECT_EQ(stubborn->Wait()->String(), "signal: killed");
  EXPECT_FALSE(*other->TryWait());  // untouched
  EXPECT_EQ(readFile(dir_ + "/pids/removed-from-file").empty(), false);
  // Every component of the file has its own fresh pid file.
  for (const auto& s : sup.Statuses()) {
    EXPECT_EQ(readFile(dir_ + "/pids/" + s.name), std::to_string(s.pid) + " " + base::ProcessStartTime(s.pid) + "\n");
  }
  sup.Stop();
  // The supervisor rightly never touched this process, so the test has to end and reap it.
  ASSERT_TRUE(other->SignalGroup(SIGKILL));
  ASSERT_TRUE(other->Wait());
}

}  // namespace
}  // namespace lumbrant::super
