// Whether the real dovreld, and the real lumbrantd's entry in front of it, give memory back: a
// long mixed load, then a rest, with their resident sizes (VmRSS) sampled every second from
// outside.
//
// dovreld runs against the stand-in platform and Git host, with sessions and local runs on process
// units (this build's lab, the agent stand-in as the agent); lumbrantd's entry stands in front of
// it, bound to the account of the account-site stand-in, with the upstream stand-in as the web
// front end (--lumbrantd=none leaves it out: everything goes to dovreld directly). Workers (4 by
// default) repeat a cycle of what people do: save files of 64 KiB and 1 MiB, upload 1 MiB, zip a
// folder, read the run list, the home views and the member's files, start a run and read it back;
// every other cycle a session, whose terminal must echo what is typed into it before it is ended;
// every tenth cycle a new experiment (a work copy cloned from the Git host), 20 in all. Every third
// call of each worker (WebSockets too) goes through the entry with the owner's machine token, the
// others straight to dovreld with the owner's token. All along, through the entry, two slow readers
// download a 3 MiB file and two slow senders save 1 MiB, each at about 20 KB/s, each starting again
// as it ends. Ended runs are marked seen and the run list asks for the latest 50, as the pages do,
// so that what one request costs stays the same while runs pile up. Then nothing for the rest
// (2 minutes).
//
// Printed for dovreld and for lumbrantd: the resident size before the load, after its first minute
// (and after the rest) with its parts (anonymous: what the program holds; of files: the pages of
// its code and libraries the load has touched, which grow as more of the code is used), its lowest
// in each block (5 minutes) of the load, its peak, after the rest and its lowest in the rest; the
// requests made and how the size grew per 1,000 of them after the first minute; the
// threads and the connections held half closed (CLOSE-WAIT) at the end, and the longest time any
// one socket stayed half closed (every socket of the two looked at each second, by its inode). The
// goals: dovreld after the rest within 10 MB of its size after the first minute and the lowest
// sizes of its last three blocks within 3 MB of each other; the entry within 5 MB and 2 MB; no
// socket of either half closed for more than 5 s. The exit status is 1 when a request failed, a
// program did not end cleanly or a goal was missed; the command line that repeats the run is
// printed first.
//
//   build/bench/soak_bench [--minutes=30] [--block=300] [--rest=120] [--workers=4]
//                          [--dovreld=PATH] [--lumbrantd=PATH|none] [--env=NAME=VALUE]...
//                          [--cpus=LIST] [--lumbrantd-cpus=LIST] [--trace=FILE]
//
// --cpus pins dovreld, --lumbrantd-cpus the entry (by default the last usable CPU for the entry and
// the others for dovreld). --env adds a setting to dovreld's environment (GLIBC_TUNABLES,
// LD_PRELOAD, ...), to compare allocator settings on one build; --trace writes every sample as
// "seconds dovreld_rss_kib requests entry_rss_kib".
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "bench/entrykit.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"
#include "testkit/rawconn/rawconn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Runs argv in dir with env; true when it exits 0.
bool run(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& dir = "") {
  base::ProcessSpec spec{.argv = std::move(argv), .env = env};
  spec.dir = dir;
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Discard();
  return base::Run(base::Context::Background().WithTimeout(120s), spec).has_value();
}

// The TCP sockets of this network namespace that are half closed (the peer closed, the owner has
// not) with nothing left to read: their remote ports by inode. One whose receive queue still holds
// bytes is still being read (a relay carrying on, at its client's pace, an answer its upstream sent
// whole before closing): it is counted from when it has been read to the end. With unread,
// those still being read are counted there.
std::map<std::string, int> closeWaitSockets(std::set<std::string>* unread = nullptr) {
  std::map<std::string, int> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "08") continue;
      const size_t rx = queues.find(':');
      if (rx != std::string::npos && std::strtoul(queues.c_str() + rx + 1, nullptr, 16) > 0) {
        if (unread != nullptr) unread->insert(inode);
        continue;
      }
      const size_t colon = remote.rfind(':');
      out[inode] = colon == std::string::npos ? 0 : static_cast<int>(std::strtol(remote.c_str() + colon + 1, nullptr, 16));
    }
  }
  return out;
}

// The inodes of the sockets process pid holds.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// How long each socket of one process stays half closed, looked at once a second.
struct closeWaitTrack {
  pid_t pid = 0;
  std::map<std::string, double> since;  // the half-closed sockets now: inode -> when first seen so
  int seen = 0;                         // sockets seen half closed at all
  double longest = 0;                   // seconds from the first look that saw it so to the last (up to 2 s short)
  int longestPort = 0;                  // the remote port of that socket

