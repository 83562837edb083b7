// The system's own client of the GPU rental service's JSON-over-HTTP API.
//
// `Client` sends one request per operation, unwraps the answer envelope
// {"code","msg","request_id","data"}, and reports failures as one of two payloads on a
// base::Error: `Error` when the service answered no (or answered something unusable), `NetError`
// when a request got no usable answer. Reading requests (GET) are tried up to four times on
// transport failures only; writing requests (POST) are sent once, since a lost answer to a create
// or power request is settled later by reading the service's state. Paged lists are walked to
// their end (at most 200 pages of 50). A `Recorder` keeps a redacted copy of every answered
// exchange on disk.
//
// A Client holds no state that changes after construction: share one between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/url.h"
#include "research/internal/autodl/records.h"

namespace base::http {
class Client;
}

namespace dovrel::autodl {

// An answer of the service that reports a failure; the payload of a base::Error whose text is
// Text().
struct Error {
  std::string Code;     // the envelope's code, or InvalidResponse / HttpStatus<n> made here
  std::string Msg;
  std::string RequestID;
  int HTTPStatus = 0;   // 0 when the failure was found in the data rather than in the answer

  // Returns "autodl: <code>[: <msg>][ (HTTP <status>, request_id <id>)]".
  std::string Text() const;
  // Returns the error as a base::Error carrying this payload.
  base::Error AsError() const;
};

// A request that got no usable answer; the payload of a base::Error whose cause is the
// transport's error (so Is(kCanceled) and Is(kDeadlineExceeded) see through it).
struct NetError {
  std::string Method;  // "GET" or "POST"
  std::string Path;    // as the operation passed it, without base URL and query
};

// Returns the service's answer in err's chain, or nullptr.
const Error* AsServiceError(const base::Error& err);
// Returns true iff err's chain holds a NetError.
bool IsNetError(const base::Error& err);

// Classes of service errors: whether "<code> <msg>", lower-cased, holds one of the class's words.
// Errors that hold no service answer belong to none.
bool IsAuth(const base::Error& err);
bool IsNoStock(const base::Error& err);
bool IsAbsent(const base::Error& err);
bool IsAlreadyStopped(const base::Error& err);
bool IsLimit(const base::Error& err);

// Returns true iff key names a secret: ssh_command, jupyter_token, root_password, or any key
// holding "token" or "password" (case-insensitive).
bool secretKey(std::string_view key);
// Returns v with the value of every secret key, at any depth, replaced by "REDACTED".
nlohmann::json Redact(const nlohmann::json& v);
// Returns the redacted JSON text of body (two-space indentation, no HTML escaping, final
// newline), or body unchanged when it is not JSON.
std::string RedactJSON(std::string_view body);

// Keeps a redacted copy of every answered exchange: <Dir>/<stamp>-<method>-<slug>.json (the
// answer) and .req.json (the request), mode 0600; same-second names count up (-2, -3, ...).
struct Recorder {
  std::string Dir;                          // absolute; empty turns recording off
  const base::Clock* clock = nullptr;       // time of the file names; the system's when null
};

// The operations the GPU service uses, in the order it lists them.
class API {
 public:
  virtual ~API() = default;
  // Returns the account's wallet.
  virtual base::Result<Balance> GetBalance(const base::Context& ctx) const = 0;
  // Rents a machine; returns its instance uuid.
  virtual base::Result<std::string> CreateInstance(const base::Context& ctx, const CreateRequest& req) const = 0;
  // Returns the account's private images.
  virtual base::Result<std::vector<Image>> ListImages(const base::Context& ctx) const = 0;
  // Returns the account's machines; items without an instance uuid are dropped.
  virtual base::Result<std::vector<ListItem>> ListInstances(const base::Context& ctx) const = 0;
  // Powers a machine off.
  virtual base::Status PowerOff(const base::Context& ctx, const std::string& uuid) const = 0;
  // Powers a machine on; startCommand is sent only when not empty.
  virtual base::Status PowerOn(const base::Context& ctx, const std::string& uuid,
                               const std::string& startCommand) const = 0;
  // Releases a machine: it and its disk are gone afterwards.
  virtual base::Status Release(const base::Context& ctx, const std::string& uuid) const = 0;
  // Starts saving a machine's image; returns the image uuid.
  virtual base::Result<std::string> SaveImage(const base::Context& ctx, const std::string& uuid,
                                              const std::string& name) const = 0;
  // Returns a machine's connection facts.
  virtual base::Result<Snapshot> GetSnapshot(const base::Context& ctx, const std::string& uuid) const = 0;
  // Returns a machine's state.
  virtual base::Result<Status> GetStatus(const base::Context& ctx, const std::string& uuid) const = 0;
};

// The base URL used when the configuration names none: the build's DOVREL_RENTAL_BASE_URL.
#ifndef DOVREL_RENTAL_BASE_URL
#define DOVREL_RENTAL_BASE_URL ""
#endif
inline constexpr std::string_view kDefaultBaseURL = DOVREL_RENTAL_BASE_URL;

// The waits before the second, third and fourth attempt of a GET.
inline constexpr base::Duration kGetWaits[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                               std::chrono::seconds(2)};
// The limit of one request when the client makes its own transport.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);
// The longest answer body read.
inline constexpr size_t kMaxBody = 8 << 20;

class Client final : public API {
 public:
  struct Options {
    std::string BaseURL;  // scheme, host and optional path prefix; trailing "/" ignored
    std::string Token;    // sent bare in Authorization; never logged or recorded
    std::shared_ptr<const base::http::Client> HTTP;  // null: one with a 15 s limit
    std::optional<base::Logger> Log;                 // the process default when absent
    std::optional<Recorder> Record;                  // recording off when absent or its Dir empty
    const base::Clock* clock = nullptr;              // waits between GET attempts; the system's when null
  };
  explicit Client(Options options);
  ~Client() override;

