// Whether the real dovreld gives memory back: a long mixed load, then a rest, with its resident
// size (VmRSS) sampled every second from outside.
//
// dovreld runs against the stand-in platform and Git host, with sessions and local runs on process
// units (this build's lab, the agent stand-in as the agent). Workers (4 by default) repeat a cycle
// of what people do: save files of 64 KiB and 1 MiB, upload 1 MiB, zip a folder, read the run
// list, the home views and the member's files, start a run and read it back; every other cycle a
// session, whose terminal must echo what is typed into it before it is ended; every tenth cycle a
// new experiment (a work copy cloned from the Git host), 20 in all. Ended runs are marked seen and
// the run list asks for the latest 50, as the pages do, so that what one request costs stays the
// same while runs pile up. Then nothing for the rest (2 minutes).
//
// Printed: the resident size before the load, after its first minute, its lowest in each block
// (5 minutes) of the load, its peak, and after the rest; the requests made and how the size grew
// per 1,000 of them after the first minute; dovreld's threads and the connections it holds half
// closed (CLOSE-WAIT) at the end. The goals: after the rest within 10 MB of the size after the first
// minute, and the lowest sizes of the last three blocks within 3 MB of each other. The exit status
// is 1 when a request failed or a goal was missed.
//
//   build/bench/soak_bench [--minutes=30] [--block=300] [--rest=120] [--workers=4]
//                          [--dovreld=PATH] [--env=NAME=VALUE]... [--cpus=LIST] [--trace=FILE]
//
// --env adds a setting to dovreld's environment (GLIBC_TUNABLES, LD_PRELOAD, ...), to compare
// allocator settings on one build; --trace writes every sample as "seconds rss_kib requests".
#include <fcntl.h>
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
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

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

// Counts the sockets of process pid that are half closed: the peer closed, pid has not.
int halfClosed(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "08" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) ++n;
    }
  }
  return n;
}

// New experiments (work copies) over the whole load: a team makes a few, not one a minute for ever.
constexpr int kExperiments = 20;

// The load's shared state: the service, who calls it, and what came back.
struct soak {
  std::string addr, token, issue, copyID, copyPath;
  base::http::Client client{base::http::ClientOptions{.timeout = 120s, .env_proxy = false}};
  std::atomic<long> requests{0}, failures{0};
  std::atomic<int> experiments{0}, uploads{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> failed;  // the first few failures, for the report

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(mu);
    if (failed.size() < 10) failed.push_back(what);
  }

  // Sends a request as the owner; the answer when its status is one of ok, or nothing (a failure).
  std::optional<base::http::ClientResponse> call(const std::string& method, const std::string& target,
                                                 std::optional<std::string> body = std::nullopt,
                                                 std::initializer_list<int> ok = {200, 201}) {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + target};
    req.headers.Set("Authorization", "Bearer " + token);
    if (body && !body->empty() && ((*body)[0] == '{')) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    ++requests;
    auto r = client.Do(base::Context::Background(), req);
    if (r && std::find(ok.begin(), ok.end(), r->status) != ok.end()) return std::move(*r);
    fail(method + " " + target + ": " +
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
    base::http::Headers h;
    h.Set("Authorization", "Bearer " + token);
    ++requests;
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(30s),
                               "ws://" + addr + "/dovrel/api/sessions/" + id + "/ws?cols=80&rows=24", h);
    if (!ws) {
      fail("session ws: " + ws.error().message());
    } else {
      const std::string word = "soak-" + std::to_string(worker) + "-" + std::to_string(n);
      (*ws)->SetReadDeadline(Clock::now() + 30s);
      std::string seen;
      bool typed = false, echoed = false;
      while (!echoed) {
        auto m = (*ws)->Read();
        if (!m) break;
        if (m->type == base::http::MessageType::kBinary) seen += m->data;
        if (m->type == base::http::MessageType::kText && m->data.find("\"snapshot\"") != std::string::npos) {
          seen += m->data;
        }
        if (!typed && m->type == base::http::MessageType::kText && m->data.find("\"ready\"") != std::string::npos) {
          typed = (*ws)->WriteBinary(word, 10s).has_value();
        }
        echoed = typed && seen.find(word) != std::string::npos;
      }
      if (!echoed) fail("session " + id + ": no echo of " + word);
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
};

// One sample of the resident size.
struct sample {
  double secs;
  long kib;
  long requests;
};

}  // namespace

