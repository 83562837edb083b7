// Helpers shared by the tests of installs: a temporary directory, files and stand-in programs of
// a release.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace lumbrant::product::testing {

// A fresh directory, removed with everything below it on destruction.
class TempDir {
 public:
  TempDir() : path_(base::MakeTempDir("", "lumbrant-test-*").value()) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path() joined with rel.
  std::string operator/(std::string_view rel) const { return base::Join(path_, rel); }

 private:
  std::string path_;
};

// Writes a file (parents made as needed) with mode.
inline void Put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode));
}

// Writes a shell script, mode 0755.
inline void Script(const std::string& path, std::string_view body) { Put(path, "#!/bin/sh\n" + std::string(body), 0755); }

// Returns the file's content, "" when it cannot be read.
inline std::string Read(const std::string& path) {
  auto t = base::ReadFileLimited(path, 1 << 20);
  return t ? *t : "";
}

// Returns the permission bits of path (links not followed), or -1.
inline int ModeOf(const std::string& path) {
  auto st = base::Lstat(path);
  return st ? static_cast<int>(st->st_mode & 07777) : -1;
}

// The release's files that an install must hold.
inline constexpr std::string_view kReleaseFiles[] = {
    "bin/lumbrantd", "bin/server", "bin/migrate", "bin/dovreld", "bin/lab", "bin/talvora", "node/bin/node",
    "web/apps/web/server.js", "pgsql/bin/postgres", "gitea/gitea", "share/gitea-app.ini.tmpl", "frp/frpc",
    "migrations/001_init.up.sql",
};

// Lays out a complete release below home: empty stand-ins for every file, a Gitea that prints a
// secret named after what it is asked for (and records each call in <home>/gitea-calls), and a
// Gitea template that uses every variable.
inline void MakeRelease(const std::string& home) {
  for (auto f : kReleaseFiles) Put(base::Join(home, f), "", 0755);
  Script(base::Join(home, "gitea/gitea"),
         "echo \"$*\" >> \"$(dirname \"$0\")/../gitea-calls\"\n"
         "[ \"$1 $2\" = \"generate secret\" ] || exit 3\n"
         "echo \"  secret-of-$3  \"\n");
  Put(base::Join(home, "share/gitea-app.ini.tmpl"),
      "RUN_USER = $GITEA_USER\n"
      "WORK_PATH = ${GITEA_WORK_DIR}\n"
      "[server]\n"
      "PROTOCOL = http+unix\n"
      "HTTP_ADDR = ${GITEA_SOCKET}\n"
      "UNIX_SOCKET_PERMISSION = ${GITEA_SOCKET_MODE}\n"
      "ROOT_URL = ${GITEA_ROOT_URL}\n"
      "DOMAIN = ${ENTRY_HOST}\n"
      "[webhook]\n"
      "ALLOWED_HOST_LIST = $WEBHOOK_ALLOWED_HOSTS\n"
      "[security]\n"
      "INTERNAL_TOKEN_URI = file:${GITEA_WORK_DIR}/secrets/internal_token\n"
      "NOTE = costs 5$ or $ more\n");
}

}  // namespace lumbrant::product::testing
