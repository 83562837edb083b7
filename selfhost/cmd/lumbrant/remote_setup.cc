// Remote access: setting it up for a start (the tunnel, the machine certificate, the remote
// settings), `lumbrant remote on|off|status`, and the relay client's configuration that
// `lumbrant internal tunnel-config` writes before each tunnel starts.
#include <ostream>

#include "base/files.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/account/tunnel.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/remote/frpc.h"

namespace lumbrant::cli {

using namespace std::chrono_literals;

namespace {

// Limit of a tunnel request.
constexpr auto kTunnelLimit = 30s;

const char kNotBound[] = "这台机器没有绑定账号：先 lumbrant link";
const char kCredentialsLost[] =
    "这台机器的凭据已失效（被吊销或凭据文件不在了），远程地址用不了：lumbrant remote off 恢复本机免登录，或 lumbrant "
    "link 重新绑定";

// The time limit keeps a start or a tunnel configuration from hanging on a site that does not
// answer.
base::Result<account::Tunnel> fetchTunnel(const account::Credentials& creds) {
  account::Client site{.site = creds.site, .api_key = creds.api_key};
  return account::GetTunnel(base::Context::Background().WithTimeout(kTunnelLimit), site);
}

// Returns the tunnel remembered in config.json, when its relay names are still usable ones.
std::optional<account::Tunnel> remembered(const product::Config& config) {
  // Built from the relays that prepareRemote saved after its last successful fetch. One unusable
  // name rejects the whole set, so callers get either all relays or nothing.
  account::Tunnel t{.url = config.remote_url};
  for (const auto& r : config.remote_relays) {
    // config.json is a file anyone with the account can edit: its names become file names.
    if (!account::ValidRelayName(r.name)) return std::nullopt;
    t.relays.push_back({.name = r.name, .region = r.region, .url = r.url});
  }
  return t;
}

}  // namespace

// Fetches the tunnel, makes sure a certificate covers its hosts, and saves the relays in
// config.json. When the site cannot supply a tunnel, the remembered one is returned if the
// certificate on disk still serves its hosts.
base::Result<account::Tunnel> prepareRemote(App& app, const product::Layout& layout, product::Config& config,
                                            const std::optional<account::Credentials>& credentials) {
  if (!credentials) return base::Fail(kNotBound);
  auto tunnel = fetchTunnel(*credentials);
  const remote::Cert cert = remote::CertIn(layout.System());
  if (!tunnel) {
    // Checked before the fallback: a machine whose access was revoked has to bind again, even if
    // its old certificate is still usable.
    if (account::Unauthorized(tunnel.error())) return base::Fail("这台机器在账号站上已被吊销或登录失效：lumbrant link");
    if (!config.remote_url.empty()) {
      auto kept = remembered(config);
      // The empty error just stands for "nothing remembered", so that one test below covers both
      // cases; its text is not shown.
      auto hosts = kept ? account::Hosts(*kept) : base::Result<std::vector<std::string>>(base::Fail(""));
      if (hosts && cert.Usable(*hosts, base::Now())) {
        *app.out << siteMessage(tunnel.error()) << "，隧道会自动重试；本机和内网地址照常可用。\n";
        // hosts holds a value only when kept does, so the dereference is valid. The config is left
        // as it was, since it already describes this tunnel.
        return *kept;
      }
    }
    return base::Fail(siteMessage(tunnel.error()));
  }
  auto hosts = account::Hosts(*tunnel);
  if (!hosts) return base::Fail(hosts.error());
  // Renewal can be due while the present certificate still works. That is why a failed Obtain ends
  // the command only when the certificate is not usable for these hosts.
  if (cert.NeedsRenew(*hosts, base::Now())) {
    *app.out << "正在为 " << Printable(base::Join(*hosts, "、")) << " 申请证书（要几十秒）…\n";
    app.out->flush();
    account::Client site{.site = credentials->site, .api_key = credentials->api_key};
    if (auto s = cert.Obtain(base::Context::Background(), site, *hosts); !s) {
      if (!cert.Usable(*hosts, base::Now())) return base::Fail("申请证书失败：" + siteMessage(s.error()));
      *app.out << "申请新证书失败（" << siteMessage(s.error()) << "），先用现有的证书，之后自动重试。\n";
    }
  }
  const std::vector<account::Relay> relays = account::RelayList(*tunnel);
  // The first relay supplies the address shown to the user, while the full list is kept for the
  // fallback in remembered.
  config.remote_url = relays.front().url;
  config.remote_relays.clear();
  for (const auto& r : relays) config.remote_relays.push_back({.name = r.name, .region = r.region, .url = r.url});
  // This also stores the remote and remote_off values that cmdRemote set beforehand; its "on"
  // branch has no save of its own, so an earlier failure leaves config.json untouched.
  if (auto s = product::SaveConfig(layout.ConfigPath(), config); !s) return base::Fail(s.error());
  return tunnel;
}

base::Status cmdRemote(App& app, const std::vector<std::string>& args) {
  // Anything but exactly one known word gets the usage text, so the final else below can stand for
  // "off".
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "status")) return base::Fail(Usage(app));
  auto loaded = loadStarted(app);
  if (!loaded) return base::Fail(loaded.error());
  product::Layout& layout = loaded->layout;
  product::Config& config = loaded->config;
  // Asked before any setting changes, because it decides at the end whether a restart is needed.
  // It also fills in layout.Run as a side effect.
  const std::optional<control::Status> status = runningStatus(app, layout, config);
  std::ostream& out = *app.out;
  const std::string& word = args[0];

  if (word == "status") {
    const std::string url = Printable(config.remote_url);
    if (!config.remote) {
      out << "远程访问：关\n";
    } else if (status && status->remote.state == "error") {
      // What the running instance reports comes first. The credentials file is looked at only when
      // the instance is stopped or reports neither an error nor a connecting tunnel.
      out << "远程访问：开（" << url << "），但用不了：" << Printable(status->remote.error) << "\n";
    } else if (status && status->remote.state == "starting") {
      out << "远程访问：开（" << url << "），隧道正在连接\n";
    } else if (credentialsLost(layout)) {
      out << "远程访问：开（" << url << "），但" << kCredentialsLost << "\n";
    } else {
      out << "远程访问：开（" << url << "）\n";
    }
    return base::Ok();
  }

  if (word == "on") {
    auto creds = account::LoadCredentials(layout.CredentialsPath());
    // Checked before the settings are touched, so an unbound machine keeps its configuration.
    if (!creds) return base::Fail(kNotBound);
    config.remote = true;
    config.remote_off = false;
    if (auto t = prepareRemote(app, layout, config, *creds); !t) return base::Fail(t.error());
    out << "远程访问已开：" << Printable(config.remote_url) << "\n"
        << "  远程开着时本机地址也要登录；登录都用 lumbrant 账号。建议在账号站开启两步验证（TOTP）。\n"
        << "  每次经远程地址登录，收件箱里都会有一条记录。大文件（50 MB 以上）请用本机或内网地址传。\n";
  } else {
    config.remote = false;
    // With no address left, prepareRemote cannot fall back to the remembered tunnel later.
    config.remote_url.clear();
    // Records that the owner chose this, as opposed to remote access not having been set up yet.
    config.remote_off = true;
    if (auto names = base::ReadDirNames(layout.System())) {
      for (const auto& name : *names) {
        // The system directory also holds the certificate, so only names such as frpc-a.toml are
        // removed. A file that cannot be removed does not stop the switch-off.
        if (name.starts_with("frpc") && name.ends_with(".toml")) (void)base::Remove(base::Join(layout.System(), name));
      }
    }
    config.remote_relays.clear();
    if (auto s = product::SaveConfig(layout.ConfigPath(), config); !s) return base::Fail(s.error());
    out << "远程访问已关，只有本机和内网地址可用。\n";
  }
  // A stopped instance picks the saved setting up at its next start.
  if (!status) return base::Ok();
  out << "重新启动 lumbrant…\n";
  return restart(app, layout, config);
}

