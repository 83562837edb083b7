// lumbrant's settings file, <Home>/config.json, and the path and file rules every command uses:
// where the install home, the data root and the socket directory lie, private directories and
// private files, the Claude Code program, the account site's addresses and the entry's origins.
//
// Plain values and functions; the functions touch only the paths they are given.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "selfhost/internal/product/environ.h"

namespace base {
class Record;
}  // namespace base

namespace lumbrant::product {

// One relay of remote access as config.json remembers it.
struct RemoteRelay {
  std::string name;
  std::string region;
  std::string url;

  bool operator==(const RemoteRelay&) const = default;
};

// The settings, config.json. Keys in this order; the ones marked "omitted" are left out of the
// file when false, zero or empty.
struct Config {
  std::string name;                          // the machine's name
  std::string data;                          // the data root
  int port = 0;                              // the first of the six ports (the entry port); 0: none chosen yet
  bool lan = false;                          // omitted; listen on the LAN addresses too
  std::vector<std::string> lan_ips;          // omitted; the LAN addresses found by the last start
  std::string site;                          // the account site's base URL, no trailing "/"
  std::string workspace;                     // the platform's workspace slug
  std::string tier;                          // omitted; residency tier "A", "B" or "C"
  bool remote = false;                       // omitted; remote access is on
  std::string remote_url;                    // omitted; the remote address
  bool remote_off = false;                   // omitted; the owner turned remote access off
  std::vector<RemoteRelay> remote_relays;    // omitted; the relays of remote access
  bool no_autostart = false;                 // omitted; tier B gets no crontab line
  std::string run_dir;                       // omitted; the socket directory of the last start
  std::string claude_bin;                    // omitted; the Claude Code program of the last start
  std::vector<std::string> entry_origins;    // omitted; extra browser origins of the entry
  bool telemetry_off = false;                // omitted; anonymous daily telemetry is off

  bool operator==(const Config&) const = default;
};

const base::Record& recordOf(const RemoteRelay*);
const base::Record& recordOf(const Config*);

// The workspace slug used when config.json names none.
inline constexpr std::string_view kDefaultWorkspace = "lumbrant";

// Reads the settings at path; missing keys keep their zero values, unknown keys are ignored. A
// read error is returned unchanged (so a missing file shows as base::kNotExist); a decoding error
// reads "<path>: <error>".
base::Result<Config> LoadConfig(const std::string& path);

// Writes the settings whole: two-space indentation and a newline, through WritePrivate.
base::Status SaveConfig(const std::string& path, const Config& c);

// Returns the install home: LUMBRANT_HOME cleaned; else the directory above the program's own
// bin/ when that bin/ also holds lumbrantd (program is resolved through its links first); else
// <user home>/.lumbrant.
std::string DefaultHome(const Environ& env, const std::string& program = ProgramPath());

// Returns the default data root: LUMBRANT_ROOT cleaned, else <user home>/lumbrant.
std::string DefaultData(const Environ& env);

// Returns the map from former account-site base URLs to their replacements: the built-in former
// site to the default site, then the "old=new" entries of LUMBRANT_LEGACY_SITES (comma-separated;
// sides trimmed of white space and trailing "/"; an empty new side means the default site).
std::map<std::string, std::string> LegacySites(const Environ& env);

// Returns the replacement of an account-site URL (trailing "/" removed), nullopt when none.
std::optional<std::string> LegacyTarget(const Environ& env, std::string_view url);

// Returns the entry's browser origins when config.json names none: the default site's base URL.
std::vector<std::string> DefaultEntryOrigins();

// Returns LUMBRANT_ENTRY_ORIGINS split at commas (each piece trimmed of white space and then of
// trailing "/", empty pieces dropped) and whether the variable is present at all, even empty.
std::pair<std::vector<std::string>, bool> EntryOriginsFromEnv(const Environ& env);

// Returns the socket directory: $XDG_RUNTIME_DIR/lumbrant for tier A when that variable is set,
// else lumbrant-<uid> in TMPDIR (or /tmp). A path over 47 bytes is refused with "socket directory
// <path> is too long" (sockets below it must fit the kernel's limit).
base::Result<std::string> RunDir(const Environ& env, bool tier_a);

// Makes dir (and missing parents) with mode 0700 and checks it: a directory itself, not a link
// ("<dir> is not a directory"), owned by the real user id ("<dir> belongs to another account");
// then sets its mode to 0700.
base::Status EnsurePrivateDir(const std::string& dir);

// Writes a private file: parents made with mode 0700, the bytes to <path>.tmp (mode 0600),
// flushed, then renamed over path. The first failing step's error is returned.
base::Status WritePrivate(const std::string& path, std::string_view bytes);

// Returns the Claude Code program: the first <dir>/claude on PATH that IsExec passes, else
// <user home>/.local/bin/claude when it passes; resolved through its links. "" when none (or when
// the one found cannot be resolved).
std::string ClaudeBin(const Environ& env);

// Returns true iff path, links followed, is a regular file.
bool IsFile(const std::string& path);

// Returns true iff path, links followed, is a regular file with an execute bit set.
bool IsExec(const std::string& path);

}  // namespace lumbrant::product
