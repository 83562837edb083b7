// The transfer guard: what stands between the remote listener and the entry.
//
// Everything that comes from outside through a relay passes it. It marks every answer with
// Strict-Transport-Security, refuses downloads and uploads above a size limit (413; a download
// whose size shows only as it streams is cut off at the limit), paces every remote file transfer
// together to one shared rate, limits login attempts per client address (429), and reports a
// login over the remote address (OnLogin, at most once per address and browser in 6 hours).
// Requests are recognised by method and path only: the file routes of dovreld and a few routes of
// the platform server.
//
// A Guard is made once per remote listener and shared by all of its requests; its methods may be
// called from any thread. Its settings are fixed before Wrap.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace lumbrant::remote {

// The text of a refused read or write of a transfer above the limit.
inline constexpr std::string_view kTooLargeText = "refused: too large for remote access";
// Its code.
inline constexpr std::string_view kTooLarge = "too_large_for_remote";

// Returns true for the login routes (any method); session is set for the one whose failures
// count (POST /api/lumbrant/session), which is only checked, not counted, when it succeeds.
bool LoginPath(const base::http::Request& r, bool* session);
// Returns true for the downloads that are metered (GET only).
bool DownloadPath(const base::http::Request& r);
// Returns true for the upload pieces that are metered (PUT of a chunk, POST of a file).
bool UploadPath(const base::http::Request& r);
// Returns the client's address of a request: the host of its remote address, or all of it when
// it does not split.
std::string ClientIP(const base::http::Request& r);

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  using Clock = std::chrono::steady_clock;

  int64_t MaxTransfer = 50 << 20;    // largest download or upload that may pass
  int64_t Rate = 256 << 10;          // bytes per second of all metered transfers; 0 or less: no pacing
  int LoginAttempts = 20;            // per client address within the window
  base::Duration LoginWindow = std::chrono::minutes(15);
  // Called on a thread of its own after a login over the remote address (client IP, User-Agent).
  std::function<void(const std::string& ip, const std::string& user_agent)> OnLogin;
  // Appended to a size refusal; "" gives the built-in sentence.
  std::string LanHint;
  // The clock of attempts and notices.
  std::function<base::Time()> now = [] { return base::Now(); };
  // The pacing's clock and wait (tests replace both).
  std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleep_until = [](Clock::time_point t) {
    std::this_thread::sleep_until(t);
  };

  // Returns a guard with the settings above.
  static std::shared_ptr<Guard> New() { return std::shared_ptr<Guard>(new Guard()); }

  // Returns the remote listener's handler around next (the guard must outlive it: it keeps it).
  base::http::Handler Wrap(base::http::Handler next);

  // Books n bytes on the shared pace and waits until they fit it.
  void Pace(int64_t n);
  // Records a login attempt of ip; false when the address has used up its attempts.
  bool AllowLogin(const std::string& ip) { return attempt(ip, true); }
  // Tells whether ip may try to log in, recording nothing.
  bool LoginOpen(const std::string& ip) { return attempt(ip, false); }
  // Records a failed login of ip.
  void LoginFailed(const std::string& ip);
  // Calls OnLogin unless this address and user agent were reported in the last 6 hours.
  void Notice(const std::string& ip, const std::string& user_agent);

  // Answers 413 too_large_for_remote.
  void Refuse(base::http::ResponseWriter& w) const;
  // Reads the start of an upload's beginning (64 KiB at most) and answers 413 when the size it
  // announces is above the limit (400 when the body cannot be read or its size is no integer);
  // true when it has answered. The bytes read stay the request's body.
  bool TooLargeUpload(base::http::ResponseWriter& w, base::http::Request& r) const;

 private:
  Guard() = default;
  bool attempt(const std::string& ip, bool record);

  std::mutex mu_;
  std::map<std::string, std::vector<base::Time>> attempts_;  // guarded by mu_; oldest first
  std::map<std::string, base::Time> seen_;                   // guarded by mu_; ip \0 user agent
  std::mutex pace_mu_;
  Clock::time_point next_{};  // guarded by pace_mu_: when the transfers booked so far are through
};

// Writes the guard's error answer: status, and {"error":{"code","message"}} with a newline.
void WriteError(base::http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

}  // namespace lumbrant::remote
