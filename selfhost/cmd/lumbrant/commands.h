// The commands of lumbrant that start, stop and show the instance, and the operations they share
// with the commands that change settings of a running instance (which restart it).
//
// start.cc: the start command and how it settles the account site, telemetry and remote access.
// launch.cc: starting lumbrantd (detached, in the foreground) and waiting until it runs.
// stop.cc: stopping lumbrantd, the units of sessions and runs, restarting the instance.
// changes.cc: what a start asks for that differs from the running instance.
// status.cc: `status` and `logs`.
// binding.cc: the account binding of a start.
// signin.cc: signing in to the account site, and the words for its failures.
// remote_setup.cc: remote access set-up, `remote` and the relay client's configuration.
// link.cc, telemetry.cc: `link` and `telemetry`.
// update.cc: `update`, which replaces the install with a newer signed release.
// internal.cc: the steps lumbrantd runs before its components.
//
// Everything runs on the one thread of the command.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selfhost/cmd/lumbrant/frame.h"
#include "selfhost/internal/account/binding.h"
#include "selfhost/internal/account/tunnel.h"
#include "selfhost/internal/resident/resident.h"

namespace lumbrant::cli {

// The commands.
base::Status cmdStart(App& app, const std::vector<std::string>& args);
base::Status cmdStop(App& app, const std::vector<std::string>& args);
base::Status cmdStatus(App& app, const std::vector<std::string>& args);
base::Status cmdLogs(App& app, const std::vector<std::string>& args);
base::Status cmdInternal(App& app, const std::vector<std::string>& args);
base::Status cmdLink(App& app, const std::vector<std::string>& args);
base::Status cmdRemote(App& app, const std::vector<std::string>& args);
base::Status cmdTelemetry(App& app, const std::vector<std::string>& args);
base::Status cmdUpdate(App& app, const std::vector<std::string>& args);
// The internal step that writes one relay's frp client configuration from a fresh tunnel answer.
base::Status tunnelConfig(App& app, const std::vector<std::string>& args);

// Returns where residency finds its programs and settings for this run.
resident::Machine machine(const App& app);

// ---------------------------------------------------------------------------------------------
// Launching and waiting

// Answers whether the launched lumbrantd is still there.
using Liveness = std::function<bool()>;

// Starts lumbrantd detached on the layout's instance file: a session of its own, working
// directory /, input from /dev/null, output appended to <Data>/.system/log/lumbrantd.log, this
// run's environment. Answers its pid; lumbrant never waits for it.
base::Result<pid_t> spawn(const App& app, const std::string& lumbrantd, const product::Layout& layout);

// Returns the liveness check of a process launched with spawn: its pid still has the start time
// it had right after the launch (a zombie counts as gone).
Liveness detachedCheck(pid_t pid);

// Runs lumbrantd in the foreground with this process's own output and waits for it; Ctrl+C reaches
// lumbrantd, which stops the instance. Exit(1) when it cannot start or fails.
base::Status runForeground(const App& app, const std::string& lumbrantd, const product::Layout& layout);

// Polls the control socket until lumbrantd reports the phase running (success), reports failed
// ("启动失败：<error>"), is gone for three polls in a row ("lumbrantd 启动后马上退出了：" and the end of
// its log) or the wait runs out ("5 分钟内没有启动完"). Prints each component that starts.
base::Status waitRunning(const App& app, const product::Layout& layout, const Liveness& alive);

// Returns text without surrounding white space, up to its first line break.
std::string firstLine(std::string_view text);

// Returns the last n lines of a file, each on a line of its own indented by two blanks; "（没有日志）"
// when the file cannot be read.
std::string logTail(const std::string& path, int n);

// ---------------------------------------------------------------------------------------------
// Stopping and restarting

// Code of the error of a restart that could not stop the running instance ("停不下来：…").
inline constexpr std::string_view kStopFailed = "stop_failed";

// Stops lumbrantd: through the user unit in tier A, else through its control socket (waiting until
// it is gone). Nothing running is success. layout.Run must be set.
base::Status stopInstance(const App& app, const product::Layout& layout, const product::Config& config);

// Returns the number of live units (sessions and runs) in <Data>/.system/units; with end, sends
// their supervisors SIGTERM and, to those still there when the shared wait ends, SIGKILL.
int endUnits(const App& app, const product::Layout& layout, bool end);

// Returns the command line that starts the instance again with the saved residency:
// `<program> start [--tier T] [--skip-auth-check]`.
std::vector<std::string> startCommand(const product::Layout& layout, const product::Config& config,
                                      const std::string& program);

// Stops the instance and runs `lumbrant start` again as a child with this terminal. A failed stop
// is an error of kind kStopFailed; a failed start is the child's failure (it printed why).
base::Status restartInstance(const App& app, const product::Layout& layout, const product::Config& config);

// restartInstance for commands that end on its failure: a failed stop ends with its text, a
// failed start with Exit(1).
base::Status restart(const App& app, const product::Layout& layout, const product::Config& config);

// ---------------------------------------------------------------------------------------------
// Change check of a running instance

// What the instance file of the running lumbrantd says.
struct View {
  bool known = false;  // the file was read and has a backend
  bool remote = false;
  bool lan = false;
  bool telemetry_off = false;
  std::string claude;  // the agent daemon's Claude Code program; "" when none
};

// Reads the view of the running instance from <Data>/.system/instance.json; empty when unreadable.
View viewInstance(const product::Layout& layout);

// What a start asks for.
struct StartRequest {
  std::string name;
  int port = 0;
  bool lan = false;
  std::string auth;
  bool skip_auth_check = false;
  bool no_autostart = false;
  std::string tier;
  std::string do_not_track;                // DO_NOT_TRACK as it is set
  std::vector<std::string> entry_origins;  // from LUMBRANT_ENTRY_ORIGINS
  bool entry_origins_set = false;          // LUMBRANT_ENTRY_ORIGINS is present
  std::string claude;                      // the Claude Code program found now
};

// Returns the labels of what the request changes against the saved settings and the view, in a
// fixed order; empty when nothing does.
std::vector<std::string> startChanges(const product::Config& saved, const View& view, const StartRequest& request);

// Returns the busy addresses of the ports a change newly needs while the instance still runs: a
// new group of six wholly apart from the old one, or the entry port on the LAN addresses.
std::vector<std::string> portsBusyForChange(int saved_port, int port_flag, bool lan_wanted, bool lan_now);

// Returns true when DO_NOT_TRACK (its value trimmed) is neither empty nor "0".
bool doNotTrack(std::string_view value);

// ---------------------------------------------------------------------------------------------
// Settings of a start

// Settles the account site of config (and a legacy site in the credentials file) against the
// --site flag, LUMBRANT_ACCOUNT_SITE and the binding.
base::Status settleSite(App& app, const product::Layout& layout, product::Config& config, std::string_view site_flag,
                        bool token_given);

// Turns telemetry off when DO_NOT_TRACK asks; answers whether it did.
bool applyDoNotTrack(product::Config& config, std::string_view value);

// The account binding of a start.
struct Binding {
  std::optional<account::Credentials> credentials;  // none: not bound
  bool fresh = false;                                // made by this call
};

// Binds the machine for a start: the existing binding, or a new one by sign-in (with --auth, or
// when there is none). A failed sign-in is reported and the start goes on with what there is.
Binding bind(App& app, const product::Layout& layout, const product::Config& config, const std::string& token,
             bool skip);

// Signs the machine in to the account site and saves its credentials: with a pairing token
// when given, else by device login (which needs a terminal on standard input, or
// LUMBRANT_FORCE_TTY).
base::Result<account::Credentials> signIn(App& app, const product::Layout& layout, const product::Config& config,
                                          const std::string& token);

// Prepares remote access for a start: the tunnel, the machine certificate, the remote settings.
base::Result<account::Tunnel> prepareRemote(App& app, const product::Layout& layout, product::Config& config,
                                            const std::optional<account::Credentials>& credentials);

// Turns remote access on after a fresh binding (unless the owner turned it off) and prepares it
// when it is on; answers the tunnel, or none when remote access stays off.
base::Result<std::optional<account::Tunnel>> remoteForStart(App& app, const product::Layout& layout,
                                                             product::Config& config,
                                                             const std::optional<account::Credentials>& credentials,
                                                             bool fresh);

// Runs the device login: shows the code and its URL, polls until it is confirmed, then
// registers the machine.
base::Result<account::Registration> deviceFlow(App& app, const base::Context& ctx, const account::Client& site,
                                               const std::string& machine_id, const std::string& machine_name);

// Starts the desktop's launcher on an http(s) url when a display is there; true when it started.
bool openBrowser(const App& app, const std::string& url);

// Loads the settings of an install that has been started before ("先 lumbrant start" otherwise).
base::Result<Loaded> loadStarted(const App& app);

// Asks the running lumbrantd for its status; nullopt when none answers. Sets layout.Run.
std::optional<control::Status> runningStatus(const App& app, product::Layout& layout, const product::Config& config);

// Returns the user's words for a failure of the account site.
std::string siteMessage(const base::Error& err);

// Returns true when the install's credentials cannot be loaded (a missing file included).
bool credentialsLost(const product::Layout& layout);

// Returns USER, or the real user id in decimal when it is empty.
std::string currentUser(const App& app);

}  // namespace lumbrant::cli