  // Looks at the half-closed sockets of the namespace (closeWaitSockets) at second now.
  void look(const std::map<std::string, int>& halfClosed, double now) {
    const std::set<std::string> mine = socketInodes(pid);
    std::map<std::string, double> still;
    for (const auto& [inode, port] : halfClosed) {
      if (mine.count(inode) == 0) continue;
      auto it = since.find(inode);
      const double first = it == since.end() ? now : it->second;
      if (it == since.end()) ++seen;
      still[inode] = first;
      if (now - first > longest || longestPort == 0) longest = now - first, longestPort = port;
    }
    since = std::move(still);
  }
};

// New experiments (work copies) over the whole load: a team makes a few, not one a minute for ever.
constexpr int kExperiments = 20;

// The slow clients' pace: a piece of this many bytes every 100 ms, about 20 KB/s.
constexpr size_t kSlowPiece = 2048;

// The load's shared state: the service, who calls it, and what came back.
struct soak {
  std::string addr, token, issue, copyID, copyPath;
  std::string entryAddr, machineToken;  // the entry and the owner's credential there; empty: no entry
  bool throughEntry = false;            // whether the workers' calls go through the entry too (set before they start)
  base::http::Client client{base::http::ClientOptions{.timeout = 120s, .env_proxy = false}};
  std::atomic<long> requests{0}, failures{0}, entryRequests{0};
  std::atomic<long> slowDownloads{0}, slowSaves{0};  // slow transfers done whole
  std::atomic<int> experiments{0}, uploads{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> failed;  // the first few failures, for the report

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(mu);
    if (failed.size() < 10) failed.push_back(what);
  }

  // Where this thread's next call goes: every third one of a worker through the entry (when there
  // is one), as the owner there; the others straight to dovreld.
  struct route {
    std::string addr, token, via;
  };
  route next() {
    thread_local long calls = 0;
    if (throughEntry && calls++ % 3 == 2) {
      ++entryRequests;
      return {entryAddr, machineToken, " (entry)"};
    }
    return {addr, token, ""};
  }

  // Sends a request as the owner; the answer when its status is one of ok, or nothing (a failure).
  std::optional<base::http::ClientResponse> call(const std::string& method, const std::string& target,
                                                 std::optional<std::string> body = std::nullopt,
                                                 std::initializer_list<int> ok = {200, 201}) {
    const route to = next();
    base::http::ClientRequest req{.method = method, .url = "http://" + to.addr + target};
    req.headers.Set("Authorization", "Bearer " + to.token);
    if (body && !body->empty() && ((*body)[0] == '{')) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    ++requests;
    auto r = client.Do(base::Context::Background(), req);
    if (r && std::find(ok.begin(), ok.end(), r->status) != ok.end()) return std::move(*r);
    fail(method + " " + target + to.via + ": " +
         (r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : r.error().message()));
    return std::nullopt;
  }

  std::optional<json> callJSON(const std::string& method, const std::string& target, const json& body) {
    auto r = call(method, target, body.dump());
    if (!r) return std::nullopt;
    auto j = base::ParseJSON<json>(r->body);
    if (!j) return std::nullopt;
    return *j;
  }

