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

namespace {

// Bytes read from a request body at a time.
constexpr size_t kPiece = 64 << 10;
// The first bytes that decide an image's type.
constexpr size_t kTypeBytes = 16;
// The most that a multipart part's header block may take.
constexpr size_t kMaxPartHeaders = 16 << 10;

// Reads a request body in pieces through an outer limit.
class bodyReader {
 public:
  bodyReader(Request& r, size_t limit) : r_(&r), limit_(limit) {}

  // Appends the next piece to buf; false at the end of the body or at the limit.
  base::Result<bool> more(std::string& buf) {
    if (total_ >= limit_) return false;
    const size_t want = std::min(kPiece, limit_ - total_);
    const size_t old = buf.size();
    buf.resize(old + want);
    base::Result<size_t> n = r_->Read(buf.data() + old, want);
    buf.resize(old + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    total_ += *n;
    return *n > 0;
  }
  // Returns true iff the limit ended the reading, not the body.
  bool cut() const { return total_ >= limit_; }

 private:
  Request* r_;
  size_t limit_;
  size_t total_ = 0;
};

// Passes the content of the first part named "file" of a multipart/form-data body to sink,
// holding no more than a piece and one part's headers at a time. Refusals are apiErrors; a read
// that failed is returned as it is.
base::Status scanMultipart(bodyReader& body, std::string_view boundary, int64_t max, pasteSink& sink) {
  if (boundary.empty() || boundary.size() > 70) return base::Fail(errBadMultipart());
  const std::string delim = "--" + std::string(boundary);
  const std::string next = "\r\n" + delim;
  // The end of the body where more was expected: too large when the outer limit cut the body off.
  auto ended = [&] { return base::Fail(body.cut() ? errPasteTooLarge(max) : errBadMultipart()); };
  std::string buf;
  // The preamble, up to the first delimiter; only a tail that may begin one is kept.
  for (;;) {
    const size_t at = buf.find(delim);
    if (at != std::string::npos) {
      buf.erase(0, at + delim.size());
      break;
    }
    if (buf.size() >= delim.size()) buf.erase(0, buf.size() - (delim.size() - 1));
    base::Result<bool> more = body.more(buf);
    if (!more) return base::Fail(more.error());
    if (!*more) return ended();
  }
  // buf starts right behind a delimiter.
  for (;;) {
    while (buf.size() < 2) {
      base::Result<bool> more = body.more(buf);
      if (!more) return base::Fail(more.error());
      if (!*more) break;
    }
    if (buf.starts_with("--")) break;  // the closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    for (;;) {
      buf.erase(0, std::min(buf.size(), buf.find_first_not_of(" \t")));
      if (buf.size() >= 2) break;
      base::Result<bool> more = body.more(buf);
      if (!more) return base::Fail(more.error());
      if (!*more) break;
    }
    if (!buf.starts_with("\r\n")) return base::Fail(body.cut() && buf.size() < 2 ? errPasteTooLarge(max) : errBadMultipart());
    buf.erase(0, 2);
    // The part's headers, up to the empty line.
    size_t headersEnd = 0;
    while (!buf.starts_with("\r\n") && (headersEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxPartHeaders) return base::Fail(errBadMultipart());
      base::Result<bool> more = body.more(buf);
      if (!more) return base::Fail(more.error());
      if (!*more) return ended();
    }
    std::string disposition;
    const size_t dataStart = buf.starts_with("\r\n") ? 2 : headersEnd + 4;
    if (dataStart > 2) {
      for (std::string_view line : base::Split(std::string_view(buf).substr(0, headersEnd), "\r\n")) {
        base::CutResult kv = base::Cut(line, ":");
        if (!kv.found) return base::Fail(errBadMultipart());
        if (base::EqualFold(base::TrimSpace(kv.before), "Content-Disposition")) {
          disposition = std::string(base::TrimSpace(kv.after));
        }
      }
    }
    buf.erase(0, dataStart);
    const bool isFile = base::EqualFold(base::TrimSpace(base::Cut(disposition, ";").before), "form-data") &&
                        headerParam(disposition, "name") == std::optional<std::string>("file");
    // The content, up to the line break before the next delimiter; a tail that may begin one is
    // kept back.
    for (;;) {
      const size_t end = buf.find(next);
      const size_t ready = end != std::string::npos ? end : buf.size() - std::min(buf.size(), next.size() - 1);
      if (isFile) {
        sink.Write(std::string_view(buf).substr(0, ready));
        if (sink.Over()) return base::Fail(errPasteTooLarge(max));
      }
      buf.erase(0, ready);
      if (end != std::string::npos) break;
      base::Result<bool> more = body.more(buf);
      if (!more) return base::Fail(more.error());
      if (!*more) return ended();
    }
    if (isFile) return base::Ok();
    buf.erase(0, next.size());
  }
  return base::Fail(apiErr(400, "invalid_request", "缺少名为 file 的图片。"));
}

// An exclusively created paste file, open for writing.
struct newPaste {
  int fd = -1;
  std::string path;
};

// Creates folder's parent and folder with kind private, then a file of a fresh name in it.
base::Result<newPaste> createPaste(const std::string& folder, std::string_view ext, base::Time now) {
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
    if (fd >= 0) return newPaste{fd, path};
    if (errno != EEXIST) return base::Fail(base::PathError("open", path, errno));
  }
  return base::Fail(base::Error("no free file name in " + folder));
}