// Asks the site for the tunnel again instead of using the relays in config.json, so the written
// file follows the site's present parameters. It has no fallback: without credentials or an
// answer, nothing is written.
base::Status tunnelConfig(App& app, const std::vector<std::string>& args) {
  std::string relay_name, out_path, log_path;
  int64_t local_port = 0;
  base::FlagSet flags("tunnel-config");
  flags.StringVar(&relay_name, "relay", "", "the relay's name (default: the first)");
  flags.StringVar(&out_path, "out", "", "the frpc configuration file to write");
  flags.IntVar(&local_port, "local-port", 0, "the instance's tunnel port");
  flags.StringVar(&log_path, "log", "", "the frpc log file that the configuration names");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto loaded = load(app);
  if (!loaded) return base::Fail(loaded.error());
  auto creds = account::LoadCredentials(loaded->layout.CredentialsPath());
  if (!creds) return base::Fail("没有绑定账号：" + creds.error().message());
  auto tunnel = fetchTunnel(*creds);
  if (!tunnel) return base::Fail("取隧道参数失败：" + Printable(tunnel.error().message()));
  const std::vector<account::Relay> relays = account::RelayList(*tunnel);
  // Without --relay the first one is taken. With a name, the pointer stays null until a relay
  // matches, and null becomes the error below.
  const account::Relay* chosen = relay_name.empty() ? &relays.front() : nullptr;
  for (const auto& r : relays) {
    if (!relay_name.empty() && r.name == relay_name) chosen = &r;
  }
  if (chosen == nullptr) return base::Fail("账号站现在没有叫 " + relay_name + " 的中继（lumbrant remote on 重新取一遍）");
  return product::WritePrivate(out_path, remote::FrpcConfig(static_cast<int>(local_port), log_path, *chosen));
}

}  // namespace lumbrant::cli
