/*
 * Exercises the release query, the download and the whole tree replacement against local servers
 * and temporary directories. The query and download tests compare exact error texts, so a change
 * of wording in the code shows up here. HttpsSite serves redirect chains over TLS, while Releases
 * stands for a release site on plain http. The replacement tests build an Install, take a Plan
 * from it whose callbacks write into the Install, run Apply, and then compare the recorded calls
 * and states with what lies on disk.
 */
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "selfhost/internal/update/update.h"
#include "selfhost/internal/update/update_testing.h"
#include "testkit/tlstest/tlstest.h"

namespace lumbrant::update {
namespace {

using namespace std::chrono_literals;
using testing::Put;
using testing::Read;
using testing::Releases;
using testing::TempDir;
using E = testkit::releases::Entry;

const base::Context kBg = base::Context::Background();

TEST(Latest, ReadsTheSitesRelease) {
  Releases r;
  // Upper case on purpose: Latest has to hand the sum back in lower case, as the check on
  // rel->sha256 below expects.
  const std::string sum(64, 'A');
  // A path with or without a leading slash is put on the site's root, not below /api/releases; a
  // full URL passes through untouched.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"/packages/x.tar.gz", r.site.URL() + "/packages/x.tar.gz"},
      {"packages/x.tar.gz", r.site.URL() + "/packages/x.tar.gz"},
      {"https://cdn.example/x.tar.gz", "https://cdn.example/x.tar.gz"},
  };
  for (const auto& c : cases) {
    r.site.SetRelease({{"version", "0.2.0"}, {"url", c.url}, {"sha256", sum}, {"notes", "better"}});
    // The null client makes Latest build its own, and both trailing slashes must go, or the joined
    // URLs would hold "//".
    auto rel = Latest(kBg, nullptr, r.site.URL() + "//");
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(rel->url, c.want);
    EXPECT_EQ(rel->sha256, std::string(64, 'a'));
    EXPECT_EQ(rel->notes, "better");
  }
  EXPECT_EQ(r.site.Requests().back().Header("Accept"), "application/json");

  // One digit short of 64 in the first record, no url in the second: both have to end in the same
  // message.
  for (auto bad : {nlohmann::ordered_json{{"version", "0.2.0"}, {"url", "/x"}, {"sha256", std::string(63, 'a')}},
                   nlohmann::ordered_json{{"version", "0.2.0"}, {"sha256", sum}}}) {
    r.site.SetRelease(bad);
    EXPECT_EQ(Latest(kBg, nullptr, r.site.URL()).error().message(), "the site's release information is incomplete");
  }
  r.site.SetRelease(nullptr);
  EXPECT_EQ(Latest(kBg, nullptr, r.site.URL()).error().message(), r.site.URL() + "/api/releases/latest: HTTP 404");
}

// An https server for localhost that answers each path from a table: a status with the Location
// it names (a redirect), or 200 with a body. It counts the requests of each path.
class HttpsSite {
 public:
  // The default status fits a plain body; the handler starts from 404 instead, which is what a
  // path without a route gets.
  struct Answer {
    int status = 200;
    std::string text;  // the Location of a redirect, else the body
  };

