/*
 * Tests the machine token verifier against a fake account site that signs tokens, publishes keys
 * and counts requests. Most tests take a verifier from the fixture, present tokens signed by the
 * site, and compare the error text, where an empty text means the token passed. A clock moved by
 * hand drives expiry and the waits between key fetches, and the number of key set requests shows
 * whether an answer came from the cache. Other tests cover which keys are accepted and which
 * address the key set may come from.
 */
#include "selfhost/internal/gate/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/random.h"
#include "testkit/accountsite/accountsite.h"

namespace lumbrant::gate {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr char kMachine[] = "machine-1";
constexpr char kSubject[] = "account-1";

// A clock the test moves by hand; it starts half a second into a second, so that a claim's
// dropped fraction shows.
class Clock {
 public:
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(ns_.load())); }
  // A negative step turns the clock back, which one test uses to revive an expired token.
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The function reads this object on every call, so the clock must outlive the verifier that was
  // given it.
  std::function<base::Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  // Cut to whole seconds, then half a second added. Atomic because many threads read it in the
  // shared fetch test.
  std::atomic<int64_t> ns_{
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count() * 1000000000 + 500000000};
};

ojson machineHeader(const std::string& kid) { return ojson{{"alg", "RS256"}, {"kid", kid}, {"typ", "machine+jwt"}}; }

// The account site with one published key k1, and a verifier for kMachine and kSubject.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.AddKey("k1");
    ASSERT_TRUE(site_.Start());
  }

  // The slash added to the issuer must be cut by the constructor, or the site's own iss claim
  // would not match it.
  std::unique_ptr<Verifier> verifier() {
    return std::make_unique<Verifier>(
        VerifierConfig{.issuer = site_.URL() + "/", .audience = kMachine, .subject = kSubject, .now = clock_.Fn()});
  }

  ojson claims() const { return site_.MachineClaims(kMachine, kSubject, clock_.Now()); }
  // The clock's half second is dropped here, so the real time is always this value plus 0.5 s.
  int64_t now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }
  std::string token(const std::string& kid) { return site_.Sign(kid, machineHeader(kid), claims()); }
  // Counts key set requests at this site only; discovery requests are not included.
  size_t keyFetches() const { return site_.RequestsTo("GET /jwks").size(); }

  testkit::accountsite::Site site_;
  Clock clock_;
};

// Returns the error text of st, or "" when it passed.
std::string outcome(const base::Status& st) { return st ? "" : st.error().message(); }

