// The home feed's persistent key sets: seen.json (runs a member marked as seen) and
// notified.json (waiting things the notifier has pushed). Each key carries the time it was last
// added; the file is one JSON object of key to RFC 3339 time, keys in byte order, two-space
// indentation, no final newline, mode 0644 in a directory of mode 0755.
//
// Thread-safe: every operation holds the set's mutex for its whole run, file I/O included.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::dovreld::results {

class timeSet {
 public:
  // limit is the most keys a save keeps (the newest); 0 or less keeps all. The file is read at
  // the first operation.
  timeSet(std::string path, int limit);

  // Returns true when the file was there when it was read, or has been written since.
  bool Existed();
  // Returns true when key is a member.
  bool Has(const std::string& key);
  // Stamps every key with t and returns how many were not members. Saves when any was new, when
  // the list is empty and the file does not exist yet, or when the last save failed.
  base::Result<int64_t> Add(base::Time t, const std::vector<std::string>& keys);
  // Removes every key keep refuses; saves when any was removed or the last save failed.
  base::Status Retain(const std::function<bool(const std::string&)>& keep);
  // Keys that a save never trims for the limit (those that stand for things waiting now), so
  // that the limit cannot make them look new again.
  void Pin(std::set<std::string> keys);
  // Returns the members' keys in byte order.
  std::vector<std::string> Keys();

  // Returns the file text of a set.
  static std::string Encode(const std::map<std::string, base::Time>& m);
  // Reads a file's text into m: members decoded before a fault stay; null is no member.
  static void Decode(const std::string& text, std::map<std::string, base::Time>& m);

 private:
  void load();
  base::Status saveLocked();

  const std::string path_;
  const int limit_;
  std::mutex mu_;
  bool loaded_ = false;                    // guarded by mu_
  bool exists_ = false;                    // guarded by mu_
  bool dirty_ = false;                     // the last save failed; guarded by mu_
  std::map<std::string, base::Time> m_;    // guarded by mu_
  std::set<std::string> pinned_;           // guarded by mu_
};

}  // namespace dovrel::dovreld::results