  // Makes a throwaway authority and a certificate for "localhost", writes both PEM files because
  // OpenSSL loads them by path, then starts the server. The EXPECT checks don't stop the
  // constructor, so a failure in one step can show again in later ones.
  HttpsSite() {
    auto made = testkit::tlstest::CA::Make(dir_.path());
    EXPECT_TRUE(made);
    ca_ = std::move(*made);
    auto issued = ca_->Issue({"localhost"}, base::Now() + 24h);
    EXPECT_TRUE(issued);
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / "chain.pem", issued->chain, 0600));
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / "key.pem", issued->key, 0600));
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, (dir_ / "chain.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    server_ = std::make_unique<base::http::Server>([this](base::http::Request& r, base::http::ResponseWriter& w) {
      // The answer is copied out under the lock and written after it is released, so a slow client
      // does not hold up Route or Hits.
      Answer a{404, ""};
      {
        std::lock_guard lock(mu_);
        ++hits_[r.path()];
        if (auto it = routes_.find(r.path()); it != routes_.end()) a = it->second;
      }
      if (a.status >= 300 && a.status < 400) w.header().Set("Location", a.text);
      w.WriteHeader(a.status);
      if (a.status == 200) (void)w.Write(a.text);
    });
    // Port 0 lets the system choose a free port, which is read back from the address after its
    // last colon.
    auto addr = server_->ListenTLS("127.0.0.1:0", {.context = ctx_});
    EXPECT_TRUE(addr);
    url_ = "https://localhost:" + addr->substr(addr->rfind(':') + 1);
  }
  ~HttpsSite() {
    // The server was given ctx_ and its handler uses the routes and counters, so it goes before
    // the context is freed and the members are destroyed.
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  const std::string& URL() const { return url_; }
  // Returns a client that trusts the site's authority.
  std::unique_ptr<base::http::Client> Client() const {
    // The certificate's authority exists just for this test, so a client without this file would
    // refuse the handshake.
    return std::make_unique<base::http::Client>(base::http::ClientOptions{.ca_file = ca_->RootsPath()});
  }
  void Route(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never requested gets an entry with 0 here, so the caller needs no separate
    // lookup.
    return hits_[path];
  }

 private:
  TempDir dir_;
  std::unique_ptr<testkit::tlstest::CA> ca_;
  SSL_CTX* ctx_ = nullptr;
  std::string url_;
  std::mutex mu_;
  std::map<std::string, Answer> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;       // guarded by mu_
  std::unique_ptr<base::http::Server> server_;
};

// The release query and the download follow the site's redirects (relative or absolute, a
// bounded number of them) to https addresses only.
TEST(Download, FollowsHttpsRedirectsOnly) {
  HttpsSite site;
  Releases plain;  // a site on plain http
  const std::string bytes(300000, 'p');
  const std::string sum = base::Sha256Hex(bytes);
  plain.site.AddPackage("p.tar.gz", bytes);
  // The query takes two hops: a path on the same host, then a full URL. The release it ends at
  // names its package by path.
  site.Route("/api/releases/latest", {302, "/v2/latest"});
  site.Route("/v2/latest", {308, site.URL() + "/v3/latest"});
  site.Route("/v3/latest", {200, R"({"version":"0.3.0","url":"/pkg/a.tar.gz","sha256":")" + sum + R"("})"});
  // The package takes two more hops: "b.tar.gz" is resolved beside /pkg/a.tar.gz, and the next
  // Location starts with "//", so it brings host and port but takes the scheme of the answering
  // URL.
  site.Route("/pkg/a.tar.gz", {307, "b.tar.gz"});
  site.Route("/pkg/b.tar.gz", {301, "//localhost:" + site.URL().substr(site.URL().rfind(':') + 1) + "/pkg/c.tar.gz"});
  site.Route("/pkg/c.tar.gz", {200, bytes});
  // Leads from https to a package that does exist on the plain site with the right sum, so nothing
  // but the scheme rule can make this download fail.
  site.Route("/down", {302, plain.site.URL() + "/packages/p.tar.gz"});
  site.Route("/loop", {302, "/loop"});

  const auto client = site.Client();
  auto rel = Latest(kBg, client.get(), site.URL());
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->version, "0.3.0");
  EXPECT_EQ(rel->url, site.URL() + "/pkg/a.tar.gz");  // a path is on the site asked, not where it led

  TempDir dir;
  struct Case {
    // An empty error means the download must succeed and leave the package's bytes in the file.
    std::string url, error;
  } cases[] = {
      {rel->url, ""},
      {site.URL() + "/down",
       site.URL() + "/down: redirect to \"" + plain.site.URL() + "/packages/p.tar.gz\" refused: only https is followed"},
      {site.URL() + "/loop", site.URL() + "/loop: stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto s = Download(kBg, client.get(), c.url, dir / "p.tar.gz", sum, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.url << ": " << s.error().message();
      EXPECT_EQ(Read(dir / "p.tar.gz"), bytes);
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(plain.Fetches("p"), 0u);  // the downgrade was never sent
  // The first request plus ten followed redirects make 11; the eleventh answer is again a redirect
  // and ends the fetch.
  EXPECT_EQ(site.Hits("/loop"), 11);
}

// Downloads the same bytes with and without an announced length, then tries a sum that does not
// match and a package that does not exist.
TEST(Download, HashesWhatItWrites) {
  Releases r;
  std::string bytes(700000, 'x');
  const std::string sum = base::Sha256Hex(bytes);
  r.site.AddPackage("known", bytes);
  // Without Content-Length the total stays at -1 in the progress calls, while the received count
  // still reaches 700000.
  r.site.AddPackage("unknown", bytes, {.announce_length = false});
  TempDir dir;
  for (const char* name : {"known", "unknown"}) {
    std::vector<std::pair<int64_t, int64_t>> calls;
    // The sum is passed in upper case: Download lowers it before it compares.
    auto s = Download(kBg, nullptr, r.site.URL() + "/packages/" + name, dir / name, base::ToUpper(sum),
                      [&](int64_t got, int64_t total) { calls.emplace_back(got, total); });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Read(dir / name), bytes);
    // At least one call comes from the first piece of the body and one from the end of the
    // download. How many lie between depends on timing, so the exact count is not checked.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().first, 700000);
    EXPECT_EQ(calls.back().second, std::string(name) == "known" ? 700000 : -1);
  }
  auto wrong = Download(kBg, nullptr, r.site.URL() + "/packages/known", dir / "w", std::string(64, '0'), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "下载的包 sha256 对不上（得到 " + sum + "，应是 " + std::string(64, '0') + "）");
  auto missing = Download(kBg, nullptr, r.site.URL() + "/packages/none", dir / "m", sum, nullptr);
  EXPECT_EQ(missing.error().message(), r.site.URL() + "/packages/none: HTTP 404");
}

