#include "research/internal/teamfs/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/io.h"
#include "base/strings.h"

namespace dovrel::teamfs {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Frees an entry on every way out.
struct entryHolder {
  archive_entry* e = archive_entry_new();
  ~entryHolder() { archive_entry_free(e); }
};

}  // namespace

base::Status ZipDirectory::Admit(std::string_view name) {
  if (refused_) return base::Fail(*refused_);
  if (name.size() > kMaxZipName) {
    refused_ = base::Error(fmt::format("zip: an entry name of {} bytes is longer than {} (it begins {})", name.size(),
                                       kMaxZipName, base::Quote(name.substr(0, 80))),
                           std::string(kZipNameTooLong));
    return base::Fail(*refused_);
  }
  const size_t grown = bytes_ + name.size() + kEntryRecord;
  if (grown > max_) {
    refused_ = base::Error(fmt::format("zip: the archive's directory would grow past {} bytes", max_),
                           std::string(kZipTooLarge));
    return base::Fail(*refused_);
  }
  bytes_ = grown;
  return base::Ok();
}

ZipWriter::ZipWriter(Sink sink, size_t maxDirectory) : sink_(std::move(sink)), directory_(maxDirectory) {}

ZipWriter::~ZipWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

base::Error ZipWriter::failure(std::string_view what) const {
  const char* text = archive_error_string(a_);
  return base::Error(std::string(what) + ": " + (text != nullptr ? text : "archive error"));
}

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(Sink sink, size_t maxDirectory) {
  std::unique_ptr<ZipWriter> w(new ZipWriter(std::move(sink), maxDirectory));
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return base::Fail("zip: out of memory");
  // Blocks of 64 KiB reach the sink whole; the last one is not padded.
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK ||
      archive_write_set_options(w->a_, "zip:hdrcharset=UTF-8") < ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w->a_, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK) {
    return base::Fail(w->failure("zip: set up"));
  }
  // A sink failure is kept aside and the bytes are taken as written: an archive that libarchive
  // saw fail would be freed without its compressor's state, so the writer stays healthy, later
  // bytes are dropped, and every call of ours reports the failure.
  auto write = [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    auto* z = static_cast<ZipWriter*>(self);
    if (!z->sinkError_) {
      if (base::Status s = z->sink_(std::string_view(static_cast<const char*>(buf), n)); !s) z->sinkError_ = s.error();
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(w->a_, w.get(), nullptr, write, nullptr) != ARCHIVE_OK) {
    return base::Fail(w->failure("zip: open"));
  }
  return w;
}

base::Status ZipWriter::admit(std::string_view name) {
  if (sinkError_) return base::Fail(*sinkError_);
  return directory_.Admit(name);
}

base::Status ZipWriter::AddDir(std::string_view name) {
  if (base::Status st = admit(name); !st) return st;
  entryHolder h;
  archive_entry_set_pathname_utf8(h.e, std::string(name).c_str());
  archive_entry_set_filetype(h.e, AE_IFDIR);
  archive_entry_set_perm(h.e, 0755);
  archive_entry_set_size(h.e, 0);
  if (archive_write_zip_set_compression_store(a_) != ARCHIVE_OK ||
      archive_write_header(a_, h.e) < ARCHIVE_OK || archive_write_finish_entry(a_) < ARCHIVE_OK) {
    return base::Fail(failure("zip: add " + std::string(name)));
  }
  if (sinkError_) return base::Fail(*sinkError_);
  return base::Ok();
}

base::Status ZipWriter::AddFile(const base::Context& ctx, std::string_view name, int fd, const struct stat& info) {
  if (base::Status st = admit(name); !st) return st;
  entryHolder h;
  archive_entry_set_pathname_utf8(h.e, std::string(name).c_str());
  archive_entry_set_filetype(h.e, AE_IFREG);
  archive_entry_set_perm(h.e, 0644);
  archive_entry_set_size(h.e, info.st_size);
  archive_entry_set_mtime(h.e, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  if (archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK || archive_write_header(a_, h.e) < ARCHIVE_OK) {
    return base::Fail(failure("zip: add " + std::string(name)));
  }
  std::vector<char>& buf = buf_;
  if (info.st_size > 0 && buf.empty()) buf.resize(kCopyBuffer);
  int64_t left = info.st_size;
  while (left > 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", name, errno));
    if (n == 0) break;
    if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) {
      return base::Fail(failure("zip: write " + std::string(name)));
    }
    if (sinkError_) return base::Fail(*sinkError_);
    left -= n;
  }
  // A file that shrank meanwhile ends where its data ends: the sizes and checksum that follow the
  // data tell the real length, and the central directory repeats them. One that grew is cut at
  // the size read first, the size its entry was made for.
  if (archive_write_finish_entry(a_) < ARCHIVE_OK) return base::Fail(failure("zip: add " + std::string(name)));
  if (sinkError_) return base::Fail(*sinkError_);
  return base::Ok();
}

base::Status ZipWriter::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  // An archive that left an entry out for its name or size never gets its end.
  if (directory_.refused()) return base::Fail(*directory_.refused());
  if (archive_write_close(a_) != ARCHIVE_OK) return base::Fail(failure("zip: close"));
  if (sinkError_) return base::Fail(*sinkError_);
  return base::Ok();
}

}  // namespace dovrel::teamfs