  // A session in the shared work copy: its terminal must echo a word typed into it; then it ends.
  void session(int worker, long n) {
    auto made = callJSON("POST", "/dovrel/api/sessions", {{"issue", issue}, {"work_copy_id", copyID}});
    if (!made) return;
    const std::string id = (*made)["session"]["id"];
    const route to = next();
    base::http::Headers h;
    h.Set("Authorization", "Bearer " + to.token);
    ++requests;
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(30s),
                               "ws://" + to.addr + "/dovrel/api/sessions/" + id + "/ws?cols=80&rows=24", h);
    if (!ws) {
      fail("session ws" + to.via + ": " + ws.error().message());
    } else {
      const std::string word = "soak-" + std::to_string(worker) + "-" + std::to_string(n);
      (*ws)->SetReadDeadline(Clock::now() + 30s);
      std::string seen;
      bool typed = false, echoed = false;
      std::string ended;  // why the reading stopped
      while (!echoed) {
        auto m = (*ws)->Read();
        if (!m) {
          ended = m.error().message();
          break;
        }
        if (m->type == base::http::MessageType::kBinary) seen += m->data;
        if (m->type == base::http::MessageType::kText && m->data.find("\"snapshot\"") != std::string::npos) {
          seen += m->data;
        }
        if (!typed && m->type == base::http::MessageType::kText && m->data.find("\"ready\"") != std::string::npos) {
          typed = (*ws)->WriteBinary(word, 10s).has_value();
        }
        echoed = typed && seen.find(word) != std::string::npos;
      }
      if (!echoed) {
        fail("session " + id + to.via + ": no echo of " + word + (typed ? "" : " (never ready)") + " (" + ended +
             "); the end of what came: " + seen.substr(seen.size() > 200 ? seen.size() - 200 : 0));
      }
      (void)(*ws)->Close(1000, "", 5s);
    }
    (void)call("POST", "/dovrel/api/sessions/" + id + "/end", "{}");
  }

  // A local run in the shared work copy, read back until it has ended.
  void runOnce(long n) {
    auto made = callJSON("POST", "/dovrel/api/runs",
                         {{"cwd", copyPath},
                          {"argv", {"sh", "-c", "echo step 1; echo done"}},
                          {"name", "soak " + std::to_string(n)},
                          {"env", {{"PATH", "/usr/bin:/bin"}}}});
    if (!made) return;
    const std::string id = (*made)["run"]["run_id"];
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      auto r = call("GET", "/dovrel/api/runs/" + id + "?cwd=" + copyPath);
      if (!r) return;
      auto j = base::ParseJSON<json>(r->body);
      if (j && (*j)["run"].value("state", "") != "running") {
        // Seen, as a member looking at the home page would: the waiting list stays short.
        (void)call("POST", "/dovrel/api/home/seen", json{{"run_ids", {id}}}.dump());
        return;
      }
    }
    fail("run " + id + " still running after a minute");
  }

  // One upload of 1 MiB in one chunk, then the file is removed again.
  void upload(const std::string& data) {
    const std::string path = "demo/code/c/up-" + std::to_string(uploads++) + ".bin";
    auto made = callJSON("POST", "/dovrel/api/fs/uploads", {{"path", path}, {"size", data.size()}});
    if (!made) return;
    const std::string id = (*made)["id"];
    if (!call("PUT", "/dovrel/api/fs/uploads/" + id + "?offset=0", data)) return;
    (void)call("POST", "/dovrel/api/fs/uploads/" + id + "/finish", "");
  }

  // One worker's cycles until stop.
  void work(int worker, const std::string& data, const std::string& root) {
    for (long n = 0; !stop; ++n) {
      const std::string mine = "demo/code/c/saved-" + std::to_string(worker);
      (void)call("PUT", "/dovrel/api/fs/file?path=" + mine + "-small.bin", data.substr(0, 64 << 10));
      (void)call("PUT", "/dovrel/api/fs/file?path=" + mine + "-big.bin", data);
      upload(data);
      // A member has a few zips at once; with more workers than that, one may be asked to retry.
      (void)call("GET", "/dovrel/api/fs/zip?path=demo/code/c", std::nullopt, {200, 429});
      (void)call("GET", "/dovrel/api/runs?limit=50&cwd=" + copyPath);
      (void)call("GET", "/dovrel/api/home/waiting");
      (void)call("GET", "/dovrel/api/home/running");
      (void)call("GET", "/dovrel/api/fs/mine");
      runOnce(n);
      if ((n + worker) % 2 == 0) session(worker, n);
      if ((n + worker) % 10 == 0 && experiments < kExperiments) {
        const std::string slug = "e" + std::to_string(experiments++);
        (void)call("POST", "/dovrel/api/lineage/experiments",
                   json{{"project", "demo"}, {"thread", "t"}, {"slug", slug}}.dump());
      }
      // Uploaded files would fill the disk over half an hour.
      for (const auto& e : std::filesystem::directory_iterator(root + "/projects/demo/code/c")) {
        if (e.path().filename().string().starts_with("up-")) std::filesystem::remove(e.path());
      }
    }
  }

  // Reads an HTTP answer from fd in pieces of at most piece bytes, one every gap (none when gap is
  // zero), until its head and Content-Length bytes of body are in; returns its status, or 0 with
  // why in error. Returns -1 when stop came first.
  int readAnswer(int fd, size_t piece, std::chrono::milliseconds gap, size_t* bodyBytes, std::string* error) {
    std::string head;
    long want = -1;
    size_t got = 0;
    std::string buf(piece, '\0');
    for (auto next = Clock::now(); want < 0 || got < static_cast<size_t>(want); next += gap) {
      if (stop) return -1;
      if (gap.count() > 0) std::this_thread::sleep_until(next);
      const ssize_t n = ::recv(fd, buf.data(), want < 0 ? 1 : buf.size(), 0);
      if (n <= 0) {
        *error = n == 0 ? "closed by the server after " + std::to_string(got) + " body bytes"
                        : std::string("read: ") + std::strerror(errno);
        return 0;
      }
      if (want >= 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      // The head a byte at a time, so that no byte of the body is taken before the pace applies.
      head.append(buf.data(), static_cast<size_t>(n));
      if (!head.ends_with("\r\n\r\n")) {
        if (head.size() > 16384) {
          *error = "head too long";
          return 0;
        }
        next -= gap;  // the head's bytes are not paced
        continue;
      }
      for (std::string_view line : base::Split(head, "\r\n")) {
        auto [name, value, found] = base::Cut(line, ":");
        if (found && base::EqualFold(base::TrimSpace(name), "Content-Length")) {
          want = std::atol(std::string(base::TrimSpace(value)).c_str());
        }
      }
      if (want < 0) {
        *error = "no Content-Length: " + head.substr(0, head.find("\r\n"));
        return 0;
      }
    }
    *bodyBytes = got;
    return std::atoi(head.c_str() + head.find(' ') + 1);
  }

  // Downloads path through the entry at about 20 KB/s, again and again until stop.
  void slowDownload(const std::string& path, size_t size) {
    while (!stop) {
      ++requests, ++entryRequests;
      auto fd = testkit::rawconn::Dial(entryAddr, {.rcvbuf = 16 << 10, .read_wait = 60s});
      if (!fd) {
        fail("slow download: " + fd.error().message());
        std::this_thread::sleep_for(1s);
        continue;
      }
      const std::string req = "GET /dovrel/api/fs/raw/" + path + " HTTP/1.1\r\nHost: " + entryAddr +
                              "\r\nAuthorization: Bearer " + machineToken + "\r\n\r\n";
      if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        fail("slow download: the request could not be sent");
        std::this_thread::sleep_for(1s);
        continue;
      }
      size_t body = 0;
      std::string error;
      const int status = readAnswer(fd->get(), kSlowPiece, 100ms, &body, &error);
      if (status < 0) return;
      if (status == 200 && body == size) {
        ++slowDownloads;
      } else {
        fail("slow download (entry): " + (status ? std::to_string(status) + ", " + std::to_string(body) + " bytes" : error));
        std::this_thread::sleep_for(1s);
      }
    }
  }

  // Saves 1 MiB of data as path through the entry, its body sent at about 20 KB/s, again and again
  // until stop.
  void slowSave(const std::string& path, const std::string& data) {
    while (!stop) {
      ++requests, ++entryRequests;
      auto fd = testkit::rawconn::Dial(entryAddr, {.read_wait = 60s});
      if (!fd) {
        fail("slow save: " + fd.error().message());
        std::this_thread::sleep_for(1s);
        continue;
      }
      const std::string head = "PUT /dovrel/api/fs/file?path=" + path + " HTTP/1.1\r\nHost: " + entryAddr +
                               "\r\nAuthorization: Bearer " + machineToken +
                               "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
      bool sent = ::send(fd->get(), head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      auto next = Clock::now();
      for (size_t at = 0; sent && at < data.size() && !stop; at += kSlowPiece, next += 100ms) {
        std::this_thread::sleep_until(next);
        const size_t n = std::min(kSlowPiece, data.size() - at);
        sent = ::send(fd->get(), data.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
      }
      if (stop) return;
      size_t body = 0;
      std::string error;
      const int status = readAnswer(fd->get(), 64 << 10, 0ms, &body, &error);
      if (status < 0) return;
      if (sent && status == 200) {
        ++slowSaves;
      } else {
        fail("slow save (entry): " + (status ? std::to_string(status) : error) + (sent ? "" : ", body cut off"));
        std::this_thread::sleep_for(1s);
      }
    }
  }
};

// One sample of the resident sizes.
struct sample {
  double secs;
  long kib;       // dovreld's
  long requests;  // so far
  long entryKib;  // lumbrantd's; 0 without it
};

// What the samples say of one process's resident size, in KiB.
struct rssFigures {
  long before = 0, firstMinute = 0, loadLast = 0, peak = 0, rested = 0, restLow = 0, anon = 0, file = 0;
  long firstAnon = 0, firstFile = 0;  // of the 1st minute: what the program holds, and the pages of
                                      // its code and libraries that the load has touched so far
  long firstMinuteRequests = 0, loadLastRequests = 0;
  std::vector<long> lows;  // the lowest of each block of the load
};

rssFigures figuresOf(const std::vector<sample>& samples, long sample::*field, double loadSecs, long block) {
  rssFigures f;
  auto at = [&](double secs) {
    for (const sample& m : samples) {
      if (m.secs >= secs) return m;
    }
    return samples.back();
  };
  const sample first = at(std::min(60.0, loadSecs)), last = at(loadSecs);
  f.firstMinute = first.*field;
  f.firstMinuteRequests = first.requests;
  f.loadLast = last.*field;
  f.loadLastRequests = last.requests;
  for (const sample& m : samples) f.peak = std::max(f.peak, m.*field);
  for (double from = 0; from + static_cast<double>(block) <= loadSecs + 0.5; from += static_cast<double>(block)) {
    long low = LONG_MAX;
    for (const sample& m : samples) {
      if (m.secs >= from && m.secs < from + static_cast<double>(block)) low = std::min(low, m.*field);
    }
    f.lows.push_back(low);
  }
  f.rested = samples.back().*field;
  f.restLow = f.rested;  // the rest's floor: a background loop's pass may be under way at its end
  for (const sample& m : samples) {
    if (m.secs > loadSecs) f.restLow = std::min(f.restLow, m.*field);
  }
  return f;
}

double mb(long kib) { return static_cast<double>(kib) / 1024; }

// Prints the figures of name and checks its goals: after the rest within backMB of the first
// minute, the last three blocks' lows within flatMB of each other. Returns whether both are met.
bool report(const std::string& name, const rssFigures& f, long rest, long block, long backMB, long flatMB) {
  std::printf("%-9s RSS before the load      %7.1f MB\n", name.c_str(), mb(f.before));
  std::printf("%-9s RSS after the 1st minute %7.1f MB  (%.1f MB anonymous, %.1f MB of files)\n", name.c_str(),
              mb(f.firstMinute), mb(f.firstAnon), mb(f.firstFile));
  std::printf("%-9s RSS at the end of load   %7.1f MB  peak %.1f MB\n", name.c_str(), mb(f.loadLast), mb(f.peak));
  std::printf("%-9s RSS after %3ld s rest     %7.1f MB  (%.1f MB anonymous, %.1f MB of files)\n", name.c_str(), rest,
              mb(f.rested), mb(f.anon), mb(f.file));
  std::printf("%-9s lowest RSS in the rest    %7.1f MB\n", name.c_str(), mb(f.restLow));
  std::printf("%-9s lowest RSS per %ld s block:", name.c_str(), block);
  for (long low : f.lows) std::printf(" %.1f", mb(low));
  std::printf(" MB\n");
  const long grownRequests = f.loadLastRequests - f.firstMinuteRequests;
  if (grownRequests > 0) {
    std::printf("%-9s growth after the 1st minute: %+.2f MB per 1,000 requests\n", name.c_str(),
                mb(f.loadLast - f.firstMinute) * 1000 / static_cast<double>(grownRequests));
  }
  const bool back = f.rested - f.firstMinute <= backMB * 1024;
  std::printf("%-9s after the rest within %ld MB of the 1st minute: %s (%+.1f MB)\n", name.c_str(), backMB,
              back ? "MET" : "NO", mb(f.rested - f.firstMinute));
  bool flat = true;
  if (f.lows.size() >= 3) {
    auto [lo, hi] = std::minmax_element(f.lows.end() - 3, f.lows.end());
    flat = *hi - *lo <= flatMB * 1024;
    std::printf("%-9s lowest RSS of the last three blocks within %ld MB: %s (%.1f MB apart)\n", name.c_str(), flatMB,
                flat ? "MET" : "NO", mb(*hi - *lo));
  }
  return back && flat;
}

// The CPU ids this program may run on.
std::vector<int> usableCpuIds() {
  std::vector<int> ids;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) ids.push_back(i);
    }
  }
  return ids;
}

