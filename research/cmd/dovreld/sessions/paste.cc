// Images pasted into a session's browser terminal: checked by their content, stored in the
// session's paste folder for the agent to read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/paste.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/fsperm/fsperm.h"

namespace dovrel::dovreld::sessions {
namespace {

constexpr int64_t kMiB = 1 << 20;

apiError errBadUpload() { return apiErr(400, "invalid_request", "无法读取上传的图片。"); }
apiError errBadMultipart() { return apiErr(400, "invalid_request", "上传内容不是有效的 multipart/form-data。"); }

// Returns the value of parameter name of a header value such as `form-data; name="file"`, or none.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  std::vector<std::string_view> parts = base::Split(value, ";");
  for (size_t i = 1; i < parts.size(); ++i) {
    base::CutResult kv = base::Cut(base::TrimSpace(parts[i]), "=");
    if (!kv.found || !base::EqualFold(base::TrimSpace(kv.before), name)) continue;
    std::string_view v = base::TrimSpace(kv.after);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t j = 1; j + 1 < v.size(); ++j) {
        if (v[j] == '\\' && j + 2 < v.size()) ++j;
        out.push_back(v[j]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::string sniffImage(std::string_view data) {
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

std::string_view imageExtension(std::string_view type) {
  if (type == "image/png") return "png";
  if (type == "image/jpeg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return "";
}

apiError errPasteTooLarge(int64_t max) {
  return apiErr(413, "too_large", "图片超过 {} MB。", (max + kMiB - 1) / kMiB);
}

base::Result<std::string> findFilePart(std::string_view body, std::string_view boundary, bool cut, int64_t max) {
  // A body that the outer limit cut off is too large when the image part is still open.
  const std::string delim = "--" + std::string(boundary);
  if (boundary.empty() || boundary.size() > 70) return base::Fail(errBadMultipart());
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) {
    return base::Fail(cut ? errPasteTooLarge(max) : errBadMultipart());
  }
  const std::string next = "\r\n" + delim;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos).starts_with("--")) break;  // the closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) {
      return base::Fail(cut && pos >= body.size() ? errPasteTooLarge(max) : errBadMultipart());
    }
    pos += 2;
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return base::Fail(cut ? errPasteTooLarge(max) : errBadMultipart());
    std::string disposition;
    if (headersEnd > pos) {
      for (std::string_view line : base::Split(body.substr(pos, headersEnd - pos), "\r\n")) {
        base::CutResult kv = base::Cut(line, ":");
        if (!kv.found) return base::Fail(errBadMultipart());
        if (base::EqualFold(base::TrimSpace(kv.before), "Content-Disposition")) {
          disposition = std::string(base::TrimSpace(kv.after));
        }
      }
    }
    const size_t dataStart = headersEnd + 4;
    const size_t end = body.find(next, dataStart);
    const bool isFile = base::EqualFold(base::TrimSpace(base::Cut(disposition, ";").before), "form-data") &&
                        headerParam(disposition, "name") == std::optional<std::string>("file");
    if (end == std::string_view::npos) {
      return base::Fail(cut ? errPasteTooLarge(max) : errBadMultipart());
    }
    if (isFile) return std::string(body.substr(dataStart, end - dataStart));
    pos = end + 2;
  }
  return base::Fail(apiErr(400, "invalid_request", "缺少名为 file 的图片。"));
}

base::Result<std::string> readUpload(Request& r, int64_t max, const base::Logger& log) {
  const size_t outer = static_cast<size_t>(max) + kMiB;
  base::Result<std::string> body = r.ReadBody(outer);
  if (!body) {
    if (body.error().Is(base::http::kBodyCut)) return base::Fail(errPasteTooLarge(max));
    log.Warn("cannot read an uploaded image", {{"err", body.error()}});
    return base::Fail(errBadUpload());
  }
  const bool cut = body->size() >= outer;
  std::string image;
  const std::string type = r.Header("Content-Type");
  if (base::EqualFold(base::TrimSpace(base::Cut(type, ";").before), "multipart/form-data")) {
    base::Result<std::string> part = findFilePart(*body, headerParam(type, "boundary").value_or(""), cut, max);
    if (!part) {
      if (const apiError* e = part.error().As<apiError>(); e != nullptr && e->Code == "invalid_request") {
        log.Warn("an uploaded image is not valid multipart", {{"err", part.error()}});
      }
      return base::Fail(part.error());
    }
    image = std::move(*part);
  } else {
    image = std::move(*body);
  }
  if (static_cast<int64_t>(image.size()) > max) return base::Fail(errPasteTooLarge(max));
  if (image.empty()) return base::Fail(apiErr(400, "invalid_request", "没有收到图片。"));
  return image;
}

base::Result<std::string> writePaste(const std::string& folder, std::string_view ext, std::string_view data,
                                     base::Time now) {
  const fsperm::Applier applier{.Gid = -1};
  if (base::Result<bool> r = applier.CreateDir(base::Dir(folder), fsperm::Kind::Private); !r) return base::Fail(r.error());
  if (base::Result<bool> r = applier.CreateDir(folder, fsperm::Kind::Private); !r) return base::Fail(r.error());
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string rnd = base::RandomBytes(2);
    const std::string path = base::Join(
        folder, fmt::format("{}-{:02x}{:02x}.{}", stamp, static_cast<unsigned char>(rnd[0]),
                            static_cast<unsigned char>(rnd[1]), ext));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("open", path, errno));
    }
    base::Status st = base::Ok();
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = base::Fail(base::PathError("write", path, errno));
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && st) st = base::Fail(base::PathError("close", path, errno));
    if (st) {
      if (base::Result<bool> r = applier.FixFile(path, fsperm::Kind::Private); !r) st = base::Fail(r.error());
    }
    if (!st) {
      (void)base::Remove(path);
      return base::Fail(st.error());
    }
    return path;
  }
  return base::Fail(base::Error("no free file name in " + folder));
}

Answer pasteRoute::handleUpload(Request& r) {
  base::Result<sessionService::ownRunning> own = s_->runningOwnSession(r);
  if (!own) return base::Fail(own.error());
  const dovrelapi::Session* row = &own->row;
  const std::shared_ptr<liveSession>& live = own->live;

  base::Result<std::string> image = readUpload(r, s_->settings().PasteMax, s_->log());
  if (!image) return base::Fail(image.error());
  const std::string type = sniffImage(*image);
  if (type.empty()) return base::Fail(apiErr(400, "invalid_request", "只支持 PNG、JPEG、GIF、WebP 图片。"));
  const std::string folder = base::Join(s_->sessionDir(live->member, row->id), "paste");
  base::Result<std::string> path = writePaste(folder, imageExtension(type), *image, s_->now());
  if (!path) return base::Fail(apiErr(500, "internal_error", "无法保存图片。").because(path.error()));
  const int64_t size = static_cast<int64_t>(image->size());
  s_->log().Info("session image uploaded",
            {{"session", row->id}, {"member", live->member}, {"path", *path}, {"size", size}, {"type", type}});
  return Reply{201, JSON{{"path", *path}, {"size", size}, {"type", type}}};
}

}  // namespace dovrel::dovreld::sessions
