// A Git host across a slow link, in front of the real dovreld: whether Git that moves gets there
// and Git that waits for nothing ends.
//
// The stage: the stand-in platform, a Git host (testkit/githost) behind testkit/slowlink at
// --rate bytes per second each way (1.5 MB/s), and dovreld with runs on (process units, the lab
// next to the dovreld that runs) and its own Git deadline (60 s unless --deadline= sets one).
// Two stages, each with a dovreld of its own:
//   push      (autopush off) the owner's commit of --size bytes that do not compress (150 MB),
//             pushed on request: the answer, its time, the commit on the host, the bytes the
//             link carried up. Goal: 200 with the commit on the host.
//   fifo-start (autopush off) a run start in a copy whose .git/HEAD is a FIFO nobody writes.
//             Goal: answered within 90 s.
//   leaving   (autopush off) --starts run starts (540) in that copy whose clients leave after
//             --leave-after seconds (2), --rounds times (3): dovreld's git children --after
//             seconds later (60). Goal: none, every round.
//   autopush  (autopush every --autopush, 15 s) the FIFO copy first in the rounds, then a copy
//             with a commit of --size bytes and another with a small one, nobody asking: when
//             each reaches the host, and the bytes the link carried up. Goals: the large one within
//             400 s, the small one within 120 s (past the FIFO copy and the large push).
// --cases= picks some (a comma list). Every dovreld must end with status 0.
//
// dovreld runs on --dovreld-cpus (taskset), this program (platform, Git host, link, clients) on
// --self-cpus. --dovreld= runs the same stages against another build.
//
//   build/bench/slow_git_bench [--cases=push,fifo-start,leaving,autopush] [--rate=1500000]
//       [--size=150000000] [--autopush=15s] [--deadline=] [--starts=540] [--rounds=3]
//       [--leave-after=2] [--after=60] [--dovreld=PATH] [--dovreld-cpus=0-3] [--self-cpus=4-5]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"
#include "testkit/rawconn/rawconn.h"
#include "testkit/slowlink/slowlink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct settings {
  std::set<std::string> cases = {"push", "fifo-start", "leaving", "autopush"};
  long rate = 1'500'000;
  long size = 150'000'000;
  std::string autopush = "15s";
  std::string deadline;  // dovreld's default unless set
  int starts = 540;
  int rounds = 3;
  int leaveAfter = 2;
  int after = 60;
  std::string dovreld = DOVREL_BIN_DIR "/dovreld";
  std::string dovreldCpus = "0-3";
  std::string selfCpus = "4-5";
};

// One dovreld with its platform, Git host and link.
struct stage {
  std::string dir, root, home, addr;
  std::unique_ptr<testkit::githost::Host> git;
  std::unique_ptr<testkit::slowlink::Link> link;
  testkit::fakeplatform::Platform platform;
  testkit::fakeplatform::Seeded seed;
  std::optional<base::Process> dovreld;
};

base::http::Client& client() {
  static base::http::Client c(base::http::ClientOptions{.timeout = 3h, .env_proxy = false, .keep_alive = false});
  return c;
}

struct answer {
  int status = 0;
  double seconds = 0;
  json body;
};

answer call(const stage& st, const std::string& method, const std::string& path, const std::string& token,
            std::optional<json> body = std::nullopt) {
  base::http::ClientRequest req{.method = method, .url = "http://" + st.addr + path};
  req.headers.Set("Authorization", "Bearer " + token);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body->dump();
  }
  const auto t0 = Clock::now();
  auto r = client().Do(base::Context::Background(), req);
  answer a{.seconds = std::chrono::duration<double>(Clock::now() - t0).count()};
  if (!r) return a;
  a.status = r->status;
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

// Git run by this program as a member would, in dir.
bool git(const stage& st, const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  base::ProcessSpec spec{.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.test"},
                         .program = "/usr/bin/git",
                         .env = {"HOME=" + st.home, "PATH=/usr/bin:/bin"},
                         .dir = dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdout_to = base::Output::Capture();
  auto r = base::Run(base::Context::Background(), spec);
  if (r && out != nullptr) *out = std::string(base::TrimSpace(r->stdout_text));
  return r.has_value();
}

// Commits size bytes that do not compress in dir; returns the new head, "" on failure.
std::string commitBytes(const stage& st, const std::string& dir, long size, const std::string& name) {
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (long left = size; left > 0; left -= static_cast<long>(buf.size())) {
      random.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), std::min<long>(left, static_cast<long>(buf.size())));
    }
  }
  std::string head;
  if (!git(st, dir, {"add", name}) || !git(st, dir, {"commit", "--quiet", "-m", name}) ||
      !git(st, dir, {"rev-parse", "HEAD"}, &head)) {
    return "";
  }
  return head;
}

