// Tests of the account site's request core, the machine's binding and its tunnel, against the
// account-site stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "selfhost/internal/account/binding.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/account/tunnel.h"
#include "testkit/accountsite/accountsite.h"

namespace lumbrant::account {
namespace {

using namespace std::chrono_literals;
using testkit::accountsite::Fault;
using testkit::accountsite::Site;

// Gives each test its own running site and its own temporary directory, so machines, faults and
// recorded requests do not carry over between tests.
class AccountSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a site that is not up.
    ASSERT_TRUE(site_.Start());
    dir_ = *base::MakeTempDir("", "account-test-*");
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Leaves http null, so each request goes through a fresh HTTP client.
  Client client(std::string key = "") const { return Client{.site = site_.URL(), .api_key = std::move(key)}; }
  base::Context ctx() const { return base::Context::Background(); }

  Site site_;
  std::string dir_;
};

// Drives one call through a table of answers and checks the text, the payload and both classifiers
// for each. The rows cover refusals within 2xx, with and without a code, a redirect that is not
// followed, and a body that does not decode.
TEST_F(AccountSite, RefusalsAndFailuresAreToldApart) {
  const std::string key = site_.AddMachine("m1");
  struct Case {
    Fault fault;
    std::string text;  // "" : success
    // 0 means that no Error payload is expected, either because the call succeeds or because the
    // failure is not a refusal.
    int status;
    std::string code;
    bool transient, unauthorized;
  } cases[] = {
      {{.status = 200, .body = R"({"error":"x"})"}, "account site: x (200)", 200, "x", false, false},
      {{.status = 200, .body = R"({"ok":true,"error":""})"}, "", 0, "", false, false},
      {{.status = 502, .body = "\n<html>bad gateway</html>\n", .content_type = "text/html"},
       "account site: HTTP 502 <html>bad gateway</html>", 502, "", true, false},
      {{.status = 400, .body = R"({"error":"expired_token"})"}, "account site: expired_token (400)", 400, "expired_token",
       false, false},
      {{.status = 403, .body = R"({"error":"machine_revoked"})"}, "account site: machine_revoked (403)", 403,
       "machine_revoked", false, true},
      {{.status = 401, .body = "no"}, "account site: HTTP 401 no", 401, "", false, true},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "account site: HTTP 302 ", 302, "", false, false},
      {{.status = 200, .body = "not json"}, "invalid character 'o' in literal null (expecting 'u')", 0, "", true, false},
  };
  for (const auto& c : cases) {
    site_.SetFault("POST /api/machines/heartbeat", c.fault);
    auto got = client(key).SendHeartbeat(ctx(), {});
    EXPECT_EQ(got ? "" : got.error().message(), c.text) << c.fault.body;
    // A success has no error to inspect; the empty text compared above is its whole check.
    if (got) continue;
    const Error* e = RefusalOf(got.error());
    // A null refusal is mapped to 0 and "", so the undecodable answer fits the same table as the
    // refusals.
    EXPECT_EQ(e ? e->status : 0, c.status) << c.fault.body;
    EXPECT_EQ(e ? e->code : "", c.code);
    EXPECT_EQ(Transient(got.error()), c.transient) << c.fault.body;
    EXPECT_EQ(Unauthorized(got.error()), c.unauthorized) << c.fault.body;
  }
  // The heartbeat fault must go, because the rest of the test uses other answers.
  site_.ClearFaults();

