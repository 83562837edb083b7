// Terminal settings: the Claude Code program, the service's own programs, the model gateway, the
// limits of terminal sessions, the holders' socket directory and the systemd programs; and small
// checks on files that several features share.
//
// The terminal needs work copies; with systemd user units it also needs systemd-run on the search
// path. Either missing switches it off with a reason; a bad value ends start-up.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/templates/templates.h"

namespace dovrel::dovreld {

struct termConfig {
  std::string ClaudeBin;        // absolute path of Claude Code
  std::string BinDir;           // absolute directory of the service's own programs
  std::string GatewayURL;       // model gateway, without trailing slashes; empty for none
  std::string GatewayToken;     // secret: never logged; only used with a gateway URL
  int64_t Limit = 8;            // sessions one member may have at once
  base::Duration Idle{};        // idle time after which a session is ended
  int64_t Buffer = 0;           // bytes of output a holder keeps
  int64_t ClientQueue = 0;      // bytes that may wait for one browser terminal
  int64_t RecordLimit = 0;      // byte budget of one answer of conversation records
  int64_t PasteMax = 0;         // largest pasted file a session accepts
  std::string SocketDir;        // absolute, cleaned, at most 56 bytes
  std::string SystemdRun;       // with systemd units: the path found on the search path
  std::string Systemctl;        // with systemd units: the path found, when found

  // Returns the session holder's program, <BinDir>/lab.
  std::string LabBin() const;
};

// The longest holder socket directory: with a 36-byte session id and an 8-digit nonce, a socket
// path <dir>/<id>-<nonce>/sock then stays within the 107 bytes a Unix socket address holds.
inline constexpr size_t kMaxSocketDir = 56;

// Reads the terminal settings. Without work settings the terminal is off; with systemd units and
// no systemd-run on the search path (PATH of lookup) too. Errors name the variable.
base::Result<Loaded<termConfig>> loadTermConfig(const Lookup& lookup, const workConfig* work);

// Logs the start-up lines of the terminal: "terminal enabled" with its settings (never the
// gateway token) and a warning when the holder program is not executable, or the reason it is
// off. work is the loaded work settings (for the kind of units), nullptr when off.
void logTermConfig(const base::Logger& log, const Loaded<termConfig>& term, const workConfig* work);

// Returns true iff path, links followed, is a regular file with an execute bit set.
bool isExecutable(std::string_view path);

// Returns the environment entries of the team root's optional tool chain (<root>/opt/bin):
// PLAYWRIGHT_BROWSERS_PATH and COREPACK_ENABLE_DOWNLOAD_PROMPT=0, or none without it.
std::vector<std::string> devEnv(std::string_view root);

// Returns the tool chain as the briefs show it: ToolDir is <root>/opt/bin when that is a
// directory, else empty.
templates::DevData devData(std::string_view root);

// What identifies a file's content without reading it.
struct fileStamp {
  int64_t size = 0;
  int64_t mod = 0;    // modification time, nanoseconds since the epoch
  int64_t ctime = 0;  // status-change time, nanoseconds since the epoch
  uint64_t ino = 0;

  bool operator==(const fileStamp&) const = default;
};

// Returns the stamp of a file's status. A rewrite by rename changes ino and ctime even when the
// size and modification time stay the same.
fileStamp stampOf(const struct stat& st);

}  // namespace dovrel::dovreld
