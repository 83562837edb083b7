// Many browser terminals open at once: N live sessions (1,000 by default), each with one attached
// browser tab that stays idle, relayed by dovreld's own terminal relay (the code of its terminal
// route) in this process. The figures: this process's threads and memory with every tab attached,
// and the latency of a health answer (p50, p99) from the same server before the tabs came and
// while they are attached.
//
//   terminal_tabs_bench [--tabs=N] [--gets=G] [--rounds=R]
//
// Three processes on CPUs of their own (taskset): this one (the relay and the server), the
// session holders (one process answering every attach connection, as a stand-in: it answers the
// opening and then stays silent) and the browsers (N WebSockets that read the opening, then the
// health requests on one kept-alive connection). Each round starts all three afresh.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "research/cmd/dovreld/sessions/live.h"
#include "research/cmd/dovreld/sessions/terminal.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sessions = dovrel::dovreld::sessions;

// The children run this same binary with other flags, so main picks a process's role from its
// arguments.
const std::string kSelf = std::string(DOVREL_BIN_DIR) + "/../bench/terminal_tabs_bench";

// The kernel keeps one directory per live thread under /proc/self/task, so counting directories
// counts threads, the caller's included.
int threadsNow() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, rounded down and capped at the last element: 5000 samples at 0.99 give index 4950, and 4
// samples at 0.50 give index 2, the upper of the two middle values.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- the holders: one thread, one epoll set, every socket ----

std::string frame(char type, const std::string& payload) { return dovrel::dovrelapi::HoldFrameHeader(type, payload.size()) + payload; }

// Serves until it is killed; the one return is for a socket that cannot be bound. The listeners
// are named 0 to n-1 inside dir, the same paths that round() gives its sessions.
int serveHolders(const std::string& dir, int n) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> listeners;
  for (int i = 0; i < n; ++i) {
    // Non-blocking, so that the accept loop below ends with an error once the queue is empty
    // instead of stalling the only thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir + "/" + std::to_string(i);
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      std::perror("holders: bind");
      return 1;
    }
    // The event carries the descriptor shifted left by one, and the low bit tells its kind: 0 for
    // a listener, 1 for an attach connection. Descriptor 5 is stored as 10 when it listens and as
    // 11 when it is a connection.
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = static_cast<uint64_t>(fd) << 1}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    listeners.push_back(fd);
  }
  // Printed only when every listener is up, because round() waits for this line before it goes on.
  // The flush matters: stdout is a pipe here, and a buffered line would leave the parent waiting.
  std::printf("ready\n");
  std::fflush(stdout);
  // The opening of an attach: the terminal's size, then ready; nothing more comes.
  const std::string opening = frame('J', R"({"type":"hello","cols":80,"rows":24,"v":1})") + frame('J', R"({"type":"ready"})");
  std::map<int, std::string> got;  // what each attach connection sent so far
  epoll_event evs[64];
  for (;;) {
    int k = ::epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < k; ++i) {
      const int fd = static_cast<int>(evs[i].data.u64 >> 1);
      if ((evs[i].data.u64 & 1) == 0) {
        // Takes every pending connection on this wakeup, until accept4 fails.
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event ev{.events = EPOLLIN, .data = {.u64 = (static_cast<uint64_t>(c) << 1) | 1}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          got[c];
        }
        continue;
      }
      // One read per event is enough: epoll is level-triggered here, so bytes left in the socket
      // are reported again.
      char buf[4096];
      ssize_t r = ::read(fd, buf, sizeof buf);
      // End of stream and read errors are handled alike: the connection is dropped.
      if (r <= 0) {
        ::close(fd);
        // The kernel reuses descriptor numbers. A leftover entry would make the next connection
        // with this number look as if its first header had already come, and it would never get
        // the opening.
        got.erase(fd);
        continue;
      }
      std::string& g = got[fd];
      // Taken before the append, so the opening goes out exactly once, on the read that brings the
      // total from below one frame header to at least one. A header that arrives in two pieces
      // triggers it on the second.
      const bool first = g.size() < dovrel::dovrelapi::kHoldFrameHeader;
      g.append(buf, static_cast<size_t>(r));
      if (first && g.size() >= dovrel::dovrelapi::kHoldFrameHeader) (void)!::write(fd, opening.data(), opening.size());
    }
  }
}

// ---- the browsers ----

