// The real dovreld for end-to-end tests of work copies: the program started against the stand-in
// platform, a Git host and the dvc stand-in, with one managed project "demo" whose code
// repository holds DVC data.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/internal/workcopy/git.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace dovrel::dovreld::workcopies::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

using dovreld::testing::Dovreld;
using dovreld::testing::freeAddr;

// A status of 0 means that no HTTP answer came back at all, and a null body that the answer was
// not JSON, so a check on the status fails instead of crashing.
struct reply {
  int status = 0;
  json body;
  std::string code() const { return body.is_object() && body.contains("error") ? body["error"].value("code", "") : ""; }
  std::string message() const {
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
  }
};

using base::Eventually;

// SetUp prepares the platform, the Git host and the demo project but does not start the program,
// so that a test or a derived fixture can add projects or change env() before it calls start().
class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/git", 0755));
    auto host = testkit::githost::Host::Start(tmp_.path() + "/git");
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    ASSERT_TRUE(fake_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(fake_, "lab", "DEV");
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects/demo/code/main", 0755));
    ASSERT_TRUE(base::MkdirAll(root_ + "/etc", 0755));
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    testkit::dvc::ControlDir(home_);  // the dvc stand-in records its calls there
    std::ofstream(root_ + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
    token_ = root_ + "/etc/gitea-token";
    std::ofstream(token_) << host_->options().token << "\n";
    ::chmod(token_.c_str(), 0600);

    ASSERT_TRUE(host_->CreateRepo("demo", "demo-code"));
    // A repository with DVC data, so that every new copy runs dvc checkout.
    std::string seedDir = clone("seed");
    ASSERT_TRUE(base::MkdirAll(seedDir + "/.dvc", 0755));
    std::ofstream(seedDir + "/.dvc/config") << "[core]\n";
    git(seedDir, {"add", ".dvc/config"});
    git(seedDir, {"commit", "--quiet", "-m", "dvc"});
    // Work copies come from the host, so the commit must be pushed; in the local clone alone they
    // would not see it.
    git(seedDir, {"push", "--quiet", "origin", "main"});
  }

  // The environment of dovreld: work copies on, everything else off, jobs every hour unless the
  // test asks otherwise.
  std::vector<std::string> env(const std::string& autopush = "1h", const std::string& cleanup = "1h") const {
    // DOVREL_BIN_DIR has to be a string literal macro, since the compiler joins it to the literals
    // beside it. The two job intervals are passed as text, so a test can ask for short ones.
    return dovreld::testing::programEnv(fake_, {.addr = addr_,
                                                .root = root_,
                                                .home = home_,
                                                .sockets = tmp_.path(),
                                                .more = {"DOVREL_GITEA_URL=" + gitea(),
                                                         "DOVREL_GITEA_TOKEN_FILE=" + token_,
                                                         "DOVREL_DVC_BIN=" DOVREL_BIN_DIR "/dvc",
                                                         "DOVREL_PUBLISH_INTERVAL=0",
                                                         "DOVRELD_SPACE_SWEEP=0",
                                                         "DOVRELD_AUTOPUSH_INTERVAL=" + autopush,
                                                         "DOVRELD_CLEANUP_INTERVAL=" + cleanup}});
  }

  std::string gitea() const { return std::string(base::TrimRight(host_->URL(), "/")); }

  void start(std::vector<std::string> e) {
    // emplace destroys a Dovreld that is already there before it builds the new one, so a test can
    // restart the program on the same address and root.
    d_.emplace(tmp_.path(), std::move(e));
    ASSERT_TRUE(d_->AwaitHealthy()) << d_->Log();
  }
  void start() { start(env()); }

  reply call(const std::string& method, const std::string& path, const std::string& token,
             std::optional<json> body = std::nullopt) {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr_ + path};
    if (body) req.body = base::MarshalJSON(*body).value_or("");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto got = client_.Do(base::Context::Background(), req);
    if (!got) return {};
    reply r{.status = got->status};
    if (auto v = base::ParseJSON(got->body)) r.body = *v;
    return r;
  }
  reply get(const std::string& path, const std::string& token) { return call("GET", path, token); }
  reply create(const json& body, const std::string& token) { return call("POST", "/dovrel/api/work-copies", token, body); }

  // Git as a member outside the service would run it, against the host with its token.
  workcopy::Git runner() const {
    // The leading ! makes Git run the helper as a shell command with the operation added as an
    // argument. The function answers get with the name and token and exits quietly for store and
    // erase. The key holds the host's URL, so the helper serves that host alone. The user name and
    // email let commits work without a Git configuration in home_.
    return workcopy::Git{.Home = home_,
                         .Config = {{"credential." + host_->URL() + ".helper",
                                     "!f() { test \"$1\" = get || exit 0; echo username=lumbrant; echo password=" +
                                         host_->options().token + "; }; f"},
                                    {"user.name", "Tester"},
                                    {"user.email", "tester@example.org"}}};
  }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    auto out = runner().Run(base::Context::Background(), dir, std::move(args));
    // A failure is recorded but does not stop the test, as ASSERT cannot be used in a function
    // that returns a value; the caller then goes on with an empty string.
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }
  std::string clone(const std::string& name) {
    git(tmp_.path(), {"clone", "--quiet", host_->RepoURL("demo", "demo-code"), name});
    return tmp_.path() + "/" + name;
  }
  void commit(const std::string& dir, const std::string& file) {
    // The file holds its own name, so a second call for the same file on one branch changes
    // nothing and git commit fails.
    std::ofstream(dir + "/" + file) << file << "\n";
    git(dir, {"add", file});
    git(dir, {"commit", "--quiet", "-m", file});
  }
  // The head of a branch on the host, or "" when there is none.
  std::string remoteHead(const std::string& branch) {
    // The host's repository is asked directly, so no fetch is needed. This bypasses git() because
    // rev-parse fails for a missing branch, which here is an answer and not a test failure.
    auto out = runner().Run(base::Context::Background(), host_->RepoDir("demo", "demo-code"),
                            {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
    return out.value_or("");
  }
  std::string copyPath(const std::string& dir) const { return root_ + "/projects/demo/code/" + dir; }

  // Members are destroyed in reverse order, so the program in d_ goes before fake_ and tmp_, which
  // it uses.
  dovreld::testing::TempDir tmp_;
  testkit::fakeplatform::Platform fake_;
  testkit::fakeplatform::Seeded seed_;
  // The address is chosen once per fixture and shared by env() and call(), so a restarted program
  // is reached at the same place.
  std::string root_, home_, token_, addr_ = freeAddr();
  std::optional<Dovreld> d_;
  // No proxy from the environment may come between the test and a local address, and without
  // keep-alive a connection to a program that has since been restarted is not used again.
  base::http::Client client_{base::http::ClientOptions{.timeout = 60s, .env_proxy = false, .keep_alive = false}};
  std::unique_ptr<testkit::githost::Host> host_;
};

}  // namespace dovrel::dovreld::workcopies::testing
