// What the benchmark programs share: shell and process helpers, CPU lists for taskset, medians,
// and a wrk runner whose Lua check counts every answer that is not the expected one.
// Header-only, so a bench links nothing more by including it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/process.h"

namespace benchkit {

// Reads a flag written as prefix and value ("--seconds=5" with prefix "--seconds="): stores the
// value and returns true when arg starts with prefix; returns false otherwise.
inline bool Flag(std::string_view arg, std::string_view prefix, std::string* value) {
  if (!arg.starts_with(prefix)) return false;
  *value = arg.substr(prefix.size());
  return true;
}

// As above, for a whole number (0 when the value is not one).
inline bool Flag(std::string_view arg, std::string_view prefix, long* value) {
  std::string v;
  if (!Flag(arg, prefix, &v)) return false;
  *value = std::atol(v.c_str());
  return true;
}

// As above, for an int.
inline bool Flag(std::string_view arg, std::string_view prefix, int* value) {
  long v = 0;
  if (!Flag(arg, prefix, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

// Runs cmd with /bin/sh and returns what it wrote on stdout (empty when it could not start).
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reports whether program is on the PATH or in /usr/sbin (where Debian puts nginx).
inline bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1 || test -x /usr/sbin/" + program).c_str()) == 0;
}

// Returns true iff Debian's python3 can import pandas (the package python3-pandas), the yardstick
// of the benches that read metrics files.
inline bool HavePandas() { return std::system("/usr/bin/python3 -c 'import pandas' >/dev/null 2>&1") == 0; }

// Returns a field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Returns the fields of /proc/<pid>/stat after the process's name (from its state on), or an
// empty list when it cannot be read.
inline std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Returns the CPU time (user and system, all threads) a live process has used so far, in
// seconds; -1 when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  if (f.size() < 13) return -1;
  const double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the minor page faults of a process so far (all its threads, ended ones too), or -1.
inline long MinorFaults(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  if (f.size() < 8) return -1;
  return std::atol(f[7].c_str());  // minflt, the 10th field of the whole line
}

// Returns the CPU time the live threads of a process have run so far, in nanoseconds (the
// scheduler's own count, so fine enough for a single request; threads that ended are left out),
// or -1 when it cannot be read.
inline int64_t ThreadsCpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

// Asks dovreld's health route at addr every 20 ms until it answers 200 or within has passed;
// returns whether it did.
inline bool WaitHealthy(const base::http::Client& client, const std::string& addr, std::chrono::seconds within) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto r = client.Do(base::Context::Background(), {.url = "http://" + addr + "/dovrel/healthz"});
    if (r && r->status == 200) return true;
  }
  return false;
}

// Returns a loopback port that was free a moment ago (the kernel's pick for port 0).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

// Returns the median of v (the upper one for an even count), or 0 when v is empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the one-minute load average, or 0 when it cannot be read.
inline double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// Returns the one-, five- and fifteen-minute load averages as /proc/loadavg prints them.
inline std::string LoadAverages() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Drops the kernel's page cache, names and inodes, so that the next reads go to the disk; false
// when this process may not (it needs root).
inline bool DropCaches() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return ok;
}

// Returns how many CPUs this program may run on.
inline int UsableCpus() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return std::max(1, n);
}

// Returns how many CPUs a taskset list such as "0-3,6" names (at least 1).
inline int CpuCount(const std::string& list) {
  int n = 0;
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    n += dash == std::string::npos ? 1 : std::atoi(part.c_str() + dash + 1) - std::atoi(part.c_str()) + 1;
  }
  return std::max(1, n);
}

// Returns the environment of a dovreld on addr that serves the team root root for the owner
// "zhang" (home home) of the stand-in platform at platformURL, with its background jobs quiet and
// only errors logged.
inline std::vector<std::string> DovreldEnv(const std::string& addr, const std::string& platformURL,
                                           const std::string& serviceKey, const std::string& root,
                                           const std::string& home) {
  return {"DOVRELD_ADDR=" + addr, "TALVORA_BACKEND=" + platformURL, "LUMBRANT_ROOT=" + root,
          "DOVREL_SERVICE_KEY=" + serviceKey, "DOVREL_WORKSPACE_SLUG=lab",
          "DOVREL_OWNER=zhang", "HOME=" + home, "DOVREL_ENTRY_URL=http://127.0.0.1:9",
          "DOVREL_PUBLISH_INTERVAL=0", "DOVRELD_SPACE_SWEEP=0",
          "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h", "DOVREL_UNITS=proc",
          "DOVREL_RUNS_ENABLED=false", "DOVRELD_LOG_LEVEL=error"};
}

