/*
 * Checks how login material is drawn from a caller and how a person's home gets its Talvora config
 * and token. The TalvoraConfig fixture points a talvoraClient at a fake platform and builds a
 * homePrep over it; tests then run the config step alone through ensure() or the whole preparation
 * through prepareHome(). Results are judged by the returned list of changes, the config file on
 * disk, and the requests and log lines recorded along the way. Requests, faults and log lines stay
 * recorded between steps, so a test with several steps clears them or remembers where it began.
 */
#include "research/cmd/dovreld/sessions/home.h"

#include <sys/stat.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "research/cmd/dovreld/core/core_testing.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(LoginFrom, PersonalTokensAndTheCSRFCookiesInOrder) {
  struct Case {
    dovrelapi::Credential cred;
    std::string cookies;  // the request's Cookie header
    loginMaterial want;
  };
  // A bearer counts when it starts with "tlp_": "tla_task" and the bare "tlp" give nothing. For a
  // cookie login the session CSRF value comes before the plain one, whatever their order in the
  // header. Values are trimmed (" sess " becomes "sess"), a blank one is dropped, and a repeated
  // talvora_csrf keeps its first value, so the fifth row leaves just "plain". The last row has a
  // CSRF cookie without a login, and expects no CSRF value at all.
  const std::vector<Case> cases = {
      {{.Bearer = "tlp_abc"}, "talvora_csrf=x", {.token = "tlp_abc"}},
      {{.Bearer = "tla_task"}, "talvora_csrf=x", {}},
      {{.Bearer = "tlp"}, "", {}},
      {{.Cookie = "jwt"}, "talvora_csrf=plain; talvora_csrf_session= sess ", {"jwt", {"sess", "plain"}, ""}},
      {{.Cookie = "jwt"}, "talvora_csrf_session=  ; talvora_csrf=plain; talvora_csrf=second", {"jwt", {"plain"}, ""}},
      {{.Cookie = "jwt", .CSRF = "ignored"}, "", {"jwt", {}, ""}},
      {{}, "talvora_csrf=plain", {}},
  };
  for (const Case& c : cases) {
    base::http::Request r("POST", "/dovrel/api/sessions");
    // An empty string stands for a request without a Cookie header, not for one with an empty
    // header.
    if (!c.cookies.empty()) r.headers().Set("Cookie", c.cookies);
    // The caller as the route's check leaves it: the CSRF cookies' values beside a cookie.
    core::caller who{.Credential = c.cred};
    if (!c.cred.IsBearer()) who.CSRF = core::csrfValues(r);
    loginMaterial got = loginFrom(who);
    EXPECT_EQ(got.token, c.want.token) << c.cookies;
    EXPECT_EQ(got.cookie, c.want.cookie) << c.cookies;
    EXPECT_EQ(got.csrf, c.want.csrf) << c.cookies;
  }
}

// Runs against the service's own home as the workspace owner, with the member name "zhang" that
// later shows up in token names and log lines.
class TalvoraConfig : public dovreld::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The two URLs differ so that a swap shows: EntryURL must end up as server_url and PublicURL
    // as app_url.
    cfg.EntryURL = "http://127.0.0.1:8080";
    cfg.PublicURL = "https://lab.example.com";
    // Time is pinned before homePrep is built, since the names of minted tokens carry the day.
    clock = &fixed;
    talvora = std::make_unique<talvoraClient>(*base::URL::Parse(fake.URL()), http);
    prep = std::make_unique<homePrep>(Core(), *talvora, log.log());
    caller.user.id = owner.id;
    caller.short_name = "zhang";
    caller.workspace.id = ws.id;
    path = home + "/.talvora/config.json";
    ASSERT_TRUE(base::MkdirAll(home + "/.talvora", 0700));
  }

  // Runs the config step alone on the service's home. The result lists the changes made; an empty
  // list means that the file was already right.
  base::Result<std::vector<std::string>> ensure(const loginMaterial& login) {
    return prep->ensureTalvoraConfig(ctx, caller, home, fsperm::Applier{}, login);
  }
  // A missing file is read as JSON null, so a test fails on its expectation and not on the read.
  nlohmann::json config() { return base::ParseJSON(base::ReadRegularFile(path).value_or("null")).value(); }
  // Writes with mode 0644, looser than the 0600 that the config step must leave behind.
  void store(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644)); }
  // Returns the names the platform was asked to mint tokens under.
  std::vector<std::string> minted() {
    std::vector<std::string> names;
    for (const auto& r : fake.RequestsTo("POST /api/tokens")) names.push_back(base::ParseJSON(r.body).value()["name"]);
    return names;
  }
  // The day is taken in the machine's local zone, as the expected token name needs it: noon UTC on
  // 2026-03-01 gives "20260301" in UTC, but "20260302" in a zone thirteen hours ahead.
  static std::string today() {
    std::time_t t = std::chrono::system_clock::to_time_t(base::ParseRFC3339("2026-03-01T12:00:00Z")->time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
  }

  base::ManualClock fixed{base::ParseRFC3339("2026-03-01T12:00:00Z")->time};
  std::unique_ptr<talvoraClient> talvora;
  // Declared after talvora, so it is destroyed before the client it was built from.
  std::unique_ptr<homePrep> prep;
  dovrelapi::Caller caller;
  std::string path;
};