// The server sends 50000 of 100000 bytes and goes quiet. After 300ms the watch cancels the
// request, and the error must tell of the stall rather than of the cancelled request. The sum
// passed in is never compared.
TEST(Download, GivesUpOnAStalledServer) {
  Releases r;
  r.site.AddPackage("stalls", std::string(100000, 'x'), {.stall_after = 50000});
  TempDir dir;
  auto s = Download(kBg, nullptr, r.site.URL() + "/packages/stalls", dir / "p", std::string(64, '0'), nullptr,
                    {.stall = 300ms});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "下载停住了：300ms 没有收到数据，已放弃");
}

// An install home with the machine's own files and a record of what the plan's callbacks did.
struct Install {
  Releases releases;
  TempDir dir;
  std::string home = dir / "home";
  std::vector<State> states;
  std::vector<std::string> calls;
  // Set to 1, the new tree fails and the previous one starts; set to 2, both fail.
  int start_failures = 0;  // the next starts that fail

  // credentials.json is left out, so an update also meets a carried file that is missing.
  Install() {
    Put(home + "/bin/lumbrant", "old");
    Put(home + "/config.json", "{\"name\":\"m\"}");
    Put(home + "/machine-id", "id-1");
  }

  // The callbacks hold a pointer to this Install, which therefore has to outlive the plan. The
  // trailing slash on home makes Apply clean the path before it derives the sibling names.
  Plan plan(const Release& rel) {
    return Plan{
        .home = home + "/",
        .release = rel,
        .report = [this](const State& s) { states.push_back(s); },
        .stop = [this] { calls.push_back("stop"); return base::Ok(); },
        .start = [this]() -> base::Status {
          // Reads the readme through home, so the entry shows which tree lay there at the moment
          // of the start.
          calls.push_back("start " + Read(home + "/share/readme"));
          // Counts down per start, so the calls after the last planned failure succeed.
          if (start_failures > 0) {
            --start_failures;
            return base::Fail("exit status 1：不行");
          }
          return base::Ok();
        },
        .verify = releases.Verify(),
        .check = CheckPackage(rel.version),
    };
  }
  // Folds runs of the same state into one. The number of "downloading" reports varies with timing,
  // so a test could not compare the raw list.
  std::vector<std::string> stateNames() const {
    std::vector<std::string> out;
    for (const auto& s : states) {
      if (out.empty() || out.back() != s.state) out.push_back(s.state);
    }
    return out;
  }
  // The suffix is appended as it stands: "/config.json" looks inside the tree, ".old" beside it.
  // Lstat also finds a symbolic link whose target is gone.
  bool exists(const std::string& suffix) const { return base::Lstat(home + suffix).has_value(); }
};

