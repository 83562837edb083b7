// The network proxy: its normal form, the kept password, the session environment, the settings
// file and the routes.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/http/request.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

const std::string kBadProxy = "代理地址要写成 http://主机:端口（也可以是 https://）。Claude Code 不支持 SOCKS 代理。";

Lookup mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string textOf(const dovreld::testing::CapturedLog& log) {
  std::string out;
  for (const std::string& l : log.lines()) out += l + "\n";
  return out;
}

std::string messageOf(const base::Error& e) {
  const apiError* a = e.As<apiError>();
  return a == nullptr ? e.message() : std::to_string(a->Status) + " " + a->Message;
}

TEST(ValidateProxy, NormalFormOrRefusal) {
  const std::string host500 = std::string(500, 'h');
  struct Case {
    std::string in, want;  // want "" with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {"  ", "", true},
      {"127.0.0.1:3128", "http://127.0.0.1:3128", true},
      {" HTTP://Proxy.example:8080/ ", "http://Proxy.example:8080", true},
      {"https://u:p%40ss@proxy:443", "https://u:p%40ss@proxy:443", true},
      {"http://[::1]:3128", "http://[::1]:3128", true},
      {"http://p:65535", "http://p:65535", true},
      {"http://" + host500 + ":3128", "http://" + host500 + ":3128", true},  // 512 bytes
      {"http://" + host500 + ":31280", "", false},                           // 513 bytes
      {"http://p:3128/path", "", false},
      {"http://p:3128/?a=1", "", false},
      {"http://p:3128#top", "", false},
      {"http://p:0", "", false},
      {"http://p:65536", "", false},
      {"http://p:+80", "", false},
      {"http://p q:3128", "", false},
      {"http://p:3128\x7f", "", false},
      {"http://p\xc2\x85q:3128", "", false},  // a C1 control
      {"http://p:\xff", "", false},
      {"socks5://p:1080", "", false},
      {"ftp://p:21", "", false},
      {"http://:3128", "", false},
      {"http:opaque", "", false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = validateProxy(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(messageOf(got.error()), "422 " + kBadProxy) << c.in;
    }
  }
}

TEST(ProxyDisplay, PasswordsAreNeverShown) {
  EXPECT_EQ(withoutPassword("http://u:pw@h:1"), std::make_pair(std::string("http://u@h:1"), true));
  EXPECT_EQ(withoutPassword("http://:pw@h:1"), std::make_pair(std::string("http://h:1"), true));
  EXPECT_EQ(withoutPassword("http://u@h:1"), std::make_pair(std::string("http://u@h:1"), false));
  EXPECT_EQ(withoutPassword(""), std::make_pair(std::string(""), false));
  EXPECT_EQ(maskProxy("u:pw@h:1/x?y"), "http://u:•••@h:1");
  EXPECT_EQ(maskProxy("https://a%20b:pw@h"), "https://a%20b:•••@h");
  EXPECT_EQ(maskProxy("http://u@h:1"), "http://u@h:1");
  EXPECT_EQ(maskProxy("h:1"), "h:1");
}

TEST(ProxyEnv, SavedProxyOrDovreldsOwn) {
  struct Case {
    std::string name, saved;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing anywhere", "", {}, {}},
      {"only exemptions of dovreld",
       "",
       {{"no_proxy", " a ,b"}, {"LANG", "C"}},
       {"no_proxy= a ,b"}},
      {"saved proxy, exemptions merged",
       "http://u:pw@p:3128",
       {{"NO_PROXY", "git.internal, LOCALHOST"}, {"http_proxy", "http://other:1"}},
       {"HTTPS_PROXY=http://u:pw@p:3128", "HTTP_PROXY=http://u:pw@p:3128", "ALL_PROXY=http://u:pw@p:3128",
        "https_proxy=http://u:pw@p:3128", "http_proxy=http://u:pw@p:3128", "all_proxy=http://u:pw@p:3128",
        "NO_PROXY=git.internal,LOCALHOST,127.0.0.1,::1", "no_proxy=git.internal,LOCALHOST,127.0.0.1,::1"}},
      {"dovreld's proxy inherited",
       "",
       {{"HTTPS_PROXY", "http://p:1"}, {"http_proxy", ""}, {"no_proxy", "x"}},
       {"http_proxy=", "HTTPS_PROXY=http://p:1", "NO_PROXY=x,localhost,127.0.0.1,::1",
        "no_proxy=x,localhost,127.0.0.1,::1"}},
      {"an empty variable is no proxy", "", {{"http_proxy", ""}}, {"http_proxy="}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(proxyEnv(c.saved, mapEnv({c.env.begin(), c.env.end()})), ElementsAreArray(c.want)) << c.name;
  }
}

class NetFile : public ::testing::Test {
 protected:
  std::string path() const { return tmp.path() + "/var/network.json"; }
  dovreld::testing::TempDir tmp;
  dovreld::testing::CapturedLog log;
};

TEST_F(NetFile, UpdateKeepsThePasswordForTheSameHostAndUser) {
  struct Case {
    std::string name, proxy, password, want;
  };
  // Each step starts from the one before.
  const Case steps[] = {
      {"password without user", "p.example:3128", "s3cret", "http://:s3cret@p.example:3128"},
      {"same host, no user, empty password", "http://p.example:3128", "", "http://:s3cret@p.example:3128"},
      {"user and password", "http://u@p.example:3128", "pw", "http://u:pw@p.example:3128"},
      {"host in capitals, other port", "http://u@P.EXAMPLE:9", "", "http://u:pw@P.EXAMPLE:9"},
      {"another user", "http://v@P.EXAMPLE:9", "", "http://v@P.EXAMPLE:9"},
      {"back with a password", "http://v@P.EXAMPLE:9", "x:y@z", "http://v:x%3Ay%40z@P.EXAMPLE:9"},
      {"another host", "http://v@q.example:9", "", "http://v@q.example:9"},
      {"empty proxy clears, password ignored", "", "pw", ""},
  };
  netSettings net(path(), log.log());
  for (const Case& s : steps) {
    ASSERT_TRUE(net.Update(s.proxy, s.password)) << s.name;
    EXPECT_EQ(net.Proxy(), s.want) << s.name;
    EXPECT_EQ(base::ReadFileLimited(path(), 4096).value(), R"({"proxy":")" + s.want + "\"}\n") << s.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(base::Dir(path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  for (const std::string& bad : {std::string(257, 'x'), std::string("a\tb"), std::string("\xff")}) {
    base::Status s = net.Update("p:1", bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(messageOf(s.error()), "422 代理密码不能带控制字符，最长 256 个字符。");
  }
  EXPECT_TRUE(net.Update("p:1", std::string(256, 'x')));
  // 86 characters of three bytes each are 258 bytes: the limit counts bytes.
  std::string wide;
  for (int i = 0; i < 86; ++i) wide += "密";
  EXPECT_FALSE(net.Update("p:1", wide));
}

TEST_F(NetFile, LoadingNeverFailsAndAFailedSaveChangesNothing) {
  struct Case {
    std::string name, content, want, warning;
  };
  const Case cases[] = {
      {"valid", R"({"proxy":"P:1"})", "http://P:1", ""},
      {"not json", "{", "", "the network settings are not valid JSON; using none"},
      {"wrong shape", R"({"proxy":1})", "", "the network settings are not valid JSON; using none"},
      {"invalid proxy", R"({"proxy":"socks5://p:1"})", "", "the saved network proxy is not valid; using none"},
  };
  ASSERT_TRUE(base::MkdirAll(base::Dir(path()), 0700));
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path(), c.content, 0600));
        netSettings net(path(), log.log());
    EXPECT_EQ(net.Proxy(), c.want) << c.name;
    if (!c.warning.empty()) {
      EXPECT_THAT(textOf(log), HasSubstr(c.warning)) << c.name;
    }
    EXPECT_EQ(base::ReadFileLimited(path(), 4096).value(), c.content) << c.name << ": rewritten at load";
  }
  {
    netSettings missing(tmp.path() + "/nowhere/network.json", log.log());
    EXPECT_EQ(missing.Proxy(), "");
    netSettings memory("", log.log());
    ASSERT_TRUE(memory.SetProxy("p:2"));
    EXPECT_EQ(memory.Proxy(), "http://p:2");
  }
  // A file where the folder should be: the save fails, memory keeps the old value.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/blocked", "", 0600));
  netSettings blocked(tmp.path() + "/blocked/network.json", log.log());
  base::Status s = blocked.SetProxy("p:3");
  ASSERT_FALSE(s);
  EXPECT_EQ(messageOf(s.error()), "500 无法保存网络代理设置。");
  EXPECT_EQ(blocked.Proxy(), "");
}

// The routes, over the session fixture (a real set-up terminal holds the key).
class NetRoutes : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    ownerToken = fake.AddToken(owner.id);
    fp::User mira = fake.AddUser("Mira Member", "mira@example.test");
    fake.AddMember(ws.id, mira.id, "member", "mira", "mira");
    memberToken = fake.AddToken(mira.id);
    env["http_proxy"] = "http://envuser:envpw@env.example:8";
    build();
  }

  std::pair<int, nlohmann::json> call(const std::string& route, const std::string& token,
                                      const std::string& body = "", const std::string& key = "") {
    base::http::Request r = routeRequest(route);
    if (!token.empty()) r.headers().Set("Authorization", "Bearer " + token);
    if (!key.empty()) r.headers().Set("X-Dovrel-Setup-Key", key);
    if (!body.empty()) r.SetBody(body);
    return answered(Route(r));
  }

  std::string ownerToken, memberToken;
};

TEST_F(NetRoutes, SettingsPageNeverSeesThePasswordAndSessionsGetTheProxy) {
  auto [status, got] = call("GET /dovrel/api/settings/network", ownerToken);
  ASSERT_EQ(status, 200) << got;
  EXPECT_EQ(got, nlohmann::json::parse(R"({"proxy":"","has_password":false,"env_proxy":"http://envuser:•••@env.example:8"})"));

  std::tie(status, got) = call("PUT /dovrel/api/settings/network", ownerToken,
                               R"({"proxy":"u@p.example:3128","password":"s3cret"})");
  ASSERT_EQ(status, 200) << got;
  EXPECT_EQ(got["proxy"], "http://u@p.example:3128");
  EXPECT_EQ(got["has_password"], true);
  EXPECT_THAT(got.dump(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(base::ReadFileLimited(root + "/var/network.json", 4096).value(),
            "{\"proxy\":\"http://u:s3cret@p.example:3128\"}\n");
  EXPECT_THAT(textOf(log), Not(HasSubstr("s3cret")));

  launchRequest req;
  req.session.id = "ab";
  req.argv = {{"/bin/sh"}};
  dovrelapi::HolderSpec spec = svc->holderSpec("00000000", "/e", req);
  EXPECT_EQ(spec.env.at("HTTPS_PROXY"), "http://u:s3cret@p.example:3128");
  EXPECT_EQ(spec.env.at("no_proxy"), "localhost,127.0.0.1,::1");

  // The page saves the same proxy again without knowing the password; then clears it.
  std::tie(status, got) = call("PUT /dovrel/api/settings/network", ownerToken, R"({"proxy":"u@p.example:3128"})");
  EXPECT_EQ(got["has_password"], true);
  std::tie(status, got) = call("PUT /dovrel/api/settings/network", ownerToken, "");
  ASSERT_EQ(status, 200) << got;
  EXPECT_EQ(got["proxy"], "");
  EXPECT_FALSE(svc->holderSpec("00000000", "/e", req).env.contains("HTTPS_PROXY"));

  struct Refusal {
    std::string name, token, body;
    int status;
    std::string code;
  };
  const Refusal refusals[] = {
      {"no credential", "", R"({"proxy":"p:1"})", 401, "not_logged_in"},
      {"not json", ownerToken, "{", 400, "invalid_request"},
      {"socks", ownerToken, R"({"proxy":"socks5://p:1"})", 422, "invalid_request"},
      // The proxy carries the owner's sessions too: a member's would reach them.
      {"a member", memberToken, R"({"proxy":"p:1"})", 403, "not_owner"},
  };
  for (const Refusal& c : refusals) {
    std::tie(status, got) = call("PUT /dovrel/api/settings/network", c.token, c.body);
    EXPECT_EQ(status, c.status) << c.name << " " << got;
    EXPECT_EQ(got["code"], c.code) << c.name;
  }
  EXPECT_EQ(svc->net().Proxy(), "");
  ASSERT_TRUE(base::RemoveAll(home));
  std::tie(status, got) = call("GET /dovrel/api/settings/network", ownerToken);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(got["code"], "home_missing");
}

TEST_F(NetRoutes, SetupKeySavesOnceAndOnlyFromARunningSetupTerminal) {
  launchRequest req = request("--echo\n");
  req.argv = {{"/bin/sh", "-c", "sleep 60"}};
  req.setup = true;
  req.setupKey = newSetupKey();
  ASSERT_EQ(req.setupKey.size(), 32u);
  auto l = startLive(req);
  ASSERT_TRUE(l);

  auto put = [&](const std::string& key, const std::string& body) {
    return call("PUT /dovrel/api/setup/claude/proxy", "", body, key);
  };
  for (const std::string& key : {std::string(), std::string("wrong"), std::string(32, '0')}) {
    auto [status, got] = put(key, R"({"proxy":"p:1"})");
    EXPECT_EQ(status, 403) << key;
    EXPECT_EQ(got["message"], "只有安装终端可以这样保存代理。");
  }
  // A refused proxy keeps the key valid, so that the script can try again.
  auto [status, got] = put(req.setupKey, R"({"proxy":"socks5://p:1"})");
  EXPECT_EQ(status, 422) << got;
  std::tie(status, got) = put(req.setupKey, R"({"proxy":"127.0.0.1:3128"})");
  ASSERT_EQ(status, 200) << got;
  EXPECT_EQ(base::ReadFileLimited(root + "/var/network.json", 4096).value(), "{\"proxy\":\"http://127.0.0.1:3128\"}\n");
  std::tie(status, got) = put(req.setupKey, R"({"proxy":"127.0.0.1:3129"})");
  EXPECT_EQ(status, 403) << got;
  EXPECT_EQ(svc->net().Proxy(), "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