// Each case starts from a valid token and changes its header or claims. One verifier serves them
// all: the first case fetches k1 and the others find it cached. Algorithm and typ are judged
// before a key is looked up, the issuer, audience, subject, scope and time window only after the
// signature.
TEST_F(VerifierTest, ClaimsHeaderAndForm) {
  auto v = verifier();
  const int64_t t = now();
  struct Case {
    const char* name;
    std::function<void(ojson& header, ojson& claims)> change;
    std::string want;  // "" passes; else the error after "invalid_token: "
  };
  // Both time limits get 120 s of leeway, and the clock stands at t + 0.5. An exp of t - 100 lasts
  // until t + 20 and passes; t - 130 ended at t - 10. The fractional exp t - 119.1 is cut to t -
  // 120, so it ends at t, half a second ago; with its fraction it would have lasted until t + 0.9.
  // An nbf of t + 130 lies beyond t + 120.5. Audience and scope match whole words, so "machine-10"
  // and "machines" do not count.
  const std::vector<Case> cases = {
      {"good", [](ojson&, ojson&) {}, ""},
      {"no exp", [](ojson&, ojson& c) { c.erase("exp"); }, "token expired"},
      {"exp 0", [](ojson&, ojson& c) { c["exp"] = 0; }, "token expired"},
      {"exp 100 s ago", [t](ojson&, ojson& c) { c["exp"] = t - 100; }, ""},
      {"exp 130 s ago", [t](ojson&, ojson& c) { c["exp"] = t - 130; }, "token expired"},
      {"exp fraction dropped", [t](ojson&, ojson& c) { c["exp"] = static_cast<double>(t - 120) + 0.9; }, "token expired"},
      {"exp a text", [t](ojson&, ojson& c) { c["exp"] = std::to_string(t + 60); }, "malformed token"},
      {"nbf 100 s ahead", [t](ojson&, ojson& c) { c["nbf"] = t + 100; }, ""},
      {"nbf 130 s ahead", [t](ojson&, ojson& c) { c["nbf"] = t + 130; }, "token not valid yet"},
      {"aud among words", [](ojson&, ojson& c) { c["aud"] = "other machine-1 more"; }, ""},
      {"aud in a list", [](ojson&, ojson& c) { c["aud"] = ojson::array({"other", kMachine}); }, ""},
      {"aud a number", [](ojson&, ojson& c) { c["aud"] = 7; }, "not for this machine"},
      {"aud another machine", [](ojson&, ojson& c) { c["aud"] = "machine-10"; }, "not for this machine"},
      {"scope among words", [](ojson&, ojson& c) { c["scope"] = "read machine"; }, ""},
      {"scope machines", [](ojson&, ojson& c) { c["scope"] = "machines"; }, "not a machine token"},
      {"no scope", [](ojson&, ojson& c) { c.erase("scope"); }, "not a machine token"},
      {"iss with a slash", [](ojson&, ojson& c) { c["iss"] = c["iss"].get<std::string>() + "/"; }, ""},
      {"iss of another site", [](ojson&, ojson& c) { c["iss"] = "http://127.0.0.1:1"; }, "wrong issuer"},
      {"another account", [](ojson&, ojson& c) { c["sub"] = "account-2"; }, "not the owner of this machine"},
      {"no sub", [](ojson&, ojson& c) { c.erase("sub"); }, "not the owner of this machine"},
      {"typ absent", [](ojson& h, ojson&) { h.erase("typ"); }, ""},
      {"typ JWT", [](ojson& h, ojson&) { h["typ"] = "JWT"; }, "not a machine token"},
      {"alg HS256", [](ojson& h, ojson&) { h["alg"] = "HS256"; }, "unsupported algorithm"},
      {"header not an object", [](ojson& h, ojson&) { h = "RS256"; }, "malformed token"},
  };
  for (const auto& c : cases) {
    ojson h = machineHeader("k1");
    ojson cl = claims();
    c.change(h, cl);
    // Signed after the change, so the signature is right and a refusal comes from the altered
    // field.
    auto st = v->Verify(base::Context::Background(), site_.Sign("k1", h, cl));
    EXPECT_EQ(outcome(st), c.want.empty() ? "" : "invalid_token: " + c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kInvalidToken)) << c.name;
    }
  }

  // The form, before any key is needed.
  std::string good = token("k1");
  // One second more leaves the claims acceptable in themselves, so only the signature can give the
  // change away.
  ojson later = claims();
  later["exp"] = later["exp"].get<int64_t>() + 1;
  // The header up to the first dot and the signature from the last dot are those of the good
  // token; only the middle part is new.
  std::string tampered = good.substr(0, good.find('.') + 1) + base::Base64URLRawEncode(later.dump()) +
                         good.substr(good.rfind('.'));
  testkit::accountsite::Site impostor;  // another key under the same id
  // Never started, since it only signs. The claims come from the real site, so issuer and audience
  // match and only the key differs.
  impostor.AddKey("k1");
  for (const auto& [t, want] : std::vector<std::pair<std::string, std::string>>{
           {"a.b", "not a JWT"},
           {good + ".x", "not a JWT"},
           {"!!." + good.substr(good.find('.') + 1), "malformed token"},
           {good.substr(0, good.rfind('.') + 1) + "*", "malformed token"},
           {tampered, "bad signature"},
           {impostor.Sign("k1", machineHeader("k1"), claims()), "bad signature"},
       }) {
    EXPECT_EQ(outcome(v->Verify(base::Context::Background(), t)), "invalid_token: " + want) << t;
  }
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), good)), "");

  // The token has just passed and is remembered as good, so the refusal shows that the disabled
  // flag is checked before that list.
  v->Disable();
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), good)), "invalid_token: this machine was removed from the account");
}

TEST_F(VerifierTest, ShapeOfAMachineToken) {
  std::string t = token("k1");
  EXPECT_TRUE(LooksLikeMachineToken(t));
  EXPECT_TRUE(LooksLikeMachineToken(t.substr(0, t.find('.')) + ".x.y"));  // only the header counts
  ojson hs = {{"alg", "HS256"}, {"typ", "JWT"}};
  // In order: no dots at all, a first part that is not a JSON object, a proper header with another
  // algorithm, four parts, and nothing.
  for (const std::string& s : {std::string("tlp_0123456789"), std::string("a.b.c"),
                               base::Base64URLRawEncode(hs.dump()) + ".e30.sig", t + ".x", std::string("")}) {
    EXPECT_FALSE(LooksLikeMachineToken(s)) << s;
  }
}

