/*
 * Runs a loopback HTTP server that checks credentials, records each request, can hold it in a
 * stall, and then hands it to the REST side or to git http-backend. Server threads enter through
 * serve, while tests change and read the same state through the public methods; mu_ guards that
 * shared state and cv_ wakes held requests. Start must finish before the URLs are meaningful,
 * since the port may be chosen while listening. Destruction first releases held requests and then
 * waits for the handlers. CreateRepo bypasses HTTP and works on the repository folders directly.
 */
#include "testkit/githost/githost.h"

#include <cctype>

#include "base/context.h"
#include "base/files.h"
#include "base/http/server.h"
#include "base/random.h"
#include "base/process.h"
#include "base/strings.h"

namespace testkit::githost {
namespace {

// 256 MiB, used both for the request body read into memory and for the captured output of
// http-backend, so it bounds the size of one push or fetch.
constexpr size_t kMaxBody = 256 * 1024 * 1024;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

void respond(base::http::ResponseWriter& w, int status,
             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  // Add rather than Set keeps repeated header names from a CGI answer. Content-Length is set
  // afterwards, from the body actually sent.
  for (const auto& [k, v] : headers) w.header().Add(k, v);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Runs git http-backend for one request and answers with what it printed.
void serveCGI(base::http::Request& req, base::http::ResponseWriter& w, const std::string& root,
              const std::string& user) {
  auto body = req.ReadBody(kMaxBody);
  if (!body) {
    respond(w, 400, {{"Content-Type", "text/plain"}}, body.error().message() + "\n");
    return;
  }
  // http-backend finds the repository by joining GIT_PROJECT_ROOT and PATH_INFO, and
  // GIT_HTTP_EXPORT_ALL lets it serve repositories that lack a git-daemon-export-ok file.
  // CONTENT_LENGTH is taken from the bytes read, because a chunked request brings no length of its
  // own.
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root,
      "GIT_HTTP_EXPORT_ALL=1",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REQUEST_METHOD=" + req.method(),
      "PATH_INFO=" + req.path(),
      "QUERY_STRING=" + req.raw_query(),
      "CONTENT_TYPE=" + req.Header("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(body->size()),
      "REMOTE_USER=" + user,  // http-backend allows pushes only for an authenticated user
      "REMOTE_ADDR=127.0.0.1",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + root,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
  };
  // These two headers change how http-backend works: the first selects the wire protocol, such as
  // version=2, and the second tells it to inflate a gzip-compressed request body.
  if (auto v = req.Header("Git-Protocol"); !v.empty()) env.push_back("GIT_PROTOCOL=" + v);
  if (auto v = req.Header("Content-Encoding"); !v.empty()) env.push_back("HTTP_CONTENT_ENCODING=" + v);

  base::ProcessSpec spec;
  spec.argv = {"git", "http-backend"};
  spec.env = env;
  spec.dir = root;
  spec.stdin_from = base::Input::String(std::move(*body));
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
    respond(w, 500, {{"Content-Type", "text/plain"}},
            (out ? std::string("no answer") : out.error().message()) + "\n");
    return;
  }
  // The header block may end in CRLF CRLF or LF LF, and the earlier one counts, since the body may
  // contain the other. In "A: b\n\nx\r\n\r\n" LF LF is at 4 and CRLF CRLF at 7, so the body starts
  // at 4 + 2 = 6.
  size_t sep = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = raw.find("\n\n"); lf != std::string::npos && (sep == std::string::npos || lf < sep)) {
    sep = lf;
    skip = 2;
  }
  if (sep == std::string::npos) {
    respond(w, 502, {{"Content-Type", "text/plain"}}, "bad CGI answer\n");
    return;
  }
  // A CGI program sends a Status header just when it wants something other than 200, so 200 is the
  // default.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head = raw.substr(0, sep);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = trim(head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // After the last line pos becomes head.size() + 1, which ends the loop. Trimming each line
    // also removes the CR of a CRLF ending.
    pos = nl == std::string::npos ? head.size() + 1 : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (lower(name) == "status") {
      // atoi stops at the first non-digit, so "404 Not Found" gives 404. Status is not passed on
      // as an HTTP header.
      status = std::atoi(value.c_str());
    } else {
      headers.emplace_back(name, value);
    }
  }
  respond(w, status, headers, std::string_view(raw).substr(sep + skip));
}

}  // namespace

