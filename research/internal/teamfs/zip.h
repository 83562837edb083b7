// A zip archive written to a sink while it is built, for downloads of folders and selections.
//
// Folder entries are stored, carry no modification time and end in "/"; file entries are
// compressed with Deflate and carry their file's modification time. Names are UTF-8 and marked
// so. The writer never seeks: sizes and checksums follow each file's data, and the ZIP64 forms
// are used wherever an entry, the number of entries or an offset needs them.
//
// A ZipWriter is used by one thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct archive;

namespace dovrel::teamfs {

// The longest entry name a zip takes, in bytes: the system's path limit, past which the archive
// could not be unpacked here anyway.
inline constexpr size_t kMaxZipName = 4096;
// The most the central directory of one archive may hold in memory, in bytes, as counted by
// ZipWriter::directoryBytes.
inline constexpr size_t kMaxZipDirectory = size_t{64} << 20;

class ZipWriter {
 public:
  // Receives the archive's bytes in order; an error ends the archive (every later call fails).
  using Sink = std::function<base::Status(std::string_view)>;

  // Starts an archive that writes to sink.
  static base::Result<std::unique_ptr<ZipWriter>> Open(Sink sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a folder entry; name ends in "/". A name longer than kMaxZipName, or one entry more
  // than the central directory has room for (kMaxZipDirectory), fails and ends the archive: it
  // could only come out short.
  base::Status AddDir(std::string_view name);
  // Adds a file entry with the bytes of fd, read from its current offset up to its end but at
  // most info.st_size of them (a file that shrank meanwhile gives fewer, and its entry says so),
  // and info's modification time. Stops with the context's error when ctx ends. Names are
  // refused as by AddDir.
  base::Status AddFile(const base::Context& ctx, std::string_view name, int fd, const struct stat& info);
  // Writes the central directory and ends the archive.
  base::Status Close();

  // Returns what the central directory holds so far, counted as each entry's name and a fixed
  // allowance for its record: the archive's memory that grows with the tree.
  size_t directoryBytes() const { return directory_; }
  // The allowance per entry of directoryBytes: the fixed record and its extra fields.
  static constexpr size_t kEntryRecord = 128;

 private:
  explicit ZipWriter(Sink sink);
  base::Error failure(std::string_view what) const;
  // Counts an entry named name into the central directory; fails, and fails every later call,
  // when the name is too long or the directory would grow past its bound.
  base::Status admit(std::string_view name);

  Sink sink_;
  struct archive* a_ = nullptr;  // owned; freed by the destructor
  bool closed_ = false;
  std::optional<base::Error> sinkError_;  // the sink's first failure; later bytes are dropped
  std::optional<base::Error> refused_;    // an entry admit refused; the archive ends with it
  size_t directory_ = 0;                  // directoryBytes
  std::vector<char> buf_;                 // copy buffer, made for the first file with bytes
};

}  // namespace dovrel::teamfs
