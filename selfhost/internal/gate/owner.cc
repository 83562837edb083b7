/*
 * Obtains the owner's token and e-mail from the platform server in two calls and keeps the pair in
 * memory. Credentials answers from the kept pair while it is young enough; otherwise it mints a
 * token with the service key, then uses that token to ask whose it is. Both requests go through
 * call, which turns a non-2xx status into an error and parses the rest as JSON. Forget empties the
 * pair, so the next Credentials mints again.
 */
#include "selfhost/internal/gate/owner.h"

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"

namespace lumbrant::gate {

using namespace std::chrono_literals;

namespace {

// How long a minted token is asked to live, and how long it is used: a day less, so that a token
// handed to dovreld never expires on the way.
constexpr int kTokenDays = 7;
constexpr auto kUseFor = std::chrono::hours(24 * 6);
// Limit of each call when no client is given.
constexpr auto kCallLimit = 15s;
// Largest answer read.
constexpr size_t kMaxOwnerBody = 1 << 20;
// The path of the mint; the platform answers 409 to it while the instance has no owner.
constexpr std::string_view kMintPath = "/api/dovrel/internal/lumbrant/daemon-token";
// The path that names the owner of a token.
constexpr std::string_view kMePath = "/api/me";

struct minted {
  std::string token;
};
// The pointer only selects the overload by type; it is never read.
const base::Record& recordOf(const minted*) {
  static const base::Record r("minted", {{"token", &minted::token}});
  return r;
}

struct me {
  std::string email;
};
const base::Record& recordOf(const me*) {
  static const base::Record r("me", {{"email", &me::email}});
  return r;
}

}  // namespace

base::Error ErrNoOwner() { return base::Error("the instance has no owner yet", std::string(kNoOwner)); }

Owner::Owner(OwnerConfig cfg) : cfg_(std::move(cfg)) {
  // A client given in the configuration is borrowed and must outlive the Owner; the fallback is
  // owned through client_.
  if (cfg_.http == nullptr) {
    client_ = std::make_unique<base::http::Client>(base::http::ClientOptions{.timeout = kCallLimit});
    cfg_.http = client_.get();
  }
  if (!cfg_.now) cfg_.now = base::Now;
}

Owner::~Owner() = default;

base::Status Owner::call(const base::Context& ctx, const base::http::ClientRequest& req, std::string_view path,
                         nlohmann::json* out) {
  auto resp = cfg_.http->Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  // The status also travels as the error's int payload, which lets Credentials tell a 409 from
  // other failures without reading the text.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Error(req.method + " " + std::string(path) + ": HTTP " + std::to_string(resp->status))
                          .WithPayload(resp->status));
  }
  std::string_view body = resp->body;
  if (body.size() > kMaxOwnerBody) body = body.substr(0, kMaxOwnerBody);
  auto j = base::ParseJSON<nlohmann::json>(body);
  if (!j) return base::Fail(j.error());
  *out = std::move(*j);
  return base::Ok();
}

base::Result<Credential> Owner::Credentials(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // The emptiness of token_ decides whether anything is kept, since Forget leaves minted_ as it
  // was. The bound is strict: at 143 hours the pair is still used, at exactly 144 a new one is
  // minted.
  if (!token_.empty() && cfg_.now() - minted_ < kUseFor) return Credential{token_, email_};

  // Read again at each mint, so a replaced key file takes effect without a restart.
  auto key = base::ReadRegularFile(cfg_.service_key_file);
  if (!key) return base::Fail(key.error());

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["expires_in_days"] = kTokenDays;
  body["name"] = "lumbrant gate";
  auto mint = base::http::ClientRequest::JSON("POST", "http://" + cfg_.backend + std::string(kMintPath), body);
  if (!mint) return base::Fail(mint.error());
  mint->headers.Set("X-Dovrel-Service-Key", std::string(base::TrimSpace(*key)));
  mint->max_body = kMaxOwnerBody + 1;
  nlohmann::json answer;
  if (auto st = call(ctx, *mint, kMintPath, &answer); !st) {
    const int* status = st.error().As<int>();
    if (status != nullptr && *status == 409) return base::Fail(ErrNoOwner());
    return base::Fail(st.error());
  }
  auto m = base::ReadRecord<minted>(answer);
  if (!m) return base::Fail(m.error());
  if (m->token.empty()) return base::Fail("the backend gave no token");

  base::http::ClientRequest who;
  who.url = "http://" + cfg_.backend + std::string(kMePath);
  who.headers.Set("Authorization", "Bearer " + m->token);
  who.max_body = kMaxOwnerBody + 1;
  if (auto st = call(ctx, who, kMePath, &answer); !st) return base::Fail(st.error());
  auto e = base::ReadRecord<me>(answer);
  if (!e) return base::Fail(e.error());
  if (e->email.empty()) return base::Fail("the backend knows no email for the owner");

  // Stored only once both calls have succeeded, so token_ and email_ always belong together.
  token_ = m->token;
  email_ = e->email;
  minted_ = cfg_.now();
  return Credential{token_, email_};
}

void Owner::Forget(std::string_view token) {
  std::lock_guard lock(mu_);
  // Two requests may be refused with the same old token: the first drops it, and the second,
  // arriving after a new mint, must not drop the fresh one.
  if (token_.empty() || token != token_) return;
  token_.clear();
  email_.clear();
}

}  // namespace lumbrant::gate
