/*
 * Runs one recorded command inside its run directory and writes the outcome back to manifest.json.
 * The wrapper reads the manifest, env.json and sandbox.json, lists the installed packages, starts
 * the program with its output going to output.log, passes stop signals on and finally records how
 * it ended. One signal queue is shared by the listing and the running phase, so it must exist
 * before the first thread or child does. A problem before the program starts still marks the run
 * as finished, with a note, as long as the manifest could be read.
 */
#include "research/cmd/lab/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/lab/manifest_file.h"

namespace dovrel::lab {
namespace {

using namespace std::chrono_literals;

// Applies to each listing command on its own; up to three are tried, so a listing where all of
// them hang takes about three minutes.
constexpr auto kListLimit = 60s;
constexpr mode_t kRunFileMode = 0660;

void errLine(const std::string& text) { (void)base::WriteAll(2, text + "\n"); }

std::string now() { return base::FormatRFC3339(base::Now(), base::Zone::kLocal); }

// The stop signals of the wrapper, read from one descriptor. They are blocked from the start on,
// so a signal waits here until a phase takes it; children get them unblocked again.
class signalQueue {
 public:
  // Must be built before any thread starts: new threads inherit the blocked mask, and a thread
  // without it would take the signal with its default action and end the wrapper.
  signalQueue() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking, so take() can report an empty queue instead of waiting; close-on-exec keeps
    // the descriptor out of the children.
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  // Returns the descriptor that polls readable while a signal waits.
  int fd() const { return fd_.get(); }
  // Returns the next waiting signal, or 0.
  int take() {
    // Equal signals that are pending together merge in the kernel, so two quick SIGTERMs may be
    // read as one.
    struct signalfd_siginfo info;
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  base::UniqueFd fd_;
};

// Watches for a signal while the packages are listed; the first one cancels the listing.
class listingWatcher {
 public:
  // The context is a handle on the same cancellation as the caller's, so cancelling it here stops
  // the listing. The thread starts in the body, once all members exist, including those declared
  // after it.
  listingWatcher(signalQueue& q, base::Context ctx) : q_(q), ctx_(std::move(ctx)), done_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Ends the listing phase; returns the signal that arrived during it, or 0.
  int finish() {
    // An eventfd takes an 8-byte integer, and a non-zero value makes it readable, which wakes the
    // poll in loop().
    uint64_t one = 1;
    (void)!::write(done_.get(), &one, sizeof one);
    thread_.join();
    std::lock_guard lock(mu_);
    return sig_;
  }

