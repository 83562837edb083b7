// Package githost: a Git host for tests.
//
// Bare repositories on disk (<root>/<owner>/<repo>.git) served over smart HTTP by the real
// `git http-backend`, run as a CGI program behind a loopback base::http server. Every
// request must carry the host's credentials: Basic with the user name and token, or
// "Authorization: token <token>"; others get 401 with a Basic challenge, so that Git asks its
// credential helper. The host can be told to stall: requests are then held unanswered until the
// stall is lifted or the host stops, as a hung server would.
//
// The host also plays Gitea's REST side below <URL>api/v1/ (same credentials): organisations
// (get, create) and repositories (get, create in an organisation, make private) over the same bare
// repositories, answered in Gitea's shapes with Gitea's `message` errors. An organisation exists
// once created or once a folder of repositories holds it; a repository's `empty` flag is true
// while it has no ref, unless a test overrides it.
//
// All methods may be called from several threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"

namespace testkit::githost {

class Host {
 public:
  struct Options {
    std::string user = "lumbrant";  // user name of Basic credentials
    std::string token = "githost-token";
    std::string addr = "127.0.0.1:0";  // where to listen; port 0: a free one
  };

  // Starts a host on opts.addr serving the repositories below root.
  static base::Result<std::unique_ptr<Host>> Start(const std::string& root, Options opts);
  static base::Result<std::unique_ptr<Host>> Start(const std::string& root) {
    return Start(root, Options{});
  }

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Stops the host: drops stalled requests, closes every connection, waits for the handlers.
  ~Host();

  // Returns the base URL, "http://127.0.0.1:<port>/".
  std::string URL() const;
  // Returns the clone URL of a repository, URL() + "<owner>/<repo>.git".
  std::string RepoURL(const std::string& owner, const std::string& repo) const;
  // Returns the folder of a bare repository.
  std::string RepoDir(const std::string& owner, const std::string& repo) const;
  const Options& options() const { return opts_; }

  // Creates a bare repository; with first_commit, one commit (a README) on branch main.
  base::Status CreateRepo(const std::string& owner, const std::string& repo,
                          bool first_commit = true) const;

  // Holds every request unanswered while on.
  void SetStall(bool on);
  // Returns the number of requests that are being held by the stall right now.
  int Stalled() const;

  // Returns one line per request: "<METHOD> <path>[?query] <auth>" with auth "none", "basic",
  // "token" or "bad".
  std::vector<std::string> Requests() const;

  // A repository as the REST side answers it.
  struct RepoInfo {
    int64_t id = 0;
    bool is_private = false;
    bool empty = true;
    std::string default_branch;
  };

  // Returns true iff the REST side knows the organisation.
  bool HasOrg(const std::string& org) const;
  // Returns a repository as the REST side answers it, or nullopt when there is none.
  std::optional<RepoInfo> Repo(const std::string& owner, const std::string& repo) const;
  // Sets a repository's private flag (repositories made by CreateRepo start public).
  void SetPrivate(const std::string& owner, const std::string& repo, bool on);
  // Makes the REST side answer this `empty` flag whatever the repository's refs say, as a flag
  // that lags behind a push would; nullopt goes back to the refs.
  void SetEmptyFlag(const std::string& owner, const std::string& repo, std::optional<bool> empty);
  // Makes every REST request whose "<METHOD> <path below api/v1/>" (such as "GET orgs/alpha")
  // begins with prefix answer status and body (a JSON text).
  void FailAPI(std::string prefix, int status, std::string body);

 private:
  Host(std::string root, Options opts) : root_(std::move(root)), opts_(std::move(opts)) {}
  void serve(base::http::Request& req, base::http::ResponseWriter& w);
  // Answers one REST request below /api/v1/ (gitea_api.cc).
  void serveAPI(base::http::Request& req, base::http::ResponseWriter& w);

  const std::string root_;
  const Options opts_;
  std::unique_ptr<base::http::Server> server_;
  std::string addr_;  // "127.0.0.1:<port>"

  mutable std::mutex mu_;
  std::condition_variable cv_;         // signalled when the stall lifts, a client goes or the host stops
  bool stall_ = false;                 // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  int stalled_ = 0;                    // guarded by mu_: requests held right now
  std::vector<std::string> requests_;  // guarded by mu_

  // The REST side, guarded by mu_.
  mutable int64_t next_id_ = 1;
  mutable std::map<std::string, int64_t> orgs_;      // known organisations
  mutable std::map<std::string, int64_t> repo_ids_;  // by "<owner>/<repo>"
  std::map<std::string, bool> private_;                       // by "<owner>/<repo>"
  std::map<std::string, bool> empty_flags_;                   // overrides, by "<owner>/<repo>"
  std::vector<std::pair<std::string, std::pair<int, std::string>>> api_faults_;
};

}  // namespace testkit::githost
