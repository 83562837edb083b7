/*
 * Runs loginctl, systemctl, busctl and crontab as child processes to find out how a daemon can
 * outlive a logout, and to keep a systemd user unit or an @reboot crontab line for it. The helpers
 * turn a finished or failed program into one Answer, which the public functions judge by exit
 * status, by text, or by both. Nothing is cached between calls, so a later call sees what the
 * machine says by then. Crontab changes read the whole table, edit it in memory and write it back
 * whole.
 */
#include "selfhost/internal/resident/resident.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"

namespace lumbrant::resident {

namespace {

// What one program answered: its standard output and error together, and its failure.
struct Answer {
  // Also filled when the program ran and failed, so callers can quote its complaint; empty when it
  // was not found in PATH.
  std::string output;
  base::Status status = base::Ok();

  std::string trimmed() const { return std::string(base::TrimSpace(output)); }
  bool ok() const { return static_cast<bool>(status); }
  std::string error() const { return status ? "" : status.error().message(); }
};

// Runs a program found through the machine's PATH, without a time limit, and waits for it.
Answer run(const Machine& m, std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  // The lookup uses the Machine's PATH, not this process's own, and must come before argv is moved
  // away below.
  auto program = base::LookPath(argv[0], m.env.Get("PATH"));
  if (!program) return {"", base::Fail(program.error())};
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.program = *program;
  spec.env = m.env.Entries();
  if (input) spec.stdin_from = base::Input::String(std::move(*input));
  // Both streams share one buffer because the callers search it for complaints such as "no crontab
  // for", which programs print to standard error.
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto r = base::Run(base::Context::Background(), spec);
  if (r) return {r->combined, base::Ok()};
  // A program that ran but failed carries its result inside the error, so its output is recovered
  // from there; other failures leave the output empty.
  const auto* res = r.error().As<base::ProcessResult>();
  return {res != nullptr ? res->combined : "", base::Fail(r.error())};
}

Answer systemctl(const Machine& m, std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return run(m, std::move(args));
}

// Returns true when the user's systemd manager answers.
bool managerAnswers(const Machine& m) {
  // The exit status is ignored on purpose: is-system-running also exits non-zero for a state such
  // as "degraded", in which the manager does answer. Empty text means that nothing answered.
  std::string out = systemctl(m, {"--user", "is-system-running"}).trimmed();
  return !out.empty() && out.find("Failed to connect") == std::string::npos &&
         out.find("offline") == std::string::npos;
}

// Reads KillUserProcesses from one configuration file into value; an unreadable file is skipped
// and a line over 64 KiB ends the file.
void readKillSetting(const std::string& path, std::string* value) {
  auto text = base::ReadFileLimited(path, 16 << 20);
  if (!text) return;
  for (std::string_view line : base::Split(*text, "\n")) {
    // A value taken from an earlier line of the same file stays in force.
    if (line.size() >= 64 * 1024) return;
    line = base::TrimSpace(line);
    // Both sides of the first "=" are trimmed, so "  KillUserProcesses = yes " matches, while
    // "#KillUserProcesses=yes" has a different key and is passed over. A later match overwrites an
    // earlier one.
    auto [key, rest, found] = base::Cut(line, "=");
    if (!found || base::TrimSpace(key) != "KillUserProcesses") continue;
    *value = std::string(base::TrimSpace(rest));
  }
}

// Returns the lines of a crontab's text, without its final line breaks.
std::vector<std::string_view> lines(std::string_view text) {
  // The views returned point into the caller's text, which must outlive them. Blank lines at the
  // end vanish too: "a\n\n" gives just "a".
  text = base::TrimRight(text, "\n");
  if (text.empty()) return {};
  return base::Split(text, "\n");
}

// Trimming first lets a marker followed by stray spaces still count.
bool installerLine(std::string_view line) { return base::TrimSpace(line).ends_with(kCronMarker); }

// Reads the user's crontab: its text (empty when the user has none) or the failure.
base::Result<std::string> readCrontab(const Machine& m) {
  Answer a = run(m, {"crontab", "-l"});
  if (a.ok()) return a.output;
  // crontab -l fails both for a user without a crontab and for one it refuses; only this message,
  // in any letter case, tells the first from the second.
  if (base::ToLower(a.output).find("no crontab for") != std::string::npos) return std::string();
  return base::Fail("crontab -l: " + a.error() + ": " + a.trimmed());
}

// "crontab -" replaces the whole table with its input, so text must hold every line that is to
// survive.
base::Status writeCrontab(const Machine& m, std::string text) {
  Answer a = run(m, {"crontab", "-"}, std::move(text));
  if (a.ok()) return base::Ok();
  return base::Fail("crontab -: " + a.error() + ": " + a.trimmed());
}

// Returns s as systemd reads a double-quoted word: %q's quoting, with "%" and "$" doubled so
// that systemd neither expands a specifier nor a variable in a path.
std::string unitQuote(std::string_view s) {
  std::string out;
  // Doubling works on the already quoted text: /opt/a%h becomes "/opt/a%%h" and $HOME becomes
  // $$HOME.
  for (char c : base::Quote(s)) {
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

Residency Detect(const Machine& m) {
  std::string user = product::UserName(m.env);
  Answer linger = run(m, {"loginctl", "show-user", user, "-p", "Linger", "--value"});
  // The manager is asked last, so systemctl runs only when lingering is on. A match here wins even
  // with KillUserProcesses=yes, because a user unit belongs to the user's manager and not to a
  // login session.
  if (linger.ok() && linger.trimmed() == "yes" && managerAnswers(m)) {
    return {"A", false, "已开 linger：systemd 用户单元，注销后仍在，开机自启"};
  }
  if (KillsUserProcesses(m)) {
    return {"C", false, "系统设置 KillUserProcesses=yes：退出登录即停，只能登录时用（开机也不能自启）"};
  }
  if (CronUsable(m)) return {"B", true, "没开 linger：lumbrantd 自己常驻，注销后仍在；开机后由 crontab @reboot 启动"};
  return {"B", false, "没开 linger、不能用 cron：注销后仍在，但重启机器后要手动 lumbrant start"};
}

bool CronUsable(const Machine& m) { return static_cast<bool>(readCrontab(m)); }

bool KillsUserProcesses(const Machine& m) {
  Answer bus = run(m, {"busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "KillUserProcesses"});
  // busctl prints the type before the value, "b true" or "b false". Either one settles the
  // question and the files are not read.
  if (bus.ok()) return bus.trimmed() == "b true";
  std::string value;
  readKillSetting(base::Join(m.logind_dir, "logind.conf"), &value);
  const std::string dropins = base::Join(m.logind_dir, "logind.conf.d");
  if (auto names = base::ReadDirNames(dropins)) {
    // Directory order is arbitrary, so the names are sorted to let the later drop-in win:
    // logind.conf with yes and then 50-x.conf with no ends as no.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (name.ends_with(".conf")) readKillSetting(base::Join(dropins, name), &value);
    }
  }
  return value == "yes" || value == "true" || value == "1";
}

std::string UnitName(const Machine& m) {
  std::string name = m.env.Get("LUMBRANT_UNIT");
  return (name.empty() ? "lumbrant" : name) + ".service";
}

std::string UnitPath(const Machine& m) {
  std::string home = product::UserHome(m.env);
  // The empty path is a signal: InstallUnit fails on it, UnitInstalled answers false and
  // RemoveUnit skips the deletion.
  if (home.empty()) return "";
  return base::Join({home, ".config/systemd/user", UnitName(m)});
}

// KillMode=process makes systemd signal only the main process on a stop, so its children are left
// running. A stop may take 150 seconds before systemd kills, and a clean exit is not restarted.
std::string UnitFile(std::string_view program, std::string_view instance) {
  return "[Unit]\n"
         "Description=lumbrant (research workbench)\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         unitQuote(program) + " run --instance " + unitQuote(instance) +
         "\n"
         "KillMode=process\n"
         "TimeoutStopSec=150\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

base::Status InstallUnit(const Machine& m, std::string_view program, std::string_view instance) {
  std::string path = UnitPath(m);
  if (path.empty()) return base::Fail("no home directory for the systemd user unit");
  if (auto s = base::MkdirAll(base::Dir(path), 0755); !s) return s;
  // Written in place, as the manager reads it on daemon-reload.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return base::Fail(fd.error());
  if (auto s = base::WriteAll(fd->get(), UnitFile(program, instance)); !s) return s;
  // The mode given to open is cut by the umask and ignored for a file that already exists; this
  // sets exactly 0644 in both cases.
  if (::fchmod(fd->get(), 0644) != 0) return base::Fail(base::PathError("chmod", path, errno));
  const std::string unit = UnitName(m);
  // The reload must come first so that the manager knows the new file, and restart, unlike start,
  // also replaces a process running from an older one. After a failure the file stays on disk.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--user", "daemon-reload"}, {"--user", "enable", unit}, {"--user", "restart", unit}}) {
    Answer a = systemctl(m, args);
    if (!a.ok()) return base::Fail("systemctl " + base::Join(args, " ") + ": " + a.error() + ": " + a.trimmed());
  }
  return base::Ok();
}

bool UnitInstalled(const Machine& m) {
  std::string path = UnitPath(m);
  // Lstat does not follow links, so a dangling symlink at the path counts as installed.
  return !path.empty() && static_cast<bool>(base::Lstat(path));
}

base::Status StopUnit(const Machine& m) {
  // systemctl waits for the stop to finish and run has no time limit, so this can block for the
  // unit's TimeoutStopSec.
  Answer a = systemctl(m, {"--user", "stop", UnitName(m)});
  if (a.ok()) return base::Ok();
  return base::Fail("systemctl --user stop: " + a.error() + ": " + a.trimmed());
}

void RemoveUnit(const Machine& m) {
  (void)systemctl(m, {"--user", "disable", "--now", UnitName(m)});
  // The file goes only after disable, which needs the unit, and before the reload, which makes the
  // manager forget it.
  if (std::string path = UnitPath(m); !path.empty()) (void)base::Remove(path);
  (void)systemctl(m, {"--user", "daemon-reload"});
}

bool UnitHolds(const Machine& m) {
  std::string state = systemctl(m, {"--user", "is-active", UnitName(m)}).trimmed();
  if (state == "failed" || state == "inactive" || state == "deactivating") return false;
  // One restart is tolerated, so "1" still holds and "2" does not; an empty answer counts as none.
  std::string restarts = systemctl(m, {"--user", "show", "-p", "NRestarts", "--value", UnitName(m)}).trimmed();
  return restarts.empty() || restarts == "0" || restarts == "1";
}

std::string CronLine(std::string_view command) {
  // The marker goes last, where installerLine looks for it, and its "#" makes it a comment to the
  // shell. A path x%y is written as x\%y.
  return "@reboot " + base::ReplaceAll(command, "%", "\\%") + " " + std::string(kCronMarker) + "\n";
}

base::Result<bool> EnsureCron(const Machine& m, std::string_view command) {
  auto current = readCrontab(m);
  // An unreadable crontab must not pass for an empty one, since the write below would then replace
  // the user's entries.
  if (!current) return base::Fail(current.error());
  for (auto line : lines(*current)) {
    if (installerLine(line)) return false;
  }
  std::string text = *current;
  // Without this break the new entry would be glued to the user's last line.
  if (!text.empty() && !text.ends_with("\n")) text += "\n";
  text += CronLine(command);
  if (auto s = writeCrontab(m, std::move(text)); !s) return base::Fail(s.error());
  return true;
}

base::Status RemoveCron(const Machine& m) {
  Answer a = run(m, {"crontab", "-l"});
  // Having no crontab also lands here, and there is then nothing to remove.
  if (!a.ok()) return base::Ok();
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (auto line : lines(a.output)) {
    if (installerLine(line)) {
      dropped = true;
    } else {
      kept.push_back(line);
    }
  }
  // With nothing dropped the table is not rewritten, so its trailing blank lines survive.
  if (!dropped) return base::Ok();
  // When only installer lines were there, kept is empty and the new crontab is a single line
  // break.
  return writeCrontab(m, base::Join(kept, "\n") + "\n");
}

}  // namespace lumbrant::resident