 private:
  void loop() {
    struct pollfd fds[2] = {{q_.fd(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The end of the phase is looked at before the signal. A signal that arrives at the same
      // moment stays in the queue, and forward() later passes it to the program.
      if (fds[1].revents != 0) return;
      if (int sig = q_.take(); sig != 0) {
        {
          std::lock_guard lock(mu_);
          sig_ = sig;
        }
        ctx_.Cancel();
        return;
      }
    }
  }

  signalQueue& q_;
  base::Context ctx_;
  base::UniqueFd done_;
  std::thread thread_;
  std::mutex mu_;
  int sig_ = 0;  // guarded by mu_
};

// One package-listing command.
struct cand {
  std::string bin;    // resolved program path
  std::string label;  // the command as shown in notes
  std::vector<std::string> args;
};

// Reads a flat object of strings. A document that is just null gives an empty environment; any
// other non-object is an error.
base::Result<std::map<std::string, std::string>> readEnv(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  std::map<std::string, std::string> env;
  if (doc->is_null()) return env;
  if (auto st = base::ExpectObject(*doc, "env.json"); !st) return base::Fail(st.error());
  for (const auto& [k, v] : doc->items()) {
    if (v.is_null()) {
      env[k] = "";  // as a decoder into a map of strings stores it
      continue;
    }
    if (!v.is_string()) {
      // For {"N": 1} this gives "json: cannot unmarshal number into value of N of type string".
      return base::Fail(fmt::format("json: cannot unmarshal {} into value of {} of type string",
                                    v.is_number() ? "number" : v.type_name(), k));
    }
    env[k] = v.get<std::string>();
  }
  return env;
}

// Reads the command-line prefix of the run's sandbox from sandbox.json ({"argv": [...]}); a run
// without the file (an older dovreld, or the owner's where no sandbox can be made) has none.
base::Result<std::vector<std::string>> readSandbox(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) {
    // Only an absent file means no sandbox. Any other read error stops the run, since going on
    // would start the program without the sandbox it was meant to have.
    if (text.error().Is(base::kNotExist)) return std::vector<std::string>{};
    return base::Fail(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> argv;
  if (!doc->is_object() || !doc->contains("argv") || !(*doc)["argv"].is_array()) {
    return base::Fail("sandbox.json: argv must be a list of strings");
  }
  for (const nlohmann::json& a : (*doc)["argv"]) {
    if (!a.is_string()) return base::Fail("sandbox.json: argv must be a list of strings");
    argv.push_back(a.get<std::string>());
  }
  return argv;
}

class wrapper {
 public:
  explicit wrapper(std::string dir) : dir_(std::move(dir)), manifest_(dir_ + "/manifest.json") {}

  // Returns the program's exit code, 128 + n when signal n ended it or stopped the setup, and 1
  // for other setup failures.
  int run() {
    // Read before everything else because setupFailure() records into this manifest; if it can't
    // be read, stderr is the only place left for the message.
    auto rec = manifest_.read();
    if (!rec) {
      errLine("lab exec: 读不了运行清单：" + rec.error().message());
      return 1;
    }
    signalQueue signals;

    auto env = readEnv(dir_ + "/env.json");
    if (!env) return setupFailure("读不了 env.json：" + env.error().message());
    auto sandbox = readSandbox(dir_ + "/sandbox.json");
    if (!sandbox) return setupFailure("读不了 sandbox.json：" + sandbox.error().message());
    if (rec->argv.empty() || rec->argv[0].empty()) return setupFailure("运行清单里没有命令");
    ::umask(022);
    // Under the umask of 022 a new file with 0660 would come out as 0640, so the mode is set again
    // on the open descriptor to keep it writable for the group. O_APPEND keeps what the log
    // already holds, and the program's two streams share it.
    auto log = base::Open(dir_ + "/output.log", O_WRONLY | O_CREAT | O_APPEND, kRunFileMode);
    if (!log) return setupFailure("无法打开 output.log：" + log.error().message());
    (void)::fchmod(log->get(), kRunFileMode);
    const std::vector<std::string> envs = envList(*env);
    // Commands are looked up in the PATH from env.json, not in the wrapper's own; without one,
    // only names with a slash can be found.
    const std::string path = env->contains("PATH") ? env->at("PATH") : "";
    const std::string& cwd = rec->cwd;

    base::Context listing = base::Context::Background().WithCancel();
    std::pair<std::string, std::vector<std::string>> packages;
    int early = 0;
    {
      // The watcher lives just for the listing and must be finished before forward() reads the
      // same queue, or the two would compete for signals.
      listingWatcher watcher(signals, listing);
      packages = listPackages(listing, dir_, cwd, path, envs, *sandbox);
      early = watcher.finish();
    }
    // A stop during the listing means the program is never started. SIGTERM, for example, makes
    // the wrapper return 128 + 15 = 143.
    if (early != 0) return setupFailure(fmt::format("程序启动前收到 {}，没有运行", signalName(early)), early);

    const std::string& name = rec->argv[0];
    auto bin = lookPathIn(name, path, cwd);
    if (!bin) {
      (void)base::WriteAll(log->get(), "lab exec: " + bin.error().message() + "\n");
      return setupFailure(bin.error().message());
    }
    base::ProcessSpec ps;
    // Without a sandbox the program sees argv[0] as it was recorded, while the file started is the
    // resolved path.
    ps.argv = rec->argv;
    ps.program = *bin;
    if (!sandbox->empty()) {
      // The program runs in its person's sandbox: bwrap starts it by its path.
      ps.argv = *sandbox;
      // With a prefix of {"bwrap", "--"} and a recorded {"python", "a.py"}, the result is
      // {"bwrap", "--", "/usr/bin/python", "a.py"}: the resolved path takes the place of the
      // recorded name, and bwrap becomes the program started.
      ps.argv.push_back(*bin);
      ps.argv.insert(ps.argv.end(), rec->argv.begin() + 1, rec->argv.end());
      ps.program = ps.argv.front();
    }
    ps.env = envs;
    ps.dir = cwd;
    // The program gets a group of its own, so forward() can signal it together with its children
    // without hitting the wrapper.
    ps.new_group = true;
    ps.stdin_from = base::Input::Null();
    ps.stdout_to = base::Output::Fd(log->get());
    ps.stderr_to = base::Output::Fd(log->get());
    auto proc = base::Process::Start(ps);
    if (!proc) {
      std::string why = fmt::format("无法启动 {}：{}", name, proc.error().message());
      (void)base::WriteAll(log->get(), "lab exec: " + why + "\n");
      return setupFailure(why);
    }
    // The program is already running here, so a failed write is reported and the run goes on.
    if (auto st = manifest_.update({{"pid", proc->pid()}}, {}); !st) {
      errLine("lab exec: 无法写入运行清单：" + st.error().message());
    }

    int forwarded = 0;
    base::ExitStatus status = forward(signals, *proc, &forwarded);

    std::map<std::string, nlohmann::json> finish = {
        {"state", "finished"}, {"finished_at", now()}, {"packages_file", packages.first}, {"signal", ""}};
    // bwrap ends as 128 + n when a signal n ended the program inside: told as that signal, as it
    // is without a sandbox (a program that itself exits with such a code reads the same).
    if (!sandbox->empty() && status.signal == 0 && status.code > 128 && status.code <= 128 + 64) {
      status.signal = status.code - 128;
      status.code = -1;
    }
    int code;
    if (status.signal != 0) {
      finish["exit_status"] = -1;
      finish["signal"] = signalName(status.signal);
      code = 128 + status.signal;
    } else {
      finish["exit_status"] = status.code;
      // The program got a signal but ended by itself: its own exit code stays, and the signal is
      // noted beside it. A program that handles SIGTERM and exits with 0 is recorded as status 0,
      // signal SIGTERM.
      if (forwarded != 0) finish["signal"] = signalName(forwarded);
      code = status.code;
    }
    if (auto st = manifest_.update(finish, packages.second); !st) {
      errLine("lab exec: 无法写入运行清单：" + st.error().message());
    }
    return code;
  }

 private:
  // Passes every signal on to the program's group until the program ends; returns how it ended
  // and sets *first to the first signal passed on.
  base::ExitStatus forward(signalQueue& signals, base::Process& proc, int* first) {
    struct pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {proc.pidfd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // Once the program has ended, signals still waiting are left alone, as there is nothing more
      // to pass them to.
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        // One wake-up can stand for several waiting signals, so the queue is emptied before
        // polling again.
        while (int sig = signals.take()) {
          (void)proc.SignalGroup(sig);
          if (*first == 0) *first = sig;
        }
      }
    }
    auto st = proc.Wait();
    return st ? *st : base::ExitStatus{};
  }

  // Ends a run whose program never started: state finished, exit status -1, and the reason both as
  // a note in the manifest and on stderr. If the manifest can't be written either, the code is
  // still returned.
  int setupFailure(const std::string& note, int sig = 0) {
    std::map<std::string, nlohmann::json> keys = {{"state", "finished"},
                                                  {"finished_at", now()},
                                                  {"exit_status", -1},
                                                  {"signal", sig != 0 ? signalName(sig) : ""}};
    if (auto st = manifest_.update(keys, {note}); !st) {
      errLine("lab exec: 无法写入运行清单：" + st.error().message());
    }
    errLine("lab exec: " + note);
    return sig != 0 ? 128 + sig : 1;
  }

  std::string dir_;
  manifestFile manifest_;
};

}  // namespace

// The numbers are those of Linux on common machines such as x86-64; a number not listed, 34 for
// example, reads "SIG34".
std::string signalName(int sig) {
  static const std::map<int, std::string_view> names = {
      {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},  {4, "SIGILL"},   {5, "SIGTRAP"},  {6, "SIGABRT"},
      {7, "SIGBUS"},   {8, "SIGFPE"},   {9, "SIGKILL"},  {10, "SIGUSR1"}, {11, "SIGSEGV"}, {12, "SIGUSR2"},
      {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"}, {24, "SIGXCPU"}, {25, "SIGXFSZ"}};
  if (auto it = names.find(sig); it != names.end()) return std::string(it->second);
  return fmt::format("SIG{}", sig);
}

// Searches from the end and returns the line trimmed: "a\n b \n\n" gives "b". Text with nothing
// but blanks gives "".
std::string lastNonEmpty(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;  // a std::map is already in byte order of its keys
}

// An execute bit for owner, group or others is enough; whether the current user may run the file
// shows only when it is started.
bool isExecFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

// Finds a command as a shell would, but for the program's PATH and directory. A name with a slash
// skips the PATH, and a relative one is taken from cwd.
base::Result<std::string> lookPathIn(std::string_view name, std::string_view path, std::string_view cwd) {
  if (name.find('/') != std::string_view::npos) {
    std::string p = base::IsAbs(name) ? std::string(name) : base::Join(cwd, name);
    if (!isExecFile(p)) return base::Fail(fmt::format("{} 不是可执行文件", name));
    return p;
  }
  // An unset or empty PATH finds nothing. It has to be caught here, because an empty entry below
  // stands for cwd.
  if (!path.empty()) {
    for (std::string_view dir : base::Split(path, ":")) {
      // With cwd /w, "/usr/bin::bin" is searched as /usr/bin, then /w, then /w/bin.
      std::string d = dir.empty() ? std::string(cwd) : (base::IsAbs(dir) ? std::string(dir) : base::Join(cwd, dir));
      std::string p = base::Join(d, name);
      if (isExecFile(p)) return p;
    }
  }
  return base::Fail(fmt::format("在程序环境的 PATH 里找不到命令 {}", name));
}

// Tries the package tools in turn and stores the output of the first that succeeds. Returns the
// file name with no notes, or "" with notes that say why there is no list. Failures of earlier
// tools are dropped once a later one works.
std::pair<std::string, std::vector<std::string>> listPackages(const base::Context& ctx, const std::string& dir,
                                                              const std::string& cwd, const std::string& path,
                                                              const std::vector<std::string>& env,
                                                              const std::vector<std::string>& sandbox) {
  std::vector<cand> cands;
  // python3 stands in only when python can't be found; a python that is found but fails leads on
  // to uv and conda.
  if (auto py = lookPathIn("python", path, cwd)) {
    cands.push_back({*py, "python -m pip freeze", {"-m", "pip", "freeze"}});
  } else if (auto py3 = lookPathIn("python3", path, cwd)) {
    cands.push_back({*py3, "python3 -m pip freeze", {"-m", "pip", "freeze"}});
  }
  if (auto uv = lookPathIn("uv", path, cwd)) cands.push_back({*uv, "uv pip freeze", {"pip", "freeze"}});
  if (auto conda = lookPathIn("conda", path, cwd)) cands.push_back({*conda, "conda list --export", {"list", "--export"}});
  if (cands.empty()) return {"", {"程序环境的 PATH 里没有 python、uv 或 conda，没有记录软件包列表"}};

  std::vector<std::string> notes;
  for (const cand& c : cands) {
    // After a stop signal no further tool is started; the caller sees the signal through the
    // watcher and ignores this result.
    if (ctx.Done()) break;
    base::ProcessSpec ps;
    ps.argv = sandbox;
    // The tools run behind the same sandbox prefix as the program. With an empty prefix the tool
    // itself is first and becomes the program.
    ps.argv.push_back(c.bin);
    ps.argv.insert(ps.argv.end(), c.args.begin(), c.args.end());
    ps.program = ps.argv.front();
    ps.env = env;
    ps.dir = cwd;
    ps.new_group = true;
    ps.cancel = base::CancelMode::kKillGroup;
    ps.wait_delay = 2s;
    ps.stdout_to = base::Output::Capture();
    ps.stderr_to = base::Output::Capture();
    base::Context limited = ctx.WithTimeout(kListLimit);
    auto res = base::Run(limited, ps);
    limited.Cancel();
    if (res) {
      if (auto st = base::WriteFileAtomic(dir + "/packages.txt", res->stdout_text, kRunFileMode); !st) {
        // A failed write ends the listing, since the output of another tool would have to go to
        // the same file.
        notes.push_back("无法写入 packages.txt：" + st.error().message());
        return {"", notes};
      }
      return {"packages.txt", {}};
    }
    // If the tool ran, the error carries its result, and the last non-empty line of stderr becomes
    // the reason; for a Python traceback that is the line naming the error. Otherwise the error's
    // own message is used.
    const base::ProcessResult* r = res.error().As<base::ProcessResult>();
    std::string why = r != nullptr ? lastNonEmpty(r->stderr_text) : "";
    if (why.empty()) why = res.error().message();
    notes.push_back(fmt::format("命令 {} 失败：{}", c.label, why));
  }
  return {"", notes};
}

int execRun(const std::string& dir) { return wrapper(dir).run(); }

int runExec(const std::vector<std::string>& args) {
  base::FlagSet flags("lab exec");
  std::string runDir;
  flags.StringVar(&runDir, "run-dir", "", "运行目录");
  if (!flags.Parse(args)) return 2;
  // The directory must be absolute and no further words may follow; anything else is a usage error
  // with code 2. Clean turns "/r/1/" into "/r/1" before the file names are appended.
  if (!runDir.empty() && flags.Args().empty() && runDir.starts_with("/")) return execRun(base::Clean(runDir));
  std::fputs("用法：lab exec --run-dir <绝对路径>（平台内部使用）\n", stderr);
  return 2;
}

}  // namespace dovrel::lab
