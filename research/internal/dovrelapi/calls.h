// Inside the platform client: one call that sends a record and reads one back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

// Makes one call with an optional JSON body and returns the answer's status; a non-empty 2xx
// answer is read into *out when out is given (T is a described record).
template <typename T = std::nullptr_t>
base::Result<int> CallInto(const Client& c, const base::Context& ctx, std::string_view method,
                           const std::string& path, const Credential* cred,
                           const nlohmann::ordered_json* body, T* out = nullptr) {
  Client::Decoder decode;
  if constexpr (!std::is_same_v<T, std::nullptr_t>) {
    if (out != nullptr) {
      decode = [out](const nlohmann::json& j) { return base::ReadRecordInto(j, out); };
    }
  }
  return c.Do(ctx, method, path, cred, body, decode);
}

// Makes one call and returns the record of its answer (the zero record for an empty answer).
template <base::Described T>
base::Result<T> Call(const Client& c, const base::Context& ctx, std::string_view method,
                     const std::string& path, const Credential* cred,
                     const nlohmann::ordered_json* body = nullptr) {
  T out{};
  auto st = CallInto(c, ctx, method, path, cred, body, &out);
  if (!st) return base::Fail(st.error());
  return out;
}

// The same with a described record as the body.
template <base::Described T, base::Described B>
base::Result<T> Call(const Client& c, const base::Context& ctx, std::string_view method,
                     const std::string& path, const Credential* cred, const B* body) {
  nlohmann::ordered_json j = base::WriteRecord(*body);
  return Call<T>(c, ctx, method, path, cred, &j);
}

// Makes one call without a body and without a thread waiting (Client::Start); done gets the
// record that decode made of the answer (the zero record for an empty answer).
template <typename T, typename Decode>
void StartInto(const Client& c, const base::Context& ctx, std::string_view method, std::string_view path,
               const Credential* cred, Decode decode, std::function<void(base::Result<T>)> done) {
  auto out = std::make_shared<T>();
  Client::Decoder into = [out, decode](const nlohmann::json& j) -> base::Status {
    auto got = decode(j);
    if (!got) return base::Fail(got.error());
    *out = std::move(*got);
    return base::Ok();
  };
  c.Start(ctx, method, path, cred, std::move(into), [out, done = std::move(done)](base::Result<int> st) {
    if (!st) return done(base::Fail(st.error()));
    done(std::move(*out));
  });
}

// Makes one call whose answer is ignored.
inline base::Status Send(const Client& c, const base::Context& ctx, std::string_view method,
                         const std::string& path, const Credential* cred,
                         const nlohmann::ordered_json* body = nullptr) {
  auto st = c.Do(ctx, method, path, cred, body, nullptr);
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

// Returns true iff err carries a platform answer of status 409 anywhere in its chain.
inline bool IsConflict(const base::Error& err) {
  const APIError* e = FindAPIError(err);
  return e != nullptr && e->Status == 409;
}

}  // namespace dovrel::dovrelapi
