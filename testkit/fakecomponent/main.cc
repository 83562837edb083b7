// fakecomponent: a stand-in for a component of an instance, an HTTP server that the supervisor
// starts, probes and stops.
//
//   fakecomponent [--name=NAME] [--unix=PATH] [--listen=ADDR] [--ready-after=MS] [--ignore-term]
//                 [--child] [--pidfile=PATH] [--exit=CODE] [--after=MS]
//
// It serves HTTP on a Unix socket (--unix) and/or a TCP address (--listen): GET /health answers
// 503 until --ready-after milliseconds have passed since the start, then 200 "ok"; every other
// path answers 200 with its name and pid. --ignore-term ignores SIGTERM (its child too); --child
// leaves a process in its group that sleeps until killed; --pidfile receives "<pid>\n" and the
// child's pid on a second line. With --exit it exits with CODE after --after milliseconds
// (at once without it). It prints one line naming itself when it starts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/http/response.h"
#include "base/http/server.h"

namespace {

bool flag(std::string_view arg, std::string_view name, std::string* value) {
  if (arg == name) {
    *value = "";
    return true;
  }
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "fakecomponent", unix_path, listen, pidfile, v;
  long ready_after = 0, after = 0;
  bool ignore_term = false, child = false, exits = false;
  int exit_code = 0;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (flag(a, "--name", &v)) {
      name = v;
    } else if (flag(a, "--unix", &v)) {
      unix_path = v;
    } else if (flag(a, "--listen", &v)) {
      listen = v;
    } else if (flag(a, "--ready-after", &v)) {
      ready_after = std::atol(v.c_str());
    } else if (flag(a, "--ignore-term", &v)) {
      ignore_term = true;
    } else if (flag(a, "--child", &v)) {
      child = true;
    } else if (flag(a, "--pidfile", &v)) {
      pidfile = v;
    } else if (flag(a, "--exit", &v)) {
      exits = true;
      exit_code = std::atoi(v.c_str());
    } else if (flag(a, "--after", &v)) {
      after = std::atol(v.c_str());
    } else {
      std::fprintf(stderr, "fakecomponent: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  std::string pids = std::to_string(::getpid()) + "\n";
  if (child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    pids += std::to_string(pid) + "\n";
  }
  if (!pidfile.empty()) (void)base::WriteFileAtomic(pidfile, pids, 0644);
  std::printf("fakecomponent %s started, pid %d\n", name.c_str(), static_cast<int>(::getpid()));
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    if (r.path() == "/health") {
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ready_after)) {
        base::http::PlainError(w, "warming up", 503);
        return;
      }
      (void)w.Write("ok\n");
      return;
    }
    (void)w.Write(name + " pid " + std::to_string(::getpid()) + "\n");
  });
  if (!unix_path.empty()) {
    // A socket left by an earlier run is replaced, as servers do.
    ::unlink(unix_path.c_str());
    if (auto s = server.ListenUnix(unix_path); !s) {
      std::fprintf(stderr, "fakecomponent: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  if (!listen.empty()) {
    if (auto s = server.Listen(listen); !s) {
      std::fprintf(stderr, "fakecomponent: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  if (exits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    std::_Exit(exit_code);
  }
  for (;;) ::pause();
}
