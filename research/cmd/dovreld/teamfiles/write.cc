// The file page's writes: saving from the editor, new folders, moves and deletions, and the one
// rule of where a member may write.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

namespace {

// Serves the file page's changes to work copies. Each handler checks the path, then asks
// requireWritable whether this caller may write there, and only then lets area_ touch the disk;
// errors from the disk become API answers through fsError. A save streams the request body through
// a counting reader, whose over-limit error comes back out of area_->Save and is turned into a
// 413. After a change, forgetStatus is called for the path.
constexpr std::string_view kOverLimit = "teamfiles_body_over_limit";

apiError tooLargeToSave() { return apiErr(413, "too_large", "文件超过 10 MB，请用上传。"); }

// Reads at most limit bytes of r's body; one byte more fails with kOverLimit. A body that arrived
// whole before the handler is handed over as one piece, written from where it lies.
teamfs::ReadFunc limitedReader(Request& r, int64_t limit) {
  struct state {
    int64_t left;
    bool first = true;
  };
  auto st = std::make_shared<state>(state{.left = limit});
  // The request is captured by reference, so the reader must not outlive it. Copies of the lambda
  // share one count through st.
  return [&r, st](char* buf, size_t n) -> base::Result<std::string_view> {
    if (std::exchange(st->first, false) && r.body_source() != nullptr) {
      if (auto whole = r.body_source()->HeldWhole(static_cast<size_t>(st->left))) {
        // With left at 0 the next call asks for a single byte: none means the end, and one would
        // be over the limit.
        st->left = 0;  // all of it: what follows is the end
        return *whole;
      }
    }
    // Keeps the failure lasting. With left at -1 the sum below would wrap to 0, and a read of no
    // bytes would look like the end of the body.
    if (st->left < 0) return base::Fail(base::Error("body over the limit", std::string(kOverLimit)));
    // One byte more than allowed is asked for, so that a body one byte too long shows.
    n = std::min<size_t>(n, static_cast<size_t>(st->left) + 1);
    auto got = r.Read(buf, n);
    if (!got) return base::Fail(got.error());
    // With 10 bytes left, 11 are asked for: 10 arriving leave 0 and pass, 11 leave -1 and fail.
    st->left -= static_cast<int64_t>(*got);
    if (st->left < 0) return base::Fail(base::Error("body over the limit", std::string(kOverLimit)));
    return std::string_view(buf, *got);
  };
}

}  // namespace

std::string plainETag(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  // A compressing proxy marks the ETag of what it compressed; the file itself has the plain one.
  for (std::string_view suffix : {"-gzip\"", "-br\"", "-zstd\"", "-deflate\""}) {
    // The suffix includes the closing quote, so it is put back: W/"17-3-gzip" becomes "17-3".
    if (v.ends_with(suffix)) return std::string(v.substr(0, v.size() - suffix.size())) + "\"";
  }
  return std::string(v);
}

base::Status fsService::requireWritable(const base::Context& ctx, const caller& c, std::string_view path) {
  if (path.empty()) return base::Fail(apiErr(400, "invalid_request", "缺少路径。"));
  std::optional<std::string> copy = teamfs::CopyOf(path);
  if (teamfs::Writable(path)) {
    // Dereferencing copy relies on Writable accepting only paths for which CopyOf finds a copy.
    auto st = area_->Stat(*copy);
    if (!st || !S_ISDIR(st->info.st_mode)) return base::Fail(apiErr(404, "not_found", "工作副本 {} 不存在。", *copy));
    copyList copies(ctx, *core_);
    if (mayWrite(c, *copy, copies)) return base::Ok();
    // A failed lookup also ends in a refusal from mayWrite, so the error is looked at before the
    // caller is told the copy is not theirs.
    if (copies.error()) return base::Fail(asAPIError(*copies.error()));
    return base::Fail(apiErr(403, "read_only", "只能改你自己的工作副本。"));
  }
  if (copy && *copy == path) {
    return base::Fail(apiErr(403, "read_only",
                             "工作副本目录本身不能在这里删除、改名或替换；删除工作副本请到 issue 页面。"));
  }
  if (copy) return base::Fail(apiErr(403, "read_only", "这里只能看不能改。"));
  return base::Fail(
      apiErr(403, "read_only", "这里只能看不能改：只有工作副本（code/<副本>/）里的文件可以在页面上修改。"));
}