// The waits count from the last fetch, whichever key id caused it. Fetches happen at 0 s, 31 s and
// 62 s, then once more for k4 at 93 s; the misses in between are answered from what is cached.
TEST_F(VerifierTest, KeyCacheFetchesRarely) {
  auto v = verifier();
  ASSERT_TRUE(v->Verify(base::Context::Background(), token("k1")));
  ASSERT_TRUE(v->Verify(base::Context::Background(), token("k1")));
  EXPECT_EQ(keyFetches(), 1u);

  // A new key id is fetched once; an unknown one within 30 s is refused without a fetch.
  site_.AddKey("k2");
  // The fetch for k1 also started the 30 s wait for every other missing id, so k2 would be refused
  // without this step.
  clock_.Advance(31s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k2"))), "");
  EXPECT_EQ(keyFetches(), 2u);
  site_.AddKey("k3");
  site_.Unpublish("k3");
  // The site can still sign with a key it no longer publishes. That lets the test present tokens
  // for k3, which was withdrawn before any fetch saw it, and for k1, which only the cache still
  // holds.
  site_.Unpublish("k1");
  clock_.Advance(29s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k3"))), "invalid_token: unknown signing key");
  EXPECT_EQ(keyFetches(), 2u);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), "");  // still cached

  // Past 30 s the next miss fetches, and the fetched set replaces the cache: k1 left it.
  clock_.Advance(2s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k3"))), "invalid_token: unknown signing key");
  EXPECT_EQ(keyFetches(), 3u);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), "invalid_token: unknown signing key");

  // Without a kid the only key serves; with two keys in the set nothing does.
  ojson noKid = {{"alg", "RS256"}};
  // The third fetch left k2 alone in the cache, so a missing kid is not ambiguous. The header has
  // no typ either, which is accepted.
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), site_.Sign("k2", noKid, claims()))), "");
  site_.AddKey("k4");
  clock_.Advance(31s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k4"))), "");
  // With k2 and k4 cached an empty kid finds no key, and the fetch for k4 was just now, so the
  // answer is a refusal and not another fetch.
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), site_.Sign("k2", noKid, claims()))),
            "invalid_token: unknown signing key");
}

// VerifyNow answers what Verify would without ever fetching, and says when only a fetch can
// tell; a token that passed is taken again without its signature only while its key is cached.
TEST_F(VerifierTest, VerifyNowNeverFetches) {
  auto v = verifier();
  // Folds the three possible answers into one text: empty for a pass, the error for a refusal, and
  // a fixed phrase when VerifyNow returns nullopt.
  auto now = [&](const std::string& t) -> std::string {
    auto st = v->VerifyNow(t);
    return st ? outcome(*st) : "needs a fetch";
  };
  const std::string good = token("k1");
  EXPECT_EQ(now(good), "needs a fetch");
  // The form is checked before any key is wanted, so this refusal needs no fetch even with an
  // empty cache.
  EXPECT_EQ(now("a.b"), "invalid_token: not a JWT");
  EXPECT_EQ(keyFetches(), 0u);

  // Only Verify may fetch; this call fills the cache that the VerifyNow checks below rely on.
  ASSERT_TRUE(v->Verify(base::Context::Background(), good));
  testkit::accountsite::Site impostor;
  impostor.AddKey("k1");
  EXPECT_EQ(now(good), "");
  EXPECT_EQ(now(impostor.Sign("k1", machineHeader("k1"), claims())), "invalid_token: bad signature");
  EXPECT_EQ(now(site_.Sign("k1", machineHeader("k1"), site_.MachineClaims("machine-2", kSubject, clock_.Now()))),
            "invalid_token: not for this machine");
  site_.AddKey("k2");
  // k2 is already published, but within the wait VerifyNow gives the answer Verify would give, and
  // that is a refusal.
  EXPECT_EQ(now(token("k2")), "invalid_token: unknown signing key");  // within 30 s of the fetch
  EXPECT_EQ(keyFetches(), 1u);
  clock_.Advance(31s);
  EXPECT_EQ(now(token("k2")), "needs a fetch");
  EXPECT_EQ(keyFetches(), 1u);

  // The fetch that brings k2 drops k1: the token that passed before no longer does.
  site_.Unpublish("k1");
  ASSERT_TRUE(v->Verify(base::Context::Background(), token("k2")));
  // The token is still remembered, but its key is no longer the cached one. The entry is dropped
  // and the full check finds k1 missing within 30 s of the fetch.
  EXPECT_EQ(now(good), "invalid_token: unknown signing key");
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), good)), "invalid_token: unknown signing key");

  // Nor does one past its time, nor any once the machine is removed.
  const std::string second = token("k2");
  ASSERT_EQ(now(second), "");
  // Past the token's exp and the 120 s leeway. Being remembered does not help, because expiry is
  // compared again on each use.
  clock_.Advance(1h + 121s);
  EXPECT_EQ(now(second), "invalid_token: token expired");
  // With the clock back the token passes by its signature and is remembered again, so the refusal
  // after Disable concerns a token known to be good.
  clock_.Advance(-(1h + 121s));
  ASSERT_EQ(now(second), "");
  v->Disable();
  EXPECT_EQ(now(second), "invalid_token: this machine was removed from the account");
}

