#include "base/http/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/blocking_internal.h"
#include "base/http/client_internal.h"
#include "base/http/io_internal.h"
#include "base/json.h"

namespace base::http {

namespace internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace internal

namespace {

// "GET" -> "Get", as error texts name the operation.
std::string OpName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

std::string TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

using internal::CallState;

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<CallState*>(user);
  size_t n = size * nmemb;
  if (t->req->on_body) {
    if (t->req->on_head && !t->head_seen) {
      t->head_seen = true;
      if (!t->req->on_head(t->resp.status, t->resp.headers)) {
        t->consumer_stopped = true;
        return 0;
      }
    }
    if (!t->req->on_body(std::string_view(data, n))) {
      t->consumer_stopped = true;
      return 0;
    }
    return n;
  }
  size_t room = t->req->max_body - std::min(t->req->max_body, t->resp.body.size());
  if (n > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  t->resp.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<CallState*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after "100 Continue", or the final one): start over.
    t->resp.headers = Headers();
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->resp.headers.Add(TrimCRLF(line.substr(0, colon)), TrimCRLF(line.substr(colon + 1)));
  return n;
}

// How long a request waits on the calling thread before a loop thread lets its loop go: within
// the monitor's own patience, so a loop is held up no longer than by any short handler.
constexpr std::chrono::milliseconds kQuickWait{1};

bool IsLoopbackHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return false;
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return rest.starts_with("[::1]");
  rest = rest.substr(0, rest.find(':'));
  return rest == "localhost" || rest.starts_with("127.");
}

}  // namespace

// One transfer's handles: the multi handle keeps the kept-alive connection, the easy handle its
// caches (names, TLS sessions); both are reused, the easy one reset between requests. kept is the
// connection an idle pair keeps open, as it was given back.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_socket_t kept = CURL_SOCKET_BAD;
};

static void Cleanup(Handles h) {
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);
}

// Watches, on a loop, the connection that an idle pair of handles keeps: a duplicate of its
// socket, waited on for readability without reading, so that a request taking the handles back
// never competes with it for the answer's bytes.
struct idleWatch {
  idleWatch(internal::net::io_context& io, int fd) : fd(io, fd) {}
  internal::net::posix::stream_descriptor fd;
};

// Ends a watch on its loop (a descriptor is closed only by the thread that drives its waits).
static void EndWatch(std::shared_ptr<idleWatch> w) {
  if (w == nullptr) return;
  internal::net::post(w->fd.get_executor(), [w] {
    internal::ErrorCode ec;
    w->fd.close(ec);
  });
}

// The idle handles of a client. The connection an idle pair keeps is watched once the process
// runs the HTTP layer's loops (a server, or requests started without a waiting thread), whichever
// thread gives the pair back: when the server closes it (its end of file) or sends bytes nobody
// asked for, the pair is cleaned up at once, so no connection is left half closed (CLOSE-WAIT)
// until the next request. A pair keeps at most one connection, the one watched. Programs that run
// no loops (a command that makes a few requests and exits) start none for this.
struct handlePool : std::enable_shared_from_this<handlePool> {
  struct idle {
    Handles h;
    uint64_t id = 0;
    std::shared_ptr<idleWatch> watch;
  };

  std::mutex mu;
  std::vector<idle> list;  // guarded by mu
  uint64_t last_id = 0;    // guarded by mu

  Handles Take() {
    idle got;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (list.empty()) return {};
      got = std::move(list.back());
      list.pop_back();
    }
    EndWatch(std::move(got.watch));
    return got.h;
  }

  // Keeps h for a later request; sock is the connection it keeps open (CURL_SOCKET_BAD: none).
  void Give(Handles h, curl_socket_t sock) {
    curl_easy_reset(h.easy);
    h.kept = sock;
    std::shared_ptr<idleWatch> w;
    if (sock != CURL_SOCKET_BAD && internal::LoopsStarted()) {
      int dup = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) w = std::make_shared<idleWatch>(internal::Io(), dup);
    }
    std::lock_guard<std::mutex> lock(mu);
    const uint64_t id = ++last_id;
    if (w != nullptr) {
      std::weak_ptr<handlePool> weak = weak_from_this();
      w->fd.async_wait(internal::net::posix::stream_descriptor::wait_read, [weak, id, w](internal::ErrorCode ec) {
        if (ec) return;  // ended: the handles were taken, or the client is gone
        if (auto self = weak.lock()) self->Drop(id);
        internal::ErrorCode ignored;
        w->fd.close(ignored);
      });
    }
    list.push_back(idle{h, id, std::move(w)});
  }

  // Cleans up the idle handles id, unless a request has taken them meanwhile.
  void Drop(uint64_t id) {
    Handles h;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = std::find_if(list.begin(), list.end(), [id](const idle& i) { return i.id == id; });
      if (it == list.end()) return;
      h = it->h;
      list.erase(it);
    }
    Cleanup(h);
  }

  ~handlePool() {
    for (idle& i : list) {
      EndWatch(std::move(i.watch));
      Cleanup(i.h);
    }
  }
};

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<handlePool> pool = std::make_shared<handlePool>();

  Handles Take() {
    if (Handles h = pool->Take(); h.easy != nullptr) return h;
    internal::GlobalInit();
    Handles h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      if (h.multi != nullptr) curl_multi_cleanup(h.multi);
      if (h.easy != nullptr) curl_easy_cleanup(h.easy);
      return {};
    }
    // One transfer at a time: its one connection is all the pair keeps, so the watch sees them all.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }
  // Handles are kept for as long as the client lives (as many as requests ever ran at once), or
  // until the server closes the connection they keep.
  void Give(Handles h, curl_socket_t sock = CURL_SOCKET_BAD) { pool->Give(h, sock); }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Client::~Client() = default;

