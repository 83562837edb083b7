// Package product: one install of the instance on this machine, as lumbrant lays it out.
//
// An install has three directories (Layout): the home with the unpacked release and the
// machine's own files, the data root (dovreld's team root, with the install's private state in
// .system below it) and the socket directory. This package holds the settings (config.h), the
// ports and addresses (ports.h), the checks and preparation of an install before its start
// (Missing, CheckPostgres, Prepare, the generated secrets) and the builder of the instance file
// that lumbrantd runs (Instance).
//
// Layout is a plain value. Its operations touch the install's files and run programs of the
// install; lumbrant runs one command at a time, so none of them is synchronized.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/account/tunnel.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/product/config.h"
#include "selfhost/internal/product/environ.h"
#include "selfhost/internal/product/ports.h"

namespace lumbrant::product {

// What the instance builder takes besides the layout.
struct InstanceInputs {
  Config config;                                      // after the start command's changes
  std::optional<account::Credentials> credentials;    // none when the machine is not bound
  std::string claude_bin;                             // the Claude Code program; "" when none
  std::string dev_login_code;                         // LUMBRANT_DEV_LOGIN_CODE; "" when none
  bool remote = false;                                // remote access is on
  std::optional<account::Tunnel> tunnel;              // the account site's tunnel answer
  std::string entry_key;                              // the new entry key of this start
  std::vector<std::string> entry_origins;             // config's entry_origins
  std::string host_name;                              // the machine's host name, HostName()
};

// The install's three directories and every path below them.
struct Layout {
  std::string Home;  // the install home: the release's programs and the machine's own files
  std::string Data;  // the data root, dovreld's team root
  std::string Run;   // the socket directory; empty until a command chooses it

  // Returns <Home>/bin/<name>.
  std::string Bin(std::string_view name) const;
  // Returns <Home>/config.json.
  std::string ConfigPath() const;
  // Returns <Home>/credentials.json.
  std::string CredentialsPath() const;
  // Returns <Home>/machine-id.
  std::string MachineIDPath() const;
  // Returns <Data>/.system.
  std::string System() const;
  // Returns <Data>/.system/<parts joined by "/">.
  std::string Sys(std::initializer_list<std::string_view> parts) const;
  // Returns <Data>/.system/instance.json.
  std::string InstancePath() const;
  // Returns <Data>/.system/log.
  std::string LogDir() const;
  // Returns <Data>/.system/units.
  std::string UnitsDir() const;
  // Returns <Data>/.system/update.json.
  std::string UpdateStatePath() const;
  // Returns <Run>/lumbrantd.sock.
  std::string Control() const;

  // Returns the full paths of the release's files that are not regular files (links followed),
  // in a fixed order; empty when the install is complete.
  std::vector<std::string> Missing() const;

  // Checks that the packaged PostgreSQL runs and that a database already on disk was made by the
  // same major version. The error's text is the message for the user.
  base::Status CheckPostgres() const;

  // Prepares the data tree for a start: the private socket directory, the data root and its
  // projects/, the directories of .system, the two lasting secrets, and Gitea's app.ini from the
  // release's template (with Gitea's own three secrets made once). Stops at the first error.
  base::Status Prepare(const Environ& env, const Config& config) const;

  // Returns the generated secret <Data>/.system/secrets/<name> (64 hex digits): the file's
  // content trimmed, or, when the file is missing or blank, a new value written to it. Any other
  // read error is returned, so a passing fault never replaces a lasting secret.
  base::Result<std::string> Secret(std::string_view name) const;

  // Deletes the entry key and makes a new one: every start gets its own.
  base::Result<std::string> RotateEntryKey() const;

  // Builds the complete instance file of this install (see components.cc). Writes nothing but
  // the two lasting secrets when they are missing.
  base::Result<instance::File> Instance(const Environ& env, const InstanceInputs& in) const;

  // Returns the agent daemon's component.
  super::Component daemonComponent(const Config& config, const std::string& claude_bin, const Addresses& addr,
                                   const std::vector<std::string>& base_env, const std::string& user_home,
                                   bool remote) const;

  bool operator==(const Layout&) const = default;
};

}  // namespace lumbrant::product
