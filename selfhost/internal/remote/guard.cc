/*
 * Wraps an HTTP handler so that each request is sorted by method and path and gets the checks of
 * its kind. Logins are counted per client address and run behind a writer that watches how they
 * end. Downloads run behind a writer, and upload pieces behind a body source, that count bytes and
 * wait on one shared pace. An upload's announcement is read ahead and put back for the handler.
 * Login counts and notices share one mutex; the pace has its own, released before the wait.
 */
#include "selfhost/internal/remote/guard.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumbrant::remote {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Transfers move in pieces of this size, each booked on the pace and flushed at once.
constexpr size_t kPiece = 8192;
// Most of an upload's beginning that is read to find its size.
constexpr size_t kBeginLimit = 64 * 1024;
// How long one address and browser are not reported again.
constexpr auto kNoticeQuiet = std::chrono::hours(6);

const std::string kSessionPath = "/api/lumbrant/session";

base::Error tooLarge() { return base::Error(std::string(kTooLargeText), std::string(kTooLarge)); }

// The writer of a login answer: tells the guard how the login went.
class loginWatch final : public ResponseWriter {
 public:
  loginWatch(ResponseWriter& w, Guard& g, const Request& r, bool count_failure)
      : w_(w), g_(g), r_(r), count_failure_(count_failure) {}

  base::http::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // Observed before it is passed on, while w_ has no status of its own yet and the header map
    // holds the cookies the handler set.
    observe(status);
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    observe(200);
    return w_.Write(data);
  }
  base::Status Flush() override {
    observe(200);
    return w_.Flush();
  }
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  void Abort() override { w_.Abort(); }
  base::Result<std::shared_ptr<base::http::Stream>> Detach() override {
    observe(200);
    return w_.Detach();
  }

 private:
  // Judges the answer once, at its first sign of life: after WriteHeader(401), the 200 that a
  // following Write implies is ignored. A status w_ already reports outranks the argument.
  void observe(int status) {
    if (done_) return;
    done_ = true;
    if (w_.status() != 0) status = w_.status();
    const std::string ip = ClientIP(r_);
    // Set only for the session route. The other login routes were counted by AllowLogin on
    // arrival, and counting their failures here would charge them twice.
    if (count_failure_ && status >= 400) g_.LoginFailed(ip);
    if (status >= 400) return;
    for (const auto& v : w_.header().Values("Set-Cookie")) {
      // "talvora_auth=; Max-Age=0" clears the cookie and is no login; "talvora_auth=abc; Path=/"
      // is one.
      if (v.starts_with("talvora_auth=") && !v.starts_with("talvora_auth=;")) {
        g_.Notice(ip, r_.Header("User-Agent"));
        break;
      }
    }
  }

  ResponseWriter& w_;
  Guard& g_;
  const Request& r_;
  const bool count_failure_;
  bool done_ = false;
};

// The writer of a metered download: refuses one that declares more than the limit, cuts one that
// grows past it, and paces the rest.
class slowWriter final : public ResponseWriter {
 public:
  slowWriter(ResponseWriter& w, Guard& g) : w_(w), g_(g) {}