int serveBrowsers(const std::string& addr, int tabs, int gets) {
  // Guards ready and ended, which the receive callbacks change while this function waits on them.
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0, ended = 0;
  // Keeps the tabs connected until the function returns. Declared after mu and cv, so the sockets
  // are destroyed before the things their callbacks use.
  std::vector<std::unique_ptr<base::http::WebSocket>> open;
  const auto t0 = Clock::now();
  for (int i = 0; i < tabs; ++i) {
    // The number at the end of the path selects the session, so each tab gets a session of its
    // own.
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(30s), "ws://" + addr + "/ws/" + std::to_string(i));
    if (!ws) {
      std::fprintf(stderr, "browsers: %s\n", ws.error().message().c_str());
      return 1;
    }
    (*ws)->Receive([&](base::Result<base::http::Message> m) {
      std::lock_guard lock(mu);
      // An error instead of a message means the tab's connection is over. It counts towards the
      // wait below, so a lost tab ends the wait early instead of using up the whole timeout.
      if (!m) {
        ++ended;
      } else if (m->data.find("\"type\":\"ready\"") != std::string::npos) {
        ++ready;
      }
      cv.notify_all();
    });
    open.push_back(std::move(*ws));
  }
  {
    std::unique_lock lock(mu);
    // One ended tab fails the run: 999 ready and 1 ended satisfies the wait, but not the check
    // after it. With no tabs the condition holds at once.
    if (!cv.wait_for(lock, 120s, [&] { return ready + ended >= tabs; }) || ended > 0) {
      std::fprintf(stderr, "browsers: %d ready, %d ended of %d\n", ready, ended, tabs);
      return 1;
    }
  }
  // Covers the dials, made one after another, and the wait for the last opening.
  const double attachSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("attached %.2f\n", attachSecs);
  std::fflush(stdout);
  // Waits for the server's word that it counted its threads, then the health requests.
  char c;
  // Blocks until round() writes its single byte; a closed pipe ends the process instead.
  if (::read(0, &c, 1) != 1) return 1;
  std::printf("health");
  // The lambda runs to its end before the loop prints its first value, so printing is not part of
  // any latency. It returns early with fewer values when the connection fails, and round() notices
  // that by the count.
  for (double v : [&] {
         std::vector<double> lat;
         std::string host = addr.substr(0, addr.rfind(':'));
         int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
         int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
         ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
         if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return lat;
         // Sends each small request at once, without waiting to merge it with later data.
         int one = 1;
         ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
         const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
         char buf[4096];
         for (int i = 0; i < gets; ++i) {
           const auto s = Clock::now();
           (void)!::write(fd, req.data(), req.size());
           std::string ans;
           // Reads until the body has come. The search is case-sensitive, so the upper-case OK of
           // a usual status line does not match.
           while (ans.find("ok") == std::string::npos) {
             ssize_t r = ::read(fd, buf, sizeof buf);
             if (r <= 0) return lat;
             ans.append(buf, static_cast<size_t>(r));
           }
           lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
         }
         ::close(fd);
         return lat;
       }()) {
    std::printf(" %.1f", v);
  }
  std::printf("\n");
  std::fflush(stdout);
  // Keeps the process and its tabs alive until the parent closes the pipe or kills it.
  if (::read(0, &c, 1) < 0) return 1;  // until the server lets go
  return 0;
}

// ---- the server (this process) ----

struct child {
  std::optional<base::Process> proc;
  // The parent's ends of the pipes: in feeds the child's stdin, out reads its stdout.
  base::UniqueFd in, out;
  // Reads byte by byte, so nothing after the newline is consumed. When the child ends first it
  // returns what came so far, perhaps an empty string, and callers see that as a wrong answer.
  std::string line() {
    std::string s;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Kills without waiting for an orderly exit, then reaps the process so that no zombie stays
  // between rounds.
  ~child() {
    in.reset();
    if (proc) {
      (void)proc->Signal(SIGKILL);
      (void)proc->Wait();
    }
  }
};

base::Result<std::unique_ptr<child>> startChild(const std::string& cpu, std::vector<std::string> args) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these ends out of other children. A holder process with a copy of the
  // browsers' pipe could otherwise hide its end of stream.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  auto c = std::make_unique<child>();
  // The child's ends, closed in this process when the function returns. If the parent kept wr
  // open, line() would never see end of stream after the child died.
  base::UniqueFd rd(toChild[0]), wr(fromChild[1]);
  c->in.reset(toChild[1]);
  c->out.reset(fromChild[0]);
  base::ProcessSpec ps;
  // taskset replaces itself with the given program, so the process started here is the bench
  // itself and the signals in ~child reach it.
  ps.argv = {"/usr/bin/taskset", "-c", cpu, kSelf};
  ps.argv.insert(ps.argv.end(), args.begin(), args.end());
  ps.env = {"PATH=/usr/bin:/bin"};
  ps.stdin_from = base::Input::Fd(rd.get());
  ps.stdout_to = base::Output::Fd(wr.get());
  ps.stderr_to = base::Output::Inherit();
  auto p = base::Process::Start(ps);
  if (!p) return base::Fail(p.error());
  c->proc.emplace(std::move(*p));
  return c;
}