// Starts argv under taskset on cpus with a plain PATH and env added; stderr goes to ours.
// Prints why and returns nothing when it cannot start.
inline std::optional<base::Process> StartPinned(const std::string& cpus, std::vector<std::string> argv,
                                                std::vector<std::string> env = {}) {
  base::ProcessSpec spec;
  spec.argv = {"taskset", "-c", cpus};
  for (auto& a : argv) spec.argv.push_back(std::move(a));
  spec.env = std::move(env);
  spec.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  spec.stderr_to = base::Output::Inherit();
  auto p = base::Process::Start(spec);
  if (!p) {
    std::printf("start %s: %s\n", spec.argv[3].c_str(), p.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*p);
}

// Ends a process started by StartPinned with SIGTERM and waits for it; nothing when there is none.
// Returns how it ended ("exit status 0", "signal: segmentation fault (core dumped)"), so that a
// bench can tell a stop that crashed; "" when there was none.
inline std::string Stop(std::optional<base::Process>& p) {
  if (!p) return "";
  (void)p->Signal(SIGTERM);
  base::Result<base::ExitStatus> st = p->Wait();
  p.reset();
  return st ? st->String() : st.error().message();
}

// Ends a process started by StartPinned as Stop does; returns true iff it exited with status 0,
// and otherwise prints how name ended.
inline bool StopClean(std::optional<base::Process>& p, const std::string& name) {
  if (!p) return false;
  const std::string how = Stop(p);
  if (how == "exit status 0") return true;
  std::printf("%s ended with %s\n", name.c_str(), how.c_str());
  return false;
}

// Moves this program onto the CPUs of a taskset list ("4", "4-5,7"); false when the list names
// none or the move fails.
inline bool PinSelf(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Two builds measured in pairs of turns, the order swapped from one pair to the next (this one
// first, then the baseline first, ...), so that neither always runs first or always follows the
// other. Keeps each pair's ratio (this / baseline) per measure.
class PairRatios {
 public:
  // Returns whether the build under test takes the first turn of pair (counted from 0).
  static bool ThisFirst(int pair) { return pair % 2 == 0; }
  // Keeps one pair's figures of measure; a pair without both is left out.
  void Add(const std::string& measure, double self, double baseline) {
    if (self > 0 && baseline > 0) ratios_[measure].push_back(self / baseline);
  }
  // The ratios of measure's pairs, in their order.
  const std::vector<double>& Of(const std::string& measure) const {
    static const std::vector<double> none;
    auto it = ratios_.find(measure);
    return it == ratios_.end() ? none : it->second;
  }
  // The median of measure's ratios (0 without any).
  double MedianOf(const std::string& measure) const { return Median(Of(measure)); }
  // Returns the ratios of measure as "0.93x 1.01x ...".
  std::string List(const std::string& measure) const {
    std::string out;
    char buf[32];
    for (double r : Of(measure)) {
      std::snprintf(buf, sizeof buf, "%s%.2fx", out.empty() ? "" : " ", r);
      out += buf;
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<double>> ratios_;
};

// The CPUs of a bench with three parties: an agent on the first usable CPU, the server side on
// the next one or two, and this program on the last.
struct PartyCpus {
  std::string agent, server, self;  // taskset lists
  cpu_set_t server_set, self_set;   // the same as sets, for sched_setaffinity
};

// Picks PartyCpus from the CPUs this program may use and moves this program onto its own;
// returns nothing with fewer than three CPUs or when the move fails.
inline std::optional<PartyCpus> PinParties() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> ids;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) ids.push_back(i);
  }
  if (ids.size() < 3) return std::nullopt;
  PartyCpus c;
  c.agent = std::to_string(ids[0]);
  c.server = std::to_string(ids[1]);
  if (ids.size() >= 4) c.server += "," + std::to_string(ids[2]);
  c.self = std::to_string(ids.back());
  CPU_ZERO(&c.server_set);
  CPU_SET(ids[1], &c.server_set);
  if (ids.size() >= 4) CPU_SET(ids[2], &c.server_set);
  CPU_ZERO(&c.self_set);
  CPU_SET(ids.back(), &c.self_set);
  if (::sched_setaffinity(0, sizeof c.self_set, &c.self_set) != 0) return std::nullopt;
  return c;
}

// Returns a wrk script that counts every answer whose status is not 200 or whose body is not
// body; wrk prints "BAD <count>" at its end.
inline std::string CheckLua(std::string_view body) {
  std::string lit;
  for (unsigned char c : body) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      lit += static_cast<char>(c);
    } else {
      // Lua's decimal escape, always three digits: a shorter one would take a digit that follows.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
      lit += esc;
    }
  }
  return "bad = 0\n"
         "local threads = {}\n"
         "function setup(thread) table.insert(threads, thread) end\n"
         "function init(args) bad = 0 end\n"
         "function response(status, headers, body)\n"
         "  if status ~= 200 or body ~= \"" + lit + "\" then bad = bad + 1 end\n"
         "end\n"
         "function done(summary, latency, requests)\n"
         "  local total = 0\n"
         "  for _, t in ipairs(threads) do total = total + t:get(\"bad\") end\n"
         "  io.write(string.format(\"BAD %d\\n\", total))\n"
         "end\n";
}