std::string cpuList(const std::vector<int>& ids) {
  std::string out;
  for (int id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Returns arg as one word of a shell command line.
std::string shellWord(const std::string& arg) {
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=/.,:+@%") ==
                          std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  long minutes = 30, block = 300, rest = 120;
  int workers = 4;
  std::string program = DOVREL_BIN_DIR "/dovreld", lumbrantd = DOVREL_BIN_DIR "/lumbrantd", cpus, entryCpus,
              tracePath;
  std::vector<std::string> extraEnv;
  for (int i = 1; i < argc; ++i) {
    std::string e;
    if (benchkit::Flag(argv[i], "--env=", &e)) {
      extraEnv.push_back(e);
      continue;
    }
    if (!benchkit::Flag(argv[i], "--minutes=", &minutes) && !benchkit::Flag(argv[i], "--block=", &block) &&
        !benchkit::Flag(argv[i], "--rest=", &rest) && !benchkit::Flag(argv[i], "--workers=", &workers) &&
        !benchkit::Flag(argv[i], "--dovreld=", &program) && !benchkit::Flag(argv[i], "--lumbrantd=", &lumbrantd) &&
        !benchkit::Flag(argv[i], "--cpus=", &cpus) && !benchkit::Flag(argv[i], "--lumbrantd-cpus=", &entryCpus) &&
        !benchkit::Flag(argv[i], "--trace=", &tracePath)) {
      std::fprintf(stderr,
                   "usage: soak_bench [--minutes=N] [--block=SECONDS] [--rest=SECONDS] [--workers=N] "
                   "[--dovreld=PATH] [--lumbrantd=PATH|none] [--env=NAME=VALUE]... [--cpus=LIST] "
                   "[--lumbrantd-cpus=LIST] [--trace=FILE]\n");
      return 2;
    }
  }
  const bool withEntry = lumbrantd != "none";
  // dovreld and the entry each on CPUs of their own: by default the entry on the last usable one.
  std::vector<int> ids = usableCpuIds();
  if (withEntry && entryCpus.empty()) {
    entryCpus = ids.size() > 1 ? std::to_string(ids.back()) : cpuList(ids);
    if (ids.size() > 1) ids.pop_back();
  }
  if (cpus.empty()) cpus = cpuList(ids);

  // The command line that repeats this run, every choice spelled out.
  std::string repeat = shellWord(argv[0]) + " --minutes=" + std::to_string(minutes) + " --block=" + std::to_string(block) +
                       " --rest=" + std::to_string(rest) + " --workers=" + std::to_string(workers) + " " +
                       shellWord("--dovreld=" + program) + " " + shellWord("--lumbrantd=" + lumbrantd) + " --cpus=" + cpus;
  if (withEntry) repeat += " --lumbrantd-cpus=" + entryCpus;
  for (const std::string& e : extraEnv) repeat += " " + shellWord("--env=" + e);
  if (!tracePath.empty()) repeat += " " + shellWord("--trace=" + tracePath);
  std::printf("command: %s\n", repeat.c_str());
  std::fflush(stdout);

  auto tmp = base::MakeTempDir("", "soak-bench-*");
  if (!tmp) return 1;
  const std::string dir = *tmp, root = dir + "/root", home = dir + "/home";
  for (const std::string& d : {dir + "/git", root + "/projects/demo/code/main", root + "/projects/demo/code/c",
                               root + "/projects/demo/code/slow", root + "/projects/demo/docs", root + "/etc",
                               dir + "/s", dir + "/u"}) {
    (void)base::MkdirAll(d, 0755);
  }
  ::chmod((dir + "/s").c_str(), 0700);
  ::chmod((dir + "/u").c_str(), 0700);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";

  // The project's code on the Git host: a few hundred small files, one commit.
  auto host = testkit::githost::Host::Start(dir + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code") || !(*host)->CreateRepo("demo", "demo-docs")) return 1;
  if (!base::WriteFileAtomic(root + "/etc/gitea-token", (*host)->options().token + "\n", 0600)) return 1;
  const std::string authURL = "http://lumbrant:" + (*host)->options().token + "@" +
                              std::string(base::TrimPrefix((*host)->RepoURL("demo", "demo-code"), "http://"));
  const std::vector<std::string> gitEnv = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_TERMINAL_PROMPT=0",
                                           "GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@x", "GIT_COMMITTER_NAME=b",
                                           "GIT_COMMITTER_EMAIL=b@x"};
  const std::string seedDir = dir + "/seed";
  if (!run({"/usr/bin/git", "clone", "--quiet", authURL, seedDir}, gitEnv)) return 1;
  for (int f = 0; f < 300; ++f) {
    const std::string sub = seedDir + "/pkg" + std::to_string(f % 10);
    (void)base::MkdirAll(sub, 0755);
    std::ofstream(sub + "/m" + std::to_string(f) + ".py") << "x = " << f << "\n" << std::string(2000, '#') << "\n";
  }
  if (!run({"/usr/bin/git", "add", "-A"}, gitEnv, seedDir) ||
      !run({"/usr/bin/git", "commit", "--quiet", "-m", "code"}, gitEnv, seedDir) ||
      !run({"/usr/bin/git", "push", "--quiet", "origin", "main"}, gitEnv, seedDir)) {
    return 1;
  }

  std::string data(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  // What the slow readers download: a few MB, a couple of minutes at their pace.
  const size_t slowSize = 3 << 20;
  {
    std::ofstream big(root + "/projects/demo/slow-read.bin", std::ios::binary);
    for (size_t i = 0; i < slowSize / data.size(); ++i) big << data;
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  // The agent stand-in of the owner's sessions, which run in the owner's own home, echoes what is typed.
  const std::string agentDir = home + "/.dovrel/homes/" + base::ToLower(seed.owner.id) + "/.fakeagent";
  if (!base::MkdirAll(agentDir, 0700) || !base::WriteFileAtomic(agentDir + "/args", "--banner=agent ready\n--echo\n", 0644)) {
    return 1;
  }
  testkit::accountsite::Site site;
  soak s;
  s.addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  s.token = seed.owner_token;
  s.issue = seed.issues.front().identifier;
  if (withEntry) {
    s.entryAddr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
    s.machineToken = benchkit::StartAccountSite(site, std::chrono::minutes(minutes) + std::chrono::seconds(rest) + 1h);
    if (s.machineToken.empty()) return 1;
  }
  std::vector<std::string> env;
  for (const std::string& e : benchkit::DovreldEnv(s.addr, fake.URL(), fake.service_key(), root, home)) {
    if (!e.starts_with("DOVREL_RUNS_ENABLED=") && !(withEntry && e.starts_with("DOVREL_ENTRY_URL="))) env.push_back(e);
  }
  for (const std::string& e : std::vector<std::string>{"DOVREL_RUNS_ENABLED=true", "DOVREL_RUNS_MODE=local", "DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
                               "DOVREL_CLAUDE_BIN=" DOVREL_BIN_DIR "/fakeagent", "DOVREL_UNITS_DIR=" + dir + "/u",
                               "DOVREL_SESSION_SOCKET_DIR=" + dir + "/s"}) {
    env.push_back(e);
  }
  if (withEntry) env.push_back("DOVREL_ENTRY_URL=http://" + s.entryAddr);
  env.push_back("DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")));
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto d = benchkit::StartPinned(cpus, {program}, env);
  if (!d) return 1;
  const pid_t pid = d->pid();
  std::optional<base::Process> entry;
  auto finish = [&](int code) {
    benchkit::Stop(entry);
    benchkit::Stop(d);
    (void)base::RemoveAll(dir);
    return code;
  };
  if (!benchkit::WaitHealthy(s.client, s.addr, 10s)) {
    std::printf("dovreld did not start\n");
    return finish(1);
  }
  if (withEntry) {
    entry = benchkit::StartEntry({.lumbrantd = lumbrantd, .cpus = entryCpus, .dir = dir, .addr = s.entryAddr,
                                  .dovreldAddr = s.addr},
                                 site, fake, seed.owner.id);
    if (!entry) return finish(1);
  }
  const pid_t entryPid = entry ? entry->pid() : 0;
  // The shared work copy (sessions and runs), and the thread the experiments go to.
  auto wc = s.callJSON("POST", "/dovrel/api/work-copies", {{"issue", s.issue}});
  auto thread = s.callJSON("POST", "/dovrel/api/lineage/threads", {{"project", "demo"}, {"slug", "t"}});
  if (!wc || !thread) {
    for (const std::string& f : s.failed) std::printf("set-up failed: %s\n", f.c_str());
    return finish(1);
  }
  s.copyID = (*wc)["work_copy"]["id"];
  s.copyPath = (*wc)["work_copy"]["path"];
  // A session opened once directly, as the owner does once from the web page: from then on dovreld
  // holds a credential to mint the agents' tokens with, which a session asked for through the
  // entry cannot bring.
  s.session(-1, 0);
  if (s.failures > 0) {
    for (const std::string& f : s.failed) std::printf("set-up failed: %s\n", f.c_str());
    return finish(1);
  }
  s.throughEntry = withEntry;

  // Samples every second from here on: the load, then the rest.
  std::vector<sample> samples;
  closeWaitTrack dovreldHalf{.pid = pid}, entryHalf{.pid = entryPid};
  closeWaitTrack dovreldReading{.pid = pid}, entryReading{.pid = entryPid};  // half closed, bytes still to read
  rssFigures dm, em;
  dm.before = benchkit::StatusKiB(pid, "VmRSS");
  if (entry) em.before = benchkit::StatusKiB(entryPid, "VmRSS");
  const auto t0 = Clock::now();
  const auto loadEnd = t0 + std::chrono::minutes(minutes), restEnd = loadEnd + std::chrono::seconds(rest);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back([&, w] { s.work(w, data, root); });
  if (entry) {
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] { s.slowDownload("demo/slow-read.bin", slowSize); });
      threads.emplace_back([&, i] { s.slowSave("demo/code/slow/save-" + std::to_string(i) + ".bin", data); });
    }
  }
  // The cycles under way end first, while the samples go on.
  std::atomic<long> loadRequests{-1};
  std::thread ender;
  for (auto next = t0 + 1s; next <= restEnd; next += 1s) {
    std::this_thread::sleep_until(next);
    if (next >= loadEnd && !s.stop) {
      s.stop = true;
      ender = std::thread([&] {
        for (std::thread& t : threads) t.join();
        loadRequests = s.requests.load();
      });
    }
    const double now = std::chrono::duration<double>(Clock::now() - t0).count();
    samples.push_back({now, benchkit::StatusKiB(pid, "VmRSS"), s.requests.load(),
                       entry ? benchkit::StatusKiB(entryPid, "VmRSS") : 0});
    if (dm.firstAnon == 0 && next >= std::min(t0 + 60s, loadEnd)) {
      dm.firstAnon = benchkit::StatusKiB(pid, "RssAnon"), dm.firstFile = benchkit::StatusKiB(pid, "RssFile");
      if (entry) em.firstAnon = benchkit::StatusKiB(entryPid, "RssAnon"), em.firstFile = benchkit::StatusKiB(entryPid, "RssFile");
    }
    std::set<std::string> unread;
    const std::map<std::string, int> halfClosed = closeWaitSockets(&unread);
    std::map<std::string, int> reading;
    for (const std::string& inode : unread) reading[inode] = 0;
    dovreldHalf.look(halfClosed, now);
    dovreldReading.look(reading, now);
    if (entry) {
      entryHalf.look(halfClosed, now);
      entryReading.look(reading, now);
    }
  }
  if (ender.joinable()) ender.join();
  const double loadSecs = std::chrono::duration<double>(loadEnd - t0).count();
  const int threadsLeft = static_cast<int>(benchkit::StatusKiB(pid, "Threads"));
  const int entryThreads = entry ? static_cast<int>(benchkit::StatusKiB(entryPid, "Threads")) : 0;
  dm.anon = benchkit::StatusKiB(pid, "RssAnon"), dm.file = benchkit::StatusKiB(pid, "RssFile");
  if (entry) em.anon = benchkit::StatusKiB(entryPid, "RssAnon"), em.file = benchkit::StatusKiB(entryPid, "RssFile");
  // Runs pile up over the load; the work of the background loops grows with them.
  int runFolders = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root + "/projects/demo/outputs", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++runFolders;
  }
  if (!tracePath.empty()) {
    std::ofstream trace(tracePath);
    for (const sample& m : samples) trace << m.secs << " " << m.kib << " " << m.requests << " " << m.entryKib << "\n";
  }
  const std::string entryEnd = benchkit::Stop(entry), dovreldEnd = benchkit::Stop(d);

  for (auto [f, field] : {std::pair{&dm, &sample::kib}, std::pair{&em, &sample::entryKib}}) {
    const rssFigures got = figuresOf(samples, field, loadSecs, block);
    const rssFigures read = *f;
    *f = got;
    f->before = read.before, f->anon = read.anon, f->file = read.file;
    f->firstAnon = read.firstAnon, f->firstFile = read.firstFile;
  }

  std::printf("soak: %ld min of load with %d workers, %ld s rest, dovreld on cpus %s, ", minutes, workers, rest,
              cpus.c_str());
  if (withEntry) std::printf("lumbrantd on cpus %s, ", entryCpus.c_str());
  std::printf("load %s\n", benchkit::LoadAverages().c_str());
  for (const std::string& e : extraEnv) std::printf("  with %s\n", e.c_str());
  std::printf("requests: %ld (%ld through the entry; %ld failed), %d experiments\n", loadRequests.load(),
              s.entryRequests.load(), s.failures.load(), s.experiments.load());
  if (withEntry) {
    std::printf("slow through the entry at ~20 KB/s: %ld downloads of %zu MiB and %ld saves of 1 MiB done whole\n",
                s.slowDownloads.load(), slowSize >> 20, s.slowSaves.load());
  }
  for (const std::string& f : s.failed) std::printf("  failed: %s\n", f.c_str());
  bool ok = report("dovreld", dm, rest, block, 10, 3);
  if (withEntry) ok = report("lumbrantd", em, rest, block, 5, 2) && ok;

  // A half-closed socket's remote end, named where it is one of ours.
  std::map<int, std::string> names = {{std::atoi(s.addr.c_str() + s.addr.rfind(':') + 1), "dovreld"}};
  names[std::atoi(fake.URL().c_str() + fake.URL().rfind(':') + 1)] = "the platform";
  const std::string gitURL(base::TrimRight((*host)->URL(), "/"));
  names[std::atoi(gitURL.c_str() + gitURL.rfind(':') + 1)] = "the Git host";
  if (withEntry) names[std::atoi(s.entryAddr.c_str() + s.entryAddr.rfind(':') + 1)] = "the entry";
  auto peer = [&](int port) {
    auto it = names.find(port);
    return it == names.end() ? "port " + std::to_string(port) : it->second + " (port " + std::to_string(port) + ")";
  };
  std::printf("dovreld at the end: %d threads, %zu connections half closed (CLOSE-WAIT), %d run folders\n", threadsLeft,
              dovreldHalf.since.size(), runFolders);
  if (withEntry) {
    std::printf("lumbrantd at the end: %d threads, %zu connections half closed (CLOSE-WAIT)\n", entryThreads,
                entryHalf.since.size());
  }
  for (auto [name, t, r] : {std::tuple{"dovreld", &dovreldHalf, &dovreldReading},
                            std::tuple{"lumbrantd", &entryHalf, &entryReading}}) {
    if (t->pid == 0) continue;
    const bool brief = t->longest <= 5;
    std::printf("%s: no socket half closed (CLOSE-WAIT) longer than 5 s: %s (%d seen half closed, the longest for %.0f s%s)\n",
                name, brief ? "MET" : "NO", t->seen, t->longest,
                t->seen > 0 ? (", to " + peer(t->longestPort)).c_str() : "");
    if (r->seen > 0) {
      std::printf("%s: and %d half closed while bytes were still to be read (the longest for %.0f s), counted once read\n",
                  name, r->seen, r->longest);
    }
    ok = ok && brief;
  }
  std::printf("exits: dovreld %s%s%s\n", dovreldEnd.c_str(), withEntry ? ", lumbrantd " : "", entryEnd.c_str());
  ok = ok && dovreldEnd == "exit status 0" && (!withEntry || entryEnd == "exit status 0");
  return finish(s.failures == 0 && ok ? 0 : 1);
}