  // An interval comes with a refusal; trailing slashes of the base do not change the URL.
  site_.SetFault("POST /api/device/token", {.status = 400, .body = R"({"error":"slow_down","interval":7})"});
  Client slashes{.site = site_.URL() + "//"};
  nlohmann::ordered_json body = {{"device_code", "d"}};
  // The null result skips decoding, and the empty token sends no Authorization header.
  auto s = slashes.Do(ctx(), "POST", "/api/device/token", &body, nullptr, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(RefusalOf(s.error())->interval, 7);
  // The raw path shows that both slashes were cut: one left over would give "//api/device/token".
  EXPECT_EQ(site_.RequestsTo("POST /api/device/token").back().raw_path, "/api/device/token");

  // No answer at all is worth a retry, and says so in the transport's words.
  Client gone{.site = "http://127.0.0.1:1"};
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no HTTP status exists.
  auto down = gone.SendHeartbeat(ctx(), {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(kUnreachable));
  EXPECT_TRUE(Transient(down.error()));
  // An error built by hand is enough, since Transient looks only at the payload: 404 is below 500.
  EXPECT_FALSE(Transient(base::Error("x").WithPayload(Error{.status = 404})));
}

// Sends a sparse heartbeat and then a full one, comparing the bodies as text. That pins the field
// order and which empty fields are left out, neither of which a comparison of parsed JSON would
// show.
TEST_F(AccountSite, HeartbeatSendsWhatItKnowsAndReadsTheOffer) {
  const std::string key = site_.AddMachine("m1");
  // The LAN and remote URLs stay empty on purpose, so that their absence from the body can be
  // checked.
  Heartbeat beat{.sessions = 2, .version = "0.1.0", .local_url = "http://127.0.0.1:18080"};
  site_.OfferVersion("0.2.0");
  auto got = client(key).SendHeartbeat(ctx(), beat);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->revoked);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(got->update);
  EXPECT_EQ(got->update->version, "0.2.0");
  auto req = site_.RequestsTo("POST /api/machines/heartbeat").back();
  // "remote":false is present although it is the default; only the fields marked to be omitted
  // when empty disappear.
  EXPECT_EQ(req.body, R"({"sessions":2,"version":"0.1.0","local_url":"http://127.0.0.1:18080","remote":false})");
  // The bearer is the machine's own key, which SendHeartbeat takes from the client and not from an
  // argument.
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  beat.lan_url = "http://192.168.1.5:18080";
  beat.lan_urls = {"http://192.168.1.5:18080", "http://10.0.0.5:18080"};
  beat.remote = true;
  beat.remote_url = "https://m.relay.test";
  // A revocation reported this way is a 200 answer without "error", so the call succeeds and the
  // flag has to be read from the result.
  site_.ScriptHeartbeats({{.body = R"({"ok":true,"revoked":true,"update":{"version":""}})"}});
  got = client(key).SendHeartbeat(ctx(), beat);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->revoked);
  EXPECT_FALSE(got->update);  // an empty version offers nothing
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/heartbeat").back().body,
            R"({"sessions":2,"version":"0.1.0","local_url":"http://127.0.0.1:18080","lan_url":"http://192.168.1.5:18080",)"
            R"("lan_urls":["http://192.168.1.5:18080","http://10.0.0.5:18080"],"remote":true,"remote_url":"https://m.relay.test"})");
}

// Each body lacks one half: the first has an expiry but an empty chain, the second a chain but no
// expiry. Both come with status 200, so only the check in RequestCert can reject them.
TEST_F(AccountSite, AnIncompleteCertificateAnswerIsRefused) {
  const std::string key = site_.AddMachine("m1");
  for (const char* body : {R"({"cert_chain":"","not_after":"2030-01-01T00:00:00Z"})", R"({"cert_chain":"x"})"}) {
    site_.SetFault("POST /api/machines/me/cert", {.status = 200, .body = body});
    auto got = client(key).RequestCert(ctx(), "csr");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "account site: incomplete certificate answer");
  }
  // The request did go out, with the CSR as its single field; the rejection concerns the answer.
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/me/cert").back().body, R"({"csr":"csr"})");
}