TEST_F(TalvoraConfig, MintedWithThePersonalTokenThenKeptWhileValid) {
  auto changes = ensure({.token = ownerToken});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_THAT(*changes, UnorderedElementsAre("mint talvora token", "set server_url in .talvora/config.json",
                                             "set app_url in .talvora/config.json",
                                             "set workspace_id in .talvora/config.json"));
  // The other changes may come in any order, but minting must be reported first.
  EXPECT_EQ(changes->front(), "mint talvora token");
  EXPECT_THAT(minted(), ElementsAre("dovrel-session-zhang-" + today()));
  nlohmann::json c = config();
  const std::string token = c["token"];
  EXPECT_TRUE(token.starts_with("tlp_")) << token;
  // The caller's personal token is used to ask for a new one and must not itself land in the file.
  EXPECT_NE(token, ownerToken);
  EXPECT_EQ(c["server_url"], "http://127.0.0.1:8080");
  EXPECT_EQ(c["app_url"], "https://lab.example.com");
  EXPECT_EQ(c["workspace_id"], ws.id);
  EXPECT_EQ(base::Lstat(path).value().st_mode & 0777, 0600u);

  // Already right: the token is checked, nothing is written, only the mode is closed again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The inode tells a kept file from a replaced one: a new file put in its place with the same
  // text would pass a comparison of contents.
  const ino_t before = base::Lstat(path).value().st_ino;
  fake.ClearRequests();
  // No login material is given, which shows that a valid stored token needs none: one GET /api/me
  // confirms it and nothing is minted.
  changes = ensure({});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_THAT(*changes, IsEmpty());
  EXPECT_EQ(fake.RequestsTo("GET /api/me").size(), 1u);
  EXPECT_THAT(minted(), IsEmpty());
  EXPECT_EQ(base::Lstat(path).value().st_ino, before);
  EXPECT_EQ(base::Lstat(path).value().st_mode & 0777, 0600u);
}

