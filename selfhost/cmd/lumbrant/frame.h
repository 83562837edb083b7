// The lumbrant program frame: the command table and its dispatch, the usage and version texts,
// the one way a command fails, flag parsing, and the settings every command starts from.
//
// lumbrant runs one command per process. A command is a function of the App and its arguments;
// it returns success, or an error whose text Main prints after "lumbrant: " (exit status 1). An
// error carrying ExitCode ends the run with that status and prints nothing more (a flag set or
// the usage text has already said why). Messages for the user go to App::out, in Chinese.
//
// An App is used by one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/product/product.h"
#include "selfhost/internal/sign/sign.h"

namespace lumbrant::cli {

// How long lumbrant waits for what it starts and stops: fields, so tests need not wait as long.
struct Timings {
  base::Duration start_wait = std::chrono::minutes(5);         // until lumbrantd runs
  base::Duration start_poll = std::chrono::milliseconds(300);  // between two status requests
  base::Duration stop_wait = std::chrono::seconds(120);        // until lumbrantd is gone
  base::Duration units_wait = std::chrono::seconds(90);        // until SIGKILL to a unit's supervisor
  base::Duration units_poll = std::chrono::milliseconds(200);  // between two looks at a unit
};

// One run of lumbrant: where its texts go and what it reads of its process.
struct App {
  std::ostream* out;     // messages for the user; a sink under `start --quiet`
  std::ostream* err;     // failures, the usage text, flag errors
  product::Environ env;  // the process's environment
  std::string program;   // the running program's path, links resolved
  // Set by the start command once it has stopped the running instance to restart it: a failure
  // from then on also tells the user that the instance is down.
  bool stopped = false;
  Timings timings;
  // The folder of logind's configuration, read when busctl cannot answer.
  std::string logind_dir = "/etc/systemd";
  // The keys a release must be signed with (the build's own in the program).
  std::vector<sign::Key> release_keys;
  // How long a download may receive nothing before it is given up.
  base::Duration download_stall = std::chrono::seconds(60);
};

// A command's handler.
using Handler = std::function<base::Status(App& app, const std::vector<std::string>& args)>;

// One line of the command table.
struct Command {
  std::string_view name;
  Handler run;
};

// Returns the command table.
const std::vector<Command>& Commands();

// Runs the command line (without the program name) and returns the exit status.
int Main(App& app, const std::vector<std::string>& args);

// Ends a command and returns the exit status: 0 on success, an ExitCode's code, else 1 after
// writing "lumbrant: " and the error's text (and, when the run stopped the instance, that it is
// down now) to app.err.
int Finish(App& app, const base::Status& result);

// Payload of an error that ends the run with a status of its own and no further text.
struct ExitCode {
  int code = 0;
};

// Returns the error that ends the run with code.
base::Error Exit(int code);

// Writes the usage text to app.err and returns Exit(2).
base::Error Usage(const App& app);

// Parses a command's flags; the flag set writes its problems to app.err. A bad flag gives
// Exit(2), -h or --help Exit(0).
base::Status ParseFlags(const App& app, base::FlagSet& flags, const std::vector<std::string>& args);

// Returns text without control characters (keeping line feeds and tabs with keep_lines): what
// the account site sends, and what a failure quotes of it, is printed to a terminal.
std::string Printable(std::string_view text, bool keep_lines = false);

// The settings a command starts from.
struct Loaded {
  product::Layout layout;  // Run left empty
  product::Config config;  // with every default filled in
  bool fresh = false;      // config.json does not exist
};

// Reads config.json of the install home and fills in the defaults (data root, account site,
// workspace, machine name, remote_off of an install that once had remote access). Writes nothing.
// A config.json that exists but cannot be read or decoded is an error.
base::Result<Loaded> load(const App& app);

// Returns the socket directory: config's run_dir, else the one of its residency tier.
base::Result<std::string> runDir(const App& app, const product::Config& config);

// Writes the block of addresses that start and status show: remote, local, LAN and account
// lines. credentials are those the caller holds (nullptr: read them from the install when
// needed); status is the running instance's (nullptr: none answered).
void printAddresses(std::ostream& out, const product::Layout& layout, const product::Config& config,
                    const account::Credentials* credentials, const control::Status* status);

}  // namespace lumbrant::cli