// Walks through no file, a file with another key, and a file with the refused key. Only the last
// may be deleted, or a machine bound again would lose its new key to a late refusal of the old
// one.
TEST_F(AccountSite, ClearRejectedDeletesOnlyTheRefusedKey) {
  const std::string path = dir_ + "/credentials.json";
  EXPECT_FALSE(ClearRejected(path, "k"));  // nothing there
  // The account and machine id are needed too: without them the file would not load and
  // ClearRejected would leave it even for the right key.
  ASSERT_TRUE(SaveCredentials(path, Credentials{.api_key = "new", .account_sub = "s", .machine = {.id = "m"}}));
  EXPECT_FALSE(ClearRejected(path, "old"));
  // A false result is not enough; the file must also still be there.
  EXPECT_TRUE(base::Stat(path));
  EXPECT_TRUE(ClearRejected(path, "new"));
  EXPECT_FALSE(base::Stat(path));
}

// The device login polls at its interval, grows it on slow_down and gives up at the code's end.
TEST_F(AccountSite, DeviceLoginPollsAsTheSiteAsks) {
  Client c = client();
  // One unit is 10 ms, so a wait of 5 takes 50 ms where the real one takes 5 s.
  c.poll_unit = 10ms;
  // Zero for both numbers makes the client fall back to its own values, 600 and 5, checked below.
  site_.SetDeviceCode("abcd-efgh", 0, 0);
  auto code = RequestDeviceCode(ctx(), c, "box");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->interval, 5);
  EXPECT_EQ(code->expires_in, 600);
  EXPECT_EQ(site_.RequestsTo("POST /api/device/code").back().body, R"({"client_id":"lumbrantd","machine_name":"box"})");

  // slow_down without an interval adds the code's interval each time: waits of 5, 10 and 15.
  site_.ScriptTokens({{"authorization_pending"}, {"slow_down"}, {"slow_down"}});
  // Taken before PollToken, because the first interval passes before the first request.
  auto t0 = std::chrono::steady_clock::now();
  auto token = PollToken(ctx(), c, *code);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(token->starts_with("at_"));
  // 5 before the first poll, 5 after authorization_pending, then 10 and 15: 35 units, or 350 ms.
  // Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, (5 + 5 + 10 + 15) * c.poll_unit);
  // The three scripted answers and the one that brings the token.
  EXPECT_EQ(site_.RequestsTo("POST /api/device/token").size(), 4u);
  EXPECT_EQ(site_.RequestsTo("POST /api/device/token").back().body,
            R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","client_id":"lumbrantd",)"
            R"("device_code":")" + code->device_code + R"("})");

  // An interval that comes with slow_down replaces the wait.
  site_.ClearRequests();
  // The second value is the interval sent with slow_down.
  site_.ScriptTokens({{"slow_down", 20}});
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(PollToken(ctx(), c, *code));
  // 5 units before the first poll, then 20 and not 5 + 5: 250 ms in all.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, (5 + 20) * c.poll_unit);

  // A refusal ends the polling; so does the code's end, without a further request.
  site_.ScriptTokens({{"access_denied"}});
  auto denied = PollToken(ctx(), c, *code);
  ASSERT_FALSE(denied);
  EXPECT_EQ(RefusalOf(denied.error())->code, "access_denied");
  // Cleared so that the request counts at the end cover the expiring code only.
  site_.ClearRequests();
  // Far more pending answers than fit in the code's life, so only its end can stop the polling.
  site_.ScriptTokens(std::vector<Site::TokenStep>(100, {"authorization_pending"}));
  // A copy keeps the valid device code and changes only the timing.
  DeviceCode brief = *code;
  brief.interval = 2;
  brief.expires_in = 5;
  auto expired = PollToken(ctx(), c, brief);
  ASSERT_FALSE(expired);
  // The site scripted only authorization_pending; PollToken makes this refusal itself, in the same
  // form as one from the site.
  EXPECT_EQ(RefusalOf(expired.error())->code, "expired_token");
  // Polls at 2 and 4 units fit before the end at 5; a slow machine may fit only the first, never a third.
  EXPECT_GE(site_.RequestsTo("POST /api/device/token").size(), 1u);
  EXPECT_LE(site_.RequestsTo("POST /api/device/token").size(), 2u);
}

