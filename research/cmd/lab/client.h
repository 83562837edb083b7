// lab's surroundings and its client of dovreld.
//
// Every command gets an `env` instead of touching the process: the environment, the working
// directory and the three standard streams, so that tests run commands in process. A `client`
// finds dovreld's address (DOVRELD_URL) and the caller's bearer token (TALVORA_TOKEN or the
// platform's token file), sends JSON requests one after another, and turns dovreld's error
// answers into Chinese messages for people, with the Git output, repositories and GPU machines
// that some errors carry.
//
// A client is used by one command on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace base::http {
class Client;
}

namespace dovrel::lab {

// A cancellation that the user's interrupt fires: ctx ends on the first SIGINT or SIGTERM after
// it was made; release gives the signals back their default handling and ends ctx.
struct interrupt {
  base::Context ctx;
  std::function<void()> release;
};

// What a command may use of its process.
struct env {
  // Returns the variable's value, "" when unset.
  std::function<std::string(std::string_view)> getenv;
  // Returns the working directory.
  std::function<base::Result<std::string>()> getwd;
  // Reads up to n bytes of standard input into buf; 0 at its end. Empty when the process has no
  // standard input.
  std::function<base::Result<size_t>(char* buf, size_t n)> in;
  std::ostream* out = nullptr;  // standard output
  std::ostream* err = nullptr;  // standard error
  // Returns the process's environment as "NAME=value" entries. Empty: none.
  std::function<std::vector<std::string>()> environment;
  // Returns standard output's terminal size (columns, rows); nullopt when it is no terminal.
  // Empty: not a terminal.
  std::function<std::optional<std::pair<int, int>>()> terminalSize;
  // Returns a fresh interrupt (above). Empty: one that only its release ends.
  std::function<interrupt()> notify;
  // The wait between two looks at a run that `lab run --wait` follows.
  std::chrono::milliseconds run_poll{5000};
  // How long one probe of `lab probe` may run, and how long its output is waited for after its
  // end or that limit.
  std::chrono::milliseconds probe_limit{300000};
  std::chrono::milliseconds probe_wait_delay{5000};
};

// The options shared by the simple commands; only json changes what a request does.
struct opts {
  std::string issue;
  std::string label;
  std::string base;
  bool json = false;
};

// dovreld's address when DOVRELD_URL is not set.
inline constexpr std::string_view kDefaultURL = "http://127.0.0.1:8090";

// The largest answer body read (the rest is left unread).
inline constexpr size_t kMaxAnswer = 16 << 20;

class client {
 public:
  // Sends one request to base + path (path begins with "/dovrel/api/" and may carry a query),
  // with body as JSON when given, and returns the answer body of a 2xx answer. With o.json the
  // body is written to standard output first, whatever the status. Failures are messages for
  // people: an unreachable service, an error answer explained (explainError), or the status and
  // body of an answer that is not in the error shape.
  base::Result<std::string> call(std::string_view method, const std::string& path,
                                 const nlohmann::ordered_json* body, const opts& o) const;

  // Returns the working directory, or "无法确定当前目录：…".
  base::Result<std::string> cwd() const;

  // Returns who the service takes the caller to be (GET /dovrel/api/whoami).
  base::Result<dovrelapi::Caller> me() const;

  // Returns the caller's own active work copies of an issue, in the answer's order: for an agent
  // those of that agent, for a person those that belong to no agent.
  base::Result<std::vector<dovrelapi::WorkCopy>> mine(const std::string& issue, const opts& o) const;

  // Returns the registered work copy that holds the working directory.
  base::Result<dovrelapi::WorkCopy> lookup(const opts& o) const;

  const env& e() const { return *e_; }
  // Returns the service's base address, without a trailing "/".
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

 private:
  friend base::Result<client> newClient(const env& e);
  client(const env& e, std::string base, std::string token);

  const env* e_;                               // outlives the client
  std::string base_;                           // "http://127.0.0.1:8090", no trailing "/"
  std::string token_;                          // the bearer token, never empty
  std::shared_ptr<const base::http::Client> http_;  // 30 minutes per request
};

// Returns the client of e's service, or a message saying why there is none (no token, a bad
// DOVRELD_URL). A missing token is reported before a bad address.
base::Result<client> newClient(const env& e);

// Returns the caller's bearer token: TALVORA_TOKEN; for an agent nothing else; otherwise the
// "token" of the platform's token file (<TALVORA_TASK_CONFIG_ROOT>/config.json, else
// <HOME>/.talvora/config.json).
base::Result<std::string> resolveToken(const std::function<std::string(std::string_view)>& getenv);

// Returns the base address from DOVRELD_URL's value (trailing "/" cut, the default when empty),
// or the message naming a value that is no http(s) address with a host.
base::Result<std::string> serviceBase(std::string_view value);

// An error answer of dovreld: {"error":{"code","message","details"}}.
struct errorAnswer {
  std::string code;
  std::string message;
  nlohmann::ordered_json details;  // an object, or null when the answer had none
};

// Reads an error answer; nullopt unless answer is in the error shape with a non-empty code.
std::optional<errorAnswer> DecodeError(std::string_view answer);

// Returns the message of an error answer for a person: the service's message, then the Git
// output (details.stderr), the findings per repository (details.repos) and the machines in the
// way (details.machines).
std::string explainError(const std::string& code, const std::string& message,
                         const nlohmann::ordered_json& details);

// Returns the lines that describe details.machines, one per machine ("  name  A100×2  在跑 r1").
std::vector<std::string> machineListing(const nlohmann::ordered_json& details);

// Returns text without its trailing newlines, each line prefixed.
std::string indent(std::string_view text, std::string_view prefix);

// Returns the message for an answer that does not decode.
base::Error undecodable(const base::Error& cause);

// Decodes a success answer into a described record.
template <base::Described T>
base::Result<T> decode(std::string_view answer) {
  base::Result<nlohmann::json> v = base::ParseJSON(answer);
  if (!v) return base::Fail(undecodable(v.error()));
  base::Result<T> out = base::ReadRecord<T>(*v);
  if (!out) return base::Fail(undecodable(out.error()));
  return out;
}

// Fails with "协作服务没有启用工作副本功能" when a whoami answer says {"enabled": false};
// anything else (an answer that does not decode included) passes.
base::Status checkEnabled(std::string_view answer);

// Returns s padded with spaces to width characters (code points), as a left-aligned column.
std::string padRight(std::string_view s, size_t width);

}  // namespace dovrel::lab