TEST(Apply, SwapsTheTreesAndStartsTheNewOne) {
  Install in;
  // Left over from an earlier attempt; Apply has to clear it, as it makes the .new directory
  // afresh.
  Put(in.home + ".new/stale", "left over");
  Release rel = in.releases.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
  auto s = Apply(kBg, in.plan(rel));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((std::vector<std::string>{"downloading", "verifying", "installing", "restarting", "done"}),
            in.stateNames());
  for (const auto& st : in.states) EXPECT_EQ(st.version, "0.2.0");
  // One stop, then one start that already sees the new readme: the trees were swapped between the
  // two.
  EXPECT_EQ((std::vector<std::string>{"stop", "start release 0.2.0\n"}), in.calls);
  EXPECT_EQ(Read(in.home + "/config.json"), "{\"name\":\"m\"}");
  EXPECT_EQ(Read(in.home + "/machine-id"), "id-1");
  // A carried file that the old tree lacked is not made up in the new one.
  EXPECT_FALSE(in.exists("/credentials.json"));
  EXPECT_FALSE(in.exists(".old"));
  EXPECT_FALSE(in.exists(".new"));
  EXPECT_FALSE(in.exists(".update.tar.gz"));

  // Kept on request, and replaced by the next update.
  Release next = in.releases.Publish("0.3.0", testkit::releases::InstallPackage("0.3.0"));
  Plan p = in.plan(next);
  p.keep_old = true;
  ASSERT_TRUE(Apply(kBg, p));
  // The first update removed its .old tree, so what is found here is the 0.2.0 tree that the
  // second update moved aside.
  EXPECT_EQ(Read(in.home + ".old/share/readme"), "release 0.2.0\n");
}

TEST(Apply, RollsBackWhenTheNewTreeDoesNotStart) {
  Install in;
  Release rel = in.releases.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
  // The new tree's start fails and the one after the rollback succeeds.
  in.start_failures = 1;
  auto s = Apply(kBg, in.plan(rel));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kUpdateFailed));
  EXPECT_EQ(s.error().message(), "更新失败：新版本没能启动（exit status 1：不行），已退回旧版本；失败的那份留在 " +
                                     in.home + ".failed");
  EXPECT_EQ(Read(in.home + "/bin/lumbrant"), "old");
  EXPECT_EQ(Read(in.home + ".failed/share/readme"), "release 0.2.0\n");
  // The installed tree has no readme, so the second start records the text Read gives for a
  // missing file. That proves the previous tree was back at home before it was started.
  EXPECT_EQ((std::vector<std::string>{"stop", "start release 0.2.0\n", "stop", "start <open " + in.home +
                                                                               "/share/readme: no such file or directory>"}),
            in.calls);
  ASSERT_FALSE(in.states.empty());
  EXPECT_EQ(in.states.back().state, "error");
  EXPECT_TRUE(in.states.back().rolled_back);

  // Neither starts: still the mark, the previous tree in place.
  Install both;
  Release rel2 = both.releases.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
  // With both starts failing the message names both errors, and the trees must still have been
  // moved back.
  both.start_failures = 2;
  auto s2 = Apply(kBg, both.plan(rel2));
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().Is(kUpdateFailed));
  EXPECT_EQ(s2.error().message(), "更新失败：新版本没起来（exit status 1：不行），旧版本也起不来（exit status 1：不行）");
  EXPECT_EQ(Read(both.home + "/bin/lumbrant"), "old");
}

