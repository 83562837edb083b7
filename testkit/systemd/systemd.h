// Package systemd: stand-ins for the service programs of the operating system that tests cannot
// use here (`systemd-run`, `systemctl`, `loginctl`, `busctl`, `crontab`), and their control.
//
// The systemd user manager, logind and cron do not run where the tests run. The stand-ins (one
// program acting by its name, in DOVREL_BIN_DIR "/systemd/") record every call and keep a little
// state, so tests check exact command lines and script the answers. The callers pass them almost
// nothing of their own environment but XDG_RUNTIME_DIR, so everything lives in the folder
// `$XDG_RUNTIME_DIR/systemd-standin`:
//   calls.jsonl   one JSON object per call: {"program", "args", "env", "dir"} (appended)
//   units/<unit>  one file per unit that counts as active ("<name>.service")
//   crontab       the user's crontab, as `crontab -` stored it
//   fault.json    optional: {"<program>" or "<program> <verb>": {"stdout", "stderr", "exit",
//                 "sleep_ms"}}; a matching call prints, sleeps and exits as given instead.
// The verb is the first argument that is no option (for crontab, its first argument: "-l", "-").
// systemd-run marks its --unit active; `systemctl [--user] is-active [--] <unit>` prints "active"
// (status 0) or "inactive" (status 3); stop and disable mark the unit inactive, start and restart
// active; daemon-reload and enable succeed; is-system-running prints "running"; show prints "0".
// `loginctl show-user` prints "no"; `busctl get-property` prints "b false"; `crontab -l` prints
// the stored crontab or fails with "no crontab for <user>"; `crontab -` stores its input.
// Programs are not run.
#pragma once

#include <string>
#include <vector>

namespace testkit::systemd {

// One recorded call.
struct Call {
  std::string program;            // "systemd-run" or "systemctl"
  std::vector<std::string> args;  // without the program
  std::vector<std::string> env;   // its whole environment
  std::string dir;                // its working directory
};

// What a faulty call does.
struct Fault {
  std::string stdout_text;
  std::string stderr_text;
  int exit = 1;
  int sleep_ms = 0;
};

// Returns the stand-ins' folder for a runtime directory.
std::string StateDir(const std::string& runtimeDir);

// Makes calls matching key ("systemd-run", "systemctl is-active", ...) do what fault says.
void SetFault(const std::string& runtimeDir, const std::string& key, const Fault& fault);

// Marks a unit active ("x.service") as systemd-run would.
void MarkActive(const std::string& runtimeDir, const std::string& unit);

// Returns the recorded calls, oldest first.
std::vector<Call> Calls(const std::string& runtimeDir);

// Runs the stand-in named program with args (the program's main).
int Main(const std::string& program, const std::vector<std::string>& args);

}  // namespace testkit::systemd
