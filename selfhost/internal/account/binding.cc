/*
 * Binds a machine to an account on the account site and keeps the machine's own id. In the device
 * flow, RequestDeviceCode gets a code for the user to confirm, PollToken asks until the site
 * grants an access token, and Register trades that token for a Registration. Exchange reaches the
 * same result in one call from a pairing token. FromRegistration then turns the answer into
 * Credentials, which the caller has to save. Answers are read through the recordOf tables and
 * checked for missing values before they are returned.
 */
#include "selfhost/internal/account/binding.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strings.h"

namespace lumbrant::account {

// The pointer argument only selects the overload for the type and is never read. The table is
// built once, on the first call.
const base::Record& recordOf(const DeviceCode*) {
  static const base::Record r("DeviceCode", {
      {"device_code", &DeviceCode::device_code},
      {"user_code", &DeviceCode::user_code},
      {"verification_uri", &DeviceCode::verification_uri},
      {"verification_uri_complete", &DeviceCode::verification_uri_complete},
      {"expires_in", &DeviceCode::expires_in},
      {"interval", &DeviceCode::interval},
  });
  return r;
}

const base::Record& recordOf(const Registration*) {
  static const base::Record r("Registration", {
      {"api_key", &Registration::api_key},
      {"account_sub", &Registration::account_sub},
      {"account", &Registration::account},
      {"machine", &Registration::machine},
  });
  return r;
}

namespace {

struct TokenAnswer {
  std::string access_token;
};

const base::Record& recordOf(const TokenAnswer*) {
  static const base::Record r("TokenAnswer", {{"access_token", &TokenAnswer::access_token}});
  return r;
}

// Shared by Register and Exchange, which differ in path, body and token. An answer that parses but
// lacks required values is an error here, so callers never get a partial registration.
base::Result<Registration> registration(const base::Context& ctx, const Client& c, std::string_view path,
                                        const nlohmann::ordered_json& body, std::string_view token) {
  nlohmann::json answer;
  if (auto s = c.Do(ctx, "POST", path, &body, &answer, token); !s) return base::Fail(s.error());
  auto r = base::ReadRecord<Registration>(answer);
  if (!r) return base::Fail(r.error());
  if (!r->Complete()) return base::Fail("account site: incomplete registration answer");
  return r;
}

// False also for errors that are no refusal by the site, for which RefusalOf gives null. PollToken
// therefore stops on those instead of retrying.
bool refusedWith(const base::Error& err, std::string_view code) {
  const Error* e = RefusalOf(err);
  return e != nullptr && e->code == code;
}

}  // namespace

base::Result<DeviceCode> RequestDeviceCode(const base::Context& ctx, const Client& c, std::string_view machine_name) {
  nlohmann::ordered_json body = {{"client_id", kClientID}, {"machine_name", machine_name}};
  nlohmann::json answer;
  if (auto s = c.Do(ctx, "POST", "/api/device/code", &body, &answer, ""); !s) return base::Fail(s.error());
  auto code = base::ReadRecord<DeviceCode>(answer);
  if (!code) return base::Fail(code.error());
  if (code->device_code.empty() || code->user_code.empty()) {
    return base::Fail("account site: incomplete device code answer");
  }
  // Fills in values that are absent or below 1. With an interval of 0 PollToken would ask without
  // a pause, and with a lifetime of 0 it would give up at its first check.
  if (code->interval < 1) code->interval = 5;
  if (code->expires_in < 1) code->expires_in = 600;
  return code;
}

base::Result<std::string> PollToken(const base::Context& ctx, const Client& c, const DeviceCode& code) {
  // Both the lifetime and the interval count in poll_unit: with a unit of one second, 600 means
  // ten minutes. The steady clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + code.expires_in * c.poll_unit;
  int64_t interval = code.interval;
  const nlohmann::ordered_json body = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                       {"client_id", kClientID},
                                       {"device_code", code.device_code}};
  for (;;) {
    // Waits before the first request too, and ends with the context's error when that is
    // cancelled.
    if (ctx.WaitFor(interval * c.poll_unit)) return base::Fail(*ctx.Err());
    if (std::chrono::steady_clock::now() > deadline) {
      // Builds the same refusal the site would send for an expired code, so callers handle both in
      // one way.
      Error expired{.status = 400, .code = "expired_token"};
      return base::Fail(base::Error(expired.Text(), std::string(kRefused)).WithPayload(expired));
    }
    nlohmann::json answer;
    auto s = c.Do(ctx, "POST", "/api/device/token", &body, &answer, "");
    if (s) {
      auto got = base::ReadRecord<TokenAnswer>(answer);
      if (!got) return base::Fail(got.error());
      if (got->access_token.empty()) return base::Fail("account site: empty access token");
      return got->access_token;
    }
    if (refusedWith(s.error(), "authorization_pending")) continue;
    if (refusedWith(s.error(), "slow_down")) {
      const Error* e = RefusalOf(s.error());
      // Takes the interval the site names, or else adds the starting one: from 5 it goes to 10,
      // then 15. The longer pause stays for all later rounds.
      interval = e->interval > 0 ? e->interval : interval + code.interval;
      continue;
    }
    return base::Fail(s.error());
  }
}