  base::http::Headers& header() override { return w_.header(); }
  // Only the first call acts. Write and Flush call it too, so the length check also runs for a
  // handler that never sets a status, and after a refusal no second header goes out.
  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    auto& h = w_.header();
    // A missing or unreadable length, or another status, leaves the limit to the running count in
    // Write.
    if (status == 200) {
      auto length = base::ParseInt(h.Get("Content-Length"), 10, 64);
      if (length && *length > g_.MaxTransfer) {
        refused_ = true;
        // These headers describe the file. Left in place, its Content-Length would not match the
        // short JSON answer that Refuse writes straight to w_.
        for (auto name : {"Content-Length", "Content-Disposition", "Content-Type", "Etag", "Last-Modified"}) h.Del(name);
        g_.Refuse(w_);
        return;
      }
    }
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    WriteHeader(200);
    if (refused_) return base::Fail(tooLarge());
    // Checked before anything of data is sent. With 8192 bytes left of the limit, a write of 8192
    // passes and one of 8193 breaks the answer off without sending a byte of it.
    if (sent_ + static_cast<int64_t>(data.size()) > g_.MaxTransfer) {
      // The client must see a broken answer, never a short one taken as whole.
      w_.Abort();
      return base::Fail(tooLarge());
    }
    // A write of 20000 bytes goes out as 8192, 8192 and 3616, each after its own wait, so the
    // client sees a steady flow instead of one burst after a long pause.
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      g_.Pace(static_cast<int64_t>(piece.size()));
      if (auto s = w_.Write(piece); !s) return s;
      sent_ += static_cast<int64_t>(piece.size());
      data.remove_prefix(piece.size());
      if (auto s = w_.Flush(); !s) return s;
    }
    return base::Ok();
  }
  base::Status Flush() override {
    WriteHeader(200);
    if (refused_) return base::Ok();
    return w_.Flush();
  }
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  // A refusal is a whole answer: the upstream's broken copy must not drop it.
  void Abort() override {
    if (!refused_) w_.Abort();
  }
  // A detached answer would go on unmetered.
  base::Result<std::shared_ptr<base::http::Stream>> Detach() override {
    return base::Fail("http: a metered answer cannot be detached");
  }

 private:
  ResponseWriter& w_;
  Guard& g_;
  bool started_ = false;
  bool refused_ = false;
  int64_t sent_ = 0;
};

// The body of a metered upload: paced, and failing once it has gone past the limit.
class slowReader final : public base::http::BodySource {
 public:
  slowReader(std::shared_ptr<base::http::BodySource> body, Guard& g, int64_t max, bool* tripped)
      : body_(std::move(body)), g_(g), max_(max), tripped_(tripped) {}

  // Reads at most kPiece bytes whatever the caller's buffer, which keeps each wait short. The
  // count is checked before the bytes are handed on: with a limit of 1 MiB and full pieces, 128
  // reads pass and the next one fails. A missing body reads as its end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!body_) return size_t{0};
    auto got = body_->Read(buf, std::min(n, kPiece));
    if (!got) return got;
    read_ += static_cast<int64_t>(*got);
    if (read_ > max_) {
      *tripped_ = true;
      return base::Fail(tooLarge());
    }
    g_.Pace(static_cast<int64_t>(*got));
    return got;
  }

 private:
  std::shared_ptr<base::http::BodySource> body_;
  Guard& g_;
  const int64_t max_;
  int64_t read_ = 0;
  bool* tripped_;
};

// The writer of a metered upload: when the body turned out too long and the handler gave up
// without answering, the guard answers 413 in its place instead of dropping the connection.
class uploadWriter final : public ResponseWriter {
 public:
  uploadWriter(ResponseWriter& w, const bool* tripped) : w_(w), tripped_(tripped) {}

  base::http::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Status Write(std::string_view data) override { return w_.Write(data); }
  base::Status Flush() override { return w_.Flush(); }
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  void Abort() override {
    // Swallowed only while nothing has been sent, which leaves the connection usable for the 413
    // that Wrap writes after the handler returns. Once a status is out, the break has to go
    // through.
    if (*tripped_ && w_.status() == 0) return;
    w_.Abort();
  }
  base::Result<std::shared_ptr<base::http::Stream>> Detach() override { return w_.Detach(); }

 private:
  ResponseWriter& w_;
  const bool* tripped_;
};

// A body read in part: the bytes read first, then the rest of the original.
class resumedBody final : public base::http::BodySource {
 public:
  resumedBody(std::string head, std::shared_ptr<base::http::BodySource> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // One read never mixes the two sources: a head of 65536 bytes read into a 40000-byte buffer
    // gives 40000, then 25536, then the rest. An empty head is skipped, since returning 0 would
    // look like the end of the body.
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<base::http::BodySource> rest_;
};

struct uploadBegin {
  std::optional<int64_t> size;
};

// The pointer only picks the overload by its type and is not read. The record is built once, on
// the first call, even when requests come in at the same time.
const base::Record& recordOf(const uploadBegin*) {
  static const base::Record r("uploadBegin", {{"size", &uploadBegin::size}});
  return r;
}

}  // namespace

