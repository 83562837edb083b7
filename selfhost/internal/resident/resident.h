// Package resident: how lumbrantd stays running across logouts and reboots, with nothing but the
// user's own rights.
//
// Detect finds out what the machine allows and answers one of three tiers: A (lingering is on and
// the user's systemd manager answers: a user unit, enabled, that survives logout and starts at
// boot), C (logind ends a user's processes at logout: a detached process that lives only while
// the user is logged in) or B (anything else: a detached process that survives logout, started at
// boot by an @reboot crontab line when cron can be used). The other operations install, stop and
// remove the tier-A unit and keep the crontab line.
//
// Everything here asks the system's own programs (loginctl, systemctl, busctl, crontab), found
// through the PATH of the Machine's environment and run with that environment; a program that
// cannot be run counts as a negative answer. Operations run on the calling thread and lock
// nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "selfhost/internal/product/environ.h"

namespace lumbrant::resident {

// The marker that ends the installer's line in the user's crontab.
inline constexpr std::string_view kCronMarker = "# lumbrant";

// What the machine allows, as Detect finds it.
struct Residency {
  std::string tier;         // "A", "B" or "C"
  bool cron = false;        // only for tier B: the @reboot crontab line can be installed
  std::string description;  // the sentence shown to the user

  bool operator==(const Residency&) const = default;
};

// Where the programs and settings of residency are found.
struct Machine {
  // The environment the programs are found through (PATH) and run with; also the user's home
  // (HOME), name (USER, when the account database has none) and LUMBRANT_UNIT.
  product::Environ env;
  // The folder of logind.conf and logind.conf.d.
  std::string logind_dir = "/etc/systemd";
};

// Returns the tier the machine allows (first match: A, then C, then B). Never fails.
Residency Detect(const Machine& m);

// Returns true when the user's crontab can be read or the user has none yet.
bool CronUsable(const Machine& m);

// Returns true when logind ends a user's processes at logout: busctl's answer when it gives one,
// else the last KillUserProcesses of logind.conf and logind.conf.d/*.conf.
bool KillsUserProcesses(const Machine& m);

// Returns the user unit's name: LUMBRANT_UNIT (or "lumbrant" when unset or empty) + ".service".
std::string UnitName(const Machine& m);

// Returns the unit file's path, <home>/.config/systemd/user/<unit>; "" when the home is unknown.
std::string UnitPath(const Machine& m);

// Returns the unit file that runs `<program> run --instance <instance>`.
std::string UnitFile(std::string_view program, std::string_view instance);

// Writes the unit file (mode 0644) and runs daemon-reload, enable and restart of the unit, in
// that order; the first failure reads "systemctl <args>: <error>: <output>".
base::Status InstallUnit(const Machine& m, std::string_view program, std::string_view instance);

// Returns true when the unit file exists.
bool UnitInstalled(const Machine& m);

// Stops the unit: "systemctl --user stop: <error>: <output>" on failure.
base::Status StopUnit(const Machine& m);

// Disables and stops the unit, deletes its file and reloads the manager; failures are ignored.
void RemoveUnit(const Machine& m);

// Returns true while the unit still holds its process: not failed, inactive or deactivating, and
// restarted at most once by systemd.
bool UnitHolds(const Machine& m);

// Returns the crontab line that runs command at boot, marked as the installer's. command is a
// shell command line; a "%" in it (a line break to cron) is escaped.
std::string CronLine(std::string_view command);

// Adds CronLine(command) to the user's crontab unless a line of the installer is there already
// (whatever its command); answers whether a line was written.
base::Result<bool> EnsureCron(const Machine& m, std::string_view command);

// Removes every line of the installer from the user's crontab; a crontab that cannot be read is
// left alone.
base::Status RemoveCron(const Machine& m);

}  // namespace lumbrant::resident
