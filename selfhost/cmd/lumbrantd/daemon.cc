#include "selfhost/cmd/lumbrantd/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/flags.h"
#include "base/http/proxy.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/entry/entry.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::lumbrantd {

using namespace std::chrono_literals;

namespace {

// How long a failed start stays readable over the control socket before the process exits.
constexpr auto kFailedLinger = 3s;
// Pause after a listener failed, before the process exits.
constexpr auto kListenerFailurePause = 1s;
// Shared limit for shutting the entry servers down.
constexpr auto kShutdownLimit = 5s;
// Limit for reading a request's header on an entry listener.
constexpr auto kEntryHeaderTimeout = 30s;
// Requests the entry serves at once. A relayed request holds a handler until its upstream's answer
// begins (a WebSocket, and a body streamed up, for their whole life, on a thread), while an answer
// body waiting for its client holds none; the cap is set by the work in progress the entry should
// carry, not by CPUs.
constexpr int kEntryHandlers = 4096;
// Connections of one peer address open at once on an entry listener (past it, that peer's own
// idle ones are closed first): a tenth of the server's default cap, many browsers' worth.
constexpr int kEntryPeerConnections = 1000;
// How often the allocator's free memory is looked at, and how much of it may stay held.
constexpr auto kTrimPeriod = 5s;
constexpr size_t kTrimSlack = size_t{1} << 20;

}  // namespace

std::shared_ptr<entry::Handler> newEntry(const instance::Entry& e, std::shared_ptr<entry::Gate> gate,
                                         const base::Logger& log, bool remote) {
  // Over the remote listener there are no previews and nobody is a local user.
  return std::make_shared<entry::Handler>(entry::Config{
      .backend = e.backend,
      .frontend = e.frontend,
      .dovreld = e.dovreld,
      .gitea_socket = e.gitea_socket,
      .preview_domain = remote ? "" : e.preview_domain,
      .entry_key = e.entry_key,
      .loopback_key = remote ? "" : e.loopback_key,
      .tls = remote,
      .gate = std::move(gate),
      .log = log,
      // The remote listener reads no body ahead: its guard paces uploads as they arrive.
      .held_body = remote ? base::http::ProxyOptions{}.max_held_body
                          : (e.held_body > 0 ? static_cast<size_t>(e.held_body) : entry::kHeldBody),
      .max_streams_per_peer = e.streams_per_peer > 0 ? e.streams_per_peer : entry::kStreamsPerPeer,
  });
}

void boundEntry(const instance::Entry& e, std::shared_ptr<entry::Handler> h, bool remote, base::http::ServerOptions& o) {
  o.screen = [h](const base::http::Request& r) { return h->Screen(r); };
  if (!remote) o.read_ahead = [h](const base::http::Request& r) { return h->ReadAhead(r); };
  o.body_caller = [h](const base::http::Request& r) { return h->BodyCaller(r); };
  o.max_connections = e.max_connections > 0 ? static_cast<size_t>(e.max_connections) : 0;
  o.max_connections_per_peer =
      static_cast<size_t>(e.max_connections_per_peer > 0 ? e.max_connections_per_peer : kEntryPeerConnections);
  // Requests run at once for one caller: the owner the gate has verified gets an eighth of the
  // handlers, and everyone else counts against the pool of their address (on the remote
  // listener, the client's address from the PROXY header) with half of that. Answers nobody
  // reads, or relayed requests that hang, from a few addresses cannot take every handler.
  o.max_handlers_per_caller = static_cast<size_t>(std::max(2, (o.max_handlers > 0 ? o.max_handlers : kEntryHandlers) / 8));
}

