// Resumable uploads: files too large for the editor's save go up in chunks into a staging folder
// in the member's home (<HOME>/.cache/dovrel-uploads: <id>.part holds the bytes received so far,
// <id>.json the announced target), and are put in place by name when complete.
// The staging folder is shared by every member the service serves: a member sees, adds to,
// finishes and deletes only uploads whose target lies in a copy registered to them, an
// administrator every one.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strconv.h"
#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

// Named, not unnamed: fsService::openedUpload, a member of a class other files see, holds one.
namespace upload_internal {
// What <id>.json holds.
struct uploadMeta {
  // Decides who may touch the upload: openUpload's callers check this stored path again on each
  // request, not one sent by the client.
  std::string path;
  // The announced total; finish demands that the part file is exactly this long.
  int64_t size = 0;
  bool overwrite = false;
  // Not read back by the list or the clean-up, which go by the files' modification times.
  std::string created_at;
};

// The unnamed pointer is never used; its type alone picks this overload.
const base::Record& recordOf(const uploadMeta*) {
  static const base::Record r("upload metadata", {{"path", &uploadMeta::path},
                                                  {"size", &uploadMeta::size},
                                                  {"overwrite", &uploadMeta::overwrite},
                                                  {"created_at", &uploadMeta::created_at}});
  return r;
}
}  // namespace upload_internal

