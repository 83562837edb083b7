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
// The most the central directory of one archive may hold in memory, in bytes, as ZipDirectory
// counts it. libarchive keeps the whole directory until the archive ends, so this bounds what a
// zip download holds however large its tree: three downloads for each of twenty members stay
// within a quarter of a gigabyte. Entries with names of 40 bytes fit about 30,000 to an archive.
inline constexpr size_t kMaxZipDirectory = size_t{4} << 20;

// Codes of the errors of an entry that does not fit in an archive.
inline constexpr std::string_view kZipNameTooLong = "zip_name_too_long";
inline constexpr std::string_view kZipTooLarge = "zip_directory_too_large";

// Counts the central directory of an archive entry by entry, so that an archive that cannot
// finish is known before it starts (count the tree, then write it) and a writer never grows past
// its bound.
class ZipDirectory {
 public:
  // What an entry holds in the directory beside its name: libarchive's record (46 bytes) with its
  // extra fields (time, owner and, when sizes or offsets need them, the large forms: at most 52).
  static constexpr size_t kEntryRecord = 100;

  // A directory of at most max bytes.
  explicit ZipDirectory(size_t max = kMaxZipDirectory) : max_(max) {}

  // Counts an entry named name. A name longer than kMaxZipName fails with kZipNameTooLong, one
  // entry more than max has room for with kZipTooLarge; after a failure every call fails so.
  base::Status Admit(std::string_view name);
  // Returns what the entries counted so far hold.
  size_t bytes() const { return bytes_; }
  // Returns the failure of the entry that was refused, if one was.
  const std::optional<base::Error>& refused() const { return refused_; }

 private:
  const size_t max_;
  size_t bytes_ = 0;
  std::optional<base::Error> refused_;
};

class ZipWriter {
 public:
  // Receives the archive's bytes in order; an error ends the archive (every later call fails).
  using Sink = std::function<base::Status(std::string_view)>;

  // Starts an archive that writes to sink, with a central directory of at most maxDirectory
  // bytes (as ZipDirectory counts them).
  static base::Result<std::unique_ptr<ZipWriter>> Open(Sink sink, size_t maxDirectory = kMaxZipDirectory);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a folder entry; name ends in "/". An entry the central directory refuses (ZipDirectory:
  // a name longer than kMaxZipName, or one entry more than it has room for) fails and ends the
  // archive: it could only come out short.
  base::Status AddDir(std::string_view name);
  // Adds a file entry with the bytes of fd, read from its current offset up to its end but at
  // most info.st_size of them (a file that shrank meanwhile gives fewer, and its entry says so),
  // and info's modification time. Stops with the context's error when ctx ends. Names are
  // refused as by AddDir.
  base::Status AddFile(const base::Context& ctx, std::string_view name, int fd, const struct stat& info);
  // Writes the central directory and ends the archive.
  base::Status Close();

  // Returns what the central directory holds so far, as ZipDirectory counts it: the archive's
  // memory that grows with the tree.
  size_t directoryBytes() const { return directory_.bytes(); }

 private:
  ZipWriter(Sink sink, size_t maxDirectory);
  base::Error failure(std::string_view what) const;
  // Counts an entry named name into the central directory; fails, and fails every later call,
  // when it does not fit, or after the sink failed.
  base::Status admit(std::string_view name);

  Sink sink_;
  struct archive* a_ = nullptr;  // owned; freed by the destructor
  bool closed_ = false;
  std::optional<base::Error> sinkError_;  // the sink's first failure; later bytes are dropped
  ZipDirectory directory_;                // what the central directory holds
  std::vector<char> buf_;                 // copy buffer, made for the first file with bytes
};

}  // namespace dovrel::teamfs
