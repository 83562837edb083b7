// fakeagent: a scriptable stand-in for the coding agent a session holder runs.
//
//   fakeagent [--banner=TEXT] [--bytes=N] [--echo] [--commands] [--winch] [--env]
//             [--ignore=HUP,TERM] [--child=SECONDS] [--child-ignore=HUP,TERM] [--pidfile=PATH]
//             [--exit=CODE] [--after=MS] [--sleep=MS] [--signals=PATH] [--record=PATH] [--run=CMD]
//
// In order: runs CMD of --run with /bin/sh -c and waits for it (its output discarded: what it
// finds it writes to files of its choosing), writes its pid (and its background child's) to --pidfile, switches its terminal to
// raw mode (so byte counts are exact and only it echoes), prints the banner and a CR LF, prints N
// bytes of a fixed pattern (no line breaks), prints its environment (--env), its window size
// ("size COLSxROWS") at start and on every change (--winch), then echoes what it reads (--echo).
// With --exit it exits with CODE after --after milliseconds (0 by default); otherwise it runs until
// a signal ends it. --sleep delays everything by MS. --child leaves a process in its group that
// sleeps SECONDS and ignores the signals of --child-ignore. --signals appends the name of every
// SIGHUP and SIGTERM it gets ("HUP", "TERM", one a line) to PATH, ignored ones included; one that
// is not ignored then ends it as it would have without the record. So a test learns which signal
// ended it without timing the signals.
//
// --record appends every read of its input to PATH as one line: the milliseconds since its start
// (a steady clock), a space, and the bytes read, control bytes written as \xNN; so a test sees
// what reached the agent as one keystroke and what came later. It may go with --echo.
//
// --commands (instead of --echo) reads its input as lines of commands, as an agent would act:
//   status TEXT   writes the status escape ESC ] 7501 ; TEXT BEL
//   status-st TEXT  the same ended by ESC backslash
//   split TEXT    writes ESC ] 7501 ; TEXT BEL in two writes 100 ms apart (cut in TEXT's middle)
//   spawn CMD     runs CMD in the background the way the agent's shell tool does:
//                 bash -c '<source a shell snapshot> && eval <CMD quoted> && pwd -P'
//   zombie        starts a child that exits at once and is never waited for; prints "zombie PID"
//   say TEXT      prints TEXT
//   flood N       prints N bytes of the fixed pattern, then "flood done" on a line of its own
//   stream        prints 4096 bytes of the fixed pattern at a time, about one such block a
//                 millisecond, until input is waiting; then "stream done" on a line of its own
//   exit CODE     exits with CODE
// Input that begins with ESC (an answer of the holder) is printed as "answer " and its bytes,
// control bytes written as \xNN.
//
// Standing in for the agent a session starts: `fakeagent --version` prints the text of
// $HOME/.fakeagent/version, or "2.1.0 (Claude Code)" when that file is missing. The agent's own
// options (--session-id ID, --resume ID, --permission-mode M, --append-system-prompt-file F,
// --settings F, --name N, --add-dir D) are accepted and ignored, and the lines of
// $HOME/.fakeagent/args are taken as further options of the list above, so a test picks the
// behaviour of an agent that a session service starts. When the folder $HOME/.fakeagent/starts
// exists, each start leaves a record there for the test to check: the file N (1, 2, ... the
// first free number) with the lines "cwd DIR", "arg ARG" per argument and "env NAME=VALUE" per
// variable, and N.settings, a copy of the --settings file as it was at the start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t winched = 0;

void onWinch(int) { winched = 1; }

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(100);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void ignoreList(std::string_view list) {
  if (list.find("HUP") != std::string_view::npos) ::signal(SIGHUP, SIG_IGN);
  if (list.find("TERM") != std::string_view::npos) ::signal(SIGTERM, SIG_IGN);
}

int signalsFd = -1;                    // --signals file, open for appending
volatile sig_atomic_t ignoredHup = 0;  // whether --ignore named the signal
volatile sig_atomic_t ignoredTerm = 0;

void onRecordedSignal(int sig) {
  const char* name = sig == SIGHUP ? "HUP\n" : "TERM\n";
  (void)!::write(signalsFd, name, std::strlen(name));
  if ((sig == SIGHUP && ignoredHup) || (sig == SIGTERM && ignoredTerm)) return;
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with the default action once this handler returns
}

// Records SIGHUP and SIGTERM in path (after ignoreList, whose choices it keeps).
void recordSignals(const std::string& path) {
  signalsFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (signalsFd < 0) {
    std::perror("fakeagent: --signals");
    std::exit(2);
  }
  struct sigaction old {};
  ::sigaction(SIGHUP, nullptr, &old);
  ignoredHup = old.sa_handler == SIG_IGN;
  ::sigaction(SIGTERM, nullptr, &old);
  ignoredTerm = old.sa_handler == SIG_IGN;
  struct sigaction sa {};
  sa.sa_handler = onRecordedSignal;
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void printSize() {
  struct winsize ws {};
  ::ioctl(0, TIOCGWINSZ, &ws);
  writeAll("size " + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + "\r\n");
}

// Quotes text as one shell word.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Prints n bytes of a fixed pattern (the letters a to z over and over, no line breaks).
void writePattern(long long n) {
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<long long>(n, static_cast<long long>(block.size())));
    writeAll(std::string_view(block.data(), k));
    n -= static_cast<long long>(k);
  }
}