// One wrk run: GETs of url over conns connections for seconds, wrk pinned to cpus with a
// thread per CPU (at most one per connection), checked by the CheckLua script at lua.
struct WrkRun {
  std::string cpus;
  std::string lua;
  std::string url;
  int conns = 64;
  int seconds = 5;
};

// What a wrk run gave. bad stays -1 when the check script printed nothing.
struct WrkResult {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long bad = -1;
  long errors = 0;  // socket errors (connect, read, write, timeout) and non-2xx answers
  bool ok = false;  // clean: requests done, every answer the expected one, no error
};

// Converts a wrk latency ("812.00us", "1.20ms", "2.01s") to milliseconds.
inline double LatencyMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

// Reads wrk --latency output with the check script's count.
inline WrkResult ParseWrk(const std::string& out) {
  WrkResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str());
    if (first == "50%") r.p50_ms = LatencyMs(second);
    if (first == "99%") r.p99_ms = LatencyMs(second);
    if (first == "BAD") r.bad = std::atol(second.c_str());
    if (first == "Socket" && second == "errors:") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string rest;
      std::getline(words, rest);
      for (char& c : rest) c = c == ',' ? ' ' : c;
      std::istringstream parts(rest);
      std::string word;
      long n;
      while (parts >> word >> n) r.errors += n;
    }
    if (line.find("Non-2xx") != std::string::npos) r.errors += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  r.ok = r.rps > 0 && r.bad == 0 && r.errors == 0;
  return r;
}

// Runs wrk as run says; prints wrk's output when it measured nothing.
inline WrkResult Wrk(const WrkRun& run) {
  int threads = std::min(run.conns, CpuCount(run.cpus));
  std::string out = Shell("taskset -c " + run.cpus + " wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(run.conns) + " -d" + std::to_string(run.seconds) + "s -s " + run.lua + " " +
                          run.url + " 2>&1");
  WrkResult r = ParseWrk(out);
  if (r.rps <= 0 || r.bad < 0) std::printf("wrk failed:\n%s\n", out.c_str());
  return r;
}

// The figures of the clean wrk runs of several cases, kept by case name for their medians.
class WrkSeries {
 public:
  // Keeps r's figures under name when the run was clean; drops them otherwise.
  void Add(const std::string& name, const WrkResult& r) {
    if (!r.ok) return;
    rps_[name].push_back(r.rps);
    p50_[name].push_back(r.p50_ms);
    p99_[name].push_back(r.p99_ms);
  }
  // The median req/s of name's clean runs (0 when there is none).
  double Rps(const std::string& name) const { return Of(rps_, name); }
  // The median p50 latency of name's clean runs in milliseconds (0 when there is none).
  double P50(const std::string& name) const { return Of(p50_, name); }
  // The median p99 latency of name's clean runs in milliseconds (0 when there is none).
  double P99(const std::string& name) const { return Of(p99_, name); }

 private:
  static double Of(const std::map<std::string, std::vector<double>>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : Median(it->second);
  }
  std::map<std::string, std::vector<double>> rps_, p50_, p99_;
};

}  // namespace benchkit