  base::Result<Balance> GetBalance(const base::Context& ctx) const override;
  base::Result<std::string> CreateInstance(const base::Context& ctx, const CreateRequest& req) const override;
  base::Result<std::vector<Image>> ListImages(const base::Context& ctx) const override;
  base::Result<std::vector<ListItem>> ListInstances(const base::Context& ctx) const override;
  base::Status PowerOff(const base::Context& ctx, const std::string& uuid) const override;
  base::Status PowerOn(const base::Context& ctx, const std::string& uuid,
                       const std::string& startCommand) const override;
  base::Status Release(const base::Context& ctx, const std::string& uuid) const override;
  base::Result<std::string> SaveImage(const base::Context& ctx, const std::string& uuid,
                                      const std::string& name) const override;
  base::Result<Snapshot> GetSnapshot(const base::Context& ctx, const std::string& uuid) const override;
  base::Result<Status> GetStatus(const base::Context& ctx, const std::string& uuid) const override;

 private:
  // Sends one request and judges its answer; returns the envelope's data.
  base::Result<nlohmann::json> do_(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const base::Values& query, const std::optional<nlohmann::json>& body) const;
  base::Result<nlohmann::json> get(const base::Context& ctx, std::string_view path, const base::Values& query) const;
  base::Result<nlohmann::json> post(const base::Context& ctx, std::string_view path, const nlohmann::json& body) const;
  base::Result<std::vector<nlohmann::json>> listAll(const base::Context& ctx, std::string_view path) const;
  void record(std::string_view method, std::string_view path, const base::Values& query,
              const std::optional<std::string>& body, int status, std::string_view answer) const;

  Options o_;
  std::string base_;  // BaseURL without trailing "/"
  base::Logger log_;
  const base::Clock* clock_;
};

// Judges an answer: the envelope's data (an empty object when absent or null) for code "Success"
// under HTTP 400, else a service Error.
base::Result<nlohmann::json> parseEnvelope(int status, std::string_view body);
// Returns the id under the first of keys that is present and not null, or data itself when it is
// a non-empty string; else an InvalidResponse Error naming the keys.
base::Result<std::string> firstString(const nlohmann::json& data, std::initializer_list<std::string_view> keys);

}  // namespace dovrel::autodl