void runCommand(std::string_view line) {
  auto arg = [&](std::string_view name) -> std::optional<std::string> {
    if (!line.starts_with(name)) return std::nullopt;
    std::string_view rest = line.substr(name.size());
    if (rest.empty()) return std::string();
    if (rest[0] != ' ') return std::nullopt;
    return std::string(rest.substr(1));
  };
  if (auto t = arg("status-st")) {
    writeAll("\x1b]7501;" + *t + "\x1b\\");
  } else if (auto t = arg("status")) {
    writeAll("\x1b]7501;" + *t + "\a");
  } else if (auto t = arg("split")) {
    const std::string whole = "\x1b]7501;" + *t + "\a";
    writeAll(whole.substr(0, whole.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writeAll(whole.substr(whole.size() / 2));
  } else if (auto t = arg("spawn")) {
    const std::string script = "true /tmp/.agent/shell-snapshots/snapshot-bash-1.sh && eval " + shellQuote(*t) +
                               " < /dev/null && pwd -P >/dev/null";
    if (::fork() == 0) {
      sigset_t winch;
      ::sigemptyset(&winch);
      ::sigaddset(&winch, SIGWINCH);
      ::sigprocmask(SIG_UNBLOCK, &winch, nullptr);
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  } else if (arg("zombie")) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    writeAll("zombie " + std::to_string(pid) + "\r\n");
  } else if (auto t = arg("say")) {
    writeAll(*t + "\r\n");
  } else if (auto t = arg("flood")) {
    writePattern(std::atoll(t->c_str()));
    writeAll("\r\nflood done\r\n");
  } else if (arg("stream")) {
    for (;;) {
      struct pollfd in = {0, POLLIN, 0};
      if (::poll(&in, 1, 0) != 0) break;  // input waiting, or the terminal is gone
      writePattern(4096);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeAll("\r\nstream done\r\n");
  } else if (auto t = arg("exit")) {
    std::exit(std::atoi(t->c_str()));
  } else {
    writeAll("unknown command\r\n");
  }
}

std::string pendingLine;

void takeInput(std::string_view in) {
  if (!in.empty() && in[0] == '\x1b') {
    std::string shown = "answer ";
    for (unsigned char c : in) {
      if (c < 0x20 || c >= 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += hex;
      } else {
        shown += static_cast<char>(c);
      }
    }
    writeAll(shown + "\r\n");
    return;
  }
  for (char c : in) {
    if (c == '\r' || c == '\n') {
      if (!pendingLine.empty()) runCommand(pendingLine);
      pendingLine.clear();
    } else {
      pendingLine += c;
    }
  }
}

bool flag(std::string_view arg, std::string_view name, std::string* value) {
  if (!arg.starts_with(name)) return false;
  arg.remove_prefix(name.size());
  if (arg.empty()) {
    value->clear();
    return true;
  }
  if (arg[0] != '=') return false;
  *value = std::string(arg.substr(1));
  return true;
}

// Returns the file at $HOME/<rel>, or nullopt when there is none.
std::optional<std::string> homeFile(const char* rel) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  FILE* f = std::fopen((std::string(home) + "/" + rel).c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Leaves the record of this start in $HOME/.fakeagent/starts when that folder exists.
void recordStart(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  const std::string dir = std::string(home) + "/.fakeagent/starts";
  int fd = -1;
  std::string path;
  for (int n = 1; fd < 0 && n < 10000; ++n) {
    path = dir + "/" + std::to_string(n);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return;  // no such folder: nothing is recorded
  }
  if (fd < 0) return;
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string text = std::string("cwd ") + cwd + "\n";
  std::string settings;
  for (int i = 1; i < argc; ++i) {
    text += std::string("arg ") + argv[i] + "\n";
    if (std::string_view(argv[i]) == "--settings" && i + 1 < argc) settings = argv[i + 1];
  }
  for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
  if (!settings.empty()) {
    FILE* in = std::fopen(settings.c_str(), "r");
    FILE* out = std::fopen((path + ".settings").c_str(), "w");
    char buf[4096];
    for (size_t n; in != nullptr && out != nullptr && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
      std::fwrite(buf, 1, n, out);
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
  }
  // The record appears whole: written under a temporary name, then renamed over the claimed one.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f != nullptr) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ::rename(tmp.c_str(), path.c_str());
  }
  ::close(fd);
}

// The agent's own options, each followed by a value.
bool agentOption(std::string_view a) {
  for (std::string_view o : {"--session-id", "--resume", "--permission-mode", "--append-system-prompt-file", "--settings",
                             "--name", "--add-dir"}) {
    if (a == o) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    writeAll(homeFile(".fakeagent/version").value_or("2.1.0 (Claude Code)\n"));
    return 0;
  }
  recordStart(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (agentOption(argv[i])) {
      ++i;
      continue;
    }
    args.emplace_back(argv[i]);
  }
  if (std::optional<std::string> extra = homeFile(".fakeagent/args")) {
    size_t start = 0;
    while (start < extra->size()) {
      size_t end = extra->find('\n', start);
      if (end == std::string::npos) end = extra->size();
      if (end > start) args.push_back(extra->substr(start, end - start));
      start = end + 1;
    }
  }
  std::string banner, bytes, ignore, child, childIgnore, pidfile, exitCode, after, sleepMs, signalsPath, record, run, v;
  bool echo = false, commands = false, winch = false, env = false, hasExit = false;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (flag(a, "--banner", &v)) banner = v;
    else if (flag(a, "--bytes", &v)) bytes = v;
    else if (flag(a, "--echo", &v)) echo = true;
    else if (flag(a, "--commands", &v)) commands = true;
    else if (flag(a, "--winch", &v)) winch = true;
    else if (flag(a, "--env", &v)) env = true;
    else if (flag(a, "--ignore", &v)) ignore = v;
    else if (flag(a, "--child-ignore", &v)) childIgnore = v;
    else if (flag(a, "--child", &v)) child = v;
    else if (flag(a, "--pidfile", &v)) pidfile = v;
    else if (flag(a, "--exit", &v)) exitCode = v, hasExit = true;
    else if (flag(a, "--after", &v)) after = v;
    else if (flag(a, "--sleep", &v)) sleepMs = v;
    else if (flag(a, "--signals", &v)) signalsPath = v;
    else if (flag(a, "--record", &v)) record = v;
    else if (flag(a, "--run", &v)) run = v;
    else {
      std::fprintf(stderr, "fakeagent: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!run.empty()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!sleepMs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(sleepMs.c_str())));
  ignoreList(ignore);

  pid_t childPid = 0;
  if (!child.empty()) {
    childPid = ::fork();
    if (childPid == 0) {
      ignoreList(childIgnore);
      ::sleep(static_cast<unsigned>(std::atoi(child.c_str())));
      ::_exit(0);
    }
  }
  if (!signalsPath.empty()) recordSignals(signalsPath);
  if (!pidfile.empty()) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (childPid > 0) text += std::to_string(childPid) + "\n";
    FILE* f = std::fopen(pidfile.c_str(), "w");
    if (f != nullptr) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
  }

  struct termios tio {};
  if (::tcgetattr(0, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(0, TCSANOW, &tio);
  }

  if (!banner.empty()) writeAll(banner + "\r\n");
  if (!bytes.empty()) writePattern(std::atoll(bytes.c_str()));
  if (env) {
    for (char** e = environ; *e != nullptr; ++e) writeAll(std::string("env ") + *e + "\r\n");
    writeAll("env end\r\n");
  }
  // SIGWINCH stays blocked except while waiting in ppoll: a change that comes between the check
  // of winched and the wait still ends the wait.
  sigset_t waitMask;
  ::sigprocmask(SIG_SETMASK, nullptr, &waitMask);
  if (winch) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    ::sigaction(SIGWINCH, &sa, nullptr);
    printSize();
  }

  const auto began = std::chrono::steady_clock::now();
  auto recordRead = [&](std::string_view in) {
    std::string line = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count()) +
                       " ";
    for (unsigned char ch : in) {
      if (ch < 0x20 || ch == 0x7f || ch == '\\') {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", ch);
        line += esc;
      } else {
        line += static_cast<char>(ch);
      }
    }
    line += "\n";
    if (FILE* f = std::fopen(record.c_str(), "a"); f != nullptr) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  };
  const auto deadline = began + std::chrono::milliseconds(std::atoll(after.c_str()));
  char buf[4096];
  for (;;) {
    struct timespec left {};
    if (hasExit) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ms.count() <= 0) return std::atoi(exitCode.c_str());
      left.tv_sec = ms.count() / 1000;
      left.tv_nsec = ms.count() % 1000 * 1000000;
    }
    struct pollfd p {0, static_cast<short>(echo || commands || !record.empty() ? POLLIN : 0), 0};
    int r = ::ppoll(&p, 1, hasExit ? &left : nullptr, &waitMask);
    if (winched) {
      winched = 0;
      printSize();
    }
    if (r > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0 && !record.empty()) recordRead(std::string_view(buf, static_cast<size_t>(n)));
      if (n > 0 && commands) {
        takeInput(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n > 0 && echo) {
        writeAll(std::string_view(buf, static_cast<size_t>(n)));
      }
    } else if (r > 0) {
      // A hung-up terminal stays "ready"; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}