bool LoginPath(const Request& r, bool* session) {
  const std::string& p = r.path();
  *session = r.method() == "POST" && p == kSessionPath;
  return *session || p.starts_with("/api/auth/oidc/") || p == "/auth/send-code" || p == "/auth/verify-code" ||
         p == "/auth/google";
}

// HEAD is left out because its answer carries no body to meter. An attachment counts when
// "download" stands anywhere in its path.
bool DownloadPath(const Request& r) {
  if (r.method() != "GET") return false;
  const std::string& p = r.path();
  return p.starts_with("/dovrel/api/fs/raw/") || p == "/dovrel/api/fs/zip" || p.starts_with("/uploads/") ||
         (p.starts_with("/api/attachments/") && p.find("download") != std::string::npos);
}

bool UploadPath(const Request& r) {
  return (r.method() == "PUT" && r.path().starts_with("/dovrel/api/fs/uploads/")) ||
         (r.method() == "POST" && r.path() == "/api/upload-file");
}

// Drops the port, which differs between a client's connections; kept in, it would give each
// connection its own login allowance.
std::string ClientIP(const Request& r) {
  auto hp = base::SplitHostPort(r.remote_addr());
  return hp ? hp->host : r.remote_addr();
}

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body = {{"error", {{"code", code}, {"message", message}}}};
  // Must come before WriteHeader, which sends the headers. The ordered JSON type keeps code ahead
  // of message.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  auto text = base::MarshalJSON(body, base::kJSONLine);
  (void)w.Write(text ? *text : "");
}

// The handler holds a shared_ptr to the guard, so the guard must be owned by one already, as New()
// makes it. The security header is set first so that refusals carry it too.
base::http::Handler Guard::Wrap(base::http::Handler next) {
  return [g = shared_from_this(), next = std::move(next)](Request& r, ResponseWriter& w) {
    w.header().Set("Strict-Transport-Security", "max-age=31536000");
    bool session = false;
    if (LoginPath(r, &session)) {
      const std::string ip = ClientIP(r);
      // The session route is only looked up here, and loginWatch books its failures later; the
      // other routes spend an attempt on arrival, however they end.
      if (!(session ? g->LoginOpen(ip) : g->AllowLogin(ip))) {
        // Names the whole window, 900 seconds for 15 minutes, not what is left of it.
        w.header().Set("Retry-After", std::to_string(
                                          std::chrono::duration_cast<std::chrono::seconds>(g->LoginWindow).count()));
        WriteError(w, 429, "too_many_logins", "登录尝试太多，请过一会儿再试。");
        return;
      }
      loginWatch lw(w, *g, r, session);
      next(r, lw);
      return;
    }
    if (DownloadPath(r)) {
      slowWriter sw(w, *g);
      next(r, sw);
      return;
    }
    if (r.method() == "POST" && r.path() == "/dovrel/api/fs/uploads") {
      if (g->TooLargeUpload(w, r)) return;
      next(r, w);
      return;
    }
    if (UploadPath(r)) {
      // A declared length settles it before next runs, so none of the body is passed on. A body
      // without one is counted by slowReader as it arrives.
      if (r.content_length() > g->MaxTransfer) {
        g->Refuse(w);
        return;
      }
      bool tripped = false;
      r.set_body_source(std::make_shared<slowReader>(r.body_source(), *g, g->MaxTransfer, &tripped));
      uploadWriter uw(w, &tripped);
      next(r, uw);
      // The handler saw only a failed read. If it has not answered, the client gets the 413 here;
      // if it has, that answer stands.
      if (tripped && w.status() == 0) g->Refuse(w);
      return;
    }
    next(r, w);
  };
}

