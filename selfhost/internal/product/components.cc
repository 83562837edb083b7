// The instance builder: everything lumbrantd runs for this install, as one instance file.
#include "base/files.h"
#include "base/shell.h"
#include "base/strings.h"
#include "base/url.h"
#include "selfhost/internal/product/product.h"
#include "selfhost/internal/remote/cert.h"

namespace lumbrant::product {

namespace {

using super::Component;

// Postgres gets an empty listen_addresses, so this number opens no TCP port; it only picks the
// name of the socket file in Run. The DATABASE_URL of the backend spells the same number out by
// hand, so the two must change together.
constexpr std::string_view kPostgresPort = "5432";

std::string port(int p) { return std::to_string(p); }
std::string local(int p) { return "127.0.0.1:" + port(p); }

// Returns the origin of a relay URL ("scheme://host[:port]"), "" when it has no scheme or host.
std::string originOf(std::string_view url) {
  auto u = base::URL::Parse(url);
  // A URL that cannot be parsed gives "" as well. Callers test for that: such a relay adds no
  // allowed origin, and the public URL stays the local one.
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

// Returns a path as a value of a URL query: the characters that would end or change the value
// are escaped, so an odd socket directory still names itself.
std::string queryValue(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a signed char, a byte from 0x80 up would be negative and c >> 4
  // would index before kHex. A blank (0x20) becomes "%20" and the two bytes of "é" become
  // "%C3%A9", while "/" passes unchanged.
  for (unsigned char c : path) {
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '&' || c == '#' || c == '+' || c == '=') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns base followed by more.
std::vector<std::string> envWith(const std::vector<std::string>& base, std::initializer_list<std::string> more) {
  // Works on a copy, because one base_env is shared by all the components. Names are not compared,
  // so a variable given in both lists appears twice, the one from more last.
  std::vector<std::string> env = base;
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The fixed part of each component, which the builder fills in.
Component templateOf(std::string_view name) {
  Component c;
  c.name = std::string(name);
  if (name == "postgres") c.ready_timeout = "60s";
  // Only the path is fixed here; Instance adds the socket it is asked on, once the run folder is
  // known.
  if (name == "gitea") c.ready.unix_path = "/api/healthz";
  return c;
}

}  // namespace

// Instance calls this only when a claude binary is known, so claude_bin is not checked here.
// remote must be the same value the entry is built with, since it decides whether the daemon gets
// the entry key.
Component Layout::daemonComponent(const Config& config, const std::string& claude_bin, const Addresses& addr,
                                  const std::vector<std::string>& base_env, const std::string& user_home,
                                  bool remote) const {
  Component c;
  c.name = "daemon";
  c.argv = {Bin("talvora"), "--profile", "lumbrant", "daemon", "start", "--foreground"};
  c.dir = System();
  // The health port given here is the one the ready check below asks, so both come from
  // addr.Daemon.
  c.env = envWith(base_env, {"TALVORA_CLAUDE_PATH=" + claude_bin,
                             "TALVORA_DOVREL_URL=http://" + local(addr.Dovreld), "TALVORA_DOVREL_TIMEOUT=60s",
                             "TALVORA_DAEMON_HEALTH_PORT=" + port(addr.Daemon), "TALVORA_DAEMON_AUTO_UPDATE=false"});
  std::vector<std::string> step{Bin("lumbrant"),
                                "internal",
                                "daemon-config",
                                "--config",
                                base::Join(user_home, ".talvora/profiles/lumbrant/config.json"),
                                "--server",
                                "http://" + local(addr.Backend),
                                "--app",
                                addr.LocalURL,
                                "--service-key-file",
                                Sys({"secrets", "dovrel-service-key"}),
                                "--workspaces-root",
                                Sys({"agents"}),
                                "--runtime-name",
                                config.name.empty() ? "lumbrant" : config.name};
  // The entry key lets the daemon in as the owner only while the entry trusts loopback clients.
  if (!remote) {
    step.push_back("--entry-key-file");
    step.push_back(Sys({"secrets", "entry-key"}));
  }
  c.before = {std::move(step)};
  // An answer on the port is not enough: the body must also name the lumbrant profile, so a daemon
  // of another profile on the same port does not pass for this one.
  c.ready.http = "http://" + local(addr.Daemon) + "/health";
  c.ready.http_contains = R"("profile":"lumbrant")";
  c.ready_timeout = "60s";
  c.stop_wait = "40s";
  c.term_main_only = true;
  c.optional = true;
  return c;
}

// Only describes the install and starts none of the components. Missing keys fail first, then the
// addresses, the shared environment and the origins are worked out, because nearly every component
// takes some of them. The account, gate and remote parts come last and depend on in.credentials,
// in.remote and in.tunnel.
base::Result<instance::File> Layout::Instance(const Environ& env, const InstanceInputs& in) const {
  const Config& config = in.config;
  Addresses addr = AddressesOf(config, in.host_name);
  if (in.entry_key.empty()) return base::Fail("no entry key");
  auto jwt = Secret("jwt");
  if (!jwt) return base::Fail(jwt.error());
  auto service_key = Secret("dovrel-service-key");
  if (!service_key) return base::Fail(service_key.error());

  std::string user_home = UserHome(env);
  // The environment is built up from these few values instead of copying env, so stray variables
  // of the caller are not written into the components' lists. The install's own programs and its
  // node come before the system's in PATH.
  std::vector<std::string> base_env{"PATH=" + Bin("") + ":" + base::Join(Home, "node/bin") + ":/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + user_home, "LANG=C.UTF-8"};
  if (std::string user = env.Get("USER"); !user.empty()) base_env.push_back("USER=" + user);

  std::vector<account::Relay> relays;
  // Stays empty without remote access, which keeps public_url local. With remote set but no tunnel
  // it is empty too, and the check near the end turns that into an error.
  if (in.remote && in.tunnel) relays = account::RelayList(*in.tunnel);
  // Browsers compare origins as text, so localhost needs an entry beside the numeric loopback
  // address even though both reach the same port. The backend and dovreld get the same joined
  // list.
  std::vector<std::string> origins{addr.LocalURL, "http://localhost:" + port(addr.Entry)};
  origins.insert(origins.end(), addr.LanURLs.begin(), addr.LanURLs.end());
  for (const auto& r : relays) {
    if (std::string o = originOf(r.url); !o.empty()) origins.push_back(std::move(o));
  }
  std::string origin_list = base::Join(origins, ",");
  std::string public_url = addr.LocalURL;
  if (!relays.empty()) {
    // The first relay decides the public address, so the order of the relay list matters; the
    // others only add allowed origins.
    if (std::string o = originOf(relays.front().url); !o.empty()) public_url = o;
  }

  const std::string pg_bin = base::Join(Home, "pgsql/bin");
  const std::string pg_lib = base::Join(Home, "pgsql/lib");
  const std::string pg_data = Sys({"pg"});
  const std::string gitea_work = Sys({"gitea"});
  const std::string gitea_socket = base::Join(Run, "gitea.sock");
  const std::string service_key_file = Sys({"secrets", "dovrel-service-key"});

  Component postgres = templateOf("postgres");
  // With no TCP address to listen on, the socket folder given by -k is the only way in. The ready
  // probe, the backend's psql and createdb, and DATABASE_URL must all name the same Run folder.
  postgres.argv = {base::Join(pg_bin, "postgres"), "-D", pg_data, "-p", std::string(kPostgresPort), "-k", Run,
                   "-c", "listen_addresses="};
  postgres.dir = System();
  postgres.env = envWith(base_env, {"LD_LIBRARY_PATH=" + pg_lib});
  // Every path is quoted for the shell: a data root may hold blanks, quotes or ";".
  postgres.before = {{"/bin/sh", "-c",
                      "test -s " + base::ShellQuote(pg_data + "/PG_VERSION") + " || " +
                          base::ShellQuote(base::Join(pg_bin, "initdb")) + " -D " + base::ShellQuote(pg_data) +
                          " -U lumbrant --auth=trust -E UTF8 --locale=C.UTF-8"}};
  // As the role initdb made: the user's own name is no role, and a probe under it would leave a
  // FATAL line in the log at every start. The server's own status line in its pid file is read
  // first: a connection while it still starts up is logged as FATAL too.
  postgres.ready.exec = {"/bin/sh", "-c",
                         "sed -n 8p \"$1/postmaster.pid\" 2>/dev/null | grep -q '^ready' && exec \"$2\" -q -h \"$3\" -p " +
                             std::string(kPostgresPort) + " -U lumbrant -d postgres",
                         "sh", pg_data, base::Join(pg_bin, "pg_isready"), Run};
  // Fast mode ends open sessions and rolls back their transactions; the smart mode would wait for
  // clients to leave, and a pooled connection may never do so.
  postgres.stop = {base::Join(pg_bin, "pg_ctl"), "-D", pg_data, "stop", "-m", "fast"};

  Component backend = templateOf("backend");
  backend.argv = {Bin("server")};
  backend.dir = System();
  // The host part of DATABASE_URL is left empty and the socket folder goes into the host
  // parameter, escaped by queryValue: a Run of "/tmp/my run" gives "host=/tmp/my%20run". The
  // std::string around LUMBRANT_LOOPBACK_LOGIN is needed because two C string pointers cannot be
  // joined with +.
  std::vector<std::string> backend_env = envWith(
      base_env,
      {"DATABASE_URL=postgres://lumbrant@/lumbrant?host=" + queryValue(Run) + "&port=5432&sslmode=disable",
       "HOST=127.0.0.1", "PORT=" + port(addr.Backend), "JWT_SECRET=" + *jwt, "FRONTEND_ORIGIN=" + addr.LocalURL,
       "TALVORA_APP_URL=" + public_url, "TALVORA_DAEMON_SERVER_URL=http://" + local(addr.Backend),
       "CORS_ALLOWED_ORIGINS=" + origin_list, "LOCAL_UPLOAD_DIR=" + Sys({"uploads"}),
       "DOVREL_SERVICE_KEY=" + *service_key, "DOVREL_TEAM_ROOT=" + Data, "LUMBRANT_ROOT=" + Data,
       std::string("LUMBRANT_LOOPBACK_LOGIN=") + (in.remote ? "false" : "true"), "LUMBRANT_ENTRY_KEY=" + in.entry_key,
       "LUMBRANT_CONTROL_SOCKET=" + Control()});
  if (config.telemetry_off) {
    backend_env.push_back("DO_NOT_TRACK=1");
  } else {
    // The slash is trimmed so that a site written with or without a final "/" gives the same URL.
    backend_env.push_back("LUMBRANT_TELEMETRY_URL=" + std::string(base::TrimRight(config.site, "/")) +
                          "/v1/telemetry/events");
  }
  // A login code switches three settings together: the development environment, the code itself
  // and the login.code module. Without one, neither the code nor the module is set.
  if (in.dev_login_code.empty()) {
    backend_env.push_back("APP_ENV=production");
  } else {
    backend_env.push_back("APP_ENV=development");
    backend_env.push_back("TALVORA_DEV_VERIFICATION_CODE=" + in.dev_login_code);
    backend_env.push_back("LUMBRANT_MODULES=+login.code");
  }
  // The same three values go into f.gate below as issuer, subject and audience, so a change to one
  // place must be made in the other.
  if (in.credentials) {
    backend_env.push_back("LUMBRANT_ACCOUNT_ISSUER=" + in.credentials->site);
    backend_env.push_back("LUMBRANT_ACCOUNT_SUBJECT=" + in.credentials->account_sub);
    backend_env.push_back("LUMBRANT_ACCOUNT_CLIENT_ID=" + in.credentials->machine.id);
  }
  backend_env.push_back("LD_LIBRARY_PATH=" + pg_lib);
  backend.env = std::move(backend_env);
  // Creates the database on first start, then migrates it; a failing step fails the start.
  const std::string psql = base::ShellQuote(base::Join(pg_bin, "psql"));
  const std::string createdb = base::ShellQuote(base::Join(pg_bin, "createdb"));
  // Shared by psql and createdb, so the check and the creation talk to the same server.
  const std::string on_socket = " -h " + base::ShellQuote(Run) + " -p " + std::string(kPostgresPort);
  // psql -tA prints a bare "1" when the database exists and nothing when it does not, so grep
  // fails and createdb runs. Under set -e a failing check does not end the script, being left of
  // "||", but a failing createdb does, before migrate is reached. Postgres must already accept
  // connections.
  backend.before = {{"/bin/sh", "-c",
                     "set -e\n" + psql + on_socket +
                         " -U lumbrant -d postgres -tAc \"SELECT 1 FROM pg_database WHERE datname = 'lumbrant'\" | grep -q 1 || " +
                         createdb + on_socket + " -U lumbrant lumbrant\n" + base::ShellQuote(Bin("migrate")) + " up"}};
  backend.ready.http = "http://" + local(addr.Backend) + "/health";

  Component gitea = templateOf("gitea");
  gitea.argv = {base::Join(Home, "gitea/gitea"), "web", "--config", Sys({"gitea/custom/conf/app.ini"}), "--work-path",
                gitea_work};
  gitea.dir = gitea_work;
  gitea.env = envWith(base_env, {"GITEA_WORK_DIR=" + gitea_work});
  // A socket file outlives a process that was killed, so an old one is cleared before the start;
  // -f makes a missing file no error, as on the first run.
  gitea.before = {{"/bin/rm", "-f", gitea_socket}};
  gitea.ready.unix_socket = gitea_socket;

  Component dovreld = templateOf("dovreld");
  dovreld.argv = {Bin("dovreld")};
  dovreld.dir = System();
  // DOVREL_SERVICE_KEY must equal the backend's, so both come from the one secret read above.
  // TALVORA_BACKEND and DOVRELD_ADDR are plain host and port, while the entry, public and gitea
  // settings are full URLs.
  std::vector<std::string> dovreld_env = envWith(
      base_env,
      {"DOVRELD_ADDR=" + local(addr.Dovreld), "TALVORA_BACKEND=" + local(addr.Backend), "TEAM_ROOT=" + Data,
       "LUMBRANT_ROOT=" + Data, "DOVREL_WORKSPACE_SLUG=" + config.workspace, "DOVREL_ENTRY_URL=" + addr.LocalURL,
       "DOVREL_PUBLIC_URL=" + public_url, "DOVREL_GITEA_URL=" + addr.LocalURL + "/gitea",
       "DOVRELD_ALLOWED_ORIGINS=" + origin_list, "DOVREL_SERVICE_KEY=" + *service_key, "DOVREL_BIN_DIR=" + Bin(""),
       "DOVREL_UNITS=proc", "DOVREL_UNITS_DIR=" + UnitsDir(), "DOVREL_SESSION_SOCKET_DIR=" + base::Join(Run, "sessions"),
       "DOVREL_RUNS_MODE=local", "DOVREL_AUTODL_TOKEN_FILE=" + Sys({"secrets", "autodl-token"}),
       "DOVREL_GITEA_TOKEN_FILE=" + Sys({"secrets", "gitea-admin-token"})});
  // Without a claude binary this variable is left out, and the daemon component further down is
  // left out as well.
  if (!in.claude_bin.empty()) dovreld_env.push_back("DOVREL_CLAUDE_BIN=" + in.claude_bin);
  dovreld.env = std::move(dovreld_env);
  // Takes gitea's socket, so it relies on gitea being up. The token file is the path dovreld is
  // given in DOVREL_GITEA_TOKEN_FILE; the two must stay equal.
  dovreld.before = {{Bin("lumbrant"), "internal", "gitea-admin", "--gitea", base::Join(Home, "gitea/gitea"), "--work",
                     gitea_work, "--socket", gitea_socket, "--token-file", Sys({"secrets", "gitea-admin-token"})}};
  dovreld.ready.http = "http://" + local(addr.Dovreld) + "/dovrel/healthz";

  Component frontend = templateOf("frontend");
  frontend.argv = {base::Join(Home, "node/bin/node"), base::Join(Home, "web/apps/web/server.js")};
  frontend.dir = base::Join(Home, "web");
  // HOSTNAME is the address the Next.js server binds to here, which keeps it on loopback so that
  // other machines come in through the entry.
  frontend.env = envWith(base_env, {"PORT=" + port(addr.Frontend), "HOSTNAME=127.0.0.1",
                                    "REMOTE_API_URL=http://" + local(addr.Backend), "NODE_ENV=production",
                                    "NEXT_TELEMETRY_DISABLED=1"});
  frontend.ready.http = "http://" + local(addr.Frontend) + "/login";

  instance::File f;
  f.state_dir = System();
  f.control = Control();
  f.entry.listen = {local(addr.Entry)};
  if (config.lan) {
    // LAN access adds listeners to the entry alone, on the same port as loopback; the components
    // behind it keep their loopback addresses.
    for (const auto& ip : config.lan_ips) f.entry.listen.push_back(base::JoinHostPort(ip, port(addr.Entry)));
  }
  f.entry.backend = local(addr.Backend);
  f.entry.frontend = local(addr.Frontend);
  f.entry.dovreld = local(addr.Dovreld);
  f.entry.gitea_socket = gitea_socket;
  f.entry.entry_key = in.entry_key;
  // Remote access turns off three things together: this key, LUMBRANT_LOOPBACK_LOGIN in the
  // backend and the daemon's --entry-key-file. Changing only one would leave the parts disagreeing
  // on whether a loopback client counts as the owner.
  if (!in.remote) f.entry.loopback_key = in.entry_key;
  // Each component stands after those its before step needs: backend after postgres, dovreld after
  // gitea. The locals are moved from here and must not be read below.
  f.components = {std::move(postgres), std::move(backend), std::move(gitea), std::move(dovreld), std::move(frontend)};
  if (!in.claude_bin.empty()) {
    f.components.push_back(daemonComponent(config, in.claude_bin, addr, base_env, user_home, in.remote));
  }
  f.update = instance::Update{.lumbrant = Bin("lumbrant"),
                              .state_file = UpdateStatePath(),
                              .log = base::Join(LogDir(), "update.log")};

  if (in.credentials) {
    f.account = instance::Account{.credentials = CredentialsPath(),
                                  .local_url = addr.LocalURL,
                                  .lan_urls = addr.LanURLs,
                                  .units_dir = UnitsDir()};
    // Origins given by the caller replace the default list entirely; they are not added to it.
    f.gate = instance::Gate{.issuer = in.credentials->site,
                            .audience = in.credentials->machine.id,
                            .subject = in.credentials->account_sub,
                            .origins = in.entry_origins.empty() ? DefaultEntryOrigins() : in.entry_origins,
                            .local_origin = addr.LocalURL,
                            .service_key_file = service_key_file};
  }

  if (in.remote) {
    // Besides reporting the missing input, this guards the code below: f.account is set only when
    // there are credentials, and in.tunnel is dereferenced.
    if (!in.credentials || !in.tunnel) return base::Fail("remote access needs the account binding and the tunnel");
    auto hosts = account::Hosts(*in.tunnel);
    if (!hosts) return base::Fail(hosts.error());
    remote::Cert cert = remote::CertIn(System());
    // The hint, in Chinese, points to the LAN address for downloads and uploads, or, when there is
    // none, names the command that turns LAN access on.
    std::string lan_hint = addr.LanURL.empty() ? "在服务器上运行 lumbrant start --lan，然后用内网地址传。"
                                               : "请改用内网地址 " + addr.LanURL + "，再下载或上传。";
    f.remote = instance::Remote{.listen = local(addr.Tunnel),
                                .url = relays.front().url,
                                .hosts = std::move(*hosts),
                                .cert_chain = cert.ChainPath,
                                .cert_key = cert.KeyPath,
                                .cert_meta = cert.MetaPath,
                                .service_key_file = service_key_file,
                                .workspace_slug = config.workspace,
                                .lan_hint = lan_hint};
    f.account->remote_url = relays.front().url;
    // Each relay gets a tunnel component with its own config and log, so a relay named "a" uses
    // frpc-a.toml and frpc-a.log; relay names must therefore differ. All of them lead to the one
    // local port that f.remote listens on.
    for (const auto& r : relays) {
      std::string toml = Sys({"frpc-" + r.name + ".toml"});
      std::string log = base::Join(LogDir(), "frpc-" + r.name + ".log");
      f.remote->relays.push_back({.name = r.name, .region = r.region, .url = r.url, .log = log});
      Component tunnel;
      tunnel.name = instance::TunnelComponent(r.name);
      tunnel.argv = {base::Join(Home, "frp/frpc"), "-c", toml};
      tunnel.dir = System();
      tunnel.env = base_env;
      // The path after --out is the one frpc reads with -c, and the log path is the one recorded
      // in f.remote->relays, so each pair shares one variable.
      tunnel.before = {{Bin("lumbrant"), "internal", "tunnel-config", "--relay", r.name, "--out", toml,
                        "--local-port", port(addr.Tunnel), "--log", log}};
      tunnel.optional = true;
      f.components.push_back(std::move(tunnel));
    }
  }
  return f;
}

}  // namespace lumbrant::product
