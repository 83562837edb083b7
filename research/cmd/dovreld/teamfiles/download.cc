// Raw files and zip downloads.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/walk.h"
#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/internal/teamfs/content.h"
#include "research/internal/teamfs/mime.h"

namespace dovrel::dovreld::teamfiles {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// Sends length bytes of fd from offset; stops quietly when the client is gone.
bool sendRange(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  std::vector<char> buf(kCopyBuffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Whether a failure to reach a file is a fact of the tree (it vanished, is no regular file, may
// not be read, leads outside), for which a zip leaves the file out; running out of descriptors or
// memory is not, and ends the archive, so that it never comes out whole but short.
bool factOfTree(const base::Error& err) {
  const base::Errno* e = err.As<base::Errno>();
  return e == nullptr || base::IsTreeRefusal(e->value);
}

std::string lastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

base::Result<rawFile> fsService::openRaw(const caller&, std::string_view path, bool download) {
  auto f = area_->OpenRead(path);
  if (!f) return base::Fail(fsError(f.error(), path));
  rawFile out{.file = std::move(*f), .name = lastSegment(path), .download = download};
  out.contentType = teamfs::contentType(out.name, out.file.fd.get());
  return out;
}

void fsService::writeRaw(ResponseWriter& w, const Request& r, const rawFile& f) {
  const struct stat& info = f.file.info;
  const std::string etag = teamfs::ETag(info);
  const base::Time mod = teamfs::ModTime(info);
  base::http::Headers& h = w.header();
  h.Set("Content-Type", f.contentType);
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("ETag", etag);
  // A document that can run scripts runs them in an opaque origin: it reaches neither the
  // service's cookies nor its API.
  if (teamfs::activeType(f.contentType)) {
    h.Set("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-modals allow-downloads");
  }
  if (f.download) h.Set("Content-Disposition", teamfs::Attachment(f.name));
  if (!base::IsZero(mod) && mod != base::Time()) h.Set("Last-Modified", teamfs::HTTPDate(mod));

  const int64_t size = info.st_size;
  teamfs::ContentPlan plan =
      teamfs::PlanContent(r.method(), [&](std::string_view name) { return r.Header(name); }, etag, mod, size);
  switch (plan.status) {
    case 304:
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Last-Modified");
      w.WriteHeader(304);
      return;
    case 412:
      w.WriteHeader(412);
      return;
    case 416:
      if (plan.noOverlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      (void)w.Write(plan.error + "\n");
      return;
    default:
      break;
  }
  h.Set("Accept-Ranges", "bytes");
  const bool head = r.method() == "HEAD";
  if (plan.status == 200) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) sendRange(w, f.file.fd.get(), 0, size);
    return;
  }
  if (plan.ranges.size() == 1) {
    const teamfs::ByteRange& rg = plan.ranges.front();
    h.Set("Content-Range", rg.contentRange(size));
    h.Set("Content-Length", std::to_string(rg.length));
    w.WriteHeader(206);
    if (!head) sendRange(w, f.file.fd.get(), rg.start, rg.length);
    return;
  }
  // Several ranges go out as one multipart/byteranges body.
  const std::string boundary = base::RandomHex(30);
  std::vector<std::string> heads;
  int64_t length = 0;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    std::string part = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                       plan.ranges[i].contentRange(size) + "\r\nContent-Type: " + f.contentType + "\r\n\r\n";
    length += static_cast<int64_t>(part.size()) + plan.ranges[i].length;
    heads.push_back(std::move(part));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    if (!w.Write(heads[i]) || !sendRange(w, f.file.fd.get(), plan.ranges[i].start, plan.ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

base::Result<zipPlan> fsService::planZip(const caller&, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kZipPaths) {
    return base::Fail(apiErr(400, "invalid_request", "请选择 1 到 {} 个文件或文件夹。", kZipPaths));
  }
  zipPlan plan;
  for (const std::string& p : paths) {
    if (p.empty()) return base::Fail(apiErr(400, "invalid_request", "不能下载整个文件区。"));
    auto st = area_->Stat(p);
    if (!st) return base::Fail(fsError(st.error(), p));
    plan.paths.emplace_back(p, S_ISDIR(st->info.st_mode));
  }
  plan.name = paths.size() == 1 ? lastSegment(paths.front()) + ".zip" : "files.zip";
  return plan;
}

base::Status fsService::measureZip(const zipPlan& plan, size_t* entries) const {
  // Counted as writeZip adds the entries, but every link as a file: an upper bound that costs no
  // look-up of where links lead.
  teamfs::ZipDirectory directory;
  size_t counted_entries = 0;
  for (const auto& [path, folder] : plan.paths) {
    const size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    ++counted_entries;
    base::Status counted = directory.Admit(path.substr(cut) + (folder ? "/" : ""));
    if (counted && folder) {
      // The walk's names are bounded too: a folder whose names alone pass the directory's bound
      // is refused as the directory would be, before its names are all in memory.
      counted = area_->Walk(
          path,
          [&](const std::string& p, const teamfs::DirEntry& e) -> base::Status {
            if (e.isDir() || e.isRegular() || e.isLink()) ++counted_entries;
            if (e.isDir()) return directory.Admit(p.substr(cut) + "/");
            if (e.isRegular() || e.isLink()) return directory.Admit(p.substr(cut));
            return base::Ok();
          },
          {.names = teamfs::kMaxZipDirectory});
    }
    if (counted) continue;
    const base::Error& err = counted.error();
    if (err.Is(teamfs::kZipNameTooLong)) {
      return base::Fail(apiErr(400, "invalid_request", "{} 里有超过 {} 字节的路径，不能打包下载。", path,
                               teamfs::kMaxZipName));
    }
    if (err.Is(teamfs::kZipTooLarge) || err.Is(base::kWalkTooWide)) {
      return base::Fail(apiErr(400, "invalid_request", "要打包的文件和文件夹太多，请分几次下载。"));
    }
    return base::Fail(fsError(err, path));
  }
  if (entries != nullptr) *entries = counted_entries;
  return base::Ok();
}

base::Status fsService::zipFile(const base::Context& ctx, teamfs::ZipWriter& zw, const std::string& path,
                                const std::string& name, const teamfs::DirEntry* entry) {
  // A walked file is opened where the walk stands, not looked up again from the top.
  auto f = entry != nullptr ? entry->open() : area_->OpenRead(path);
  if (!f) {
    if (!factOfTree(f.error())) return base::Fail(f.error());
    log_.Debug("fs: zip left a file out", {{"path", path}, {"err", f.error()}});
    return base::Ok();
  }
  return zw.AddFile(ctx, name, f->fd.get(), f->info);
}

void fsService::zipAbort(ResponseWriter& w, const Request& r, const base::Error& err) {
  log_.Warn("fs: zip download broken off", {{"path", r.raw_query()}, {"err", err}});
  w.Abort();
}

void fsService::writeZip(ResponseWriter& w, const Request& r, const zipPlan& plan, std::atomic<size_t>* done) {
  std::atomic<size_t> none{0};
  std::atomic<size_t>& added = done != nullptr ? *done : none;
  base::http::Headers& h = w.header();
  h.Set("Content-Type", "application/zip");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", teamfs::Attachment(plan.name));
  w.WriteHeader(200);
  const base::Context& ctx = r.context();
  auto zw = teamfs::ZipWriter::Open([&w](std::string_view bytes) { return w.Write(bytes); });
  if (!zw) return zipAbort(w, r, zw.error());
  for (const auto& [path, folder] : plan.paths) {
    // Entries are named from the requested path's parent folder on.
    const size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    if (!folder) {
      if (base::Status s = zipFile(ctx, **zw, path, path.substr(cut)); !s) return zipAbort(w, r, s.error());
      ++added;
      continue;
    }
    if (base::Status s = (*zw)->AddDir(path.substr(cut) + "/"); !s) return zipAbort(w, r, s.error());
    ++added;
    base::Status walked = area_->Walk(
        path,
        [&](const std::string& p, const teamfs::DirEntry& e) -> base::Status {
          std::string name = p.substr(cut);
          // Counted as it begins: a file that stalls shows as the pace falling behind.
          if (e.isDir() || e.isRegular() || e.isLink()) ++added;
          if (e.isDir()) return (*zw)->AddDir(name + "/");
          if (e.isLink()) {
            auto st = area_->Stat(p);
            if (!st && !factOfTree(st.error())) return base::Fail(st.error());
            if (!st || !S_ISREG(st->info.st_mode)) return base::Ok();
            return zipFile(ctx, **zw, p, name);
          }
          if (!e.isRegular()) return base::Ok();
          return zipFile(ctx, **zw, p, name, &e);
        },
        {.names = teamfs::kMaxZipDirectory});
    if (!walked) return zipAbort(w, r, walked.error());
  }
  if (base::Status s = (*zw)->Close(); !s) zipAbort(w, r, s.error());
}

}  // namespace dovrel::dovreld::teamfiles