// The first caller holds the fetch lock while the others queue behind it. Each then looks in the
// cache again before fetching; without that second look they would run into the 30 s wait just
// begun and be refused for an unknown key.
TEST_F(VerifierTest, CallersMissingAKeyShareOneFetch) {
  auto v = verifier();
  site_.SetFault("GET /jwks", {.delay = 200ms, .times = 1});  // all callers arrive during the fetch
  std::string t = token("k1");
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&] {
      if (v->Verify(base::Context::Background(), t)) passed++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 20);
  EXPECT_EQ(keyFetches(), 1u);
}

TEST_F(VerifierTest, UnreachableSiteIsAskedAgainAfterFiveSeconds) {
  auto v = verifier();
  // Only the key set fails here; discovery still answers, so the error names the key set's
  // address.
  site_.SetFault("GET /jwks", {.status = 500, .body = "down"});
  const std::string down = "gate_unavailable: cannot reach the account site for its signing keys: " + site_.URL() +
                           "/jwks: HTTP 500";
  // The second round gets the same text from the stored error, without a request. The code is
  // kGateUnavailable because the token itself was never judged.
  for (int i = 0; i < 2; i++) {
    auto st = v->Verify(base::Context::Background(), token("k1"));
    EXPECT_EQ(outcome(st), down);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kGateUnavailable));
    }
  }
  EXPECT_EQ(keyFetches(), 1u);
  clock_.Advance(4s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), down);
  EXPECT_EQ(keyFetches(), 1u);
  site_.ClearFaults();
  // Six seconds after the failed attempt, past the 5 s wait; the 4 s before were not enough.
  clock_.Advance(2s);
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), "");
  EXPECT_EQ(keyFetches(), 2u);
}

// Every unusable entry is left out of the cache, so a token naming it is refused just like one
// with an id that was never published.
TEST_F(VerifierTest, OnlyStrongRSASigningKeysCount) {
  // Beside k1: a 1024-bit key, k1's modulus with exponent 1, and entries for other uses.
  site_.AddKey("weak", 1024);
  ojson e1 = site_.PublicJWK("k1");
  e1["kid"] = "e1";
  // This is the base64url form of a single byte with value 1, and exponents below 3 are not
  // accepted.
  e1["e"] = "AQ";
  site_.AddKeySetEntry(e1);
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"use", "enc"}, {"alg", "RS512"}, {"kty", "EC"}}) {
    // A copy of the real k1 with one field changed and an id of its own, such as "k1-enc". A token
    // signed by k1 would verify with it, so only the filter on use, alg and kty can keep it out.
    ojson k = site_.PublicJWK("k1");
    k["kid"] = "k1-" + value;
    k[field] = value;
    site_.AddKeySetEntry(k);
  }
  auto v = verifier();
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), "");
  for (const char* kid : {"weak", "e1", "k1-enc", "k1-RS512", "k1-EC"}) {
    ojson h = machineHeader(kid);
    // The entries other than "weak" carry k1's modulus, so k1 signs for them.
    std::string signer = std::string(kid) == "weak" ? "weak" : "k1";
    EXPECT_EQ(outcome(v->Verify(base::Context::Background(), site_.Sign(signer, h, claims()))),
              "invalid_token: unknown signing key")
        << kid;
  }

  // A set with nothing usable fails the fetch.
  site_.Unpublish("k1");
  // The first verifier still has k1 cached and would pass the token, so a new one is needed to
  // force a fetch.
  auto fresh = verifier();
  EXPECT_EQ(outcome(fresh->Verify(base::Context::Background(), token("k1"))),
            "gate_unavailable: cannot reach the account site for its signing keys: the key set has no usable RSA key");
}

