// The run record `manifest.json` as the run wrapper sees it.
//
// The run service owns the record; the wrapper reads the command from it and adds a few keys of
// its own (pid, and the finish keys). It rewrites the file keeping every key it does not know, in
// its place and byte for byte, and takes the record's rewrite lock (base::RewriteLocked) so that a
// rewrite by the service at the same moment loses nothing of either.
//
// A manifestFile is used from one thread; several processes may use the same file at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::lab {

// What the wrapper reads of the record.
struct runRecord {
  std::vector<std::string> argv;  // the program and its arguments
  std::string cwd;                // its working directory; empty means the wrapper's own
};

// A JSON object's members in file order, with their values as raw text.
struct orderedObject {
  std::vector<std::string> keys;                  // in file order, each once
  std::map<std::string, std::string, std::less<>> raw;  // key -> raw JSON value text
};

// Decodes the members of the JSON object in text, keeping each value's text as it stands. A
// repeated key keeps its first position and its last value; bytes after the object are ignored.
base::Result<orderedObject> decodeOrdered(std::string_view text);

class manifestFile {
 public:
  explicit manifestFile(std::string path) : path_(std::move(path)) {}

  // Reads the record; a value of the wrong type in a key the wrapper knows makes it unreadable.
  base::Result<runRecord> read() const;

  // Rewrites the record under its lock: each change (in key order) replaces its key's value in
  // place or is appended; non-empty notes are appended to the list under "notes". Other keys keep
  // their order and text; the file is written indented by two spaces, mode 0660.
  base::Status update(const std::map<std::string, nlohmann::json>& changes,
                      const std::vector<std::string>& notes) const;

  // Returns the file's path.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the new text of a record: text with changes and notes applied as update does.
base::Result<std::string> rewriteRecord(std::string_view text, const std::map<std::string, nlohmann::json>& changes,
                                        const std::vector<std::string>& notes);

}  // namespace dovrel::lab