base::Result<Registration> Register(const base::Context& ctx, const Client& c, std::string_view access_token,
                                    std::string_view machine_id, std::string_view machine_name,
                                    std::string_view version, std::string_view os) {
  nlohmann::ordered_json body = {
      {"machine_id", machine_id}, {"machine_name", machine_name}, {"version", version}, {"os", os}};
  return registration(ctx, c, "/api/machines/register", body, access_token);
}

base::Result<Registration> Exchange(const base::Context& ctx, const Client& c, std::string_view token,
                                    std::string_view machine_id, std::string_view machine_name) {
  // The pairing token travels in the body, so the token argument of the request is empty.
  nlohmann::ordered_json body = {{"token", token}, {"machine_id", machine_id}, {"machine_name", machine_name}};
  return registration(ctx, c, "/api/pairing/exchange", body, "");
}

Credentials FromRegistration(std::string_view site, const Registration& r) {
  Credentials c;
  c.site = std::string(site);
  while (!c.site.empty() && c.site.back() == '/') c.site.pop_back();
  c.api_key = r.api_key;
  c.account_sub = r.account_sub;
  c.user = r.account;
  // The account's details may come without a subject; account_sub then stands in.
  if (c.user.sub.empty()) c.user.sub = r.account_sub;
  c.machine = r.machine;
  c.created_at = base::Now();
  return c;
}

base::Result<std::string> MachineID(const std::string& path) {
  if (auto held = base::ReadRegularFile(path); held && !base::TrimSpace(*held).empty()) {
    return std::string(base::TrimSpace(*held));
  }
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return base::Fail(s.error());
  const std::string id = base::NewUUID();
  // O_EXCL lets only one of several processes create the file. The others get kExist and read the
  // id that is there instead of replacing it, so the machine keeps one id.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    if (!fd.error().Is(base::kExist)) return base::Fail(fd.error());
    auto other = base::ReadRegularFile(path);
    if (!other) return base::Fail(other.error());
    return std::string(base::TrimSpace(*other));
  }
  if (auto s = base::WriteAll(fd->get(), id + "\n"); !s) return base::Fail(base::Error::Wrap(s.error(), "write " + path));
  return id;
}

// Dashes are removed and letters raised before the length is checked: "abcd-efgh" and "abcdefgh"
// both give "ABCD-EFGH". A code without exactly eight other characters comes back unchanged.
std::string FormatUserCode(std::string_view code) {
  std::string s;
  for (char ch : code) {
    if (ch != '-') s.push_back(ch);
  }
  s = base::ToUpper(s);
  if (s.size() != 8) return std::string(code);
  return s.substr(0, 4) + "-" + s.substr(4);
}

}  // namespace lumbrant::account