// Results of one run; p50 and p99 are in microseconds.
struct figures {
  int threads = 0;
  long rssKiB = 0;
  double attachSecs = 0;
  double p50 = 0, p99 = 0;
};

// Health latency of a server with no tab, measured the same way (one kept-alive connection).
base::Result<figures> round(const benchkit::PartyCpus& cpu, int tabs, int gets, bool attach) {
  // The name depends only on the process id, so every round uses the same folder and has to clear
  // it first.
  const std::string dir = base::Join(std::filesystem::temp_directory_path().string(), "tabs-" + std::to_string(::getpid()));
  (void)base::RemoveAll(dir);
  std::filesystem::create_directories(dir);
  auto holders = startChild(cpu.agent, {"--serve-holders=" + std::to_string(tabs), "--dir=" + dir});
  if (!holders) return base::Fail(holders.error());
  if ((*holders)->line() != "ready") return base::Fail("holders did not start");

  // Built in both cases, so the runs with and without tabs hold the same session objects and
  // differ only in the attached browsers.
  std::vector<std::shared_ptr<sessions::liveSession>> lives;
  for (int i = 0; i < tabs; ++i) {
    lives.push_back(std::make_shared<sessions::liveSession>(
        nullptr, sessions::holderRun{.id = "s" + std::to_string(i), .socket = dir + "/" + std::to_string(i)}, nullptr,
        base::Now()));
  }
  sessions::termTimings timings;
  base::Logger quiet(base::Level::kError);
  // The handler refers to locals of this function, so the server must be closed and its thread
  // joined before they go.
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    const std::string path = r.path();
    if (path == "/healthz") {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("ok");
      return;
    }
    if (!path.starts_with("/ws/")) return w.WriteHeader(404);
    // Skips the four characters of the prefix: "/ws/12" gives session 12. The range check below
    // protects the index into lives.
    const int i = std::atoi(path.c_str() + 4);
    if (i < 0 || i >= tabs) return w.WriteHeader(404);
    static const base::http::UpgradeOptions options{
        .check_origin = [](const base::http::Request&) { return true; },
        .write_buffer_size = 32768,
    };
    if (auto conn = base::http::Upgrade(r, w, options)) {
      (void)sessions::attach(lives[static_cast<size_t>(i)], std::shared_ptr<base::http::WebSocket>(std::move(*conn)),
                             sessions::parseAttachParams(r), timings, quiet);
    }
  });
  // Port 0 lets the kernel choose a free port; the browsers get the resulting address as an
  // argument.
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr) return base::Fail(addr.error());
  // Serving needs a thread of its own, since this one blocks on the children's pipes.
  std::thread serving([&] { (void)server.Serve(); });

  // Without tabs the browser process still starts, with a count of 0, so the health requests take
  // the same path in both cases.
  auto browsers = startChild(cpu.self, {"--browsers=" + std::to_string(attach ? tabs : 0), "--addr=" + *addr,
                                        "--gets=" + std::to_string(gets)});
  if (!browsers) return base::Fail(browsers.error());
  figures f;
  std::string line = (*browsers)->line();
  if (!line.starts_with("attached ")) return base::Fail("browsers failed: " + line);
  f.attachSecs = std::atof(line.c_str() + 9);
  // Settled: the handshakes' spare threads have parked.
  std::this_thread::sleep_for(500ms);
  // The serving thread stays in the count.
  f.threads = threadsNow() - 1;  // without the thread that runs this bench
  // Read before the health requests start, so it reflects the idle tabs and not that load.
  f.rssKiB = benchkit::StatusKiB(::getpid(), "VmRSS");
  (void)!::write((*browsers)->in.get(), "g", 1);
  line = (*browsers)->line();
  std::vector<double> lat;
  // Each value follows a space: "health 12.3 15.0" gives two numbers, and a bare "health" gives
  // none.
  for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) lat.push_back(std::atof(line.c_str() + at + 1));
  if (static_cast<int>(lat.size()) != gets) return base::Fail("health requests failed");
  f.p50 = percentile(lat, 0.50);
  f.p99 = percentile(lat, 0.99);

  // Sessions let go first, then the two child processes end, and the server closes last; the join
  // needs Serve to have returned.
  for (auto& l : lives) (void)l->detach();
  browsers->reset();
  holders->reset();
  server.Close();
  serving.join();
  (void)base::RemoveAll(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means the flag was not given. 0 cannot serve for that, because round() starts a browser
  // process with 0 tabs.
  int tabs = 1000, gets = 5000, rounds = 3, browsers = -1, holders = -1;
  std::string dir, addr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (benchkit::Flag(a, "--tabs=", &tabs) || benchkit::Flag(a, "--gets=", &gets) ||
        benchkit::Flag(a, "--rounds=", &rounds) || benchkit::Flag(a, "--browsers=", &browsers) ||
        benchkit::Flag(a, "--serve-holders=", &holders) || benchkit::Flag(a, "--dir=", &dir) ||
        benchkit::Flag(a, "--addr=", &addr)) {
      continue;
    }
    std::fprintf(stderr, "usage: terminal_tabs_bench [--tabs=N] [--gets=G] [--rounds=R]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // Raises the soft limit to the hard one, since each tab costs descriptors in every process. It
  // comes before the role is chosen, so the children do it too.
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  // The child roles leave here, before the pinning below, and so stay on the CPU that taskset gave
  // them.
  if (holders >= 0) return serveHolders(dir, holders);
  if (browsers >= 0) return serveBrowsers(addr, browsers, gets);

  auto cpu = benchkit::PinParties();
  if (!cpu) {
    std::fprintf(stderr, "terminal_tabs_bench: needs at least 3 CPUs\n");
    return 1;
  }
  // This process is the server: onto the server's CPUs before the loops start.
  if (::sched_setaffinity(0, sizeof cpu->server_set, &cpu->server_set) != 0) {
    std::fprintf(stderr, "terminal_tabs_bench: cannot move onto the server's CPUs\n");
    return 1;
  }
  std::printf("terminal_tabs_bench: %d tabs, %d health requests, %d rounds; holders CPU %s, server CPUs %s, browsers CPU %s; load %s\n",
              tabs, gets, rounds, cpu->agent.c_str(), cpu->server.c_str(), cpu->self.c_str(),
              benchkit::LoadAverages().c_str());
  // Keyed by whether tabs were attached, with one value per round.
  std::map<bool, std::vector<double>> p50, p99, threads, rss;
  for (int r = 0; r < rounds; ++r) {
    // The order alternates: round 1 runs with tabs first, round 2 without, so drift in the
    // machine's load does not always fall on the same case.
    for (bool attach : {r % 2 == 0, r % 2 != 0}) {
      auto f = round(*cpu, tabs, gets, attach);
      if (!f) {
        std::fprintf(stderr, "terminal_tabs_bench: %s\n", f.error().message().c_str());
        return 1;
      }
      std::printf("round %d %-9s threads %4d  rss %7.1f MB  health p50 %6.0f us  p99 %6.0f us%s\n", r + 1,
                  attach ? "tabs" : "no tabs", f->threads, static_cast<double>(f->rssKiB) / 1024, f->p50, f->p99,
                  attach ? (" (attached in " + std::to_string(f->attachSecs).substr(0, 5) + " s)").c_str() : "");
      p50[attach].push_back(f->p50);
      p99[attach].push_back(f->p99);
      threads[attach].push_back(f->threads);
      rss[attach].push_back(static_cast<double>(f->rssKiB) / 1024);
    }
  }
  std::printf("\n%-9s %8s %9s %14s %14s\n", "case", "threads", "rss MB", "health p50 us", "health p99 us");
  for (bool attach : {false, true}) {
    std::printf("%-9s %8.0f %9.1f %14.0f %14.0f\n", attach ? "tabs" : "no tabs", benchkit::Median(threads[attach]),
                benchkit::Median(rss[attach]), benchkit::Median(p50[attach]), benchkit::Median(p99[attach]));
  }
  // Ratios of medians: 100 us with tabs against 80 us without prints 1.25x, and above 1 means the
  // tabs slow the health answer.
  std::printf("\nwith %d tabs / without: health p50 %.2fx, p99 %.2fx; threads %.0f (limit 64)\n", tabs,
              benchkit::Median(p50[true]) / benchkit::Median(p50[false]),
              benchkit::Median(p99[true]) / benchkit::Median(p99[false]), benchkit::Median(threads[true]));
  return 0;
}
