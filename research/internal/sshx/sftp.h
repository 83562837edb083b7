// A small SFTP (version 3) client over one channel of a connection (internal to the package).
//
// Only what key injection needs: stat, mkdir, chmod, open, read, write, close, rename (plain and
// the atomic posix-rename extension) and remove. Requests are written to the channel and their
// answers matched by id as the loop hands the channel's output over; a caller waits for its
// answer until its context ends, and then the whole client is closed, which fails whatever else
// was pending. Errors for a missing file carry base::kNotExist.
//
// One client may be used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/sshx/loop.h"

namespace dovrel::sshx {

// Open flags of SFTP version 3.
inline constexpr uint32_t kSftpRead = 0x01;
inline constexpr uint32_t kSftpWrite = 0x02;
inline constexpr uint32_t kSftpCreate = 0x08;
inline constexpr uint32_t kSftpTruncate = 0x10;

class SftpClient {
 public:
  // Opens the "sftp" subsystem on conn and exchanges versions. Failures carry the library's or
  // the server's text (and an OpenStage payload when the channel did not open).
  static base::Result<std::unique_ptr<SftpClient>> Open(const base::Context& ctx, Conn& conn);
  ~SftpClient();

  // Succeeds when path can be examined.
  base::Status Stat(const base::Context& ctx, const std::string& path);
  // Creates a directory with the server's default mode.
  base::Status Mkdir(const base::Context& ctx, const std::string& path);
  // Sets the permission bits of path.
  base::Status Chmod(const base::Context& ctx, const std::string& path, mode_t mode);
  // Opens path with the flags above (mode for a file it creates); returns the handle.
  base::Result<std::string> OpenFile(const base::Context& ctx, const std::string& path,
                                     uint32_t flags, std::optional<mode_t> mode = std::nullopt);
  // Reads an open file from its start to its end (at most 16 MiB).
  base::Result<std::string> ReadAll(const base::Context& ctx, const std::string& handle);
  // Writes data at the start of an open file.
  base::Status WriteAll(const base::Context& ctx, const std::string& handle, std::string_view data);
  // Closes an open file.
  base::Status CloseHandle(const base::Context& ctx, const std::string& handle);
  // Renames from over to, replacing to atomically (the posix-rename extension).
  base::Status PosixRename(const base::Context& ctx, const std::string& from, const std::string& to);
  // Renames from to to (fails when to exists on most servers).
  base::Status Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  // Removes a file.
  base::Status Remove(const base::Context& ctx, const std::string& path);

  // Closes the channel; pending and later requests fail.
  void Close();

  struct Shared;

 private:
  struct Reply {
    uint8_t type = 0;
    std::string body;  // after the request id
  };
  SftpClient(std::shared_ptr<Channel> ch, std::shared_ptr<Shared> shared)
      : ch_(std::move(ch)), shared_(std::move(shared)) {}
  base::Result<Reply> call(const base::Context& ctx, uint8_t type, const std::string& payload);
  base::Status expectOk(const base::Context& ctx, uint8_t type, const std::string& payload);

  std::shared_ptr<Channel> ch_;
  std::shared_ptr<Shared> shared_;
  uint32_t next_id_ = 1;
};

}  // namespace dovrel::sshx