std::string hostHead(const stage& st, const std::string& branch) {
  std::string out;
  git(st, st.git->RepoDir("demo", "demo-code"), {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, &out);
  return out;
}

// dovreld's children that run git.
int gitChildren(pid_t parent) {
  int n = 0;
  for (const std::string& name : base::ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::vector<std::string> f = benchkit::StatFields(std::atoi(name.c_str()));
    // StatFields answers the fields after the command name: state, ppid, ...
    std::string comm = base::ReadFileLimited("/proc/" + name + "/comm", 256).value_or("");
    if (f.size() > 1 && f[0] != "Z" && std::atoi(f[1].c_str()) == parent && base::TrimSpace(comm) == "git") ++n;
  }
  return n;
}

bool startStage(const settings& s, stage& st, const std::string& autopush) {
  auto tmp = base::MakeTempDir("", "slow-git-bench-*");
  if (!tmp) return false;
  st.dir = *tmp;
  ::chmod(st.dir.c_str(), 0755);
  st.root = st.dir + "/root";
  st.home = st.dir + "/home";
  for (const std::string& d : {st.home, st.root + "/projects/demo/code/main", st.root + "/etc", st.dir + "/git", st.dir + "/units"}) {
    if (!base::MkdirAll(d, 0755)) return false;
  }
  std::ofstream(st.root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  auto host = testkit::githost::Host::Start(st.dir + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code")) return false;
  st.git = std::move(*host);
  const std::string url = st.git->URL();
  auto link = testkit::slowlink::Link::Start({.upstream = url.substr(7, url.size() - 8), .rate = s.rate});
  if (!link) return false;
  st.link = std::move(*link);
  if (!base::WriteFileAtomic(st.root + "/etc/gitea-token", st.git->options().token + "\n", 0600)) return false;
  if (!st.platform.Start()) return false;
  st.seed = testkit::fakeplatform::SeedLocal(st.platform, "lab", "DEV");
  st.addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  std::vector<std::string> env;
  for (std::string& e : benchkit::DovreldEnv(st.addr, st.platform.URL(), st.platform.service_key(), st.root, st.home)) {
    if (!e.starts_with("DOVREL_RUNS_ENABLED=") && !e.starts_with("DOVRELD_AUTOPUSH_INTERVAL=")) env.push_back(std::move(e));
  }
  env.insert(env.end(), {"DOVREL_RUNS_ENABLED=true", "DOVRELD_AUTOPUSH_INTERVAL=" + autopush,
                         "DOVREL_GITEA_URL=http://" + st.link->addr(),
                         "DOVREL_BIN_DIR=" + std::filesystem::path(s.dovreld).parent_path().string(),
                         "DOVREL_UNITS_DIR=" + st.dir + "/units"});
  if (!s.deadline.empty()) env.push_back("DOVREL_GIT_DEADLINE=" + s.deadline);
  st.dovreld = benchkit::StartPinned(s.dovreldCpus, {s.dovreld}, env);
  return st.dovreld && benchkit::WaitHealthy(client(), st.addr, 30s);
}

struct copyInfo {
  std::string id, path, branch;
};

// Makes a work copy of the issue for the caller of token.
std::optional<copyInfo> makeCopy(const stage& st, const std::string& token, const std::string& issue) {
  answer a = call(st, "POST", "/dovrel/api/work-copies", token, json{{"issue", issue}});
  if (a.status != 201 && a.status != 200) {
    std::printf("work copy of %s: %d %s\n", issue.c_str(), a.status, a.body.dump().c_str());
    return std::nullopt;
  }
  const json& wc = a.body["work_copy"];
  return copyInfo{wc["id"], wc["path"], wc["branch"]};
}

bool fifoHead(const std::string& copy) {
  const std::string head = copy + "/.git/HEAD";
  return ::unlink(head.c_str()) == 0 && ::mkfifo(head.c_str(), 0644) == 0;
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

struct goals {
  int met = 0, missed = 0;
  void check(bool ok, const std::string& what) {
    std::printf("  %s %s\n", ok ? "met   " : "MISSED", what.c_str());
    ++(ok ? met : missed);
  }
};

void pushCase(const settings& s, stage& st, goals& g) {
  std::printf("push: a commit of %.0f MB pushed on request over %.2f MB/s\n", mb(s.size), mb(s.rate));
  auto copy = makeCopy(st, st.seed.owner_token, st.seed.issues[0].identifier);
  if (!copy) return g.check(false, "the owner's work copy");
  const std::string head = commitBytes(st, copy->path, s.size, "data.bin");
  const std::string id = copy->id;
  const int64_t before = st.link->up();
  answer pushed = call(st, "POST", "/dovrel/api/work-copies/" + id + "/push", st.seed.owner_token);
  const bool there = hostHead(st, copy->branch) == head;
  std::printf("  answered %d after %.1f s; the link carried %.1f MB up; commit on the host: %s\n", pushed.status,
              pushed.seconds, mb(st.link->up() - before), there ? "yes" : "no");
  if (pushed.status != 200) std::printf("  %s\n", pushed.body.dump().c_str());
  g.check(pushed.status == 200 && there, "200 with the commit on the host");
}

void fifoStartCase(stage& st, const std::string& copy, goals& g) {
  std::printf("fifo-start: a run start in a copy whose .git/HEAD is a FIFO\n");
  answer a = call(st, "POST", "/dovrel/api/runs", st.seed.owner_token,
                  json{{"cwd", copy}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  std::printf("  answered %d after %.1f s\n", a.status, a.seconds);
  g.check(a.status != 0 && a.seconds <= 90, "answered within 90 s");
}

void leavingCase(const settings& s, stage& st, const std::string& copy, goals& g) {
  std::printf("leaving: %d run starts in that copy whose clients leave after %d s, %d times\n", s.starts,
              s.leaveAfter, s.rounds);
  const std::string body = json{{"cwd", copy}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}}.dump();
  const std::string req = "POST /dovrel/api/runs HTTP/1.1\r\nHost: " + st.addr + "\r\nAuthorization: Bearer " +
                          st.seed.owner_token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < s.rounds; ++round) {
    std::vector<base::UniqueFd> clients;
    for (int i = 0; i < s.starts; ++i) {
      auto fd = testkit::rawconn::Dial(st.addr);
      if (fd && base::WriteAll(fd->get(), req)) clients.push_back(std::move(*fd));
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.leaveAfter));
    const int during = gitChildren(st.dovreld->pid());
    const size_t sent = clients.size();
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(s.after));
    const int left = gitChildren(st.dovreld->pid());
    std::printf("  round %d: %zu sent, %d git children while they waited, %d %d s after they left\n", round + 1,
                sent, during, left, s.after);
    g.check(left == 0, "no git child " + std::to_string(s.after) + " s later, round " + std::to_string(round + 1));
  }
}

void autopushCase(const settings& s, stage& st, goals& g) {
  std::printf("autopush: every %s, a FIFO copy first, a commit of %.0f MB and a small one\n", s.autopush.c_str(),
              mb(s.size));
  auto stuck = makeCopy(st, st.seed.owner_token, st.seed.issues[0].identifier);
  if (!stuck || !fifoHead(stuck->path)) return g.check(false, "the FIFO copy");
  const auto largeIssue = st.platform.AddIssue(st.seed.workspace.id, "Large", st.seed.project.id, "todo");
  auto large = makeCopy(st, st.seed.owner_token, largeIssue.identifier);
  auto small = makeCopy(st, st.seed.agent_token, st.seed.issues[0].identifier);
  if (!large || !small) return g.check(false, "the other copies");
  const int64_t before = st.link->up();
  const std::string largeHead = commitBytes(st, large->path, s.size, "data.bin");
  const std::string smallHead = commitBytes(st, small->path, 1000, "small.bin");
  const auto t0 = Clock::now();
  std::optional<double> largeAt, smallAt;
  while ((!largeAt || !smallAt) && Clock::now() - t0 < 600s) {
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!smallAt && hostHead(st, small->branch) == smallHead) smallAt = at;
    if (!largeAt && hostHead(st, large->branch) == largeHead) largeAt = at;
    std::this_thread::sleep_for(1s);
  }
  auto text = [](const std::optional<double>& at) { return at ? std::to_string(static_cast<int>(*at)) + " s" : "never"; };
  std::printf("  the small commit on the host after %s, the large one after %s; the link carried %.1f MB up\n",
              text(smallAt).c_str(), text(largeAt).c_str(), mb(st.link->up() - before));
  g.check(largeAt && *largeAt <= 400, "the large commit on the host within 400 s");
  g.check(smallAt && *smallAt <= 120, "the small commit on the host within 120 s");
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string list;
    if (benchkit::Flag(a, "--cases=", &list)) {
      s.cases.clear();
      for (std::string_view c : base::Split(list, ",")) {
        if (!c.empty()) s.cases.insert(std::string(c));
      }
      continue;
    }
    if (benchkit::Flag(a, "--rate=", &s.rate) || benchkit::Flag(a, "--size=", &s.size) ||
        benchkit::Flag(a, "--autopush=", &s.autopush) || benchkit::Flag(a, "--deadline=", &s.deadline) ||
        benchkit::Flag(a, "--starts=", &s.starts) || benchkit::Flag(a, "--rounds=", &s.rounds) ||
        benchkit::Flag(a, "--leave-after=", &s.leaveAfter) || benchkit::Flag(a, "--after=", &s.after) ||
        benchkit::Flag(a, "--dovreld=", &s.dovreld) || benchkit::Flag(a, "--dovreld-cpus=", &s.dovreldCpus) ||
        benchkit::Flag(a, "--self-cpus=", &s.selfCpus)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: slow_git_bench [--cases=push,fifo-start,leaving,autopush] [--rate=B/s] [--size=BYTES]\n"
                 "  [--autopush=D] [--deadline=D] [--starts=N] [--rounds=N] [--leave-after=S] [--after=S]\n"
                 "  [--dovreld=PATH] [--dovreld-cpus=LIST] [--self-cpus=LIST]\n");
    return 2;
  }
  for (const std::string& c : s.cases) {
    if (std::set<std::string>{"push", "fifo-start", "leaving", "autopush"}.count(c) == 0) {
      std::fprintf(stderr, "slow_git_bench: no case %s\n", c.c_str());
      return 2;
    }
  }
  if (!benchkit::PinSelf(s.selfCpus)) std::printf("could not move onto CPUs %s\n", s.selfCpus.c_str());
  std::printf("dovreld %s on CPUs %s, the bench on %s; load %s\n", s.dovreld.c_str(), s.dovreldCpus.c_str(),
              s.selfCpus.c_str(), benchkit::LoadAverages().c_str());

  goals g;
  bool clean = true;
  if (s.cases.count("push") || s.cases.count("fifo-start") || s.cases.count("leaving")) {
    stage st;
    if (!startStage(s, st, "1h")) {
      std::printf("the first stage did not start\n");
      return 1;
    }
    if (s.cases.count("push")) pushCase(s, st, g);
    if (s.cases.count("fifo-start") || s.cases.count("leaving")) {
      const auto issue = st.platform.AddIssue(st.seed.workspace.id, "Stuck", st.seed.project.id, "todo");
      auto copy = makeCopy(st, st.seed.owner_token, issue.identifier);
      if (!copy || !fifoHead(copy->path)) {
        g.check(false, "the FIFO copy");
      } else {
        if (s.cases.count("fifo-start")) fifoStartCase(st, copy->path, g);
        if (s.cases.count("leaving")) leavingCase(s, st, copy->path, g);
      }
    }
    clean = benchkit::StopClean(st.dovreld, "dovreld") && clean;
    (void)base::RemoveAll(st.dir);
  }
  if (s.cases.count("autopush")) {
    stage st;
    if (!startStage(s, st, s.autopush)) {
      std::printf("the autopush stage did not start\n");
      return 1;
    }
    autopushCase(s, st, g);
    clean = benchkit::StopClean(st.dovreld, "dovreld") && clean;
    (void)base::RemoveAll(st.dir);
  }
  std::printf("goals: %d met, %d missed; every dovreld ended with status 0: %s\n", g.met, g.missed, clean ? "yes" : "no");
  return g.missed == 0 && clean ? 0 : 1;
}
