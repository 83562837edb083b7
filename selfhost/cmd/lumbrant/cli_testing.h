// Helpers shared by the tests of lumbrant's commands: an App that writes into strings, an install
// laid out in a temporary directory, and a stand-in lumbrantd that answers the control socket.
#pragma once

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/product/product_testing.h"

namespace lumbrant::cli::testing {

using namespace std::chrono_literals;

// An App whose texts go to strings, with an environment of its own: an install home, a data root
// and a socket directory in a temporary directory, and the stand-ins of the system's programs.
// Where the built programs are.
inline const std::string kBin = DOVREL_BIN_DIR;

// What a run of a program left: its exit status and its output.
struct Ran {
  int status = -1;
  std::string out, err;
};

struct TestApp {
  product::testing::TempDir dir;
  std::ostringstream out, err;
  App app;

  TestApp() : app{.out = &out, .err = &err} {
    app.env = product::Environ{{"PATH", std::string(DOVREL_BIN_DIR) + "/systemd:/usr/bin:/bin"},
                               {"HOME", dir / "user"},
                               {"USER", "tester"},
                               {"LUMBRANT_HOME", dir / "home"},
                               {"LUMBRANT_ROOT", dir / "data"},
                               {"XDG_RUNTIME_DIR", dir.path()},
                               {"TMPDIR", dir.path()}};
    app.program = std::string(DOVREL_BIN_DIR) + "/lumbrant";
    app.logind_dir = dir / "etc";
    app.timings.units_wait = 300ms;
    app.timings.units_poll = 10ms;
    app.timings.stop_wait = 2s;
    app.timings.start_poll = 10ms;
    app.timings.start_wait = 10s;
  }

  // Returns the install's layout, with the socket directory of tier B.
  product::Layout layout() const {
    product::Layout l{.Home = dir / "home", .Data = dir / "data"};
    l.Run = product::RunDir(app.env, false).value();
    return l;
  }
  // Writes config.json.
  void config(const product::Config& c) { ASSERT_TRUE(product::SaveConfig(layout().ConfigPath(), c)); }
  // Runs a command line; answers its exit status.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return Main(app, args);
  }
};

// A stand-in lumbrantd: answers GET /status with what the test sets, and on POST /stop (unless
// told to hang) removes its socket, as a stopping daemon does.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& socket, bool stops = true) : stops_(stops) {
    EXPECT_TRUE(product::EnsurePrivateDir(base::Dir(socket)));
    server_ = std::make_unique<control::Server>(
        socket, control::Server::Operations{.status = [this] { return status(); },
                                            .stop = [this] { requestStop(); },
                                            .restart = [](std::string_view) { return false; }});
    EXPECT_TRUE(server_->Serve());
    closer_ = std::thread([this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || done_; });
      bool stop = stop_;
      // Not under the lock: Close waits for status requests, which take it.
      lock.unlock();
      if (stop) server_->Close();
    });
  }
  ~FakeDaemon() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    closer_.join();
    server_->Close();
  }

  void set(control::Status s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  // Answers the next statuses in turn, the last one again and again.
  void script(std::vector<control::Status> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
  }
  bool stopAsked() {
    std::lock_guard lock(mu_);
    return stop_asked_;
  }

 private:
  control::Status status() {
    std::lock_guard lock(mu_);
    if (!steps_.empty()) {
      status_ = steps_.front();
      if (steps_.size() > 1) steps_.erase(steps_.begin());
    }
    return status_;
  }
  void requestStop() {
    std::lock_guard lock(mu_);
    stop_asked_ = true;
    if (stops_) stop_ = true;
    cv_.notify_all();
  }

  const bool stops_;
  std::mutex mu_;
  std::condition_variable cv_;
  control::Status status_;               // guarded by mu_
  std::vector<control::Status> steps_;   // guarded by mu_
  bool stop_asked_ = false, stop_ = false, done_ = false;  // guarded by mu_
  std::unique_ptr<control::Server> server_;
  std::thread closer_;
};

// Returns a status in phase with one component per name (state running).
inline control::Status statusOf(std::string phase, std::vector<std::string> components = {}) {
  control::Status s;
  s.pid = 4321;
  s.version = "1.2.3 (abcdef0123)";
  s.phase = std::move(phase);
  s.remote.state = "off";
  s.update.state = "idle";
  for (auto& name : components) {
    super::Status c;
    c.name = std::move(name);
    c.state = "running";
    s.components.push_back(std::move(c));
  }
  return s;
}

}  // namespace lumbrant::cli::testing