namespace {

using upload_internal::uploadMeta;

// Used by cleanupUploads, which opens both levels at once; stage walks the same two names one by
// one, so a change here must be made there too.
constexpr std::string_view kStaging = ".cache/dovrel-uploads";
// uploadNotFound tells the user 24 hours in words; keep the two in step.
constexpr auto kStale = std::chrono::hours(24);
constexpr size_t kListed = 100;

// One answer for a malformed id, an absent upload and, in handleUploadGet, somebody else's, so
// that the caller can't tell them apart.
apiError uploadNotFound() {
  return apiErr(404, "not_found", "没有这个上传（可能已经完成、取消，或超过 24 小时被清理）。");
}

// Ids become file names, so this form also keeps slashes and dots out of them. Capital letters are
// refused: one upload has one spelling.
bool validID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Returns the id of a staged file's name and whether it is the metadata; none for other names.
std::optional<std::pair<std::string, bool>> stagedName(std::string_view name) {
  // 37 is 32 digits plus the five characters of ".json" or ".part"; the length is tested first, so
  // the substr calls stay in range.
  if (name.size() != 37 || !validID(name.substr(0, 32))) return std::nullopt;
  if (name.substr(32) == ".json") return std::pair(std::string(name.substr(0, 32)), true);
  if (name.substr(32) == ".part") return std::pair(std::string(name.substr(0, 32)), false);
  return std::nullopt;
}

// Opens path below dir, never leaving dir (by "..", an absolute link or a link that climbs out).
base::Result<base::UniqueFd> openBeneath(int dir, const std::string& path, uint64_t flags, uint64_t mode = 0) {
  // Zeroed because openat2 refuses a structure with unknown bits set.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // Must stay 0 unless flags create a file: openat2, unlike openat, fails with EINVAL on a mode it
  // has no use for.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return base::UniqueFd(static_cast<int>(fd));
}

// One staged upload: its metadata and the information of its part file.
struct stagedFiles {
  uploadMeta meta;
  // Its st_size is the count of bytes received and its modification time tells how long the upload
  // has been idle; neither is stored in the metadata.
  struct stat part {};
};

// Reads the upload id of the staging folder dir: its metadata must decode and its part file must
// be a regular file (links are not followed).
std::optional<stagedFiles> readStaged(int dir, const std::string& id) {
  // O_NONBLOCK keeps the open from hanging should the name be a FIFO; the type is checked on the
  // open descriptor below, so what is checked is what is read.
  auto meta = openBeneath(dir, id + ".json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!meta) return std::nullopt;
  struct stat st {};
  if (::fstat(meta->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadAllLimited(meta->get(), 64 * 1024);
  if (!text) return std::nullopt;
  auto value = base::ParseJSON(*text);
  if (!value) return std::nullopt;
  auto m = base::ReadRecord<uploadMeta>(*value);
  if (!m) return std::nullopt;
  stagedFiles out{.meta = std::move(*m)};
  // Only looked at, not opened. An upload with one of its two files missing counts as no upload at
  // all.
  if (::fstatat(dir, (id + ".part").c_str(), &out.part, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(out.part.st_mode)) {
    return std::nullopt;
  }
  return out;
}

// Reads the names of the folder dir; a failure while reading keeps what was read.
std::vector<std::string> namesOf(int dir) {
  std::vector<std::string> out;
  // Opens the folder anew: the stream gets its own read position, and closedir closes this
  // descriptor while the caller's dir stays open.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so on failure it has to be closed
  // here.
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Either file may be missing already; failures are ignored. If only the first removal happens, the
// metadata left over is no upload to readStaged, and cleanupUploads collects it later by its name.
void removeStaged(int dir, const std::string& id) {
  (void)::unlinkat(dir, (id + ".part").c_str(), 0);
  (void)::unlinkat(dir, (id + ".json").c_str(), 0);
}

fsUpload answerOf(const std::string& id, const uploadMeta& meta, int64_t received) {
  return fsUpload{.id = id, .path = meta.path, .size = meta.size, .received = received, .chunk_size = kChunkSize};
}

}  // namespace

// An upload opened for a route: the staging folder, its id, the bytes received and what it is for.
struct fsService::openedUpload {
  base::UniqueFd home;
  base::UniqueFd dir;
  std::string id;
  // The part file's size when the upload was opened. chunk and finish rely on it, which is why
  // they take the upload's lock before openUpload.
  int64_t received = 0;
  uploadMeta meta;
};

// The caller must keep the result for as long as it works on the upload. The id is checked first,
// so malformed ones never reach the lock table.
base::Result<uploadLocks::held> fsService::lockUpload(const base::Context& ctx, const std::string& id) {
  if (!validID(id)) return base::Fail(uploadNotFound());
  return uploads_.lock(ctx, id);
}

// Makes the staging folder if needed, but never the home itself: a missing home is answered with
// 422.
base::Result<fsService::stageDirs> fsService::stage(const caller&) {
  const std::string& home = core_->settings().Home;
  // O_PATH is enough, since the descriptor only serves as the starting point of the calls below.
  int fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    base::Error cause = base::PathError("open", home, errno);
    return base::Fail(apiErr(422, "home_missing", "HOME 目录 {} 不存在。", home).because(std::move(cause)));
  }
  stageDirs out{.home = base::UniqueFd(fd)};
  auto failed = [](base::Error cause) {
    return base::Fail(apiErr(500, "internal_error", "无法在 HOME 里准备上传暂存目录。").because(std::move(cause)));
  };
  // .cache is made private; only the staging folder itself takes the group (when made now).
  base::UniqueFd parent;
  // The first round works in the home, the second in the .cache just opened.
  for (std::string_view name : {".cache", "dovrel-uploads"}) {
    const int at = parent ? parent.get() : out.home.get();
    // True only if this call made the folder; one that exists already is used with the mode it
    // has.
    const bool made = ::mkdirat(at, std::string(name).c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return failed(base::PathError("mkdir", name, errno));
    auto opened = openBeneath(at, std::string(name), O_RDONLY | O_DIRECTORY);
    if (!opened) return failed(opened.error());
    // mkdirat's mode is cut by the umask, so the final mode is set explicitly. The setgid bit lets
    // files made inside inherit the folder's group.
    if (made && name == "dovrel-uploads" && ::fchmod(opened->get(), 02770) != 0) {
      return failed(base::PathError("chmod", name, errno));
    }
    parent = std::move(*opened);
  }
  out.dir = std::move(parent);
  return out;
}

// Checks no rights: every route calling this must follow it with requireWritable or ownsUpload
// before it answers anything about the upload.
base::Result<fsService::openedUpload> fsService::openUpload(const caller& c, const std::string& id) {
  if (!validID(id)) return base::Fail(uploadNotFound());
  auto dirs = stage(c);
  if (!dirs) return base::Fail(dirs.error());
  std::optional<stagedFiles> s = readStaged(dirs->dir.get(), id);
  if (!s) return base::Fail(uploadNotFound());
  return openedUpload{std::move(dirs->home), std::move(dirs->dir), id, s->part.st_size, std::move(s->meta)};
}

// All refusals come before the first file is made, so a refused request leaves nothing staged.
base::Result<fsUpload> fsService::handleUploadCreate(const base::Context& ctx, const caller& c, const uploadIn& in) {
  auto p = checkedPath(in.path);
  if (!p) return base::Fail(p.error());
  if (base::Status st = requireWritable(ctx, c, *p); !st) return base::Fail(st.error());
  // Zero is allowed: an empty file is finished without any chunk.
  if (in.size < 0) return base::Fail(apiErr(400, "invalid_request", "文件大小无效。"));
  auto exists = area_->CheckTarget(*p);
  if (!exists) return base::Fail(fsError(exists.error(), *p));
  if (*exists && !in.overwrite) return base::Fail(fsError(teamfs::ErrExists(), *p));
  auto dirs = stage(c);
  if (!dirs) return base::Fail(dirs.error());
  auto cannotStart = [](base::Error cause) {
    return base::Fail(apiErr(500, "internal_error", "无法开始上传。").because(std::move(cause)));
  };
  // 16 random bytes give the 32 hex digits validID asks for.
  const std::string id = base::RandomHex(16);
  const int dir = dirs->dir.get();
  // The part file comes before the metadata. readStaged needs both, so the upload can't be seen
  // until its metadata is written.
  int part = ::openat(dir, (id + ".part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (part < 0) return cannotStart(base::PathError("create", id + ".part", errno));
  ::close(part);
  uploadMeta meta{.path = *p,
                  .size = in.size,
                  .overwrite = in.overwrite,
                  .created_at = base::FormatRFC3339Nano(now(), base::Zone::kUTC)};
  auto text = base::MarshalJSON(base::WriteRecord(meta));
  base::Status wrote = base::Ok();
  if (!text) {
    wrote = base::Fail(text.error());
  } else {
    int fd = ::openat(dir, (id + ".json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      wrote = base::Fail(base::PathError("create", id + ".json", errno));
    } else {
      base::UniqueFd owned(fd);
      wrote = base::WriteAll(fd, *text);
      // Closed by hand on success, because an error may show only at close; if the write failed,
      // owned closes the descriptor.
      if (wrote && ::close(owned.release()) != 0) wrote = base::Fail(base::PathError("close", id + ".json", errno));
    }
  }
  if (!wrote) {
    removeStaged(dir, id);
    return cannotStart(wrote.error());
  }
  return answerOf(id, meta, 0);
}

// False can also mean that looking up the copies failed, so callers must check copies.error()
// before treating it as a refusal. CopyOf is dereferenced only once Writable has accepted the
// path.
bool fsService::ownsUpload(const caller& c, std::string_view path, copyList& copies) const {
  if (c.Caller.IsAdmin()) return true;
  return teamfs::Writable(path) && mayWrite(c, *teamfs::CopyOf(path), copies);
}

base::Result<fsUploads> fsService::handleUploadList(const base::Context& ctx, const caller& c, const noInput&) {
  auto dirs = stage(c);
  if (!dirs) return base::Fail(dirs.error());
  const base::Time at = now();
  copyList copies(ctx, *core_);
  fsUploads out;
  for (const std::string& name : namesOf(dirs->dir.get())) {
    auto staged = stagedName(name);
    // Only the metadata name leads to an entry; otherwise each upload would be listed twice.
    if (!staged || !staged->second) continue;
    std::optional<stagedFiles> s = readStaged(dirs->dir.get(), staged->first);
    if (!s) continue;
    if (!ownsUpload(c, s->meta.path, copies)) {
      // A failed lookup ends the request, rather than giving a list that silently lacks uploads.
      if (copies.error()) return base::Fail(asAPIError(*copies.error()));
      continue;
    }
    // Counted from the last write to the part file; a time ahead of the clock gives 0 below.
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(at - teamfs::ModTime(s->part)).count();
    out.uploads.push_back(fsUploadStatus{.id = staged->first,
                                         .path = s->meta.path,
                                         .size = s->meta.size,
                                         .received = s->part.st_size,
                                         .idle_seconds = std::max<int64_t>(idle, 0)});
  }
  // Sorted before the cut, so that the longest idle drop out: of 150 uploads, 50 of them idle for
  // two hours, the other 100 remain.
  std::sort(out.uploads.begin(), out.uploads.end(),
            [](const fsUploadStatus& a, const fsUploadStatus& b) { return a.idle_seconds < b.idle_seconds; });
  if (out.uploads.size() > kListed) out.uploads.resize(kListed);
  return out;
}

// Takes no lock, so it answers while a chunk is still arriving, with the bytes written so far.
base::Result<fsUpload> fsService::handleUploadGet(const base::Context& ctx, const caller& c, const uploadRef& in) {
  auto u = openUpload(c, in.id);
  if (!u) return base::Fail(u.error());
  copyList copies(ctx, *core_);
  if (!ownsUpload(c, u->meta.path, copies)) {
    // Another member's upload is as unknown as one that never was.
    if (copies.error()) return base::Fail(asAPIError(*copies.error()));
    return base::Fail(uploadNotFound());
  }
  return answerOf(u->id, u->meta, u->received);
}

base::Result<fsUpload> fsService::chunk(const caller& c, Request& r) {
  const std::string id = r.PathValue("id");
  // Held until the whole body is read and written, so a slow chunk makes other requests for this
  // upload wait, but not those for other uploads.
  auto held = lockUpload(r.context(), id);
  if (!held) return base::Fail(held.error());
  auto u = openUpload(c, id);
  if (!u) return base::Fail(u.error());
  // Comes before the offset check, whose answer tells how much has been received.
  if (base::Status st = requireWritable(r.context(), c, u->meta.path); !st) return base::Fail(st.error());
  auto offset = base::ParseInt(r.Query("offset"), 10, 64);
  // Only the exact end is accepted. With 10 bytes received, the offsets 0, 11, "ten" and none at
  // all get 409 with received 10, from which the client can resume.
  if (!r.HasQuery("offset") || !offset || *offset != u->received) {
    return base::Fail(apiErr(409, "offset_mismatch", "已经收到 {} 字节，请从那里继续。", u->received)
                          .with(JSON{{"received", u->received}}));
  }
  // With 199,990 of 200,000 bytes received, 10 are allowed: a declared length of 11 is refused
  // below before anything is written.
  const int64_t allowed = std::min(u->meta.size - u->received, kChunkSize);
  if (r.content_length() > allowed) return base::Fail(apiErr(413, "too_large", "这一块最多 {} 字节。", allowed));
  auto cannotWrite = [](base::Error cause) {
    return base::Fail(apiErr(500, "internal_error", "无法写入上传暂存文件。").because(std::move(cause)));
  };
  // O_APPEND puts the bytes at the end without a seek; the offset check has made that the place
  // the client meant.
  auto part = openBeneath(u->dir.get(), id + ".part", O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (!part) return cannotWrite(part.error());

  // Streamed onto the end of the part file; never more than allowed.
  std::string buf(1 << 20, '\0');
  int64_t copied = 0;
  // cut is a failure to read the body, failed one to write the file. Both are answered only after
  // the file's real size is known.
  std::optional<base::Error> cut, failed;
  while (copied < allowed) {
    auto n = r.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(allowed - copied, buf.size())));
    if (!n) {
      cut = n.error();
      break;
    }
    // The body ended early, which is fine: a chunk may be shorter than allowed.
    if (*n == 0) break;
    if (base::Status st = base::WriteAll(part->get(), std::string_view(buf.data(), *n)); !st) {
      failed = st.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  struct stat st {};
  const bool statted = ::fstat(part->get(), &st) == 0;
  // The file's own size also counts what a failed write got down; the sum is only a fallback.
  const int64_t received = statted ? st.st_size : u->received + copied;
  if (failed) return cannotWrite(*failed);
  if (::close(part->release()) != 0) return cannotWrite(base::PathError("close", id + ".part", errno));
  // What arrived is kept: a break after 100,000 bytes sent from offset 10 leaves 100,010, and the
  // client goes on from there.
  if (cut) {
    return base::Fail(apiErr(400, "invalid_request", "这一块没有传完（已收到 {} 字节），请重试。", received)
                          .with(JSON{{"received", received}})
                          .because(*cut));
  }
  // Catches a body without a declared length that runs on: one more byte is tried. The allowed
  // bytes stay in the file, and the 413 reports them as received.
  if (copied == allowed) {
    char extra = 0;
    if (auto more = r.Read(&extra, 1); more && *more > 0) {
      return base::Fail(apiErr(413, "too_large", "这一块超过了剩下的大小（已收到 {} 字节）。", received)
                            .with(JSON{{"received", received}}));
    }
  }
  return answerOf(id, u->meta, received);
}

void fsService::handleUploadChunk(Request& r, ResponseWriter& w) {
  core::writeAnswer(log_, w, r, [&]() -> Answer {
    auto c = callerOf(r);
    if (!c) return base::Fail(c.error());
    // Counted by member, whichever credential or copy the chunk comes with.
    auto place = chunks_.take(c->Caller.user.id);
    // Refused before chunk reads any of the body or waits for the upload's lock; place is held
    // until the chunk is answered.
    if (!place) return base::Fail(overShare(w, "同时在传的上传块"));
    auto out = chunk(*c, r);
    if (!out) return base::Fail(out.error());
    return Reply{200, base::WriteRecord(*out)};
  }());
}

base::Result<fsWritten> fsService::handleUploadFinish(const base::Context& ctx, const caller& c, const uploadRef& in) {
  auto held = lockUpload(ctx, in.id);
  if (!held) return base::Fail(held.error());
  auto u = openUpload(c, in.id);
  if (!u) return base::Fail(u.error());
  // Refused before anything of the upload is told, as chunk and delete do.
  if (base::Status st = requireWritable(ctx, c, u->meta.path); !st) return base::Fail(st.error());
  // Both numbers come from under the lock, so no chunk can be halfway through being added here.
  if (u->received != u->meta.size) {
    return base::Fail(apiErr(409, "upload_incomplete", "还没传完：{} / {} 字节。", u->received, u->meta.size)
                          .with(JSON{{"received", u->received}}));
  }
  const std::string name = in.id + ".part";
  auto part = openBeneath(u->dir.get(), name, O_RDWR | O_NOFOLLOW);
  if (!part) return base::Fail(apiErr(500, "internal_error", "无法打开上传暂存文件。").because(part.error()));
  auto placed = area_->Place(part->get(), u->dir.get(), name, u->meta.path, u->meta.overwrite);
  // Done before the result is looked at, so it happens when placing fails as well.
  forgetStatus(u->meta.path);
  // The metadata is removed only after success. If the home lies on another disk than the
  // projects, placing fails and both staged files remain.
  if (!placed) return base::Fail(fsError(placed.error(), u->meta.path));
  (void)::unlinkat(u->dir.get(), (in.id + ".json").c_str(), 0);
  return written(u->meta.path, *placed, false);
}

base::Result<idAnswer> fsService::handleUploadDelete(const base::Context& ctx, const caller& c, const uploadRef& in) {
  auto held = lockUpload(ctx, in.id);
  if (!held) return base::Fail(held.error());
  auto u = openUpload(c, in.id);
  if (!u) return base::Fail(u.error());
  if (base::Status st = requireWritable(ctx, c, u->meta.path); !st) return base::Fail(st.error());
  // Removal under the lock can't pull the files from under a running chunk or finish.
  removeStaged(u->dir.get(), in.id);
  return idAnswer{in.id};
}

// Goes by file names and times without reading metadata, so a lone .part or .json and undecodable
// metadata are cleared too. Files with other names are left alone.
void fsService::cleanupUploads() {
  const base::Time cutoff = now() - kStale;
  // The staging folder is not made here: without it there is nothing to clean.
  const std::string& home = core_->settings().Home;
  int fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  stageDirs dirs{.home = base::UniqueFd(fd)};
  auto staging = openBeneath(dirs.home.get(), std::string(kStaging), O_RDONLY | O_DIRECTORY);
  if (!staging) return;
  dirs.dir = std::move(*staging);
  // The newer modification time of each id's two files.
  std::unordered_map<std::string, base::Time> latest;
  for (const std::string& name : namesOf(dirs.dir.get())) {
    auto staged = stagedName(name);
    if (!staged) continue;
    struct stat st {};
    if (::fstatat(dirs.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto [it, fresh] = latest.emplace(staged->first, teamfs::ModTime(st));
    // One recent file keeps both: a part file 29 hours old stays if its metadata is a second short
    // of 24 hours.
    if (!fresh) it->second = std::max(it->second, teamfs::ModTime(st));
  }
  int64_t count = 0;
  for (const auto& [id, at] : latest) {
    // An upload of exactly 24 hours still stays.
    if (at >= cutoff) continue;
    removeStaged(dirs.dir.get(), id);
    // Counts uploads, not files.
    ++count;
  }
  if (count > 0) log_.Info("fs: removed stale uploads", {{"count", count}});
}

}  // namespace dovrel::dovreld::teamfiles
