// The work-copy jobs and the status route, run in process against the stand-in platform and a
// Git host, with the service clock under the test's control.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"
#include "testkit/slowlink/slowlink.h"

namespace dovrel::dovreld::workcopies {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Drives the jobs by calling one round at a time, without start, so no loop runs behind a test.
// The fixture joins a platform, a Git host and a team root on disk to the real service, with a
// clock that stands still so that expiry can be set to the nanosecond. Tests make copies through
// the service, change their records on the platform directly, run a round, and read the result
// from the status route, the host's branches, the disk and the collected log.
class Jobs : public ::testing::Test {
 protected:
  // The platform and the host start first, because the settings take their addresses, key and
  // token.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(fake_, "lab", "DEV");
    ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/git", 0755));
    auto host = testkit::githost::Host::Start(tmp_.path() + "/git");
    ASSERT_TRUE(host.has_value());
    host_ = std::move(*host);
    ASSERT_TRUE(host_->CreateRepo("demo", "demo-code"));
    root_ = tmp_.path() + "/root";
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects/demo/code/main", 0755));
    ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/home", 0755));
    std::ofstream(root_ + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
    std::ofstream(tmp_.path() + "/token") << host_->options().token;
    ::chmod((tmp_.path() + "/token").c_str(), 0600);

    cfg_.TeamRoot = root_;
    cfg_.Owner = "zhang";
    cfg_.Home = tmp_.path() + "/home";
    cfg_.GiteaTokenFile = tmp_.path() + "/token";
    cfg_.ServiceKey = fake_.service_key();
    cfg_.WorkspaceSlug = "lab";
    cfg_.GiteaURL = std::string(base::TrimRight(host_->URL(), "/"));
    cfg_.CloneBase = cfg_.GiteaURL;
    // Half a second over, to show that the status cuts the period to whole seconds.
    cfg_.AutopushInterval = std::chrono::duration_cast<base::Duration>(90.5s);
    cfg_.CleanupInterval = 1h;
    cfg_.RetentionDays = 14;
    auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = 30s});
    // The slow-link test changes cfg_ after this point and relies on the service seeing the
    // change.
    core_ = std::make_unique<core::workService>(cfg_, *base::URL::Parse(fake_.URL()), http, log_,
                                                dovreld::testing::MapLookup(env_), clock_);
    work_ = std::make_unique<copyService>(*core_, nullptr, nullptr, "");
    // No upload cleanup and no publish or sweep steps are given.
    jobs_ = std::make_unique<jobs>(*work_, nullptr, log_);
  }

  // Makes the owner's copy of DEV-1 with a label, through planning and creation.
  dovrelapi::WorkCopy make(const std::string& label) {
    dovrelapi::Credential cred{.Bearer = seed_.owner_token};
    auto plan = work_->planCreate(ctx_, cred, "DEV-1", "", label, "", "");
    EXPECT_TRUE(plan.has_value()) << plan.error().message();
    auto made = work_->create(ctx_, *plan);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // A failed creation gives an empty copy, so the caller goes on with blank fields after the
    // failure is recorded.
    return made ? made->copy : dovrelapi::WorkCopy{};
  }

  // Reads the figures as a member would see them. The answer goes through text into a plain json
  // value, which sorts its keys, so key order plays no part in these comparisons.
  json status() {
    Request r("GET", "/dovrel/api/status");
    r.headers().Set("Authorization", "Bearer " + seed_.member_token);
    base::Result<core::caller> c = core_->authenticate(r);
    EXPECT_TRUE(c.has_value());
    auto a = work_->handleStatus(ctx_, c.value_or(core::caller{}), {});
    EXPECT_TRUE(a.has_value());
    return a ? json::parse(base::MarshalJSON(a->Value).value_or("null")) : json();
  }

  bool logged(std::string_view text) {
    // Background pushes write log lines from their own threads, so reading takes the same mutex as
    // the sink.
    std::lock_guard lock(mu_);
    return lines_.find(text) != std::string::npos;
  }

  // Asks the host's repository on disk, not the copy's remote, so a slow link does not delay it. A
  // branch that does not exist gives an empty string.
  std::string remoteHead(const std::string& branch) {
    auto out = core_->git().Run(ctx_, host_->RepoDir("demo", "demo-code"),
                                {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
    return out.value_or("");
  }

  // Sets the merge on the platform's record directly; no real merge takes place.
  void setMerged(const std::string& id, base::Time at) {
    ASSERT_TRUE(fake_.UpdateWorkCopy(id, [&](auto& w) {
      w["state"] = "merged";
      w["merged_at"] = base::FormatRFC3339Nano(at, base::Zone::kUTC);
    }));
  }

  dovreld::testing::TempDir tmp_;
  testkit::fakeplatform::Platform fake_;
  testkit::fakeplatform::Seeded seed_;
  std::unique_ptr<testkit::githost::Host> host_;
  std::string root_;
  workConfig cfg_;
  base::Time now_ = base::Now();
  base::ManualClock clock_{now_};  // the service's clock: it stands still
  dovreld::testing::Env env_{{"PATH", "/usr/bin:/bin"}};
  std::unique_ptr<core::workService> core_;
  std::mutex mu_;
  std::string lines_;
  base::Logger log_{base::Logger::Options{.level = base::Level::kDebug, .sink = [this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_ += l;
  }}};
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<copyService> work_;
  // Declared last and so destroyed first: its destructor joins pushes that still use the service,
  // the log and the host above.
  std::unique_ptr<jobs> jobs_;
};

TEST_F(Jobs, StatusStartsEmptyAndShowsThePeriodInWholeSeconds) {
  json s = status();
  EXPECT_EQ(s, json::parse(R"({"enabled":true,
    "autopush":{"last_run_at":null,"interval_seconds":90,"pushed":0,"errors":0},
    "cleanup":{"last_run_at":null,"removed":0,"kept_local_changes":0},
    "scan":{"last_run_at":null,"unregistered":[]}})"));
}

TEST_F(Jobs, AutopushSkipsABusyCopyAndTakesItNextRound) {
  dovrelapi::WorkCopy copy = make("");
  std::string path = copy.path;
  // An empty commit is enough to put the copy one step ahead of the host.
  ASSERT_TRUE(core_->git().Run(ctx_, path, {"commit", "--quiet", "--allow-empty", "-m", "work"}));
  std::string head = *core_->git().Run(ctx_, path, {"rev-parse", "HEAD"});
  {
    // Stands for another operation on the copy. The round must skip it rather than wait, or this
    // test would hang.
    auto held = core_->locks().lock(path);
    jobs_->autopushOnce(ctx_);
  }
  EXPECT_TRUE(logged("autopush: work copy busy, skipped this round"));
  EXPECT_NE(remoteHead("exp/dev-1"), head);
  // The skipped copy counts neither as pushed nor, as the round still completes, does it stop the
  // figures from being set.
  EXPECT_EQ(status()["autopush"]["pushed"], 0);

  // The lock was released with the block above, so the same commit now goes.
  jobs_->autopushOnce(ctx_);
  EXPECT_EQ(remoteHead("exp/dev-1"), head);
  json s = status();
  EXPECT_EQ(s["autopush"]["pushed"], 1);
  EXPECT_FALSE(s["autopush"]["last_run_at"].is_null());
}

TEST_F(Jobs, APushThatOutlivesItsRoundGoesOnAndCountsInTheNextRound) {
  // The host behind a link of 150 kB/s, and a Git deadline of 1 s: a commit of 900 kB takes six
  // seconds to go, its round waits for it one.
  auto link = testkit::slowlink::Link::Start({.upstream = host_->URL().substr(7, host_->URL().size() - 8), .rate = 150'000});
  ASSERT_TRUE(link) << link.error().message();
  // Both addresses lead through the link, so the copy made below has it as the way to its host.
  cfg_.GiteaURL = "http://" + (*link)->addr();
  cfg_.CloneBase = cfg_.GiteaURL;
  dovrelapi::WorkCopy copy = make("");
  // Lowered after the copy is made, so creation over the slow link is not held to one second.
  cfg_.GitDeadline = 1s;
  ASSERT_TRUE(testkit::slowlink::WriteNoise(copy.path + "/data.bin", 900'000));
  const workcopy::Git g = core_->git();
  ASSERT_TRUE(g.Run(ctx_, copy.path, {"add", "data.bin"}));
  ASSERT_TRUE(g.Run(ctx_, copy.path, {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "--quiet", "-m", "data"}));
  const std::string head = *g.Run(ctx_, copy.path, {"rev-parse", "HEAD"});

  jobs_->autopushOnce(ctx_);
  EXPECT_TRUE(logged("autopush: work copy still syncing, left to go on in the background"));
  EXPECT_EQ(status()["autopush"]["pushed"], 0);
  // Meanwhile the copy is busy: a round skips it, and nothing of the push is counted yet.
  jobs_->autopushOnce(ctx_);
  EXPECT_TRUE(logged("autopush: work copy busy, skipped this round"));
  EXPECT_TRUE(base::Eventually([&] { return remoteHead("exp/dev-1") == head; }, 60s));
  // The branch moves on the host before the push's thread has finished. The log line comes after
  // the result is filed, so waiting for it makes the next round's count certain.
  EXPECT_TRUE(base::Eventually([&] { return logged("autopush: work copy pushed in the background"); }));
  // The round after the push ended counts it.
  jobs_->autopushOnce(ctx_);
  // The 1 is the carried result; the copy itself has nothing new to push in this round.
  EXPECT_EQ(status()["autopush"]["pushed"], 1);
  EXPECT_EQ(status()["autopush"]["errors"], 0);
  jobs_->autopushOnce(ctx_);
  // The carried result was taken out when it was counted, so it does not show twice.
  EXPECT_EQ(status()["autopush"]["pushed"], 0);
}

TEST_F(Jobs, CleanupExpiresMergedCopiesPastTheCutoffWithoutLosingWork) {
  // Worked out from the same still clock and the same 14 days as the service, so it equals the
  // service's own cutoff exactly.
  const base::Time cutoff = now_ - std::chrono::hours(24 * 14);
  dovrelapi::WorkCopy atCutoff = make("edge");
  dovrelapi::WorkCopy expired = make("old");
  dovrelapi::WorkCopy diverged = make("diverged");
  // Exactly at the cutoff is not past it, so this copy stays; the next one is a nanosecond older
  // and goes.
  setMerged(atCutoff.id, cutoff);
  setMerged(expired.id, cutoff - 1ns);
  setMerged(diverged.id, cutoff - 1h);
  // Clean on disk, but its branch went another way than Gitea's.
  ASSERT_TRUE(fake_.UpdateWorkCopy(diverged.id, [](auto& w) { w["sync"]["."]["error"] = "diverged"; }));
  // Another workspace's copy in the same team root is registered, so not a stray.
  ASSERT_TRUE(base::MkdirAll(root_ + "/projects/demo/code/other-1", 0755));
  // An existing record serves as the pattern, so that just the fields that matter here need
  // changing.
  auto foreign = nlohmann::ordered_json::parse(base::MarshalJSON(dovrelapi::ToJSON(atCutoff)).value());
  foreign["id"] = "0e6c0d9a-2b1f-4c53-9a43-5d1f0c3f4e21";
  // Another workspace keeps the record out of the copies this service handles, while the full list
  // still makes its directory known to the scan.
  foreign["workspace_id"] = "another-workspace";
  foreign["dir_name"] = "other-1";
  foreign["path"] = root_ + "/projects/demo/code/other-1";
  foreign["state"] = "";
  fake_.PutWorkCopy(foreign);

  jobs_->cleanupOnce(ctx_);
  EXPECT_EQ(fake_.WorkCopy(expired.id)->value("removed_reason", ""), "merged_expired");
  EXPECT_FALSE(base::Lstat(expired.path).has_value());
  for (const auto* kept : {&atCutoff, &diverged}) {
    EXPECT_EQ(fake_.WorkCopy(kept->id)->value("status", ""), "active") << kept->dir_name;
    EXPECT_TRUE(base::Stat(kept->path).has_value()) << kept->dir_name;
  }
  json s = status();
  EXPECT_EQ(s["cleanup"]["removed"], 1);
  // Just the diverged copy counts as kept: the one at the cutoff was never a candidate for
  // removal.
  EXPECT_EQ(s["cleanup"]["kept_local_changes"], 1);
  // The main directory made in SetUp is not reported either.
  EXPECT_EQ(s["scan"]["unregistered"], json::array());
  EXPECT_TRUE(logged("cleanup: merged work copy kept, has local changes"));

  // A copy listed as merged that is no longer merged when fetched afresh is left alone.
  ASSERT_TRUE(fake_.UpdateWorkCopy(diverged.id, [](auto& w) { w["state"] = ""; }));
  dovrelapi::WorkCopy reopened = make("reopened");
  setMerged(reopened.id, cutoff - 1h);
  nlohmann::ordered_json fresh = *fake_.WorkCopy(reopened.id);
  fresh["state"] = "";
  // The list still says merged, while the single fetch answers once with the state cleared, as if
  // the copy had been reopened between the two calls.
  fake_.SetFault("GET /api/dovrel/internal/work-copies/{id}",
                 {.status = 200, .body = base::MarshalJSON(fresh).value(), .times = 1});
  jobs_->cleanupOnce(ctx_);
  EXPECT_EQ(fake_.WorkCopy(reopened.id)->value("status", ""), "active");
  EXPECT_TRUE(base::Stat(reopened.path).has_value());
  s = status();
  // A copy left alone on the second look is in neither figure.
  EXPECT_EQ(s["cleanup"]["removed"], 0);
  EXPECT_EQ(s["cleanup"]["kept_local_changes"], 0);
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
