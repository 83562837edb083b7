// The release query and the package download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "base/duration.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "selfhost/internal/update/update.h"

namespace lumbrant::update {

using namespace std::chrono_literals;

namespace {

// 1 MiB; Latest sets it as max_body for the release answer. Download sets no such limit, as
// packages are streamed to a file.
constexpr size_t kReleaseAnswerLimit = 1 << 20;
// Redirects followed by a release query or a download before it is given up.
constexpr int kMaxRedirects = 10;

bool absoluteURL(std::string_view url) {
  std::string lower = base::ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Other 3xx answers, such as 304, are handed back to the caller like a final answer.
bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the URL a redirect's Location names, resolved against the URL that answered it.
base::Result<base::URL> redirectTarget(const base::URL& from, std::string_view location) {
  auto to = base::URL::Parse(location);
  if (!to) return base::Fail(to.error());
  // A Location with its own scheme stands alone; the three forms below borrow what they lack from
  // the answering URL.
  if (!to->scheme.empty()) return to;
  std::string joined = from.scheme + ":";
  if (location.starts_with("//")) {
    joined += location;
  } else if (location.starts_with("/")) {
    joined += "//" + from.host + std::string(location);
  } else {
    // Cut after the last slash: from /pkg/a.tar.gz the Location "b.tar.gz" becomes /pkg/b.tar.gz.
    const std::string path = from.EscapedPath();
    joined += "//" + from.host + path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return base::URL::Parse(joined);
}

// Sends req and follows its redirects, at most kMaxRedirects of them, as the site's releases may
// lie elsewhere (a mirror, a store of packages). Only https addresses are followed, so a redirect
// never drops to plain http; a credential of the request never goes on to another host. The
// answer that is no redirect (or one without a Location) is returned as it is.
base::Result<base::http::ClientResponse> fetch(const base::Context& ctx, const base::http::Client& client,
                                               base::http::ClientRequest req) {
  for (int redirects = 0;; ++redirects) {
    auto resp = client.Do(ctx, req);
    if (!resp || !redirectStatus(resp->status) || resp->headers.Get("Location").empty()) return resp;
    // Checked after the answer has proved to be a redirect, so ten hops that end in a real answer
    // still succeed. That makes eleven requests at most.
    if (redirects == kMaxRedirects) {
      return base::Fail(req.url + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto from = base::URL::Parse(req.url);
    if (!from) return base::Fail(from.error());
    const std::string location = resp->headers.Get("Location");
    auto to = redirectTarget(*from, location);
    if (!to) return base::Fail(req.url + ": redirect to " + base::Quote(location) + ": " + to.error().message());
    // Tested on each hop, also when the first request itself went over plain http.
    if (to->scheme != "https") {
      return base::Fail(req.url + ": redirect to " + base::Quote(location) + " refused: only https is followed");
    }
    // The headers are removed from req itself, so they stay away on later hops, even if one leads
    // back to the first host.
    if (base::ToLower(to->host) != base::ToLower(from->host)) {
      req.headers.Del("Authorization");
      req.headers.Del("Proxy-Authorization");
      req.headers.Del("Cookie");
      req.cookies.clear();
    }
    to->fragment.clear();
    to->raw_fragment.clear();
    // The next round sends this URL and resolves a further relative Location against it.
    req.url = to->String();
  }
}

// Runs a stall watch beside a download: when nothing restarts it for limit, it marks the
// download stalled and cancels its context.
class stallWatch {
 public:
  stallWatch(base::Context ctx, base::Duration limit) : ctx_(std::move(ctx)), limit_(limit) {
    // The deadline has to be set before the thread starts, as watch reads it at once.
    deadline_ = std::chrono::steady_clock::now() + limit_;
    thread_ = std::thread([this] { watch(); });
  }
  ~stallWatch() {
    {
      // done_ changes under the lock, so watch can't test it, miss the notification and then sleep
      // on until the deadline.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Data arrived: the limit starts over.
  void restart() {
    // The thread is not woken. It wakes at the deadline it was waiting for, finds the later one
    // and waits again, so a piece of data costs no thread switch.
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  bool stalled() const { return stalled_.load(); }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      // Testing the clock rather than the result of the wait also covers spurious wake-ups.
      if (std::chrono::steady_clock::now() >= deadline_) {
        // Set before the cancel, so that a download that fails because of it already finds the
        // mark.
        stalled_ = true;
        ctx_.Cancel();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  base::Context ctx_;
  const base::Duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  bool done_ = false;                               // guarded by mu_
  // Atomic because stalled() reads it without taking mu_.
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

// A streaming SHA-256.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the digest, so it is called once, after the last add.
  std::string hex() {
    unsigned char sum[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

// The parameter just selects the overload by type. sig and notes carry kOmitEmpty; Latest itself
// insists on version, url and sha256.
const base::Record& recordOf(const Release*) {
  static const base::Record r("Release", {
      {"version", &Release::version},
      {"url", &Release::url},
      {"sha256", &Release::sha256},
      {"sig", &Release::sig, base::kOmitEmpty},
      {"notes", &Release::notes, base::kOmitEmpty},
  });
  return r;
}

// The client may be null; the one made then lives in own until the return. Redirects can lead the
// query elsewhere, but a relative package path is still joined to site.
base::Result<Release> Latest(const base::Context& ctx, const base::http::Client* client, std::string_view site) {
  std::string base_url(base::TrimRight(site, "/"));
  std::optional<base::http::Client> own;
  if (client == nullptr) client = &own.emplace(base::http::ClientOptions{.timeout = 30s});
  base::http::ClientRequest req;
  req.url = base_url + "/api/releases/latest";
  req.headers.Set("Accept", "application/json");
  req.max_body = kReleaseAnswerLimit;
  auto resp = fetch(ctx, *client, req);
  if (!resp) return base::Fail(resp.error());
  // fetch works on its own copy of req, so this names the address first asked, not the last hop.
  if (resp->status != 200) return base::Fail(req.url + ": HTTP " + std::to_string(resp->status));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(j.error());
  auto rel = base::ReadRecord<Release>(*j);
  if (!rel) return base::Fail(rel.error());
  // Just the length of the sum is tested; a sum of 64 wrong characters fails later, when Download
  // compares it.
  if (rel->version.empty() || rel->url.empty() || rel->sha256.size() != 64) {
    return base::Fail("the site's release information is incomplete");
  }
  rel->sha256 = base::ToLower(rel->sha256);
  if (!absoluteURL(rel->url)) rel->url = rel->url.starts_with("/") ? base_url + rel->url : base_url + "/" + rel->url;
  return *rel;
}

// Streams the body to dest and hashes it on the way, so the file is not read a second time. After
// an error a partial or mismatched file may remain at dest; removing it is up to the caller, as
// Apply does.
base::Status Download(const base::Context& ctx, const base::http::Client* client, const std::string& url,
                      const std::string& dest, std::string_view expected, const Progress& progress,
                      const DownloadOptions& options) {
  // A context of its own lets the watch cancel this download without cancelling the caller's ctx.
  base::Context dl = ctx.WithCancel();
  stallWatch watch(dl, options.stall);
  auto stallError = [&] {
    return base::Error("下载停住了：" + base::FormatDuration(options.stall) + " 没有收到数据，已放弃");
  };
  std::optional<base::http::Client> own;
  if (client == nullptr) {
    client = &own.emplace(base::http::ClientOptions{.keep_alive = false, .connect_timeout = 15s});
  }

  base::UniqueFd file;
  base::Status write_error = base::Ok();
  sha256 sum;
  int64_t received = 0, total = -1;
  auto last = std::chrono::steady_clock::time_point::min();
  // Guards the first subtraction: now minus time_point::min() would overflow, so last is not used
  // until a call has set it.
  bool called = false;
  base::http::ClientRequest req;
  req.url = url;
  // A redirect's head also passes through here; with its status not 200, dest is neither created
  // nor truncated for it.
  req.on_head = [&](int status, const base::http::Headers& headers) {
    if (status != 200) return true;  // the answer is refused below
    // An absent, malformed or negative length leaves total at -1, which progress takes as unknown.
    if (auto n = base::ParseInt(headers.Get("Content-Length"), 10, 64); n && *n >= 0) total = *n;
    auto fd = base::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) {
      write_error = base::Fail(fd.error());
      return false;
    }
    file = std::move(*fd);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    // Only body data restarts the limit, so the wait for the connection and the head counts as one
    // stretch.
    watch.restart();
    if (!file.valid()) return true;  // a refused answer's body is dropped
    if (auto s = base::WriteAll(file.get(), piece); !s) {
      write_error = s;
      return false;
    }
    sum.add(piece);
    received += static_cast<int64_t>(piece.size());
    auto now = std::chrono::steady_clock::now();
    if (progress && (!called || now - last > options.progress_every)) {
      called = true;
      last = now;
      progress(received, total);
    }
    return true;
  };
  auto resp = fetch(dl, *client, std::move(req));
  // Looked at before resp: a callback that returned false ended the request, and the file error is
  // the real cause.
  if (!write_error) return write_error;
  if (!resp) {
    // The cancel would otherwise surface as a general request error.
    if (watch.stalled()) return base::Fail(stallError());
    return base::Fail(resp.error());
  }
  if (resp->status != 200) return base::Fail(url + ": HTTP " + std::to_string(resp->status));
  if (!file.valid()) {  // an empty body: the file is made all the same
    auto fd = base::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) return base::Fail(fd.error());
    file = std::move(*fd);
  }
  // Closed by hand because a late write error can appear at close; release() keeps UniqueFd from
  // closing the descriptor again.
  if (::close(file.release()) != 0) return base::Fail(base::PathError("close", dest, errno));
  // Not throttled by progress_every, so the last call carries the full count, also for an empty
  // body.
  if (progress) progress(received, total);
  std::string got = sum.hex();
  if (got != base::ToLower(expected)) {
    return base::Fail("下载的包 sha256 对不上（得到 " + got + "，应是 " + std::string(expected) + "）");
  }
  return base::Ok();
}

}  // namespace lumbrant::update