namespace {

// Waits for SIGTERM, SIGINT and SIGHUP (blocked in every thread) on a thread of its own; the
// first one calls its action, later ones are taken and dropped.
class signalWatcher {
 public:
  signalWatcher(base::Logger log, std::function<void()> action) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sfd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this, log, action = std::move(action)] {
      bool first = true;
      for (;;) {
        struct pollfd fds[2] = {{sfd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        struct signalfd_siginfo info {};
        if (::read(sfd_.get(), &info, sizeof(info)) != sizeof(info)) continue;
        if (!first) continue;
        first = false;
        log.Info("signal", {{"sig", base::SignalName(static_cast<int>(info.ssi_signo))}});
        action();
      }
    });
  }
  ~signalWatcher() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }

 private:
  base::UniqueFd sfd_;
  base::UniqueFd wake_;
  std::thread thread_;
};

std::string listText(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

}  // namespace

Daemon::Daemon(base::Logger log, instance::File file, std::string instance_path, Settings settings)
    : log_(std::move(log)),
      file_(std::move(file)),
      instance_path_(std::move(instance_path)),
      ctx_(base::Context::Background().WithCancel()),
      settings_(std::move(settings)) {}

Daemon::~Daemon() {
  ctx_.Cancel();
  joinTasks();
  if (control_) control_->Close();
}

void Daemon::setPhase(std::string phase, std::string error) {
  std::lock_guard lock(phase_mu_);
  phase_ = std::move(phase);
  error_ = std::move(error);
}

void Daemon::requestStop() {
  {
    std::lock_guard lock(phase_mu_);
    if (stop_) return;
    stop_ = true;
  }
  stop_cv_.notify_all();
  ctx_.Cancel();
}

bool Daemon::waitStop(std::optional<base::Duration> d) {
  std::unique_lock lock(phase_mu_);
  if (!d) {
    stop_cv_.wait(lock, [this] { return stop_; });
    return true;
  }
  return stop_cv_.wait_for(lock, *d, [this] { return stop_; });
}

control::Status Daemon::status() {
  control::Status s;
  {
    std::lock_guard lock(phase_mu_);
    s.phase = phase_;
    s.error = error_;
  }
  s.components = supervisor_ ? supervisor_->Statuses() : std::vector<super::Status>{};
  s.pid = static_cast<int>(::getpid());
  s.version = version::Text();
  s.started = base::In(started_, base::Zone::kLocal);
  s.listen = file_.entry.listen;
  s.remote = remoteStatus(s.phase, s.components);
  s.update = updateStatus();
  return s;
}