// Covers both ways to get a key, an access token and a pairing token, and then an answer that
// lacks a required field.
TEST_F(AccountSite, RegistrationsMustBeComplete) {
  Client c = client();
  auto reg = Register(ctx(), c, "at_x", "m1", "box", "0.1.0", "linux/amd64");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->machine.id, "m1");
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/register").back().body,
            R"({"machine_id":"m1","machine_name":"box","version":"0.1.0","os":"linux/amd64"})");
  // The bearer is the access token given to Register; the client has no key of its own yet.
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/register").back().Header("Authorization"), "Bearer at_x");

  site_.AddPairingToken("lbpair1_abc");
  auto paired = Exchange(ctx(), c, "lbpair1_abc", "m2", "box");
  ASSERT_TRUE(paired) << paired.error().message();
  auto again = Exchange(ctx(), c, "lbpair1_abc", "m2", "box");  // used up
  // A pairing token works once, so the same exchange with the same machine id is refused the
  // second time.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "account site: invalid_token (400)");

  // Key and machine id are present but account_sub is missing, which is enough to make the
  // registration incomplete despite the 200.
  site_.SetFault("POST /api/pairing/exchange", {.status = 200, .body = R"({"api_key":"k","machine":{"id":"m"}})"});
  auto partial = Exchange(ctx(), c, "t", "m", "box");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "account site: incomplete registration answer");
}

// Follows a registration into the file and back, checking the text, the permissions and the values
// on the way.
TEST_F(AccountSite, CredentialsOfARegistration) {
  // The account has no sub of its own here, so the user's sub checked below can only come from
  // account_sub.
  Registration r{.api_key = "k", .account_sub = "sub-1", .account = {.email = "o@example.com"}, .machine = {.id = "m"}};
  Credentials c = FromRegistration("https://site.example//", r);
  EXPECT_EQ(c.site, "https://site.example");
  EXPECT_EQ(c.user.sub, "sub-1");
  // The "home" directory does not exist yet; SaveCredentials has to make it.
  const std::string path = dir_ + "/home/credentials.json";
  ASSERT_TRUE(SaveCredentials(path, c));
  auto text = base::ReadRegularFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  // In UTC whatever the zone.
  const size_t at = text->find(R"("created_at": ")");
  // Fatal, because the search for the line's end below starts at this position.
  ASSERT_NE(at, std::string::npos);
  // Takes the two characters before the line break. They are Z and the closing quote only while
  // created_at is the last field; a field added after it would put a comma there.
  EXPECT_EQ(text->substr(text->find('\n', at) - 2, 2), "Z\"") << *text;
  // The mask drops the file type bits and leaves the permissions: the key is readable by its owner
  // alone.
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir_ + "/home")->st_mode & 0777, 0700u);
  auto back = LoadCredentials(path);
  ASSERT_TRUE(back);
  // SaveCredentials sets the version on its own copy, so this equality also needs c to hold
  // version 1 beforehand.
  EXPECT_EQ(*back, c);
}

// Checks the form of a new id, that a second call returns the same one, and that an id already in
// the file is used as it stands.
TEST(MachineIDTest, MadeOnceAndKept) {
  std::string dir = *base::MakeTempDir("", "machine-id-*");
  const std::string path = dir + "/home/machine-id";
  auto id = MachineID(path);
  ASSERT_TRUE(id) << id.error().message();
  // 32 hexadecimal digits and 4 hyphens. Fatal, because the next lines index into the string.
  ASSERT_EQ(id->size(), 36u);
  // Index 14 is the first digit of the third group, which holds the UUID version.
  EXPECT_EQ((*id)[14], '4');
  // Index 19 starts the fourth group. Its two top bits are fixed at 10, which leaves 8, 9, a and
  // b.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_EQ(*base::ReadRegularFile(path), *id + "\n");
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0600u);
  EXPECT_EQ(*MachineID(path), *id);
  // An id placed there by hand need not be a UUID; the white space around it is trimmed.
  ASSERT_TRUE(base::WriteFileAtomic(path, "  given-id \n", 0600));
  EXPECT_EQ(*MachineID(path), "given-id");
  (void)base::RemoveAll(dir);
}