// A stored token is replaced when the platform disowns it (unknown, refused with 403, another
// user's) or when it cannot be a personal token (no prefix, not a string). A 500 says nothing
// about the token, so it is kept with a warning.
TEST_F(TalvoraConfig, WhichStoredTokensAreReplaced) {
  const std::string others = fake.AddToken(member.id);
  struct Case {
    std::string name;
    std::string stored;  // the file's text
    std::function<void()> fault;
    bool kept;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"own", R"({"token": ")" + ownerToken + R"(", "extra": 1.50})", {}, true, ""},
      {"another member's", R"({"token": ")" + others + R"("})", {}, false,
       "talvora token in a person's home belongs to another user; replacing it"},
      {"logged out", R"({"token": "tlp_gone"})", {}, false, ""},
      {"refused", R"({"token": ")" + ownerToken + R"("})",
       [&] { fake.SetFault("GET /api/me", {.status = 403, .body = R"({"error":"blocked"})"}); }, false, ""},
      {"platform down", R"({"token": ")" + ownerToken + R"("})",
       [&] { fake.SetFault("GET /api/me", {.status = 500, .body = R"({"error":"boom"})"}); }, true,
       "cannot verify talvora token; keeping it"},
      {"no prefix", R"({"token": "abc"})", {}, false, ""},
      {"not a string", R"({"token": 12})", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    fake.ClearFaults();
    if (c.fault) c.fault();
    // The log grows over all cases, so each case looks at the lines added after this index.
    const size_t warnsBefore = log.lines().size();
    auto changes = ensure({.token = ownerToken});
    fake.ClearFaults();
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(std::count(changes->begin(), changes->end(), "mint talvora token"), c.kept ? 0 : 1);
    // Both sides are compared as dumped JSON, so the row whose token is the number 12 compares as
    // text like the others.
    const std::string stored = base::ParseJSON(c.stored).value()["token"].dump();
    EXPECT_EQ(config()["token"].dump() == stored, c.kept);
    std::vector<std::string> warns;
    for (size_t i = warnsBefore; i < log.lines().size(); ++i) {
      if (log.lines()[i].starts_with("level=WARN")) warns.push_back(log.lines()[i]);
    }
    if (c.warn.empty()) {
      EXPECT_THAT(warns, IsEmpty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_THAT(warns[0], HasSubstr(c.warn));
      EXPECT_THAT(warns[0], HasSubstr("member=zhang"));
    }
  }
  // Keys dovreld does not own stay with their text.
  store(R"({"token": ")" + ownerToken + R"(", "extra": 1.50, "html": "<&>"})");
  // The file lacks server_url and the other settings, so it is rewritten although its token stays.
  // Keeping "1.50" shows that the old text is carried over, as a number parsed and printed again
  // would become 1.5.
  ASSERT_TRUE(ensure({}));
  EXPECT_THAT(base::ReadRegularFile(path).value(), HasSubstr("\"extra\": 1.50,\n  \"html\": \"<&>\",\n"));
}

TEST_F(TalvoraConfig, MintingWithTheLoginCookie) {
  testkit::fakeplatform::Login login = fake.AddLogin(owner.id);
  // This login's CSRF value goes with an expired cookie below, so that case expects the dead login
  // to decide the answer, with 401 and not 422.
  const testkit::fakeplatform::Login other = fake.AddLogin(member.id);

  // The first CSRF value is refused, the second decides.
  auto changes = ensure({.cookie = login.cookie, .csrf = {"wrong", login.csrf}});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->front(), "mint talvora token");
  auto asked = fake.RequestsTo("POST /api/tokens");
  // Two requests show that the values are tried in the order given, each in a request of its own.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("X-CSRF-Token"), "wrong");
  EXPECT_EQ(asked[1].Header("X-CSRF-Token"), login.csrf);

  struct Case {
    std::string name;
    loginMaterial login;
    std::function<void()> fault;
    int status;
    std::string code;
    std::string message;
  };
  const std::string openOnce = "请从 Talvora 网页打开一次会话。";
  // Three kinds of failure must stay apart: 422 when this login cannot mint a token, 401 when the
  // login itself has expired, and 502 when the platform fails. The first case has a cookie but no
  // CSRF value, which is answered like having no credential.
  const std::vector<Case> cases = {
      {"no CSRF cookie", {.cookie = login.cookie}, {}, 422, "token_unavailable", openOnce},
      {"no credential to mint with", {}, {}, 422, "token_unavailable", openOnce},
      {"every CSRF value refused", {.cookie = login.cookie, .csrf = {"a", "b"}}, {}, 422, "token_unavailable",
       openOnce},
      {"account refused", {.token = ownerToken},
       [&] { fake.SetFault("POST /api/tokens", {.status = 403, .body = "{}"}); }, 422, "token_unavailable",
       "Talvora 拒绝用这个账号的令牌生成会话用的令牌，请重新登录后再试。"},
      {"login expired", {.cookie = "expired.jwt.x", .csrf = {other.csrf}}, {}, 401, "not_logged_in",
       "Talvora 登录已失效，请重新登录。"},
      {"platform down", {.token = ownerToken},
       [&] { fake.SetFault("POST /api/tokens", {.status = 502, .body = "{}"}); }, 502, "server_unavailable",
       "暂时无法连接 Talvora 服务端，请稍后再试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform does not know "tlp_gone", so each case is forced to mint. The "old" app_url is
    // a marker: any write of the config would replace it with PublicURL.
    store(R"({"token": "tlp_gone", "app_url": "old"})");
    fake.ClearFaults();
    if (c.fault) c.fault();
    auto failed = ensure(c.login);
    fake.ClearFaults();
    ASSERT_FALSE(failed);
    const apiError* e = failed.error().As<apiError>();
    ASSERT_NE(e, nullptr) << failed.error().message();
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(config()["app_url"], "old");  // nothing written
  }
}

// Each person's session gets a home of their own, 0700, with a token of their own: a member's
// start after the owner's neither finds nor replaces the owner's token, and the owner's next start
// keeps it.
TEST_F(TalvoraConfig, EachPersonHasTheirOwnHomeAndToken) {
  // A copy of the caller with another user id and name; the workspace stays the same, so just the
  // person differs.
  dovrelapi::Caller mira = caller;
  mira.user.id = member.id;
  mira.short_name = "mira";
  auto ownerHome = prep->prepareHome(ctx, caller, {}, {.token = ownerToken});
  ASSERT_TRUE(ownerHome) << ownerHome.error().message();
  auto memberHome = prep->prepareHome(ctx, mira, {}, {.token = memberToken});
  ASSERT_TRUE(memberHome) << memberHome.error().message();
  // The folder is named after the user id in lower case, not after the short name.
  EXPECT_EQ(*ownerHome, home + "/.dovrel/homes/" + base::ToLower(owner.id));
  EXPECT_EQ(*memberHome, home + "/.dovrel/homes/" + base::ToLower(member.id));
  auto tokenIn = [](const std::string& h) {
    return base::ParseJSON(base::ReadRegularFile(h + "/.talvora/config.json").value_or("null")).value().value("token", "");
  };
  const std::string ownersToken = tokenIn(*ownerHome);
  // The platform is asked whose token it is, since the text alone does not show the owner.
  EXPECT_EQ(talvora->tokenUser(ctx, ownersToken).value_or(""), owner.id);
  EXPECT_EQ(talvora->tokenUser(ctx, tokenIn(*memberHome)).value_or(""), member.id);
  for (const std::string& h : {home + "/.dovrel/homes", *ownerHome, *memberHome}) {
    EXPECT_EQ(base::Stat(h).value().st_mode & 0777, 0700u) << h;
  }
  // A second start with the same login must find the stored token valid and leave it.
  ASSERT_TRUE(prep->prepareHome(ctx, caller, {}, {.token = ownerToken}));
  EXPECT_EQ(tokenIn(*ownerHome), ownersToken);
  EXPECT_FALSE(base::Stat(home + "/.talvora/config.json").has_value());  // nothing in the service's own home
  EXPECT_THAT(Lines("belongs to another user"), IsEmpty());

  // A user id that is no plain name never becomes a folder.
  mira.user.id = "../x";
  auto bad = prep->prepareHome(ctx, mira, {}, {.token = memberToken});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<apiError>()->Code, "invalid_request");
}

