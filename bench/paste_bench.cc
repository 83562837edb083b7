// Resident memory of the real dovreld while 100 members paste a 20 MiB image each at once into a
// running session, and after.
//
// dovreld runs against the stand-in platform and Git host with sessions on process units (this build's lab and
// the agent stand-in). One session is started; then 100 connections each send one 20 MiB PNG body
// to the session's paste route at the same moment, all from one shared buffer so that this program
// stays small. Printed: dovreld's resident size before, its peak during the pastes (VmHWM, reset
// before the first), its size 2 s after the last answer, and the answers' statuses; the exit status
// is 1 when a paste failed or the peak reached 200 MiB.
//
//   build/bench/paste_bench [--uploads=N] [--mib=M] [--cpus=2,3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends one paste over a connection of its own and returns the answer's status, or 0.
int paste(int port, const std::string& target, const std::string& token, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (size_t off = 0; ok && off < body.size();) {
      const ssize_t n = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) off += static_cast<size_t>(n);
    }
    char buf[64] = {};
    if (ok && ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL) >= 12) status = std::atoi(buf + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int uploads = 100, mib = 20;
  std::string cpus = "2,3";
  for (int i = 1; i < argc; ++i) {
    if (!benchkit::Flag(argv[i], "--uploads=", &uploads) && !benchkit::Flag(argv[i], "--mib=", &mib) &&
        !benchkit::Flag(argv[i], "--cpus=", &cpus)) {
      std::fprintf(stderr, "usage: paste_bench [--uploads=N] [--mib=M] [--cpus=LIST]\n");
      return 2;
    }
  }
  auto tmp = base::MakeTempDir("", "paste-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home", sockets = *tmp + "/s";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(sockets, 0700);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(root + "/projects/demo/docs", 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";

  (void)base::MkdirAll(root + "/etc", 0755);
  (void)base::MkdirAll(*tmp + "/git", 0755);
  auto host = testkit::githost::Host::Start(*tmp + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code")) return 1;
  if (!base::WriteFileAtomic(root + "/etc/gitea-token", (*host)->options().token + "\n", 0600)) return 1;
  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  const int port = benchkit::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home);
  env.push_back("DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")));
  env.push_back("DOVREL_BIN_DIR=" DOVREL_BIN_DIR);
  env.push_back("DOVREL_CLAUDE_BIN=" DOVREL_BIN_DIR "/fakeagent");
  env.push_back("DOVREL_SESSION_SOCKET_DIR=" + sockets);
  env.push_back("DOVREL_PASTE_MAX_BYTES=" + std::to_string((mib + 1) << 20));
  auto d = benchkit::StartPinned(cpus, {DOVREL_BIN_DIR "/dovreld"}, env);
  if (!d) return 1;
  base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(10));
  // Answers the JSON of a call as the owner, or null with the answer printed.
  auto call = [&](const std::string& path, const nlohmann::json& in) -> nlohmann::json {
    auto req = base::http::ClientRequest::JSON("POST", "http://" + addr + path, in);
    req->headers.Set("Authorization", "Bearer " + seed.owner_token);
    auto r = client.Do(base::Context::Background(), *req);
    if (r && (r->status == 200 || r->status == 201)) {
      if (auto j = base::ParseJSON<nlohmann::json>(r->body)) return *j;
    }
    std::printf("%s: %d %s\n", path.c_str(), r ? r->status : 0, r ? r->body.c_str() : r.error().message().c_str());
    return nullptr;
  };
  std::string id;
  if (up) {
    const std::string issue = seed.issues.front().identifier;
    nlohmann::json wc = call("/dovrel/api/work-copies", {{"issue", issue}});
    nlohmann::json s = wc.is_null() ? wc : call("/dovrel/api/sessions", {{"issue", issue}, {"work_copy_id", wc["work_copy"]["id"]}});
    if (!s.is_null()) id = s["session"]["id"].get<std::string>();
  }
  if (id.empty()) {
    benchkit::Stop(d);
    (void)base::RemoveAll(*tmp);
    return 1;
  }

  std::string body = std::string("\x89PNG\r\n\x1a\n", 8);
  body.resize(static_cast<size_t>(mib) << 20, 'x');
  const pid_t pid = d->pid();
  const long before = benchkit::StatusKiB(pid, "VmRSS");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // VmHWM from here on
  std::mutex mu;
  std::map<int, int> statuses;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < uploads; ++i) {
    threads.emplace_back([&] {
      const int st = paste(port, "/dovrel/api/sessions/" + id + "/files", seed.owner_token, body);
      std::lock_guard lock(mu);
      ++statuses[st];
    });
  }
  for (std::thread& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = benchkit::StatusKiB(pid, "VmHWM");
  std::this_thread::sleep_for(2s);
  const long after = benchkit::StatusKiB(pid, "VmRSS");

  std::printf("%d concurrent pastes of %d MiB into one session, dovreld on cpus %s, %.1f s\n", uploads, mib,
              cpus.c_str(), secs);
  std::printf("dovreld resident memory: %ld MiB before, peak %ld MiB, %ld MiB 2 s after\n", before / 1024,
              peak / 1024, after / 1024);
  for (const auto& [st, n] : statuses) std::printf("status %d: %d\n", st, n);
  // The pastes go to disk as they arrive: the peak must stay far below the bytes in flight.
  const bool bounded = peak < 200 * 1024;
  std::printf("peak under 200 MiB: %s\n", bounded ? "yes" : "NO");

  auto end = base::http::ClientRequest::JSON("POST", "http://" + addr + "/dovrel/api/sessions/" + id + "/end",
                                             nlohmann::json::object());
  end->headers.Set("Authorization", "Bearer " + seed.owner_token);
  (void)client.Do(base::Context::Background(), *end);
  benchkit::Stop(d);
  (void)base::RemoveAll(*tmp);
  return bounded && statuses.size() == 1 && statuses.count(201) == 1 ? 0 : 1;
}
