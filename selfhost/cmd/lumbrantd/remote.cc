// The daemon's side of remote access: the remote listener with its guard, the certificate
// renewal, the remote part of the status, the login notice, and what a refusal of the machine by
// the account site stops.
#include <unistd.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrantd/daemon.h"
#include "selfhost/cmd/lumbrantd/heartbeat.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/entry/entry.h"
#include "selfhost/internal/entry/gate.h"
#include "selfhost/internal/peer/peer.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/remote/guard.h"
#include "selfhost/internal/remote/loader.h"
#include "selfhost/internal/remote/proxy.h"
#include "selfhost/internal/remote/tunnel_state.h"

namespace lumbrant::lumbrantd {

using namespace std::chrono_literals;

namespace {

// Limits of the remote listener's connections: the headers of a request, and a kept-alive
// connection's wait for its next one. Bodies and answers have no limit as a whole, so long
// transfers and WebSockets go on.
constexpr auto kRemoteHeaderTimeout = 30s;
constexpr auto kRemoteIdleTimeout = 300s;
// Requests the remote listener serves at once (as the entry's).
constexpr int kRemoteHandlers = 4096;
// Limit of one login notice to the platform server.
constexpr auto kNoticeLimit = 10s;

const char kCredentialsLost[] =
    "这台机器的凭据已失效（被吊销或凭据文件不在了），远程地址用不了：lumbrant remote off 恢复本机免登录，或 lumbrant "
    "link 重新绑定";

// Only gathers the configured paths. The listener, the renewal and the status all go through it,
// so they look at the same files.
remote::Cert certOf(const instance::Remote& r) {
  return remote::Cert{.KeyPath = r.cert_key, .ChainPath = r.cert_chain, .MetaPath = r.cert_meta};
}

// Tells the platform server about a login over the remote address; nothing is retried.
void noticeRemoteLogin(const instance::Remote& r, const std::string& backend, const base::Logger& log,
                       const std::string& ip, const std::string& user_agent) {
  // Read at each login rather than once at the start, so a replaced key file is used from the next
  // notice on.
  auto key = base::ReadFileLimited(r.service_key_file, 4096);
  if (!key) {
    log.Warn("remote: cannot read the service key for the login notice", {{"err", key.error()}});
    return;
  }
  nlohmann::ordered_json body = {{"client_ip", ip}, {"user_agent", user_agent}, {"workspace_slug", r.workspace_slug}};
  auto req = base::http::ClientRequest::JSON("POST", "http://" + backend + "/api/dovrel/internal/lumbrant/remote-login",
                                              body);
  if (!req) return;
  req->headers.Set("X-Dovrel-Service-Key", base::TrimSpace(*key));
  req->max_body = 0;
  // The request carries the service key, so it goes straight to the backend and not through a
  // proxy named in the environment.
  base::http::Client client({.timeout = kNoticeLimit, .env_proxy = false});
  // Not tied to the daemon's context: a stop does not cancel the notice, and kNoticeLimit alone
  // bounds it.
  auto answer = client.Do(base::Context::Background(), *req);
  if (!answer) {
    log.Warn("remote: login notice failed", {{"err", answer.error()}});
  } else if (answer->status >= 200 && answer->status < 300) {
    log.Info("remote login", {{"client", ip}});
  } else {
    log.Warn("remote: login notice refused", {{"status", answer->status}});
  }
}

}  // namespace

// Needs file_.remote to be set. The certificate is loaded first, so without one nothing listens
// and the caller gets the reason. On success the server is already bound and belongs to the
// caller, and the renewal thread is running.
base::Result<std::unique_ptr<base::http::Server>> Daemon::listenRemote() {
  const instance::Remote& rs = *file_.remote;
  const remote::Cert cert = certOf(rs);
  auto loader = remote::Loader::New(cert);
  if (!loader) return base::Fail(base::Error("no machine certificate\n" + loader.error().message()).WithCause(loader.error()));
  loader_ = std::move(*loader);

  const instance::Entry& e = file_.entry;
  auto guard = remote::Guard::New();
  guard->LanHint = rs.lan_hint;
  // Captures copies of the settings, backend and logger, so the callback needs neither the Daemon
  // nor this call's locals when a login comes later.
  guard->OnLogin = [rs, backend = e.backend, log = log_](const std::string& ip, const std::string& ua) {
    noticeRemoteLogin(rs, backend, log, ip, ua);
  };
  base::Logger log = log_;
  const std::string addr = rs.listen;
  auto entry = newEntry(e, gate_, log_, true);
  base::http::ServerOptions o{.read_header_timeout = kRemoteHeaderTimeout,
                              .error_log = [log, addr](std::string_view err) {
                                log.Error("remote: serve", {{"addr", addr}, {"err", err}});
                              },
                              .idle_timeout = kRemoteIdleTimeout,
                              .max_handlers = kRemoteHandlers};
  boundEntry(e, entry, true, o);
  // Answers given from the head bypass the guard: they carry its mark of every answer too.
  o.screen = [entry](const base::http::Request& r) {
    auto a = entry->Screen(r);
    // The value is 365 days in seconds: 365 x 86400 = 31536000.
    if (a) a->headers.Set("Strict-Transport-Security", "max-age=31536000");
    return a;
  };
  auto server = std::make_unique<base::http::Server>(
      guard->Wrap([entry](base::http::Request& r, base::http::ResponseWriter& w) { entry->ServeHTTP(r, w); }),
      std::move(o));
  // Admission compares the user at the other end of a connection with the daemon's own uid. It
  // belongs to the listener, beneath HTTP, and so is separate from the guard, which judges
  // requests.
  auto admit = remote::OwnLocalPeer([](const peer::Endpoint& p, const peer::Endpoint& l) { return peer::UID(p, l); },
                                    static_cast<int>(::getuid()));
  auto bound = server->ListenTLS(rs.listen, remote::TunnelListener(loader_->TLSConfig(), std::move(admit)));
  if (!bound) return base::Fail(bound.error());

  // Started only once the listener is bound, so a failed listen leaves no renewal thread behind.
  // The task holds its own copies of cert and hosts because it outlives this call.
  spawn([this, cert, hosts = rs.hosts] { renewCert(cert, hosts); });
  log_.Info("remote access on", {{"url", rs.url}, {"listen", *bound}});
  return server;
}

// Checks at once and then after every renew_period until ctx_ ends. A failure is only logged and
// waits for the next regular check, so renew_period is also the retry interval.
void Daemon::renewCert(const remote::Cert& cert, const std::vector<std::string>& hosts) {
  do {
    if (cert.NeedsRenew(hosts, base::Now())) {
      if (auto s = obtainCert(cert, hosts); !s) {
        log_.Warn("remote: certificate renewal failed; retrying later", {{"err", s.error()}});
      } else {
        log_.Info("remote: certificate renewed", {{"hosts", "[" + base::Join(hosts, " ") + "]"}});
      }
    }
  } while (!ctx_.WaitFor(settings_.renew_period));
}

// Loads the credentials for each attempt, so a machine linked again is served by the next one, and
// after a refusal has cleared them the attempt fails here without asking the site.
base::Status Daemon::obtainCert(const remote::Cert& cert, const std::vector<std::string>& hosts) {
  if (!file_.account) return base::Fail("no account binding");
  auto creds = account::LoadCredentials(file_.account->credentials);
  if (!creds) return base::Fail(creds.error());
  return cert.Obtain(ctx_, account::Client{.site = creds->site, .api_key = creds->api_key}, hosts);
}

std::pair<std::string, std::string> Daemon::tunnelState(const instance::RemoteRelay& relay, base::Time since) {
  // The log is read before the lock is taken, so slow file access does not hold up other users of
  // the memo.
  remote::TunnelReading read = remote::TunnelState(relay.log);
  std::lock_guard lock(memo_mu_);
  if (read.found) {
    memo_[relay.name] = relayMemo{.state = read.state, .reason = read.reason, .since = since};
    return {read.state, read.reason};
  }
  // A running tunnel whose lines have left the log's end keeps what it last showed.
  if (auto it = memo_.find(relay.name); it != memo_.end() && it->second.since == since) {
    return {it->second.state, it->second.reason};
  }
  return {"starting", ""};
}

// Builds the state in layers, where a later one overrides an earlier: first the relays, then a
// failed start of the instance, last the loss of the credentials.
control::RemoteStatus Daemon::remoteStatus(const std::string& phase, const std::vector<super::Status>& components) {
  control::RemoteStatus r;
  if (!file_.remote) {
    r.state = "off";
    return r;
  }
  const instance::Remote& rs = *file_.remote;
  r.enabled = true;
  r.url = rs.url;
  r.state = "starting";
  if (auto t = certOf(rs).NotAfter()) r.cert_not_after = *t;
  int on = 0;
  std::string first_error;
  for (const auto& relay : rs.relays) {
    // Stays "starting" when the relay has no component in the list or its component is in a state
    // not handled below.
    control::RelayStatus s{.name = relay.name, .region = relay.region, .url = relay.url, .state = "starting"};
    const std::string name = instance::TunnelComponent(relay.name);
    for (const auto& c : components) {
      if (c.name != name) continue;
      if (c.state == "failed" || c.state == "backoff") {
        s.state = "error";
        s.error = c.last_exit;
      } else if (c.state == "running") {
        // For a tunnel that runs, the process state says too little, so its log decides; the
        // reason lands in the error field.
        std::tie(s.state, s.error) = tunnelState(relay, c.since);
      }
    }
    if (s.state == "on") on++;
    if (s.state == "error" && first_error.empty()) first_error = s.error;
    r.relays.push_back(std::move(s));
  }
  // One working relay is enough: with one "on" and one in "error" the whole is "on" with no error
  // of its own, and the failure shows only in that relay's entry.
  if (on > 0) {
    r.state = "on";
  } else if (!first_error.empty()) {
    r.state = "error";
    r.error = first_error;
  }
  if (phase == "failed") {
    r.state = "error";
    // A relay's error found above is more exact, so the general text only fills a gap.
    if (r.error.empty()) r.error = "实例启动失败（lumbrant logs）";
  }
  // This is how a refusal reaches the status: the heartbeat deletes the credentials file, and from
  // then on this check outranks even a relay that is still "on".
  if (file_.account && !account::LoadCredentials(file_.account->credentials)) {
    r.state = "error";
    r.error = kCredentialsLost;
  }
  return r;
}

// Runs on the heartbeat's thread. The gate's verifier is disabled first and directly, so that does
// not wait for the tunnels and also happens when remote access is not configured.
void Daemon::revoked() {
  if (gate_) gate_->verifier().Disable();
  if (!file_.remote) return;
  // The heartbeat ends without waiting for the tunnels to stop.
  spawn([this] {
    for (const auto& relay : file_.remote->relays) {
      if (supervisor_->StopComponent(instance::TunnelComponent(relay.name))) {
        log_.Warn("revoked: tunnel closed", {{"relay", relay.name}});
      }
    }
  });
}

void Daemon::startHeartbeat() {
  if (!file_.account) return;
  spawn([this] {
    Heartbeat(
        ctx_, *file_.account, log_, [this] { revoked(); },
        [this](const std::string& version) {
          // An empty version overwrites the last one, which is how a withdrawn offer disappears.
          std::lock_guard lock(offer_mu_);
          offer_ = version;
        },
        settings_.heartbeat);
  });
}

// The thread starts at once, and a running task may call this too, as revoked does from the
// heartbeat. Tasks capture this, so they must be joined before the Daemon goes away.
void Daemon::spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(task));
}

// Call it once ctx_ has ended, since the renewal and heartbeat loops run until then, and never
// from a task, which would be joining itself.
void Daemon::joinTasks() {
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(tasks_mu_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.back());
      tasks_.pop_back();
    }
    // Joined with the lock released: the task may still call spawn, which needs tasks_mu_, and
    // holding it here would deadlock. The next turn of the loop then finds the thread it added.
    t.join();
  }
}

}  // namespace lumbrant::lumbrantd
