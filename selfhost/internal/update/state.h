// The update state file update.json, which the updater writes and lumbrantd reads (and writes
// before the updater has begun): compact JSON without a final newline, time in UTC.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace base {
class Record;
}  // namespace base

namespace lumbrant::update {

// The text of a busy state whose writer has vanished.
inline constexpr std::string_view kUpdaterVanished = "更新程序中途退出了（看 .system/log/update.log）";

// One update's state as written.
struct State {
  std::string state;  // downloading, verifying, installing, restarting, done, error; idle when read from nothing
  std::string version;
  int percent = 0;
  std::string error;
  bool rolled_back = false;
  base::Time at = base::kZeroTime;
  int pid = 0;

  // Returns true while an update is under way (downloading to restarting).
  bool Busy() const;

  bool operator==(const State&) const = default;
};

const base::Record& recordOf(const State*);

// Reads the state file. A file that is missing, unreadable, no JSON or without a state reads as
// "idle"; a busy state whose pid names no process, or one that started after the state was
// written (the pid was reused), reads as "error" (kUpdaterVanished), other keys kept; the file is
// never changed.
State ReadState(const std::string& path);

// Writes state with this process's pid (WriteStateFor).
base::Status WriteState(const std::string& path, State state);

// Writes state with at = now (UTC) and the given pid: compact JSON to <path>.tmp (mode 0600),
// renamed over path.
base::Status WriteStateFor(const std::string& path, pid_t pid, State state);

// Returns whether candidate is a newer release version than current. Both must be release
// versions (an optional "v", three numbers, an optional pre-release tag after "-", an optional
// build tag after "+"); numbers compare as numbers, a version without a pre-release tag is newer
// than the same one with it, two pre-release tags are not ordered and build tags are ignored.
bool Newer(std::string_view current, std::string_view candidate);

}  // namespace lumbrant::update