// Books a slot under the lock and waits for its end outside it, so that other transfers can queue
// behind it meanwhile.
void Guard::Pace(int64_t n) {
  if (Rate < 1 || n < 1) return;
  Clock::time_point until;
  {
    std::lock_guard lock(pace_mu_);
    const Clock::time_point t = monotonic();
    // Idle time saves up no credit: a transfer after a pause starts at the pace.
    if (next_ < t) next_ = t;
    // At 262144 bytes per second a piece of 8192 takes 31,250,000 ns; of two booked at once, one
    // is through after 31.25 ms and the other after 62.5 ms. Multiplying first keeps the
    // precision.
    next_ += std::chrono::nanoseconds(n * 1'000'000'000 / Rate);
    until = next_;
  }
  sleep_until(until);
}

// Drops the address's expired attempts, then compares: with a limit of 20, the 20th finds 19 and
// passes, the 21st finds 20 and is refused. A refused attempt is not recorded, so trying again
// does not prolong the wait. An attempt exactly LoginWindow old no longer counts.
bool Guard::attempt(const std::string& ip, bool record) {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  auto it = attempts_.find(ip);
  std::vector<base::Time> kept;
  if (it != attempts_.end()) {
    for (base::Time a : it->second) {
      if (t - a < LoginWindow) kept.push_back(a);
    }
  }
  const bool open = static_cast<int>(kept.size()) < LoginAttempts;
  if (open && record) kept.push_back(t);
  if (kept.empty()) {
    if (it != attempts_.end()) attempts_.erase(it);
  } else {
    attempts_[ip] = std::move(kept);
  }
  if (open && record) {
    // Forgets addresses that have not come back. Looking at back() is enough because each list is
    // oldest first.
    std::erase_if(attempts_, [&](const auto& kv) { return kv.second.empty() || t - kv.second.back() >= LoginWindow; });
  }
  return open;
}

void Guard::LoginFailed(const std::string& ip) {
  std::lock_guard lock(mu_);
  // Appending at the end by the same clock as attempt keeps the list in the order its sweep relies
  // on.
  attempts_[ip].push_back(now());
}

void Guard::Notice(const std::string& ip, const std::string& user_agent) {
  if (!OnLogin) return;
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    // The NUL keeps address and browser apart, so two different pairs cannot run together into one
    // key.
    const std::string key = ip + std::string(1, '\0') + user_agent;
    // Check and entry share one lock, so simultaneous logins give one report. A silent login does
    // not renew the time: after a report at hour 0, a login at hour 5 is silent and one at hour 6
    // is reported.
    if (auto it = seen_.find(key); it != seen_.end() && t - it->second < kNoticeQuiet) return;
    seen_[key] = t;
    std::erase_if(seen_, [&](const auto& kv) { return t - kv.second >= kNoticeQuiet; });
  }
  // The login's answer does not wait for the report.
  std::thread([on = OnLogin, ip, user_agent] { on(ip, user_agent); }).detach();
}

void Guard::Refuse(ResponseWriter& w) const {
  const std::string hint = LanHint.empty() ? "请改用内网地址或本机地址，再下载或上传。" : LanHint;
  // The limit is shown in whole units of 1048576 bytes: 52428800 gives 50.
  WriteError(w, 413, kTooLarge,
             "超过 " + std::to_string(MaxTransfer / (1 << 20)) + " MB 的文件不经远程地址传输。" + hint);
}

bool Guard::TooLargeUpload(ResponseWriter& w, Request& r) const {
  auto head = r.ReadBody(kBeginLimit);
  if (!head) {
    WriteError(w, 400, "invalid_request", "请求读不出来。");
    return true;
  }
  // Copied because the next statement moves the bytes into the body that the handler will read.
  const std::string text = *head;
  r.set_body_source(std::make_shared<resumedBody>(std::move(*head), r.body_source()));
  auto j = base::ParseJSON(text);
  // Text that is no JSON object announces no size; it goes on to the handler unjudged.
  if (!j || !j->is_object()) return false;
  // dovreld reads the size with the same strict rule: a size that is no integer is no size.
  auto begin = base::ReadRecord<uploadBegin>(*j);
  if (!begin) {
    WriteError(w, 400, "invalid_request", "请求读不出来。");
    return true;
  }
  // An absent size passes, and so does one equal to the limit.
  if (begin->size && *begin->size > MaxTransfer) {
    Refuse(w);
    return true;
  }
  return false;
}

}  // namespace lumbrant::remote
