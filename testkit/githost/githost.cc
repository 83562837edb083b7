#include "testkit/githost/githost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/process.h"

namespace testkit::githost {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 256 * 1024 * 1024;

struct Request {
  std::string method, path, query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads from a socket into buf; false at the end of input or on an error.
bool readMore(int fd, std::string& buf) {
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Takes exactly n bytes from the front of buf, reading more as needed.
bool take(int fd, std::string& buf, size_t n, std::string& out) {
  while (buf.size() < n) {
    if (!readMore(fd, buf)) return false;
  }
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

bool takeLine(int fd, std::string& buf, std::string& line) {
  size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readMore(fd, buf)) return false;
  }
  line = buf.substr(0, end);
  buf.erase(0, end + 2);
  return true;
}

// Reads one request (head and body, chunked or sized); false when the connection has none.
bool readRequest(int fd, Request& req) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readMore(fd, buf)) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos
                                                                          : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  if (lower(req.header("transfer-encoding")) == "chunked") {
    for (;;) {
      std::string sizeLine;
      if (!takeLine(fd, buf, sizeLine)) return false;
      size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
      if (size == 0) {
        std::string trailer;
        do {
          if (!takeLine(fd, buf, trailer)) return false;
        } while (!trailer.empty());
        break;
      }
      if (req.body.size() + size > kMaxBody) return false;
      std::string crlf;
      if (!take(fd, buf, size, req.body) || !take(fd, buf, 2, crlf)) return false;
    }
  } else if (auto len = req.header("content-length"); !len.empty()) {
    size_t n = std::strtoul(len.c_str(), nullptr, 10);
    if (n > kMaxBody || !take(fd, buf, n, req.body)) return false;
  }
  return true;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void respond(int fd, int status, const std::string& reason,
             const std::vector<std::pair<std::string, std::string>>& headers,
             std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  sendAll(fd, out);
}

// Runs git http-backend for one request and answers with what it printed.
void serveCGI(int fd, const Request& req, const std::string& root, const std::string& user) {
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root,
      "GIT_HTTP_EXPORT_ALL=1",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REQUEST_METHOD=" + req.method,
      "PATH_INFO=" + req.path,
      "QUERY_STRING=" + req.query,
      "CONTENT_TYPE=" + req.header("content-type"),
      "CONTENT_LENGTH=" + std::to_string(req.body.size()),
      "REMOTE_USER=" + user,  // http-backend allows pushes only for an authenticated user
      "REMOTE_ADDR=127.0.0.1",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + root,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
  };
  if (auto v = req.header("git-protocol"); !v.empty()) env.push_back("GIT_PROTOCOL=" + v);
  if (auto v = req.header("content-encoding"); !v.empty()) env.push_back("HTTP_CONTENT_ENCODING=" + v);

  base::ProcessSpec spec;
  spec.argv = {"git", "http-backend"};
  spec.env = env;
  spec.dir = root;
  spec.stdin_from = base::Input::String(req.body);
  spec.stdout_to = base::Output::Capture();
  spec.capture_limit = kMaxBody;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  auto out = base::Run(ctx, spec);
  ctx.Cancel();
  // http-backend may end non-zero after it has written its own answer (a 404, say): use it.
  std::string raw;
  if (out) {
    raw = std::move(out->stdout_text);
  } else if (const auto* pr = out.error().As<base::ProcessResult>()) {
    raw = pr->stdout_text;
  }
  if (raw.empty()) {
    respond(fd, 500, "Internal Server Error", {{"Content-Type", "text/plain"}},
            (out ? std::string("no answer") : out.error().message()) + "\n");
    return;
  }
  size_t sep = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = raw.find("\n\n"); lf != std::string::npos && (sep == std::string::npos || lf < sep)) {
    sep = lf;
    skip = 2;
  }
  if (sep == std::string::npos) {
    respond(fd, 502, "Bad Gateway", {{"Content-Type", "text/plain"}}, "bad CGI answer\n");
    return;
  }
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head = raw.substr(0, sep);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = trim(head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? head.size() + 1 : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (lower(name) == "status") {
      status = std::atoi(value.c_str());
      size_t sp = value.find(' ');
      reason = sp == std::string::npos ? "" : value.substr(sp + 1);
    } else {
      headers.emplace_back(name, value);
    }
  }
  respond(fd, status, reason, headers, std::string_view(raw).substr(sep + skip));
}

}  // namespace