// The ETag comes from the stat of the saved file, so the editor can send it as If-Match with its
// next save.
fsWritten fsService::written(std::string_view path, const struct stat& info, bool created) {
  return fsWritten{.path = std::string(path),
                   .size = info.st_size,
                   .mtime = base::FormatRFC3339Nano(teamfs::ModTime(info), base::Zone::kUTC),
                   .etag = teamfs::ETag(info),
                   .created = created};
}

base::Result<fsWritten> fsService::save(const base::Context& ctx, const caller& c, Request& r) {
  auto p = checkedPath(r.Query("path"));
  if (!p) return base::Fail(p.error());
  // Checked before the body is read, so a caller without the right is refused whatever they send.
  if (base::Status st = requireWritable(ctx, c, *p); !st) return base::Fail(st.error());
  // Only the star asks for create-only; any other If-None-Match value is ignored.
  const bool create = r.Header("If-None-Match") == "*";
  const std::string ifMatch = plainETag(r.Header("If-Match"));
  // Refuses a declared length before reading anything; a chunked body declares none and is caught
  // by limitedReader's count.
  if (r.content_length() > kSaveLimit) return base::Fail(tooLargeToSave());
  auto saved = area_->Save(*p, limitedReader(r, kSaveLimit), ifMatch, create);
  // Runs before the result is examined, so a failed save drops the status too.
  forgetStatus(*p);
  if (!saved) {
    if (saved.error().Is(kOverLimit)) return base::Fail(tooLargeToSave());
    return base::Fail(fsError(saved.error(), *p));
  }
  return written(*p, saved->info, saved->created);
}

Answer fsService::handleSave(Request& r) {
  auto c = callerOf(r);
  if (!c) return base::Fail(c.error());
  auto out = save(r.context(), *c, r);
  if (!out) return base::Fail(out.error());
  return Reply{200, base::WriteRecord(*out)};
}

base::Result<pathAnswer> fsService::handleMkdir(const base::Context& ctx, const caller& c, const pathQuery& in) {
  auto p = checkedPath(in.path);
  if (!p) return base::Fail(p.error());
  if (base::Status st = requireWritable(ctx, c, *p); !st) return base::Fail(st.error());
  if (base::Status st = area_->Mkdir(*p); !st) return base::Fail(fsError(st.error(), *p));
  forgetStatus(*p);
  return pathAnswer{*p};
}

base::Result<moveAnswer> fsService::handleMove(const base::Context& ctx, const caller& c, const moveIn& in) {
  // A move changes both places, so source and destination must each pass the same checks.
  for (const std::string* p : {&in.from, &in.to}) {
    if (auto ok = checkedPath(*p); !ok) return base::Fail(ok.error());
    if (base::Status st = requireWritable(ctx, c, *p); !st) return base::Fail(st.error());
  }
  // Holds even when the caller may write in both copies.
  if (!teamfs::SameCopy(in.from, in.to)) return base::Fail(apiErr(400, "invalid_request", "只能在同一个工作副本里移动。"));
  if (in.from == in.to) return base::Fail(apiErr(400, "invalid_request", "新位置和原来一样。"));
  if (base::Status st = area_->Move(in.from, in.to); !st) {
    // Only a taken destination is reported under the new path; other failures name the source.
    return base::Fail(fsError(st.error(), st.error().Is(teamfs::kExists) ? in.to : in.from));
  }
  forgetStatus(in.from);
  return moveAnswer{in.from, in.to};
}

base::Result<pathAnswer> fsService::handleDelete(const base::Context& ctx, const caller& c, const pathQuery& in) {
  auto p = checkedPath(in.path);
  if (!p) return base::Fail(p.error());
  if (base::Status st = requireWritable(ctx, c, *p); !st) return base::Fail(st.error());
  // A failure returns here, before forgetStatus, unlike in save.
  if (base::Status st = area_->Remove(*p); !st) return base::Fail(fsError(st.error(), *p));
  forgetStatus(*p);
  return pathAnswer{*p};
}

}  // namespace dovrel::dovreld::teamfiles