// Hyphens are removed before the length is judged, so eight letters are regrouped wherever the
// hyphens stood. With 7 or 9 letters the code comes back untouched, without even upper-casing.
TEST(UserCodeTest, ShownInTwoGroupsOfFour) {
  struct {
    std::string in, out;
  } cases[] = {{"abcdefgh", "ABCD-EFGH"}, {"abcd-efgh", "ABCD-EFGH"}, {"a-b-c-d-e-f-g-h", "ABCD-EFGH"},
               {"abcdefg", "abcdefg"},    {"abc-defghi", "abc-defghi"}};
  for (const auto& c : cases) EXPECT_EQ(FormatUserCode(c.in), c.out) << c.in;
}

// Checks the names a relay may have, the fields it needs, and what CheckTunnel fills in for the
// caller.
TEST(TunnelCheckTest, RelaysAreNamedCheckedAndFillTheTunnel) {
  // Every other field is valid, so a row built with this can fail only by its name. The rows with
  // 32 and 33 letters mark the longest name allowed.
  auto relay = [](std::string name) {
    return Relay{.name = std::move(name), .server = "frp.example", .port = 7000, .subdomain = "m", .url = "https://m.r.example"};
  };
  struct Case {
    std::vector<Relay> relays;
    std::string error;
  } cases[] = {
      {{relay(""), relay("")}, ""},
      {{relay("a"), relay("a")}, "account site: relay name \"a\" is not usable"},
      {{relay("Upper")}, "account site: relay name \"Upper\" is not usable"},
      {{relay(std::string(33, 'a'))}, "account site: relay name \"" + std::string(33, 'a') + "\" is not usable"},
      {{relay(std::string(32, 'a'))}, ""},
      {{relay("-a")}, "account site: relay name \"-a\" is not usable"},
      {{Relay{.name = "a", .server = "s", .port = 0, .subdomain = "m", .url = "u"}},
       "account site: incomplete relay in the tunnel answer"},
  };
  for (auto& c : cases) {
    // CheckTunnel writes into the tunnel it is given, so each row gets a fresh one.
    Tunnel t{.relays = c.relays};
    auto s = CheckTunnel(t);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
  }
  Tunnel t{.relays = {relay(""), relay("")}};
  // Makes the two relays differ, so that the server check below shows which one was taken.
  t.relays[1].server = "second";
  ASSERT_TRUE(CheckTunnel(t));
  // Unnamed relays are numbered by position, starting at 1.
  EXPECT_EQ(t.relays[0].name, "relay1");
  EXPECT_EQ(t.relays[1].name, "relay2");
  EXPECT_EQ(t.server, "frp.example");  // taken from the first relay
  EXPECT_EQ(t.url, "https://m.r.example");

  // With no relays there is nothing to fill the missing subdomain and URL from.
  Tunnel bare{.server = "frp.example", .port = 7000};
  auto s = CheckTunnel(bare);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "account site: incomplete tunnel answer");
}

// Asks with a valid key and again after its revocation; the client is built the same way both
// times, so only the site's view of the key has changed.
TEST_F(AccountSite, GetTunnelAsksWithTheMachineKey) {
  const std::string key = site_.AddMachine("machine-12345678");
  auto t = GetTunnel(ctx(), client(key));
  ASSERT_TRUE(t) << t.error().message();
  // "m-" followed by the first 8 characters of the machine id, the last of which is the hyphen.
  EXPECT_EQ(t->subdomain, "m-machine-");
  // The list has an entry to index here, and its name is "default".
  EXPECT_EQ(RelayList(*t)[0].name, "default");
  site_.Revoke(key);
  auto refused = GetTunnel(ctx(), client(key));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Unauthorized(refused.error()));
}

}  // namespace
}  // namespace lumbrant::account