Result<ClientResponse> Client::Get(const base::Context& ctx, std::string_view url) const {
  ClientRequest req;
  req.url = std::string(url);
  return Do(ctx, req);
}

namespace internal {

Error CallError(const ClientRequest& req, const Error& cause) {
  return Error::Wrap(cause, OpName(req.method) + " \"" + req.url + "\"");
}

Status PrepareCall(CURL* easy, const ClientOptions& opt, const base::Context& ctx, const ClientRequest& req,
                   CallState& call) {
  if (auto err = ctx.Err()) return FailCall(req, *err);
  // The effective time limit: the client's, or what is left of the context's, whichever is less.
  using namespace std::chrono;
  if (opt.timeout.count() > 0) call.limit = opt.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = duration_cast<milliseconds>(*d - steady_clock::now());
    if (left.count() <= 0) return FailCall(req, Error("context deadline exceeded", std::string(kDeadlineExceeded)));
    if (!call.limit || left < *call.limit) {
      call.limit = left;
      call.limit_is_ctx = true;
    }
  }
  call.req = &req;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &call);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (call.limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(call.limit->count(), 1)));
  }
  if (!opt.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opt.unix_socket.c_str());
  if (!opt.env_proxy || !opt.unix_socket.empty() || IsLoopbackHost(req.url)) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (!opt.keep_alive) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  if (!opt.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
  if (opt.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  }

  const std::string& m = req.method;
  bool sends_body = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  static const std::string kEmpty;
  if (sends_body && m != "HEAD") {
    const std::string& body = req.body ? *req.body : kEmpty;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }

  curl_slist*& headers = call.headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl's own defaults that the peers do not expect: a catch-all Accept, a form Content-Type
  // for bodies, and "Expect: 100-continue" for large ones.
  if (!req.headers.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  if (!req.headers.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (!req.headers.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!req.cookies.empty()) {
    std::string cookie = "Cookie: ";
    for (size_t i = 0; i < req.cookies.size(); ++i) {
      if (i > 0) cookie += "; ";
      cookie += req.cookies[i].first + "=" + req.cookies[i].second;
    }
    headers = curl_slist_append(headers, cookie.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  return Ok();
}

Result<ClientResponse> FinishCall(const base::Context& ctx, const ClientOptions& opt, const ClientRequest& req,
                                  CallState& call, CURLcode result) {
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && call.resp.truncated)) return std::move(call.resp);
  if (auto err = ctx.Err()) return FailCall(req, *err);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (call.limit_is_ctx) return FailCall(req, Error("context deadline exceeded", std::string(kDeadlineExceeded)));
    return FailCall(req, Error("timeout after " + std::to_string(opt.timeout.count()) + "ms",
                               std::string(kDeadlineExceeded)));
  }
  if (call.consumer_stopped) return FailCall(req, Error("body consumer stopped the transfer"));
  std::string detail = call.errbuf[0] != '\0' ? call.errbuf : curl_easy_strerror(result);
  return FailCall(req, Error(detail));
}

}  // namespace internal

Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  Handles handles = impl_->Take();
  if (handles.easy == nullptr) return internal::FailCall(req, Error("curl_easy_init failed"));
  internal::CallState call;
  if (auto st = internal::PrepareCall(handles.easy, impl_->options, ctx, req, call); !st) {
    impl_->Give(handles, handles.kept);  // the connection it kept is still open, and watched again
    return Fail(st.error());
  }

  // The multi interface lets the context's end wake the transfer at once.
  using namespace std::chrono;
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  {
    // A quick answer (a peer on this machine) is waited for on the calling thread; only a wait
    // that goes on hands a loop thread's connections to another thread.
    const auto quick_until = steady_clock::now() + kQuickWait;
    bool handed_off = false;
    auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (!handed_off) {
        const auto now = steady_clock::now();
        if (now < quick_until) {
          auto left = duration_cast<milliseconds>(quick_until - now).count();
          curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(left, 1)), nullptr);
          continue;
        }
        internal::EnterBlocking();  // a handler waiting here lets its loop go on without it
        handed_off = true;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  // The connection the transfer leaves open, looked up while the easy handle is still in the multi
  // handle that keeps it.
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (result == CURLE_OK && impl_->options.keep_alive) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept);
  curl_multi_remove_handle(multi, easy);
  impl_->Give(handles, kept);
  return internal::FinishCall(ctx, impl_->options, req, call, result);
}

namespace {

template <typename J>
Result<ClientRequest> JSONRequest(std::string method, std::string url, const J& value) {
  auto text = base::MarshalJSON(value);
  if (!text) return Fail(text.error());
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json");
  r.body = std::move(*text);
  return r;
}

}  // namespace

Result<ClientRequest> ClientRequest::JSON(std::string method, std::string url, const nlohmann::ordered_json& value) {
  return JSONRequest(std::move(method), std::move(url), value);
}

Result<ClientRequest> ClientRequest::JSON(std::string method, std::string url, const nlohmann::json& value) {
  return JSONRequest(std::move(method), std::move(url), value);
}

Status CheckBodySize(const ClientResponse& response) {
  if (response.truncated) {
    return Fail("http: answer body too large (over " + std::to_string(response.body.size()) + " bytes)",
                std::string(kBodyTooLarge));
  }
  return Ok();
}

Result<nlohmann::json> ParseJSONBody(const ClientResponse& response) {
  if (auto s = CheckBodySize(response); !s) return Fail(s.error());
  return base::ParseJSON(response.body);
}

}  // namespace base::http