base::Result<std::unique_ptr<Host>> Host::Start(const std::string& root, Options opts) {
  std::unique_ptr<Host> h(new Host(base::Clean(root), std::move(opts)));
  // The handler keeps a raw pointer to the Host, which stays valid because the object lives on the
  // heap and the destructor ends the server before the other members go.
  h->server_ = std::make_unique<base::http::Server>(
      [p = h.get()](base::http::Request& req, base::http::ResponseWriter& w) { p->serve(req, w); });
  auto addr = h->server_->Listen(h->opts_.addr);
  if (!addr) return base::Fail(addr.error());
  h->addr_ = *addr;
  return h;
}

Host::~Host() {
  {
    // stopping_ must be set and announced before the server is reset: a handler held by the stall
    // would otherwise keep waiting, and the reset waits for handlers.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The explicit reset is needed because members are destroyed in reverse order of declaration:
  // mu_ and cv_ would go before server_ while handlers could still use them.
  server_.reset();  // closes the connections and waits for the handlers
}

std::string Host::URL() const { return "http://" + addr_ + "/"; }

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

void Host::serve(base::http::Request& req, base::http::ResponseWriter& w) {
  std::string auth = req.Header("Authorization");
  std::string kind = "none";
  bool ok = false;
  if (auth.starts_with("Basic ")) {
    auto decoded = base::Base64Decode(trim(auth.substr(6)));
    // User and token are compared as one decoded "user:token" string, so both must match exactly.
    ok = decoded && *decoded == opts_.user + ":" + opts_.token;
    kind = ok ? "basic" : "bad";
  } else if (auth.starts_with("token ")) {
    ok = trim(auth.substr(6)) == opts_.token;
    kind = ok ? "token" : "bad";
  } else if (!auth.empty()) {
    kind = "bad";
  }
  {
    // Wakes the stall below when the client goes away.
    auto gone = req.context().OnDone([this] {
      // Taking mu_ means this notification cannot fall between the waiter's check of its condition
      // and its going to sleep, where it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Declared after gone, the lock is released first on leaving the block, so a callback waiting
    // for mu_ can proceed.
    std::unique_lock lock(mu_);
    // Recording comes before the stall and before any refusal, so Requests() also shows held and
    // rejected requests.
    requests_.push_back(req.method() + " " + req.target() + " " + kind);
    if (stall_) {
      stalled_++;
      cv_.wait(lock, [&] { return !stall_ || stopping_ || req.context().Done(); });
      stalled_--;
    }
    // A stalled request whose client or host went away is dropped unanswered, as by a hung server.
    if (stopping_ || req.context().Done()) return;
  }
  if (req.path().starts_with("/api/v1/")) {
    if (!ok) {
      respond(w, 401, {{"Content-Type", "application/json"}}, "{\"message\":\"token is required\"}\n");
    } else {
      serveAPI(req, w);
    }
  } else if (!ok) {
    respond(w, 401, {{"WWW-Authenticate", "Basic realm=\"githost\""}, {"Content-Type", "text/plain"}},
            "authentication required\n");
  } else if (req.path().find("/../") != std::string::npos ||
             req.path().find(".git/") == std::string::npos) {
    // A path needs ".git/" to reach http-backend: /team/code.git/info/refs passes, while
    // /team/code/info/refs ends here, as does any path holding "/../".
    respond(w, 404, {{"Content-Type", "text/plain"}}, "not found\n");
  } else {
    serveCGI(req, w, root_, opts_.user);
  }
}

base::Status Host::CreateRepo(const std::string& owner, const std::string& repo,
                              bool first_commit) const {
  std::string bare = RepoDir(owner, repo);
  if (auto s = base::MkdirAll(base::Dir(bare), 0755); !s) return s;
  // This one-minute limit is shared by all the git runs below, not granted to each.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  // With configuration files shut out, the commit needs its author and committer from these
  // variables.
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
  // Each step runs only if the one before it succeeded, and s keeps the first error. The temporary
  // folder is removed either way.
  base::Status s = git(*work, {"init", "--quiet", "--initial-branch=main", "."});
  if (s) s = base::WriteFileAtomic(*work + "/README.md", "# " + repo + "\n", 0644);
  if (s) s = git(*work, {"add", "README.md"});
  if (s) s = git(*work, {"commit", "--quiet", "-m", "first commit"});
  // Pushing to the folder by path needs no credentials and leaves no entry in Requests().
  if (s) s = git(*work, {"push", "--quiet", bare, "main:refs/heads/main"});
  (void)base::RemoveAll(*work);
  return s;
}

}  // namespace testkit::githost
