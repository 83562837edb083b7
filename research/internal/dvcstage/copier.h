// The guarded copy: walks a file or directory that a member asks to publish, refuses everything
// that is not plainly a regular file or directory the service may read, and copies it file by
// file into the publish stage.
//
// The service reads members' files through group permissions, so the walk never trusts a path
// twice: each entry is opened once (non-blocking, so a FIFO that appears is never waited on),
// checked through its open descriptor, and the walk goes on below the place the descriptor really
// names, never through a link again. Refusals are Problems (dvcfiles.h) written for the member.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dovrel::dvcstage {

// The deepest level below the root that a walk enters.
inline constexpr int kMaxDepth = 256;

// The identity of a directory on disk.
struct fileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const fileID&) const = default;
};

// What a walk counted: the regular files it reached and their total size.
struct counters {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Walks and copies what is published. Const; may be used from several threads.
class Copier {
 public:
  // Answers whether a resolved real path (a directory or not) may be published; empty: anywhere.
  std::function<bool(const std::string& real, bool isDir)> readable;

  // Walks source (shown to people as display) depth levels below the walk's root, adding to
  // *count; with a non-empty dest it also copies (directories 0755, files 0644). chain holds the
  // directories from the root down. The first refusal or error ends the walk; what was copied
  // stays in dest.
  base::Status walk(const std::string& source, const std::string& display, const std::string& dest, int depth,
                    counters* count, std::vector<fileID>& chain) const;
};

}  // namespace dovrel::dvcstage
