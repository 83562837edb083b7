// Package githost: a Git host for tests.
//
// Bare repositories on disk (<root>/<owner>/<repo>.git) served over smart HTTP by the real
// `git http-backend`, run as a CGI program behind a loopback base::http server. Every
// request must carry the host's credentials: Basic with the user name and token, or
// "Authorization: token <token>"; others get 401 with a Basic challenge, so that Git asks its
// credential helper. The host can be told to stall: requests are then held unanswered until the
// stall is lifted or the host stops, as a hung server would.
//
// All methods may be called from several threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"

namespace testkit::githost {

class Host {
 public:
  struct Options {
    std::string user = "lumbrant";  // user name of Basic credentials
    std::string token = "githost-token";
  };

  // Starts a host on 127.0.0.1 (a free port) serving the repositories below root.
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

 private:
  Host(std::string root, Options opts) : root_(std::move(root)), opts_(std::move(opts)) {}
  void serve(base::http::Request& req, base::http::ResponseWriter& w);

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
};

}  // namespace testkit::githost