TEST_F(VerifierTest, DiscoveryNamesTheKeySet) {
  // Without discovery the issuer's /jwks serves.
  site_.SetFault("GET /.well-known/openid-configuration", {.status = 404});
  auto v = verifier();
  EXPECT_EQ(outcome(v->Verify(base::Context::Background(), token("k1"))), "");
  EXPECT_EQ(keyFetches(), 1u);

  // Discovery pointing elsewhere is followed (a loopback issuer may name any address).
  site_.ClearFaults();
  // Its k1 shares the id but is a different key, so a token it signs passes only if the key set
  // really came from this site.
  testkit::accountsite::Site keys;
  keys.AddKey("k1");
  ASSERT_TRUE(keys.Start());
  site_.SetKeySetAddress(keys.URL() + "/jwks");
  // A new verifier, because the first one already holds the other k1 and would not fetch again.
  auto w = verifier();
  EXPECT_EQ(outcome(w->Verify(base::Context::Background(), keys.Sign("k1", machineHeader("k1"), claims()))), "");
  EXPECT_EQ(keys.RequestsTo("GET /jwks").size(), 1u);
  // Still the one request made by the first verifier: the second did not ask the issuer for keys.
  EXPECT_EQ(keyFetches(), 1u);
}

TEST(KeySetAddress, StaysOnTheIssuersHostOverHTTPS) {
  struct Case {
    const char* issuer;
    const char* jwks;
    bool want;
  };
  // Hosts are compared without regard to case but with their port, so 8443 is refused. A plain
  // http issuer has no https to lose and may stay on http. A loopback issuer may name any host,
  // yet the address must still be http or https, which rules out ftp.
  for (const auto& c : std::initializer_list<Case>{
           {"https://accounts.example.test", "https://accounts.example.test/keys", true},
           {"https://accounts.example.test", "https://ACCOUNTS.example.test/keys", true},
           {"https://accounts.example.test", "http://accounts.example.test/keys", false},
           {"https://accounts.example.test", "https://keys.example.test/jwks", false},
           {"https://accounts.example.test", "https://accounts.example.test:8443/jwks", false},
           {"https://accounts.example.test", "file:///etc/keys.json", false},
           {"https://accounts.example.test", "/jwks", false},
           {"http://accounts.example.test", "http://accounts.example.test/jwks", true},
           {"http://127.0.0.1:8080", "http://keys.example.test/jwks", true},
           {"http://localhost:8080", "https://keys.example.test/jwks", true},
           {"http://[::1]:8080", "ftp://keys.example.test/jwks", false},
       }) {
    EXPECT_EQ(KeySetAddressAllowed(c.issuer, c.jwks), c.want) << c.issuer << " -> " << c.jwks;
  }
}

TEST_F(VerifierTest, RefusedKeySetAddressFallsBackToTheIssuers) {
  // An https issuer whose discovery names a plain-http key set: the default address is fetched
  // instead. The issuer's host is served by the stand-in through the fetch function.
  const std::string issuer = "https://accounts.example.test";
  const std::string site = site_.URL();
  // The host is the issuer's own, so the loss of https is the only reason to refuse this address.
  site_.SetKeySetAddress("http://accounts.example.test/jwks");
  std::vector<std::string> asked;
  std::mutex mu;
  base::http::Client client;
  // The fetch function captures locals by reference, so the list, the mutex and the client are
  // declared before the verifier and outlive it.
  Verifier v(VerifierConfig{.issuer = issuer,
                            .audience = kMachine,
                            .subject = kSubject,
                            .get = [&](const base::Context& ctx, const std::string& url) {
                              {
                                std::lock_guard lock(mu);
                                asked.push_back(url);
                              }
                              return client.Get(ctx, site + url.substr(issuer.size()));
                            },
                            .now = clock_.Fn()});
  ojson c = claims();
  // The site's claims name its own URL as issuer, which this verifier would refuse.
  c["iss"] = issuer;
  EXPECT_EQ(outcome(v.Verify(base::Context::Background(), site_.Sign("k1", machineHeader("k1"), c))), "");
  // Exactly two requests, in this order; the plain http address from discovery was never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{issuer + "/.well-known/openid-configuration", issuer + "/jwks"}));
}

}  // namespace
}  // namespace lumbrant::gate
