// termserve: one session holder running the agent stand-in, served to browsers the way dovreld
// serves a live session's terminal, for tests and benchmarks.
//
// A Harness starts `lab session-hold` on a spec of its own (the agent's command line as given),
// keeps a live session for it and watches the holder as the session service does (its end reaches
// the browsers as the exit message), and serves on a loopback port: GET /ws (the browser terminal, any query of the real
// route) and, when a folder is given, its files under / (a test page and its scripts).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"

#include "base/error.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/log.h"
#include "base/process.h"
#include "research/cmd/dovreld/sessions/terminal.h"
#include "testkit/holdclient/holdclient.h"

namespace testkit::termserve {

namespace sessions = dovrel::dovreld::sessions;

struct Options {
  std::string binDir;                  // where lab and fakeagent are
  std::vector<std::string> agentArgs;  // fakeagent's arguments
  std::vector<std::string> agentPrefix;  // words before fakeagent (a program that execs the rest)
  sessions::termTimings timings;       // of the browser side
  int64_t holderQueue = 0;             // the holder's queue per attach connection (0: its default)
  std::string files;                   // folder served under /, or empty
  std::string addr = "127.0.0.1:0";
  base::Logger log{base::Level::kWarn};
};

class Harness {
 public:
  // Starts the holder and the server; fails when the agent has not started within 10 s.
  static base::Result<std::unique_ptr<Harness>> Start(Options o);
  // Ends the holder (when it still runs), waits for every browser connection and stops serving.
  ~Harness();

  const std::string& addr() const { return addr_; }
  const std::string& socket() const { return socket_; }
  // The live session (made here, not by a session service: it has none).
  sessions::liveSession& live() { return *session_; }
  // Returns the connections being served now.
  int serving();
  // Returns true once the holder has ended (its exit went to the browsers).
  bool ended();
  // Returns the holder's log so far.
  std::string holderLog();

 private:
  Harness() = default;
  void serve(base::http::Request& r, base::http::ResponseWriter& w);
  // Reads the holder's watch connection c until its exit event (or its end).
  void watch(holdclient::Client c);

  Options opts_;
  std::string dir_, socket_, addr_;
  base::UniqueFd logFd_;
  std::optional<base::Process> holder_;
  std::shared_ptr<sessions::liveSession> session_;
  std::unique_ptr<base::http::Server> server_;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int serving_ = 0;
  std::vector<std::shared_ptr<base::Event>> relays_;  // guarded by mu_: the attached relays
  bool ended_ = false;
  bool started_ = false;
};

}  // namespace testkit::termserve
