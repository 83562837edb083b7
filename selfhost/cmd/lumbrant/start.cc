// `lumbrant start`: checks the install, settles the settings, prepares the data tree, writes the
// instance file, starts lumbrantd under the chosen residency and waits until the instance runs.
// Against a running instance it first works out what would change; with nothing to change it only
// reports, otherwise it stops the instance and starts it anew.
#include <unistd.h>

#include <ostream>
#include <streambuf>

#include "base/files.h"
#include "base/process.h"
#include "base/shell.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {

namespace {

constexpr std::string_view kRestartNote = "网页终端里的会话和训练运行照常；正在做任务的 agent 最多等 30 秒收尾，没做完的会中断";

// Drops everything written to it: standard output under --quiet.
class NullBuf : public std::streambuf {
 protected:
  // Returning EOF would mark the stream as failed; not_eof gives another value even when c itself
  // is EOF.
  int overflow(int c) override { return traits_type::not_eof(c); }
  // Reporting all n characters as written keeps the stream in a good state.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Returns path made absolute against the working directory and cleaned.
base::Result<std::string> absolute(const std::string& path) {
  // The result is stored in the configuration and used by processes with other working
  // directories, so a relative path would not keep its meaning.
  if (base::IsAbs(path)) return base::Clean(path);
  char buf[4096];
  // Fails when the working directory was removed or its path does not fit the buffer.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::ErrnoError("getwd", errno));
  return base::Clean(base::Join(buf, path));
}

// The flags of the start command.
struct Flags {
  // Empty, 0 and false mean "not given", which lets cmdStart keep the stored setting.
  std::string name, data, auth, site, tier;
  int64_t port = 0;
  bool lan = false, skip_auth_check = false, no_autostart = false, foreground = false, quiet = false;
};

// Only fills f; cmdStart checks the values, such as the tier.
base::Status parse(App& app, const std::vector<std::string>& args, Flags& f) {
  base::FlagSet flags("start");
  flags.StringVar(&f.name, "name", "", "机器名（默认主机名）");
  flags.StringVar(&f.data, "data", "", "数据目录（默认 ~/lumbrant）");
  flags.IntVar(&f.port, "port", 0, "入口端口（默认从 18080 起找空闲的）");
  flags.BoolVar(&f.lan, "lan", false, "也在内网地址上监听");
  flags.StringVar(&f.auth, "auth", "",
                  "一次性配对令牌（账号站“连接机器”给的 " + std::string(account::kPairingPrefix) + "…）");
  flags.StringVar(&f.site, "site", "",
                  "账号站地址（安装命令来自哪个站就用哪个；默认 " + version::DefaultSite() + "）");
  flags.BoolVar(&f.skip_auth_check, "skip-auth-check", false, "不连账号站，只用本机和内网地址");
  flags.StringVar(&f.tier, "tier", "", "常驻方式 A 或 B（默认自动探测）");
  flags.BoolVar(&f.no_autostart, "no-autostart", false, "B 档不加开机自启（crontab）");
  flags.BoolVar(&f.foreground, "foreground", false, "在前台运行 lumbrantd（Ctrl+C 停止）");
  flags.BoolVar(&f.quiet, "quiet", false, "只在出错时输出（开机自启用）");
  return ParseFlags(app, flags, args);
}

}  // namespace

resident::Machine machine(const App& app) { return resident::Machine{.env = app.env, .logind_dir = app.logind_dir}; }

// The numeric uid stands in when USER is unset; loginctl accepts either in the hint that cmdStart
// prints.
std::string currentUser(const App& app) {
  std::string user = app.env.Get("USER");
  return user.empty() ? std::to_string(::getuid()) : user;
}

// Works in one direction: the variable can turn telemetry off, but its absence does not turn it on
// again. True is returned only when the setting changed, so the notice is printed once.
bool applyDoNotTrack(product::Config& config, std::string_view value) {
  if (!doNotTrack(value) || config.telemetry_off) return false;
  config.telemetry_off = true;
  return true;
}

// Decides which account site the config names. Replaced addresses are mapped to their new ones
// first, then --site is applied unless the machine is bound elsewhere and no pairing token was
// given to move it.
base::Status settleSite(App& app, const product::Layout& layout, product::Config& config, std::string_view site_flag,
                        bool token_given) {
  std::string wanted(base::TrimRight(site_flag, "/"));
  if (wanted.empty()) wanted = std::string(base::TrimRight(app.env.Get("LUMBRANT_ACCOUNT_SITE"), "/"));
  if (wanted.empty()) wanted = version::DefaultSite();
  std::optional<account::Credentials> held;
  if (auto c = account::LoadCredentials(layout.CredentialsPath())) held = std::move(*c);
  // Changed in memory here; the caller saves the config later.
  if (auto target = product::LegacyTarget(app.env, config.site)) config.site = *target;
  if (held) {
    // Written to disk at once, since the credentials must name the same site as the config. The
    // other fields of the credentials stay as they are.
    if (auto target = product::LegacyTarget(app.env, held->site); target && *target != held->site) {
      held->site = *target;
      if (auto s = account::SaveCredentials(layout.CredentialsPath(), *held); !s) {
        return base::Fail("账号站地址换成 " + *target + " 时写不了凭据文件：" + s.error().message());
      }
      *app.out << "账号站地址从旧的换成了 " << *target << "（这台机器的凭据没有变）。\n";
    }
  }
  // Without --site the configured site stays; the values taken from the environment or the default
  // do not replace it here.
  if (site_flag.empty() || wanted == config.site) return base::Ok();
  // Credentials belong to the site that issued them, so switching without a token would leave the
  // machine with ones the new site does not know. This is a notice and not an error: the start
  // goes on with the old site.
  if (held && held->site != wanted && !token_given) {
    *app.out << "注意：这台机器绑定在 " << held->site << "，安装命令来自 " << wanted << "，仍用原来的。要换过去：lumbrant start --site "
             << wanted << " --auth <那边“连接机器”给的配对令牌>\n";
    return base::Ok();
  }
  config.site = wanted;
  return base::Ok();
}

// Everything that can be checked beforehand is checked while a running instance is still up; then
// it is stopped, the settings are settled and saved, the instance file is written and lumbrantd is
// launched. A failure after the stop therefore leaves no instance running, which is why the checks
// come first.
base::Status cmdStart(App& app, const std::vector<std::string>& args) {
  Flags f;
  if (auto s = parse(app, args, f); !s) return s;
  // Static because app.out keeps pointing at the stream after this function returns.
  static NullBuf null_buf;
  static std::ostream null_out(&null_buf);
  if (f.quiet) app.out = &null_out;
  std::ostream& out = *app.out;
  if (!f.tier.empty() && f.tier != "A" && f.tier != "B") return base::Fail("--tier 只能是 A 或 B");

  auto loaded = load(app);
  if (!loaded) return base::Fail(loaded.error());
  product::Layout layout = loaded->layout;
  product::Config config = loaded->config;
  // The settings as loaded, before the flags change them: changes are measured against them, and
  // the running instance is stopped with them.
  const product::Config saved = config;
  const bool fresh = loaded->fresh;

  // Is it running?
  std::optional<control::Status> running;
  if (!fresh) {
    auto run = runDir(app, config);
    if (!run) return base::Fail(run.error());
    // Control() depends on the run directory, so it must be set before the status is asked for.
    layout.Run = *run;
    if (auto s = control::GetStatus(layout.Control())) running = std::move(*s);
  }

  if (!f.name.empty()) config.name = f.name;
  if (!f.data.empty()) {
    auto data = absolute(f.data);
    if (!data) return base::Fail(data.error());
    // The running instance still uses the old directory, so a move needs an explicit stop first.
    // Naming the same directory again is accepted.
    if (running && *data != saved.data) {
      return base::Fail("lumbrant 正在运行，数据目录是 " + saved.data + "；要换数据目录，先 lumbrant stop。");
    }
    // Config and layout each hold the data directory and have to agree, as the later paths come
    // from the layout.
    config.data = *data;
    layout.Data = *data;
  }
  // Comes before the stop below, so an incomplete install does not take a working instance down.
  if (auto missing = layout.Missing(); !missing.empty()) {
    return base::Fail("安装不完整，缺少：\n  " + base::Join(missing, "\n  ") + "\n（重新解开 tar 包到 " + layout.Home + "）");
  }
  if (auto s = layout.CheckPostgres(); !s) return s;
  if (!base::LookPath("git", app.env.Get("PATH"))) {
    return base::Fail(
        "这台机器上没有 git，包里的 Gitea 要用它。请让管理员装（Ubuntu/Debian：apt install git；RHEL/Rocky：dnf install "
        "git），或者把 git 放进 PATH。");
  }

  // The second value tells "set but empty" from "unset": an empty LUMBRANT_ENTRY_ORIGINS clears
  // the stored origins, an unset one keeps them.
  const auto [env_origins, env_origins_set] = product::EntryOriginsFromEnv(app.env);
  const std::string claude_found = product::ClaudeBin(app.env);
  bool bound_early = false;
  Binding binding;
  if (running) {
    View view = viewInstance(layout);
    StartRequest request{.name = f.name,
                         .port = static_cast<int>(f.port),
                         .lan = f.lan,
                         .auth = f.auth,
                         .skip_auth_check = f.skip_auth_check,
                         .no_autostart = f.no_autostart,
                         .tier = f.tier,
                         .do_not_track = app.env.Get("DO_NOT_TRACK"),
                         .entry_origins = env_origins,
                         .entry_origins_set = env_origins_set,
                         .claude = claude_found};
    // Compares the stored settings, the instance as it runs and this call's wishes. An empty list
    // means that a restart would change nothing, so the addresses are printed and the instance
    // goes on.
    std::vector<std::string> changes = startChanges(saved, view, request);
    if (changes.empty()) {
      out << "lumbrant 已在运行（pid " << running->pid << "）。\n";
      printAddresses(out, layout, saved, nullptr, &*running);
      return base::Ok();
    }
    // Asked while the instance still runs, so that a port held by another program is found before
    // anything is stopped.
    std::vector<std::string> busy = portsBusyForChange(saved.port, static_cast<int>(f.port), f.lan || saved.lan,
                                                       view.known ? view.lan : saved.lan);
    if (!busy.empty()) {
      return base::Fail("端口被别的程序占着：" + base::Join(busy, " ") + "（lumbrant 没有停）。停掉那个程序，或换一组 --port。");
    }
    // The token is redeemed while the old instance is still up, so a token that is turned down
    // need not cost a restart.
    if (!f.auth.empty() && !f.skip_auth_check) {
      if (auto s = settleSite(app, layout, config, f.site, true); !s) return s;
      binding = cli::bind(app, layout, config, f.auth, false);
      bound_early = true;
      // Without a new binding the token no longer counts as a change. If it was the only one, as
      // with --auth alone, the list is now empty and the instance keeps running.
      if (!binding.fresh) {
        request.auth.clear();
        changes = startChanges(saved, view, request);
        if (changes.empty()) {
          out << "没有别的设置要改，lumbrant 继续运行（pid " << running->pid << "）。\n";
          printAddresses(out, layout, saved, nullptr, &*running);
          return base::Ok();
        }
      }
    }
    out << "lumbrant 已在运行（pid " << running->pid << "），这次的设置有变：" << base::Join(changes, "、")
        << "。重新启动使它生效（" << kRestartNote << "）…\n"
        << std::flush;
    // Uses the old settings, because those describe the instance being stopped.
    if (auto s = stopInstance(app, layout, saved); !s) {
      std::string message = "停不下来：" + s.error().message();
      // The new credentials are already saved at this point, so the user has to know that the
      // running instance does not match them.
      if (binding.fresh) message += "\n绑定已经换成新的，运行中的 lumbrant 还是旧的；lumbrant stop 之后 lumbrant start 生效";
      return base::Fail(message);
    }
    app.stopped = true;
  }

  // The flag can only turn this on; leaving it out keeps what is stored.
  if (f.lan) config.lan = true;
  // Looked up at each start, since the machine's addresses can change between starts.
  if (config.lan) config.lan_ips = product::LanIPs();

  // Residency.
  const resident::Machine m = machine(app);
  resident::Residency choice = resident::Detect(m);
  std::string wanted_tier = f.tier;
  // A restart keeps the tier the instance was running under, while a start from stopped follows
  // detection. With "B" stored and "A" detected, a running instance stays on B and a stopped one
  // moves to A.
  if (wanted_tier.empty() && running && (saved.tier == "A" || saved.tier == "B")) wanted_tier = saved.tier;
  if (!wanted_tier.empty() && wanted_tier != choice.tier) {
    if (wanted_tier == "A") {
      // The second value says whether a crontab entry is wanted; tier A leaves autostart to
      // systemd.
      choice = {"A", false, "按 --tier A：systemd 用户单元（要开了 linger 才能注销后仍在、开机自启）"};
    } else {
      choice = {"B", resident::CronUsable(m), "按 --tier B：lumbrantd 自己常驻，注销后仍在（KillUserProcesses=no 时）"};
    }
  }
  config.tier = choice.tier;
  // Computed from the tier just chosen and not through runDir, which would return the directory
  // recorded for the previous one.
  auto run = product::RunDir(app.env, config.tier == "A");
  if (!run) return base::Fail(run.error());
  config.run_dir = *run;
  layout.Run = *run;

  // Ports.
  if (f.port != 0) config.port = static_cast<int>(f.port);
  // An existing install keeps its port, because users know its address: a busy one is an error and
  // not a reason to move. The instance's own ports are free by now, as it was stopped above. Port
  // 18080 stands for the six ports 18080 to 18085.
  if (config.port != 0 && !fresh) {
    if (auto busy = product::BusyPorts(config.port, config.lan_ips); !busy.empty()) {
      return base::Fail("端口被别的程序占着：" + base::Join(busy, " ") + "（lumbrant 用 " + std::to_string(config.port) +
                        "–" + std::to_string(config.port + 5) + "）。停掉那个程序，或用 --port 换一组。");
    }
  } else {
    // A fresh install, or one without a port, searches for free ports. Here --port is a starting
    // point, so asking for 19000 may end up higher.
    auto port = product::FreePorts(config.port != 0 ? config.port : product::kDefaultBasePort, config.lan_ips);
    if (!port) return base::Fail(port.error());
    config.port = *port;
  }

  if (!bound_early) {
    if (auto s = settleSite(app, layout, config, f.site, !f.auth.empty()); !s) return s;
  }

  // The Claude Code program: found now, else the one found before while it still runs.
  std::string claude;
  // The path found now is remembered in the config. If a later start runs with a shorter PATH, as
  // cron's often is, the remembered one serves while it is still executable.
  if (!claude_found.empty()) {
    config.claude_bin = claude_found;
    claude = claude_found;
  } else if (!config.claude_bin.empty() && product::IsExec(config.claude_bin)) {
    claude = config.claude_bin;
  }

  if (env_origins_set) config.entry_origins = env_origins;
  // Origins that differ from the defaults are announced at each start, since they may come from an
  // environment variable set long ago.
  if (!config.entry_origins.empty() &&
      base::Join(config.entry_origins, ",") != base::Join(product::DefaultEntryOrigins(), ",")) {
    out << "网页入口来源是 " << base::Join(config.entry_origins, " ")
        << "（以前设的，记在 config.json 里；去掉：LUMBRANT_ENTRY_ORIGINS= lumbrant start）\n";
  }
  if (applyDoNotTrack(config, app.env.Get("DO_NOT_TRACK"))) {
    out << "匿名统计已关（环境里有 DO_NOT_TRACK，记在 config.json 里；重新打开：lumbrant telemetry on）\n";
  }
  // Saved before binding, so the settings survive when a later step fails. The next run then no
  // longer counts as fresh and holds on to the chosen port.
  if (auto s = product::SaveConfig(layout.ConfigPath(), config); !s) return s;

  if (!bound_early) binding = cli::bind(app, layout, config, f.auth, f.skip_auth_check);
  // Comes after the binding, whose credentials it needs, and before the instance file, which
  // includes the tunnel.
  auto tunnel = remoteForStart(app, layout, config, binding.credentials, binding.fresh);
  if (!tunnel) return base::Fail(tunnel.error());

  if (auto s = layout.Prepare(app.env, config); !s) return base::Fail("准备目录失败：" + s.error().message());
  // Rotated once per start and kept in a variable, so that writing the instance file a second time
  // uses the same key.
  auto entry_key = layout.RotateEntryKey();
  if (!entry_key) return base::Fail(entry_key.error());
  const std::string host = product::HostName();
  // Built again after a fall-back to tier B, whose socket directory differs.
  auto writeInstance = [&]() -> base::Status {
    // The lambda captures by reference, so a second call sees the run directory that the fall-back
    // puts into layout and config.
    auto file = layout.Instance(app.env, product::InstanceInputs{.config = config,
                                                                 .credentials = binding.credentials,
                                                                 .claude_bin = claude,
                                                                 .dev_login_code = app.env.Get("LUMBRANT_DEV_LOGIN_CODE"),
                                                                 .remote = config.remote,
                                                                 .tunnel = *tunnel,
                                                                 .entry_key = *entry_key,
                                                                 .entry_origins = config.entry_origins,
                                                                 .host_name = host});
    if (!file) return base::Fail(file.error());
    return instance::Save(layout.InstancePath(), *file);
  };
  if (auto s = writeInstance(); !s) return s;

  // Launch.
  const std::string lumbrantd = layout.Bin("lumbrantd");
  // Leaves before the unit, the crontab entry and the summary: a foreground run lasts as long as
  // this command does.
  if (f.foreground) return runForeground(app, lumbrantd, layout);
  // Stays empty unless the systemd unit takes over; below, empty means that lumbrantd still has to
  // be spawned.
  Liveness alive;
  bool fell_back = false;
  if (choice.tier == "A") {
    if (auto s = resident::InstallUnit(m, lumbrantd, layout.InstancePath()); s) {
      // Under systemd there is no pid to follow, so the wait asks whether the unit still holds.
      alive = [m] { return resident::UnitHolds(m); };
    } else {
      // Clears away what the failed install may have left, so that no unit competes with the
      // lumbrantd spawned below.
      resident::RemoveUnit(m);
      // An explicit --tier A is not replaced by B behind the user's back.
      if (f.tier == "A") return s;
      out << "A 档（systemd 用户单元）没装上：" << firstLine(s.error().message()) << "\n"
          << "  改用 B 档（lumbrantd 自己常驻）继续；下次 lumbrant start 还会先试 A 档。\n";
      fell_back = true;
      choice = {"B", resident::CronUsable(m), "A 档没装上，退到 B 档：lumbrantd 自己常驻，注销后仍在"};
      auto b_run = product::RunDir(app.env, false);
      if (!b_run) return base::Fail(b_run.error());
      // Tier and run directory change together in the config, the layout, the prepared directories
      // and the instance file. If one were left out, lumbrantd and later commands would look for
      // the socket in different places.
      config.tier = "B";
      config.run_dir = *b_run;
      layout.Run = *b_run;
      if (auto s2 = product::SaveConfig(layout.ConfigPath(), config); !s2) return s2;
      if (auto s2 = layout.Prepare(app.env, config); !s2) return base::Fail("准备目录失败：" + s2.error().message());
      if (auto s2 = writeInstance(); !s2) return s2;
    }
  }
  if (!alive) {
    auto pid = spawn(app, lumbrantd, layout);
    if (!pid) return base::Fail(pid.error());
    // Taken right after the spawn, so that the start time belongs to this process.
    alive = detachedCheck(*pid);
  }
  if (auto s = waitRunning(app, layout, alive); !s) return base::Fail(s.error().message() + "\n（日志：lumbrant logs）");

  // Stored after a successful start, for later starts to respect. The instance is already running,
  // so a failed save is not reported.
  if (f.no_autostart) {
    config.no_autostart = true;
    (void)product::SaveConfig(layout.ConfigPath(), config);
  }
  std::string cron_note;
  // Tier B has nothing else to bring it back after a reboot. The config is read and not the flag,
  // so an earlier --no-autostart still counts.
  if (config.tier == "B" && choice.cron && !config.no_autostart) {
    // The path is quoted for the shell that cron runs the line with.
    auto added = resident::EnsureCron(m, base::ShellQuote(layout.Bin("lumbrant")) + " start --quiet");
    // A missing autostart does not undo the start; it becomes a note on the residency line.
    if (!added) cron_note = "（没能加开机自启：" + added.error().message() + "）";
  }

  out << "lumbrant 已启动（机器名 " << config.name << "，可用 --name 改）\n";
  printAddresses(out, layout, config, binding.credentials ? &*binding.credentials : nullptr, nullptr);
  out << "  常驻方式   " << config.tier << " 档：" << choice.description << cron_note << "\n";
  // Not shown after a fall-back: tier A was just tried and failed there, so the linger advice
  // would not match the cause.
  if (config.tier != "A" && !fell_back) {
    out << "             请管理员执行 loginctl enable-linger " << currentUser(app)
        << " 即可升到 A 档（开机自启、注销不停）\n";
  }
  if (claude.empty()) {
    out << "  注意       没找到 claude：网页终端暂不可用。按 Anthropic 官方方式装到自己账号下后重新 lumbrant start。\n";
  }
  return base::Ok();
}

}  // namespace lumbrant::cli
