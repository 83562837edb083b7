// Tests of what a start settles about the account: the site, the binding, remote access and
// telemetry from the environment.
#include <gtest/gtest.h>

#include "selfhost/cmd/lumbrant/cli_testing.h"

namespace lumbrant::cli {
namespace {

using product::testing::Put;
using product::testing::Read;
using testing::TestApp;

account::Credentials bound(std::string site) {
  return account::Credentials{.site = std::move(site), .api_key = "k", .account_sub = "u",
                              .user = {.email = "me@x"}, .machine = {.id = "m", .name = "box"}};
}

TEST(BindingTest, SiteOfAStart) {
  TestApp t;
  t.app.env.Set("LUMBRANT_LEGACY_SITES", "https://old.example=https://new.example");
  product::Layout l = t.layout();
  struct Case {
    std::string name;
    std::string credentials_site;  // "" for no credentials
    std::string site, flag;
    bool token;
    std::string want_site, want_credentials, out;
  };
  const std::vector<Case> cases{
      {"no flag: nothing", "", "https://a.example", "", false, "https://a.example", "", ""},
      {"a legacy site is replaced", "https://old.example", "https://old.example", "", false, "https://new.example",
       "https://new.example", "账号站地址从旧的换成了 https://new.example（这台机器的凭据没有变）。\n"},
      {"flag without binding", "", "https://a.example", "https://b.example/", false, "https://b.example", "", ""},
      {"flag against a binding elsewhere", "https://a.example", "https://a.example", "https://b.example", false,
       "https://a.example", "https://a.example",
       "注意：这台机器绑定在 https://a.example，安装命令来自 https://b.example，仍用原来的。要换过去：lumbrant start --site "
       "https://b.example --auth <那边“连接机器”给的配对令牌>\n"},
      {"flag with a pairing token", "https://a.example", "https://a.example", "https://b.example", true,
       "https://b.example", "https://a.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Remove(l.CredentialsPath());
    if (!c.credentials_site.empty()) {
      ASSERT_TRUE(account::SaveCredentials(l.CredentialsPath(), bound(c.credentials_site)));
    }
    product::Config config{.site = c.site};
    t.out.str("");
    ASSERT_TRUE(settleSite(t.app, l, config, c.flag, c.token));
    EXPECT_EQ(config.site, c.want_site);
    EXPECT_EQ(t.out.str(), c.out);
    auto saved = account::LoadCredentials(l.CredentialsPath());
    EXPECT_EQ(saved ? saved->site : "", c.want_credentials);
  }
}

TEST(BindingTest, BindingOfAStart) {
  TestApp t;
  product::Layout l = t.layout();
  // No binding, and none can be made here: the start goes on unbound and says so.
  Binding none = bind(t.app, l, {}, "", false);
  EXPECT_FALSE(none.credentials || none.fresh);
  EXPECT_TRUE(t.out.str().starts_with("没有绑定账号：")) << t.out.str();
  EXPECT_TRUE(t.out.str().ends_with("\n  稍后可执行 lumbrant link；本机地址照常可用。\n"));

  // --skip-auth-check: what is there, without asking anyone.
  t.out.str("");
  EXPECT_FALSE(bind(t.app, l, {}, "", true).credentials);
  ASSERT_TRUE(account::SaveCredentials(l.CredentialsPath(), bound("https://a.example")));
  EXPECT_TRUE(bind(t.app, l, {}, "", true).credentials);
  // An existing binding stands without a pairing token, and stays when a new one fails.
  EXPECT_EQ(bind(t.app, l, {}, "", false).credentials->site, "https://a.example");
  EXPECT_EQ(t.out.str(), "");
  Binding kept = bind(t.app, l, {}, "lbpair1_x", false);
  EXPECT_TRUE(kept.credentials && !kept.fresh);
  EXPECT_TRUE(t.out.str().ends_with("；沿用现有的绑定。\n")) << t.out.str();

  // A damaged file is reported and counts as no binding.
  t.out.str("");
  Put(l.CredentialsPath(), "{\"site\": \"x\"}", 0600);
  EXPECT_FALSE(bind(t.app, l, {}, "", true).credentials);
  EXPECT_EQ(t.out.str(), "凭据文件损坏（" + l.CredentialsPath() + ": incomplete），重新绑定。\n");
}

TEST(BindingTest, RemoteAccessOfAStart) {
  TestApp t;
  product::Layout l = t.layout();
  // A site that does not answer: remote access cannot be set up.
  const std::optional<account::Credentials> creds = bound("http://127.0.0.1:1");

  // Off stays off; a fresh binding does not override the owner's "remote off".
  product::Config off;
  EXPECT_FALSE(*remoteForStart(t.app, l, off, creds, false));
  product::Config turned_off{.remote_off = true};
  EXPECT_FALSE(*remoteForStart(t.app, l, turned_off, creds, true));
  EXPECT_EQ(t.out.str(), "远程访问是你用 lumbrant remote off 关掉的，这次绑定没有再打开；要打开：lumbrant remote on\n");

  // Turned on by a fresh binding but not set up: the start goes on with remote access off.
  t.out.str("");
  product::Config automatic{.remote_url = "https://old", .remote_relays = {{.name = "a", .url = "https://old"}}};
  EXPECT_FALSE(*remoteForStart(t.app, l, automatic, creds, true));
  EXPECT_FALSE(automatic.remote);
  EXPECT_TRUE(automatic.remote_url.empty() && automatic.remote_relays.empty());
  EXPECT_TRUE(t.out.str().starts_with("远程访问没能自动打开：")) << t.out.str();
  EXPECT_TRUE(t.out.str().ends_with("\n  本机和内网地址照常可用；稍后 lumbrant remote on 再试。\n"));

  // Already on: a failure ends the start, with the way out when bound.
  product::Config on{.remote = true};
  auto bound_fail = remoteForStart(t.app, l, on, creds, false);
  ASSERT_FALSE(bound_fail);
  EXPECT_TRUE(bound_fail.error().message().starts_with("远程访问开不了："));
  EXPECT_TRUE(bound_fail.error().message().ends_with("\n（只用本机和内网地址：lumbrant remote off）"));
  auto unbound_fail = remoteForStart(t.app, l, on, std::nullopt, false);
  ASSERT_FALSE(unbound_fail);
  EXPECT_EQ(unbound_fail.error().message().find("\n"), std::string::npos);
}

TEST(BindingTest, DoNotTrack) {
  for (auto [value, off] : std::vector<std::pair<std::string, bool>>{{"", false}, {"0", false}, {" 0 ", false},
                                                                     {"1", true}, {"yes", true}, {" true ", true}}) {
    product::Config c;
    EXPECT_EQ(applyDoNotTrack(c, value), off) << value;
    EXPECT_EQ(c.telemetry_off, off) << value;
    // Already off: nothing to turn off.
    EXPECT_FALSE(applyDoNotTrack(c, value)) << value;
  }
}

}  // namespace
}  // namespace lumbrant::cli