base::Result<std::vector<std::unique_ptr<base::http::Server>>> Daemon::listen() {
  std::vector<std::unique_ptr<base::http::Server>> servers;
  auto entry = newEntry(file_.entry, gate_, log_, false);
  base::http::Handler handler = [entry](base::http::Request& r, base::http::ResponseWriter& w) {
    entry->ServeHTTP(r, w);
  };
  for (size_t i = 0; i < file_.entry.listen.size(); i++) {
    const std::string& addr = file_.entry.listen[i];
    base::Logger log = log_;
    base::http::ServerOptions o{.read_header_timeout = kEntryHeaderTimeout,
                                .error_log = [log, addr](std::string_view err) {
                                  log.Error("entry: serve", {{"addr", addr}, {"err", err}});
                                },
                                .max_handlers = kEntryHandlers};
    boundEntry(file_.entry, entry, false, o);
    auto server = std::make_unique<base::http::Server>(handler, std::move(o));
    auto bound = server->Listen(addr);
    if (!bound) {
      if (i == 0) return base::Fail(bound.error());
      log_.Warn("entry: cannot listen", {{"addr", addr}, {"err", bound.error()}});
      continue;
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

void Daemon::shutdown(std::vector<std::unique_ptr<base::http::Server>>& servers) {
  base::Context limit = base::Context::Background().WithTimeout(kShutdownLimit);
  for (auto& server : servers) {
    if (limit.Done()) {
      server->Close();
    } else if (base::Status st = server->Shutdown(limit); !st && !st.error().Is(base::http::kServerClosed)) {
      // Their handlers may still run when the process ends; it ends without destructors (main).
      log_.Warn("entry: requests cut off at the stop", {{"listen", listText(server->addrs())}, {"err", st.error()}});
    }
  }
}

int Daemon::run() {
  const std::string& state_dir = file_.state_dir;
  if (auto s = base::MkdirAll(state_dir, 0700); !s) {
    log_.Error("state dir", {{"err", s.error()}});
    return 1;
  }
  (void)::chmod(state_dir.c_str(), 0700);
  started_ = base::Now();
  gate_ = entry::newGate(file_, log_);
  supervisor_ = std::make_unique<super::Supervisor>(super::Settings{
      .log_dir = base::Join(state_dir, "log"), .pid_dir = base::Join(state_dir, "pids"), .log = log_});

  control::Server::Operations ops;
  ops.status = [this] { return status(); };
  ops.stop = [this] { requestStop(); };
  ops.restart = [this](std::string_view name) { return supervisor_->Restart(name); };
  // Without an update section the socket answers that the installation cannot update itself.
  if (file_.update) ops.update = [this] { return startUpdate(); };
  control_ = std::make_unique<control::Server>(file_.ControlPath(), std::move(ops));
  if (auto s = control_->Serve(); !s) {
    log_.Error("control socket", {{"err", s.error()}});
    control_.reset();
    return 1;
  }

  signalWatcher signals(log_, [this] { requestStop(); });
  log_.Info("lumbrantd starting",
            {{"version", version::Text()}, {"pid", ::getpid()}, {"instance", instance_path_}});

  if (auto s = supervisor_->Start(ctx_, file_.components); !s) {
    setPhase("failed", s.error().message());
    log_.Error("start failed", {{"err", s.error()}});
    waitStop(kFailedLinger);
    ctx_.Cancel();
    control_->Close();
    return 1;
  }

  // The entry listeners open once every component is up, then the remote listener.
  auto servers = listen();
  if (servers && file_.remote) {
    auto remote = listenRemote();
    if (remote) {
      servers->push_back(std::move(*remote));
    } else {
      shutdown(*servers);
      servers = base::Fail(remote.error());
    }
  }
  if (!servers) {
    setPhase("failed", servers.error().message());
    log_.Error("entry", {{"err", servers.error()}});
    supervisor_->Stop();
    std::this_thread::sleep_for(kListenerFailurePause);
    ctx_.Cancel();
    control_->Close();
    return 1;
  }

  setPhase("running", "");
  log_.Info("lumbrantd running", {{"listen", listText(file_.entry.listen)}});
  startHeartbeat();
  // A burst through the entry (bodies read ahead, answers relayed) leaves the allocator holding
  // what it freed; it goes back to the system within seconds.
  spawn([ctx = ctx_] { base::TrimMallocUntil(ctx, kTrimPeriod, kTrimSlack); });

  waitStop(std::nullopt);
  setPhase("stopping", "");
  shutdown(*servers);
  supervisor_->Stop();
  ctx_.Cancel();
  joinTasks();
  log_.Info("lumbrantd stopped");
  control_->Close();
  return 0;
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  if (args[0] == "version" || args[0] == "--version") {
    std::printf("lumbrantd %s\n", version::Text().c_str());
    return 0;
  }
  if (args[0] != "run") {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  base::FlagSet flags("run");
  std::string instance_path;
  flags.StringVar(&instance_path, "instance", "", "instance file");
  if (auto s = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !s) {
    return s.error().Is(base::kFlagHelp) ? 0 : 2;
  }
  if (instance_path.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }

  base::Logger log(base::Level::kInfo);
  auto file = instance::Load(instance_path);
  if (!file) {
    log.Error("instance", {{"err", file.error()}});
    return 2;
  }
  Daemon d(log, std::move(*file), instance_path);
  return d.run();
}

}  // namespace lumbrant::lumbrantd
