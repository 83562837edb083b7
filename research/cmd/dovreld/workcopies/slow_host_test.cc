// A Git host behind a slow link: a push that takes many times the Git deadline still gets there,
// on request and by the autopush, which neither starts it over each round nor holds the other
// copies back for it.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/cmd/dovreld/workcopies/program_testing.h"
#include "testkit/slowlink/slowlink.h"

namespace dovrel::dovreld::workcopies {
namespace {

using namespace std::chrono_literals;
using testing::Copies;
using testing::reply;
using base::Eventually;

// 2 MB at 200 kB/s: ten seconds on the link, five times the deadline (a deadline shorter than
// a busy host's pause before its answer would end Git that only waits its turn).
constexpr size_t kLarge = 2'000'000;
constexpr int64_t kRate = 200'000;

class SlowHost : public Copies {
 protected:
  // Starts dovreld with the Git host behind a link of kRate each way, a Git deadline of 2 s and
  // the autopush period given.
  void startBehindLink(const std::string& autopush) {
    const std::string host = host_->URL().substr(7, host_->URL().size() - 8);  // "http://<addr>/"
    auto link = testkit::slowlink::Link::Start({.upstream = host, .rate = kRate});
    ASSERT_TRUE(link) << link.error().message();
    link_ = std::move(*link);
    std::vector<std::string> e = env(autopush);
    for (std::string& v : e) {
      if (v.starts_with("DOVREL_GITEA_URL=")) v = "DOVREL_GITEA_URL=http://" + link_->addr();
    }
    e.push_back("DOVREL_GIT_DEADLINE=2s");
    ASSERT_NO_FATAL_FAILURE(start(e));
  }

  // Commits size bytes that do not compress in dir; returns the new head.
  std::string commitData(const std::string& dir, size_t size) {
    EXPECT_TRUE(testkit::slowlink::WriteNoise(dir + "/data.bin", size));
    git(dir, {"add", "data.bin"});
    git(dir, {"commit", "--quiet", "-m", "data"});
    return git(dir, {"rev-parse", "HEAD"});
  }

  std::unique_ptr<testkit::slowlink::Link> link_;
};

TEST_F(SlowHost, APushOnRequestTakesAsLongAsItMoves) {
  ASSERT_NO_FATAL_FAILURE(startBehindLink("1h"));
  reply made = create({{"issue", "DEV-1"}}, seed_.owner_token);
  ASSERT_EQ(made.status, 201) << made.body.dump() << d_->Log();
  const std::string head = commitData(copyPath("dev-1"), kLarge);
  const int64_t before = link_->up();
  reply pushed = call("POST", "/dovrel/api/work-copies/" + made.body["work_copy"]["id"].get<std::string>() + "/push",
                      seed_.owner_token);
  ASSERT_EQ(pushed.status, 200) << pushed.body.dump() << d_->Log();
  EXPECT_EQ(pushed.body["work_copy"]["sync"]["."]["head"], head);
  EXPECT_EQ(remoteHead("exp/dev-1"), head);
  EXPECT_LT(link_->up() - before, static_cast<int64_t>(kLarge) * 3 / 2) << "sent once";
}

TEST_F(SlowHost, AutopushLeavesALongPushGoingAndPushesTheOthersMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(startBehindLink("1s"));
  reply large = create({{"issue", "DEV-1"}}, seed_.owner_token);
  ASSERT_EQ(large.status, 201) << large.body.dump() << d_->Log();
  reply small = create({{"issue", "DEV-1"}}, seed_.agent_token);
  ASSERT_EQ(small.status, 201) << small.body.dump() << d_->Log();
  const std::string smallDir = small.body["work_copy"]["dir_name"].get<std::string>();
  const std::string smallBranch = small.body["work_copy"]["branch"].get<std::string>();

  const int64_t before = link_->up();
  const std::string largeHead = commitData(copyPath("dev-1"), kLarge);
  commit(copyPath(smallDir), "small.txt");
  const std::string smallHead = git(copyPath(smallDir), {"rev-parse", "HEAD"});
  // The other copy's commit goes while the large push is still on its way.
  EXPECT_TRUE(Eventually([&] { return remoteHead(smallBranch) == smallHead; }, 60s)) << d_->Log();
  EXPECT_NE(remoteHead("exp/dev-1"), largeHead);
  EXPECT_TRUE(Eventually([&] { return remoteHead("exp/dev-1") == largeHead; }, 60s)) << d_->Log();
  EXPECT_LT(link_->up() - before, static_cast<int64_t>(kLarge) * 3 / 2) << "never started over";
  const std::vector<std::string> left = d_->Lines("left to go on in the background");
  // The small push may be left to go on too when the machine is busy; the large one always is.
  EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                          [&](const std::string& l) { return l.find(copyPath("dev-1")) != std::string::npos; }))
      << d_->Log();
  EXPECT_TRUE(d_->Lines("autopush: work copy failed").empty()) << d_->Log();
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