TEST_F(TalvoraConfig, PrepareHomeNeedsTheHomeAndLogsEveryChange) {
  auto done = prep->prepareHome(ctx, caller, {root + "/projects/alpha/code/dev-12"}, {.token = ownerToken});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_THAT(Lines("msg=\"home prepared\""),
              ::testing::Contains(HasSubstr("member=zhang what=\"write .claude.json\"")));
  EXPECT_THAT(Lines("msg=\"home prepared\""), ::testing::Contains(HasSubstr("what=\"mint talvora token\"")));
  // The count is taken after the first preparation, so the second one, which gets no login
  // material, must add no line to it.
  const size_t lines = Lines("home prepared").size();
  ASSERT_TRUE(prep->prepareHome(ctx, caller, {root + "/projects/alpha/code/dev-12"}, {}));
  EXPECT_EQ(Lines("home prepared").size(), lines);  // a prepared home logs nothing

  // With the service's home gone, preparation must fail with an error that names the folder, and
  // not create it anew.
  ASSERT_TRUE(base::RemoveAll(home));
  auto missing = prep->prepareHome(ctx, caller, {}, {.token = ownerToken});
  ASSERT_FALSE(missing);
  const apiError* e = missing.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 422);
  EXPECT_EQ(e->Code, "home_missing");
  EXPECT_EQ(e->Message, "HOME 目录 " + home + " 不存在。");
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