base::Status writeAll(int fd, const std::string& path, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Closes a paste file after its writes ended with st and sets its final mode; on any failure the
// file is removed (the write's error wins).
base::Status finishPaste(int fd, const std::string& path, base::Status st) {
  if (::close(fd) != 0 && st) st = base::Fail(base::PathError("close", path, errno));
  if (st) {
    const fsperm::Applier applier{.Gid = -1};
    if (base::Result<bool> r = applier.FixFile(path, fsperm::Kind::Private); !r) st = base::Fail(r.error());
  }
  if (!st) (void)base::Remove(path);
  return st;
}

}  // namespace

pasteSink::pasteSink(std::string folder, int64_t max, base::Time now)
    : folder_(std::move(folder)), max_(max), now_(now) {}

pasteSink::~pasteSink() { drop(); }

void pasteSink::drop() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) (void)base::Remove(path_);
  fd_ = -1;
  path_.clear();
}

void pasteSink::Write(std::string_view data) {
  size_ += static_cast<int64_t>(data.size());
  if (Over()) return drop();
  if (!typed_) {
    head_.append(data);
    if (head_.size() >= kTypeBytes) start();
    return;
  }
  put(data);
}

void pasteSink::start() {
  typed_ = true;
  const std::string head = std::exchange(head_, std::string());
  type_ = sniffImage(head);
  if (type_.empty()) return;  // not an image: the rest is only counted
  base::Result<newPaste> f = createPaste(folder_, imageExtension(type_), now_);
  if (!f) {
    writeErr_ = f.error();
    return;
  }
  fd_ = f->fd;
  path_ = f->path;
  put(head);
}

void pasteSink::put(std::string_view data) {
  if (fd_ < 0 || data.empty()) return;
  if (base::Status st = writeAll(fd_, path_, data); !st) {
    writeErr_ = st.error();
    drop();
  }
}

base::Result<std::pair<std::string, std::string>> pasteSink::Finish() {
  if (Over()) return base::Fail(errPasteTooLarge(max_));
  if (size_ == 0) return base::Fail(apiErr(400, "invalid_request", "没有收到图片。"));
  if (!typed_) start();
  if (type_.empty()) return base::Fail(apiErr(400, "invalid_request", "只支持 PNG、JPEG、GIF、WebP 图片。"));
  auto failed = [](const base::Error& e) { return base::Fail(apiErr(500, "internal_error", "无法保存图片。").because(e)); };
  if (writeErr_) return failed(*writeErr_);
  const int fd = std::exchange(fd_, -1);
  std::string path = std::exchange(path_, std::string());
  if (base::Status st = finishPaste(fd, path, base::Ok()); !st) return failed(st.error());
  return std::pair{std::move(path), type_};
}

base::Status readUpload(Request& r, int64_t max, pasteSink& sink, const base::Logger& log) {
  bodyReader body(r, static_cast<size_t>(max) + kMiB);
  base::Status st = base::Ok();
  const std::string type = r.Header("Content-Type");
  if (base::EqualFold(base::TrimSpace(base::Cut(type, ";").before), "multipart/form-data")) {
    st = scanMultipart(body, headerParam(type, "boundary").value_or(""), max, sink);
  } else {
    std::string buf;
    for (;;) {
      base::Result<bool> more = body.more(buf);
      if (!more) {
        st = base::Fail(more.error());
        break;
      }
      sink.Write(buf);
      buf.clear();
      if (sink.Over()) return base::Fail(errPasteTooLarge(max));
      if (!*more) break;
    }
  }
  if (st) return st;
  if (const apiError* e = st.error().As<apiError>(); e != nullptr) {
    if (e->Code == "invalid_request") log.Warn("an uploaded image is not valid multipart", {{"err", st.error()}});
    return st;
  }
  if (st.error().Is(base::http::kBodyCut)) return base::Fail(errPasteTooLarge(max));
  log.Warn("cannot read an uploaded image", {{"err", st.error()}});
  return base::Fail(errBadUpload());
}

base::Result<std::string> writePaste(const std::string& folder, std::string_view ext, std::string_view data,
                                     base::Time now) {
  base::Result<newPaste> f = createPaste(folder, ext, now);
  if (!f) return base::Fail(f.error());
  if (base::Status st = finishPaste(f->fd, f->path, writeAll(f->fd, f->path, data)); !st) return base::Fail(st.error());
  return f->path;
}

Answer pasteRoute::handleUpload(Request& r) {
  base::Result<sessionService::ownRunning> own = s_->runningOwnSession(r);
  if (!own) return base::Fail(own.error());
  const dovrelapi::Session* row = &own->row;
  const std::shared_ptr<liveSession>& live = own->live;

  // The image goes to disk as it arrives: a paste of many MiB holds no more than a piece in memory.
  pasteSink sink(base::Join(s_->sessionDir(live->member, row->id), "paste"), s_->settings().PasteMax, s_->now());
  if (base::Status st = readUpload(r, s_->settings().PasteMax, sink, s_->log()); !st) return base::Fail(st.error());
  base::Result<std::pair<std::string, std::string>> kept = sink.Finish();
  if (!kept) return base::Fail(kept.error());
  const auto& [path, type] = *kept;
  const int64_t size = sink.size();
  s_->log().Info("session image uploaded",
            {{"session", row->id}, {"member", live->member}, {"path", path}, {"size", size}, {"type", type}});
  return Reply{201, JSON{{"path", path}, {"size", size}, {"type", type}}};
}

}  // namespace dovrel::dovreld::sessions