// Each case breaks the update at another stage before plan.stop. fetched tells whether the package
// may have been requested by then: an unsigned release has to be refused before a download.
TEST(Apply, FailuresBeforeTheStopLeaveTheInstallAlone) {
  struct Case {
    const char* name;
    std::function<Release(Releases&)> publish;
    std::string error;
    bool fetched;
  } cases[] = {
      {"unsigned",
       [](Releases& r) {
         Release rel = r.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
         rel.sig = "";
         return rel;
       },
       "这个版本没有签名，拒绝安装", false},
      {"wrong version inside",
       [](Releases& r) { return r.Publish("0.2.0", testkit::releases::InstallPackage("0.2.1")); },
       R"x(新包不完整或在这台机器上跑不起来：包里的版本是 "lumbrant 0.2.1 (test)"，不是 0.2.0)x", true},
      {"no lumbrantd",
       [](Releases& r) {
         auto entries = testkit::releases::InstallPackage("0.2.0");
         // Entries lie below "top/", yet the expected error names bin/lumbrantd: unpacking drops
         // that first directory.
         std::erase_if(entries, [](const E& e) { return e.name == "top/bin/lumbrantd"; });
         return r.Publish("0.2.0", entries);
       },
       "新包不完整或在这台机器上跑不起来：缺少 bin/lumbrantd", true},
      {"hostile archive",
       [](Releases& r) { return r.Publish("0.2.0", {E::File("top/../../evil", "x")}); },
       R"(解包失败：包里的路径 "top/../../evil" 在目录之外)", true},
      {"tampered package",
       [](Releases& r) {
         Release rel = r.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
         // Replaces the bytes under the published name after the release was made, so the release
         // still carries the sum of the first package.
         r.site.AddPackage("0.2.0.tar.gz", "other bytes");
         return rel;
       },
       "", true},
  };
  for (const auto& c : cases) {
    Install in;
    Release rel = c.publish(in.releases);
    auto s = Apply(kBg, in.plan(rel));
    ASSERT_FALSE(s) << c.name;
    // The message contains the sum that was computed, so this case compares just its beginning.
    if (c.error.empty()) {
      EXPECT_TRUE(s.error().message().starts_with("下载失败：下载的包 sha256 对不上")) << c.name;
    } else {
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(in.releases.Fetches("0.2.0"), c.fetched ? 1u : 0u) << c.name;
    // No recorded call means neither stop nor start ran.
    EXPECT_TRUE(in.calls.empty()) << c.name << ": the instance was never stopped";
    EXPECT_EQ(Read(in.home + "/bin/lumbrant"), "old") << c.name;
    EXPECT_FALSE(in.exists(".new")) << c.name;
    EXPECT_FALSE(in.exists(".update.tar.gz")) << c.name;
    ASSERT_FALSE(in.states.empty());
    EXPECT_EQ(in.states.back().state, "error");
    EXPECT_EQ(in.states.back().error, s.error().message());
    EXPECT_FALSE(in.states.back().rolled_back);
  }
}

TEST(Apply, WithoutAVerifierNothingHappens) {
  Install in;
  Release rel = in.releases.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
  Plan p = in.plan(rel);
  // An empty verifier counts as a refusal, not as permission to skip the check: the package is not
  // even fetched.
  p.verify = nullptr;
  EXPECT_EQ(Apply(kBg, p).error().message(), "更新没有配签名核对（程序错误），拒绝安装");
  EXPECT_EQ(in.releases.Fetches("0.2.0"), 0u);
}

TEST(Apply, AFailedStopLeavesTheTrees) {
  Install in;
  Release rel = in.releases.Publish("0.2.0", testkit::releases::InstallPackage("0.2.0"));
  Plan p = in.plan(rel);
  // By now the new tree is unpacked and checked. The failure must remove it and must come before
  // the first rename, hence neither .new nor .old exists afterwards.
  p.stop = [] { return base::Fail("lumbrantd did not stop within 2m0s"); };
  EXPECT_EQ(Apply(kBg, p).error().message(), "停不下正在运行的 lumbrant：lumbrantd did not stop within 2m0s");
  EXPECT_EQ(Read(in.home + "/bin/lumbrant"), "old");
  EXPECT_FALSE(in.exists(".new"));
  EXPECT_FALSE(in.exists(".old"));
}

}  // namespace
}  // namespace lumbrant::update
