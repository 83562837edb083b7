// Package dvcstage: DVC's own files, the shared cache and the publish stage.
//
// The research group's DVC repositories keep their data in one shared cache, the team root's
// `dvc` directory. An object is named by the MD5 of its content (32 lowercase hex digits, plus
// ".dir" for a directory listing) and lies at <cache>/files/md5/<first 2>/<rest>. This file reads
// the repository configuration, `.dvc` files and directory objects, and checks (and where it
// must, replaces) the objects that publishing put into the cache. copier.h walks and copies the
// data to publish; stage.h is the DVC repository in which it is taken in.
//
// Errors meant for people carry a Problem payload: their text is shown unchanged. Every other
// error is internal and English. Nothing here keeps state; every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::dvcstage {

// Payload of an error whose text is written for people and shown to them unchanged.
struct Problem {
  std::string Msg;
};

// Returns an error with text msg that carries a Problem.
base::Error problem(std::string msg);

// Returns true iff err (or its chain) carries a Problem.
bool IsProblem(const base::Error& err);

// Returns true iff name is an object name the system accepts: ^[0-9a-f]{32}(\.dir)?$.
bool ValidObjectName(std::string_view name);

// Returns the path of an object's file in the cache.
std::string ObjectPath(std::string_view cacheDir, std::string_view name);

// A DVC configuration: section -> key -> value; section names and keys are lower case.
class Config {
 public:
  // Returns the value of key in section, or "" when either is absent (names in any case).
  std::string Get(std::string_view section, std::string_view key) const;

  std::map<std::string, std::map<std::string, std::string>, std::less<>> sections;
};

// Parses DVC's INI-like configuration text; never fails (what it cannot read it skips).
Config ParseConfig(std::string_view text);

// Code of RepoCacheDir's error when the repository has no .dvc/config.
inline constexpr std::string_view kNoConfig = "no_dvc_config";

// Returns the cache.dir of a repository as written (.dvc/config.local wins when it sets one).
base::Result<std::string> RepoCacheDir(std::string_view repo);

// Returns "" when the repository uses the wanted cache directory, else a text for people that
// says what is wrong; an error only when a configuration file cannot be read.
base::Result<std::string> CheckCacheDir(std::string_view repo, std::string_view wantDir);

// One output of a .dvc file.
struct Out {
  std::string MD5;
  int64_t Size = 0;
  int NFiles = 0;
  std::string Hash;
  std::string Path;

  // Returns true iff the output is a directory object.
  bool IsDir() const;
};

// Returns the single output of a .dvc file.
base::Result<Out> ParseDVCFile(std::string_view text);

// Returns the object name that path denotes inside the cache, or "".
std::string ObjectFromPath(std::string_view cacheDir, std::string_view path);

// One entry of a directory object.
struct DirEntry {
  std::string MD5;
  std::string RelPath;
};

// Returns the entries of a directory object in file order.
base::Result<std::vector<DirEntry>> ReadDirObject(std::string_view cacheDir, std::string_view name);

// What VerifyObjects found.
struct Verified {
  int checked = 0;   // objects that passed the type check
  int replaced = 0;  // foreign-owned objects replaced by the service's own read-only copies
};

// Checks the output's object and, for a directory, every file object it lists: each must be a
// regular file; one that another account owns is replaced by a copy of the service's own (mode
// 0444) when its content matches its name. A directory object's content is its listing, so a
// foreign-owned one is adopted only when staged (the directory the listing was made from) holds
// exactly the listed regular files with those MD5s; without staged it is left alone and refused.
// Stops at the first bad object (earlier replacements stay). The error, if any, is in the result's
// error; the counts are returned with it through *found.
base::Status VerifyObjects(std::string_view cacheDir, uid_t self, const Out& out, std::string_view staged,
                           Verified* found);

// Returns the MD5 of a file's content as 32 lowercase hex digits.
base::Result<std::string> FileMD5(std::string_view path);

// Returns the last line of text that is not blank, trimmed; "" when there is none.
std::string LastLine(std::string_view text);

// Returns the mode text of a file mode: the letters of its special bits (or "-"), then the nine
// permission characters; with typeOnly only the file's type counts (no set-id or sticky letters,
// permissions all "-").
std::string ModeText(mode_t mode, bool typeOnly = false);

}  // namespace dovrel::dvcstage