base::Result<std::unique_ptr<Host>> Host::Start(const std::string& root, Options opts) {
  std::unique_ptr<Host> h(new Host(base::Clean(root), std::move(opts)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen", err));
  }
  h->listenFd_ = fd;
  h->port_ = ntohs(addr.sin_port);
  h->acceptThread_ = std::thread([p = h.get()] { p->acceptLoop(); });
  return h;
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string Host::URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

std::string Host::RepoURL(const std::string& owner, const std::string& repo) const {
  return URL() + owner + "/" + repo + ".git";
}

std::string Host::RepoDir(const std::string& owner, const std::string& repo) const {
  return root_ + "/" + owner + "/" + repo + ".git";
}

void Host::SetStall(bool on) {
  {
    std::lock_guard lock(mu_);
    stall_ = on;
  }
  cv_.notify_all();
}

int Host::Stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::vector<std::string> Host::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Host::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Host::serve(int fd) {
  Request req;
  if (readRequest(fd, req)) {
    std::string auth = req.header("authorization");
    std::string kind = "none";
    bool ok = false;
    if (auth.rfind("Basic ", 0) == 0) {
      auto decoded = base::Base64Decode(trim(auth.substr(6)));
      ok = decoded && *decoded == opts_.user + ":" + opts_.token;
      kind = ok ? "basic" : "bad";
    } else if (auth.rfind("token ", 0) == 0) {
      ok = trim(auth.substr(6)) == opts_.token;
      kind = ok ? "token" : "bad";
    } else if (!auth.empty()) {
      kind = "bad";
    }
    bool go = true;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query) +
                          " " + kind);
      if (stall_) {
        stalled_++;
        cv_.wait(lock, [&] { return !stall_ || stopping_; });
        stalled_--;
      }
      go = !stopping_;
    }
    if (!go) {
      // Dropped without an answer, as a hung server that finally goes away.
    } else if (!ok) {
      respond(fd, 401, "Unauthorized",
              {{"WWW-Authenticate", "Basic realm=\"githost\""}, {"Content-Type", "text/plain"}},
              "authentication required\n");
    } else if (req.path.find("/../") != std::string::npos || req.path.find(".git/") == std::string::npos) {
      respond(fd, 404, "Not Found", {{"Content-Type", "text/plain"}}, "not found\n");
    } else {
      serveCGI(fd, req, root_, opts_.user);
    }
  }
  std::lock_guard lock(mu_);
  conns_.erase(fd);
  ::close(fd);
}

base::Status Host::CreateRepo(const std::string& owner, const std::string& repo,
                              bool first_commit) const {
  std::string bare = RepoDir(owner, repo);
  if (auto s = base::MkdirAll(base::Dir(bare), 0755); !s) return s;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_,
                                  "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                  "GIT_AUTHOR_NAME=githost", "GIT_AUTHOR_EMAIL=githost@localhost",
                                  "GIT_COMMITTER_NAME=githost",
                                  "GIT_COMMITTER_EMAIL=githost@localhost"};
  auto git = [&](const std::string& dir, std::vector<std::string> args) -> base::Status {
    base::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    spec.dir = dir;
    spec.stderr_to = base::Output::Capture();
    auto out = base::Run(ctx, spec);
    if (!out) {
      const auto* pr = out.error().As<base::ProcessResult>();
      return base::Fail(base::Error::Wrap(out.error(), "git " + args.front() + ": " +
                                                           (pr ? pr->stderr_text : std::string())));
    }
    return base::Ok();
  };
  if (auto s = git(base::Dir(bare), {"init", "--quiet", "--bare", "--initial-branch=main", bare}); !s) {
    return s;
  }
  if (!first_commit) return base::Ok();
  auto work = base::MakeTempDir("", "githost-seed-*");
  if (!work) return base::Fail(work.error());
  base::Status s = git(*work, {"init", "--quiet", "--initial-branch=main", "."});
  if (s) s = base::WriteFileAtomic(*work + "/README.md", "# " + repo + "\n", 0644);
  if (s) s = git(*work, {"add", "README.md"});
  if (s) s = git(*work, {"commit", "--quiet", "-m", "first commit"});
  if (s) s = git(*work, {"push", "--quiet", bare, "main:refs/heads/main"});
  (void)base::RemoveAll(*work);
  return s;
}

}  // namespace testkit::githost