int main(int argc, char** argv) {
  long minutes = 30, block = 300, rest = 120;
  int workers = 4;
  std::string program = DOVREL_BIN_DIR "/dovreld", cpus, tracePath;
  std::vector<std::string> extraEnv;
  for (int i = 1; i < argc; ++i) {
    std::string e;
    if (benchkit::Flag(argv[i], "--env=", &e)) {
      extraEnv.push_back(e);
      continue;
    }
    if (!benchkit::Flag(argv[i], "--minutes=", &minutes) && !benchkit::Flag(argv[i], "--block=", &block) &&
        !benchkit::Flag(argv[i], "--rest=", &rest) && !benchkit::Flag(argv[i], "--workers=", &workers) &&
        !benchkit::Flag(argv[i], "--dovreld=", &program) && !benchkit::Flag(argv[i], "--cpus=", &cpus) &&
        !benchkit::Flag(argv[i], "--trace=", &tracePath)) {
      std::fprintf(stderr,
                   "usage: soak_bench [--minutes=N] [--block=SECONDS] [--rest=SECONDS] [--workers=N] "
                   "[--dovreld=PATH] [--env=NAME=VALUE]... [--cpus=LIST] [--trace=FILE]\n");
      return 2;
    }
  }
  if (cpus.empty()) cpus = "0-" + std::to_string(benchkit::UsableCpus() - 1);

  auto tmp = base::MakeTempDir("", "soak-bench-*");
  if (!tmp) return 1;
  const std::string dir = *tmp, root = dir + "/root", home = dir + "/home";
  for (const std::string& d : {dir + "/git", root + "/projects/demo/code/main", root + "/projects/demo/code/c",
                               root + "/projects/demo/docs", root + "/etc", home + "/.fakeagent", dir + "/s",
                               dir + "/u"}) {
    (void)base::MkdirAll(d, 0755);
  }
  ::chmod((dir + "/s").c_str(), 0700);
  ::chmod((dir + "/u").c_str(), 0700);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  std::ofstream(home + "/.fakeagent/args") << "--banner=agent ready\n--echo\n";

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

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  soak s;
  s.addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  s.token = seed.owner_token;
  s.issue = seed.issues.front().identifier;
  std::vector<std::string> env;
  for (const std::string& e : benchkit::DovreldEnv(s.addr, fake.URL(), fake.service_key(), root, home)) {
    if (!e.starts_with("DOVREL_RUNS_ENABLED=")) env.push_back(e);
  }
  for (const std::string& e : std::vector<std::string>{"DOVREL_RUNS_ENABLED=true", "DOVREL_RUNS_MODE=local", "DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
                               "DOVREL_CLAUDE_BIN=" DOVREL_BIN_DIR "/fakeagent", "DOVREL_UNITS_DIR=" + dir + "/u",
                               "DOVREL_SESSION_SOCKET_DIR=" + dir + "/s"}) {
    env.push_back(e);
  }
  env.push_back("DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")));
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto d = benchkit::StartPinned(cpus, {program}, env);
  if (!d) return 1;
  const pid_t pid = d->pid();
  auto finish = [&](int code) {
    benchkit::Stop(d);
    (void)base::RemoveAll(dir);
    return code;
  };
  if (!benchkit::WaitHealthy(s.client, s.addr, 10s)) {
    std::printf("dovreld did not start\n");
    return finish(1);
  }
  // The shared work copy (sessions and runs), and the thread the experiments go to.
  auto wc = s.callJSON("POST", "/dovrel/api/work-copies", {{"issue", s.issue}});
  auto thread = s.callJSON("POST", "/dovrel/api/lineage/threads", {{"project", "demo"}, {"slug", "t"}});
  if (!wc || !thread) {
    for (const std::string& f : s.failed) std::printf("set-up failed: %s\n", f.c_str());
    return finish(1);
  }
  s.copyID = (*wc)["work_copy"]["id"];
  s.copyPath = (*wc)["work_copy"]["path"];

  std::string data(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }

  // Samples every second from here on: the load, then the rest.
  std::vector<sample> samples;
  const long before = benchkit::StatusKiB(pid, "VmRSS");
  const auto t0 = Clock::now();
  const auto loadEnd = t0 + std::chrono::minutes(minutes), restEnd = loadEnd + std::chrono::seconds(rest);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back([&, w] { s.work(w, data, root); });
  long loadRequests = 0;
  for (auto next = t0 + 1s; next <= restEnd; next += 1s) {
    std::this_thread::sleep_until(next);
    if (next >= loadEnd && !s.stop) {
      s.stop = true;
      for (std::thread& t : threads) t.join();  // the cycles under way end first
      loadRequests = s.requests;
      next = std::max(next, Clock::now() - 1s);
    }
    samples.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), benchkit::StatusKiB(pid, "VmRSS"),
                       s.requests.load()});
  }
  const double loadSecs = std::chrono::duration<double>(loadEnd - t0).count();
  const int threadsLeft = static_cast<int>(benchkit::StatusKiB(pid, "Threads"));
  const int closeWait = halfClosed(pid);
  const long anon = benchkit::StatusKiB(pid, "RssAnon"), file = benchkit::StatusKiB(pid, "RssFile");
  // Runs pile up over the load; the work of the background loops grows with them.
  int runFolders = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root + "/projects/demo/outputs", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++runFolders;
  }
  if (!tracePath.empty()) {
    std::ofstream trace(tracePath);
    for (const sample& m : samples) trace << m.secs << " " << m.kib << " " << m.requests << "\n";
  }

  auto at = [&](double secs) {
    for (const sample& m : samples) {
      if (m.secs >= secs) return m;
    }
    return samples.back();
  };
  const sample firstMinute = at(std::min(60.0, loadSecs));
  const sample loadLast = at(loadSecs);
  long peak = 0;
  for (const sample& m : samples) peak = std::max(peak, m.kib);
  std::vector<long> lows;
  for (double from = 0; from + block <= loadSecs + 0.5; from += static_cast<double>(block)) {
    long low = LONG_MAX;
    for (const sample& m : samples) {
      if (m.secs >= from && m.secs < from + static_cast<double>(block)) low = std::min(low, m.kib);
    }
    lows.push_back(low);
  }
  const long rested = samples.back().kib;
  long restLow = rested;  // the rest's floor: a background loop's pass may be under way at its end
  for (const sample& m : samples) {
    if (m.secs > loadSecs) restLow = std::min(restLow, m.kib);
  }
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024; };

  std::printf("soak: %ld min of load with %d workers, %ld s rest, dovreld on cpus %s, load %s\n", minutes, workers,
              rest, cpus.c_str(), benchkit::LoadAverages().c_str());
  for (const std::string& e : extraEnv) std::printf("  with %s\n", e.c_str());
  std::printf("requests: %ld (%ld failed), %d experiments\n", loadRequests, s.failures.load(), s.experiments.load());
  for (const std::string& f : s.failed) std::printf("  failed: %s\n", f.c_str());
  std::printf("RSS before the load      %7.1f MB\n", mb(before));
  std::printf("RSS after the 1st minute %7.1f MB\n", mb(firstMinute.kib));
  std::printf("RSS at the end of load   %7.1f MB  peak %.1f MB\n", mb(loadLast.kib), mb(peak));
  std::printf("RSS after %3ld s rest     %7.1f MB  (%.1f MB anonymous, %.1f MB of files)\n", rest, mb(rested),
              mb(anon), mb(file));
  std::printf("lowest RSS in the rest    %7.1f MB\n", mb(restLow));
  std::printf("lowest RSS per %ld s block:", block);
  for (long low : lows) std::printf(" %.1f", mb(low));
  std::printf(" MB\n");
  const long grownRequests = loadLast.requests - firstMinute.requests;
  if (grownRequests > 0) {
    std::printf("growth after the 1st minute: %+.2f MB per 1,000 requests\n",
                mb(loadLast.kib - firstMinute.kib) * 1000 / static_cast<double>(grownRequests));
  }
  std::printf("dovreld at the end: %d threads, %d connections half closed (CLOSE-WAIT), %d run folders\n",
              threadsLeft, closeWait, runFolders);

  const bool back = rested - firstMinute.kib <= 10 * 1024;
  std::printf("after the rest within 10 MB of the 1st minute: %s (%+.1f MB)\n", back ? "yes" : "NO",
              mb(rested - firstMinute.kib));
  bool flat = true;
  if (lows.size() >= 3) {
    auto [lo, hi] = std::minmax_element(lows.end() - 3, lows.end());
    flat = *hi - *lo <= 3 * 1024;
    std::printf("lowest RSS of the last three blocks within 3 MB: %s (%.1f MB apart)\n", flat ? "yes" : "NO",
                mb(*hi - *lo));
  }
  return finish(s.failures == 0 && back && flat ? 0 : 1);
}
