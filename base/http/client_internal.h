// Internal to base/http: what the waiting call (Client::Do, client.cc) and the call without a
// waiting thread (Client::Start, client_async.cc) share: setting up a curl handle for a request
// and turning the transfer's outcome into the answer or the error. Includes curl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace base::http::internal {

// One request's state while its transfer runs; it must stay in place (curl holds its address).
struct CallState {
  const ClientRequest* req = nullptr;
  ClientResponse resp;
  bool consumer_stopped = false;  // on_body or on_head returned false
  bool head_seen = false;         // on_head has been called
  std::optional<std::chrono::milliseconds> limit;
  bool limit_is_ctx = false;      // the limit is what was left of the context's deadline
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;  // freed by the destructor

  CallState() = default;
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;
  ~CallState() { curl_slist_free_all(headers); }
};

// Sets libcurl up once, before the first handle is made; making a Client does not, so that a
// program that sends no request through curl never loads it (base/curl).
void GlobalInit();

// Returns the error of a call: cause wrapped as `<Method> "<url>"`.
Error CallError(const ClientRequest& req, const Error& cause);
inline std::unexpected<Error> FailCall(const ClientRequest& req, const Error& cause) {
  return Fail(CallError(req, cause));
}

// Sets easy up for req (options, the time limit left by ctx, headers, body); the call's
// outcome goes to call, which must outlive the transfer. Fails, with the call's error, when ctx
// has ended already.
Status PrepareCall(CURL* easy, const ClientOptions& opt, const base::Context& ctx, const ClientRequest& req,
                   CallState& call);

// Returns the answer of a finished transfer, or its error.
Result<ClientResponse> FinishCall(const base::Context& ctx, const ClientOptions& opt, const ClientRequest& req,
                                  CallState& call, CURLcode result);

}  // namespace base::http::internal
