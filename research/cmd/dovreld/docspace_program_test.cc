// Doc spaces from outside: the real dovreld with its sweep every second, real Git, the Git host
// (which checks the Basic header) as Gitea, and, for the turn end, a real session whose hook
// reports arrive on the activity route. A restart of dovreld makes its first push due at once,
// which is how the tests reach a push after the remote moved on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"
#include "testkit/holdclient/holdclient.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fp = testkit::fakeplatform;

class DocSpaceProgram : public ::testing::Test, protected testing::sessionStage {
 protected:
  // Returns the lines of text; none for an empty text.
  static std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    for (std::string_view l : base::Split(text, "\n")) out.emplace_back(l);
    return out;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareSessionStage());
    ASSERT_TRUE(base::MkdirAll(ownerHome() + "/.fakeagent/starts", 0700));
    auto h = testkit::githost::Host::Start(dir_ + "/git");
    ASSERT_TRUE(h) << h.error().message();
    git_ = std::move(*h);
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/gitea-token", git_->options().token + "\n", 0600));
    docs_ = root_ + "/projects/alpha/docs";
    gitDir_ = root_ + "/var/docs-git/alpha.git";
    path_ = "/usr/bin:/bin";
  }

  void TearDown() override {
    // Holders outlive dovreld: end the sessions a test left running.
    if (dovreld_) {
      for (const auto& r : fake_.Rows("sessions")) {
        if (r.value("status", "") != "running") continue;
        EXPECT_EQ(call("POST", "/dovrel/api/sessions/" + r["id"].get<std::string>() + "/end").status, 200);
      }
    }
    dovreld_.reset();
  }

  // Starts dovreld with the sweep every second and waits until it answers.
  void start(const std::string& owner = "zhang") {
    addr_ = testing::freeAddr();
    testing::ServiceEnv env = testing::sessionEnv(addr_, root_, home_, dir_);
    env.owner = owner;
    env.path = path_;
    env.more.insert(env.more.end(), {"DOVREL_GITEA_URL=" + git_->URL(), "DOVRELD_SPACE_SWEEP=1s"});
    launch(env);
  }
  // Stops dovreld as the supervisor does and keeps its log.
  void stop() {
    dovreld_->Signal(SIGTERM);
    ASSERT_TRUE(dovreld_->WaitExit(20s)) << dovreld_->Log();
    logs_ += dovreld_->Log();
    dovreld_.reset();
  }
  // Waits until the logs hold count lines with text.
  bool awaitLog(std::string_view text, size_t count) {
    return base::Eventually([&] { return logLines(text).size() >= count; }, 60s);
  }
  // Returns every log line so far, of earlier runs too, that holds text.
  std::vector<std::string> logLines(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& l : lines(logs_ + (dovreld_ ? dovreld_->Log() : ""))) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  void report(const std::string& session, const json& body) {
    reply r = call("POST", "/dovrel/api/sessions/" + session + "/activity", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
  // Runs git in dir as author; "<error>" when it fails.
  std::string git(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {},
                  const std::string& author = "Other") {
    base::ProcessSpec spec{.argv = {"git"}, .dir = dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                "GIT_AUTHOR_NAME=" + author, "GIT_AUTHOR_EMAIL=o@example.test", "GIT_COMMITTER_NAME=" + author,
                "GIT_COMMITTER_EMAIL=o@example.test"};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto out = base::Run(base::Context::Background().WithTimeout(1min), spec);
    if (!out) return "<" + out.error().message() + ">";
    std::string text = out->stdout_text;
    while (text.ends_with('\n')) text.pop_back();
    return text;
  }
  std::string spaceGit(std::vector<std::string> args) {
    return git(docs_, std::move(args), {"GIT_DIR=" + gitDir_, "GIT_WORK_TREE=" + docs_});
  }
  std::string remote() const { return git_->RepoDir("alpha", "alpha-docs"); }
  std::string remoteGit(std::vector<std::string> args) { return git(remote(), std::move(args)); }
  // "<author>|<subject>" of each commit of main, newest first; none while there is no main.
  std::vector<std::string> spaceLog() { return history(spaceGit({"log", "--format=%an|%s", "main"})); }
  std::vector<std::string> remoteLog() { return history(remoteGit({"log", "--format=%an|%s", "main"})); }
  static std::vector<std::string> history(const std::string& out) {
    return out.starts_with("<") ? std::vector<std::string>{} : lines(out);
  }
  // A clone of the host's repository, as another member's machine would have it.
  std::string cloneElsewhere() {
    const std::string url = "http://" + git_->options().user + ":" + git_->options().token + "@" +
                            git_->URL().substr(std::string_view("http://").size()) + "alpha/alpha-docs.git";
    const std::string other = dir_ + "/other";
    EXPECT_EQ(git(dir_, {"clone", "--quiet", url, other}), "");
    return other;
  }

  std::string docs_, gitDir_, path_;
  std::string logs_;  // the logs of earlier runs
  std::unique_ptr<testkit::githost::Host> git_;
};

TEST_F(DocSpaceProgram, TheSweepAndTheTurnEndCommitAndTheFirstRoundPushes) {
  ASSERT_TRUE(git_->CreateRepo("alpha", "alpha-docs", false));  // empty: no main yet
  write(docs_ + "/loose.md", "by hand\n");
  start();

  // The first round sets the space up on an unborn main, commits a root commit under the
  // configured identity and pushes it at once, the token going as a Basic header.
  ASSERT_TRUE(awaitLog("doc space pushed", 1)) << dovreld_->Log();
  EXPECT_THAT(remoteLog(), ElementsAre("zhang|docs: 1 file"));
  EXPECT_EQ(remoteGit({"rev-list", "--max-parents=0", "--count", "main"}), "1");
  EXPECT_EQ(base::ReadRegularFile(docs_ + "/.git").value_or(""), "gitdir: " + gitDir_ + "\n");
  EXPECT_THAT(git_->Requests(), Contains(HasSubstr(" basic")));

  // A busy session's file waits for the session's idle report; an unclaimed file written after
  // it shows that a sweep has passed it by.
  const std::string session = openSession();
  ASSERT_FALSE(session.empty());
  const std::string notes = docs_ + "/" + issue_.identifier + "/notes.md";
  report(session, {{"state", "busy"}, {"hook_event_name", "UserPromptSubmit"}});
  report(session, {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"path", notes}});
  write(notes, "by the agent\n");
  write(docs_ + "/later.md", "by hand\n");
  ASSERT_TRUE(base::Eventually([&] { return spaceGit({"ls-tree", "--name-only", "HEAD", "later.md"}) == "later.md"; },
                               60s))
      << dovreld_->Log();
  EXPECT_EQ(spaceGit({"ls-tree", "-r", "--name-only", "HEAD"}), "later.md\nloose.md");

  // The turn end commits the session's file under its member, at once.
  report(session, {{"state", "idle"}, {"hook_event_name", "Stop"}});
  ASSERT_TRUE(base::Eventually([&] { return spaceLog().size() == 3; }, 60s)) << dovreld_->Log();
  EXPECT_EQ(spaceLog().front(), "zhang|docs: 1 file (" + issue_.identifier + ")");
  EXPECT_EQ(spaceGit({"show", "HEAD:" + issue_.identifier + "/notes.md"}), "by the agent");
  // The round brings the space's own index to its commit right after moving HEAD: a look in
  // between sees the index one commit behind, so the test waits for the round's end.
  EXPECT_TRUE(base::Eventually([&] { return spaceGit({"status", "--porcelain"}).empty(); }, 60s))
      << "the space's own index follows the commits: " << spaceGit({"status", "--porcelain"});
  EXPECT_THAT(logLines("doc space committed"),
              Contains(HasSubstr("author=zhang files=1")));
  // The later commits wait for the push cadence: the remote still has the first one only.
  EXPECT_EQ(remoteLog().size(), 1u);
  EXPECT_TRUE(logLines("doc space: turn-end commit failed").empty()) << dovreld_->Log();
}

// Each member's session is committed under that member: a session opened while dovreld served
// mira keeps her name when the next dovreld, serving zhang, adopts it.
TEST_F(DocSpaceProgram, TwoMembersSessionsGiveACommitEach) {
  ASSERT_TRUE(git_->CreateRepo("alpha", "alpha-docs", false));
  start("mira");
  const std::string hers = openSession("dev-1");
  ASSERT_FALSE(hers.empty());
  stop();
  start("zhang");
  ASSERT_FALSE(logLines("msg=\"session adopted\" session=" + hers + " member=mira").empty()) << dovreld_->Log();
  const std::string his = openSession("dev-2");
  ASSERT_FALSE(his.empty());

  const std::string dir = docs_ + "/" + issue_.identifier;
  report(hers, {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"path", dir + "/hers.md"}});
  report(his, {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"path", dir + "/his.md"}});
  write(dir + "/hers.md", "mira\n");
  write(dir + "/his.md", "zhang\n");
  report(hers, {{"state", "idle"}});
  ASSERT_TRUE(base::Eventually([&] { return spaceLog().size() == 1; }, 60s)) << dovreld_->Log();
  report(his, {{"state", "idle"}});
  ASSERT_TRUE(base::Eventually([&] { return spaceLog().size() == 2; }, 60s)) << dovreld_->Log();
  const std::string key = issue_.identifier;
  EXPECT_THAT(spaceLog(), ElementsAre("zhang|docs: 1 file (" + key + ")", "mira|docs: 1 file (" + key + ")"));
  EXPECT_EQ(spaceGit({"show", "--name-only", "--format=", "HEAD~1"}), key + "/hers.md");
  EXPECT_EQ(spaceGit({"show", "--name-only", "--format=", "HEAD"}), key + "/his.md");
}

TEST_F(DocSpaceProgram, LocalCommitsAreReplayedOntoAMovedRemoteAndAConflictChangesNothing) {
  ASSERT_TRUE(git_->CreateRepo("alpha", "alpha-docs", true));  // main with a README
  start();
  // The empty space was checked out from the remote; a new file goes up with the next round.
  ASSERT_TRUE(base::Eventually([&] { return base::Stat(docs_ + "/README.md").has_value(); }, 60s)) << dovreld_->Log();
  write(docs_ + "/shared.md", "one\n");
  ASSERT_TRUE(awaitLog("doc space pushed", 1)) << dovreld_->Log();
  EXPECT_EQ(remoteLog().size(), 2u);
  stop();

  // Another clone moves the remote on; here a new file is written while dovreld is down.
  const std::string other = cloneElsewhere();
  write(other + "/remote.md", "from elsewhere\n");
  EXPECT_EQ(git(other, {"add", "remote.md"}), "");
  git(other, {"commit", "--quiet", "-m", "elsewhere"});
  EXPECT_EQ(git(other, {"push", "--quiet", "origin", "main"}), "");
  write(docs_ + "/local.md", "here\n");

  // The first push after the start is refused, the local commit is replayed on top and pushed.
  start();
  ASSERT_TRUE(awaitLog("doc space pushed", 2)) << dovreld_->Log();
  EXPECT_THAT(remoteLog(), ElementsAre("zhang|docs: 1 file", "Other|elsewhere", "zhang|docs: 1 file", "githost|first commit"))
      << "nothing of the remote is lost";
  EXPECT_EQ(spaceGit({"rev-parse", "HEAD"}), remoteGit({"rev-parse", "main"}));
  EXPECT_EQ(base::ReadRegularFile(docs_ + "/remote.md").value_or(""), "from elsewhere\n")
      << "the space's work tree moved along";
  EXPECT_EQ(spaceGit({"status", "--porcelain"}), "");
  EXPECT_EQ(logLines("push failed"), std::vector<std::string>{});
  stop();

  // Both sides change the same line: the replay is given up and the space stays as it was.
  EXPECT_EQ(git(other, {"pull", "--quiet", "--no-rebase", "origin", "main"}), "");
  write(other + "/shared.md", "theirs\n");
  git(other, {"commit", "--quiet", "-am", "theirs"});
  EXPECT_EQ(git(other, {"push", "--quiet", "origin", "main"}), "");
  const std::string remoteHead = remoteGit({"rev-parse", "main"});
  write(docs_ + "/shared.md", "ours\n");
  start();
  ASSERT_TRUE(base::Eventually([&] { return !logLines("conflict with the remote changes").empty(); }, 60s))
      << dovreld_->Log();
  EXPECT_THAT(logLines("conflict with the remote changes").front(),
              HasSubstr("msg=\"doc space: push failed, local commits are kept\""));
  EXPECT_EQ(spaceLog().front(), "zhang|docs: 1 file");
  EXPECT_EQ(spaceGit({"rev-parse", "HEAD~1"}), git(dir_, {"--git-dir=" + remote(), "rev-parse", "main~1"}))
      << "the local commit sits on the old remote head";
  EXPECT_EQ(base::ReadRegularFile(docs_ + "/shared.md").value_or(""), "ours\n");
  EXPECT_EQ(spaceGit({"status", "--porcelain"}), "");
  EXPECT_EQ(remoteGit({"rev-parse", "main"}), remoteHead);
  EXPECT_EQ(base::ReadDirNames(root_ + "/var/docs-git/.tmp").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{})
      << "the temporary work tree is gone";
  EXPECT_EQ(spaceGit({"worktree", "list", "--porcelain"}).find("rebase-"), std::string::npos);
}

// Without a token the rounds go on committing and each one warns that pushing is off; a file over
// the size limit stays out of every commit and is warned about once however many rounds pass.
TEST_F(DocSpaceProgram, CommitsGoOnWithoutATokenAndAFileOverTheLimitStaysOut) {
  ASSERT_TRUE(git_->CreateRepo("alpha", "alpha-docs", false));
  write(docs_ + "/first.md", "1\n");
  start();
  ASSERT_TRUE(awaitLog("doc space pushed", 1)) << dovreld_->Log();
  stop();

  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/gitea-token", " \n", 0600));
  write(docs_ + "/second.md", "2\n");
  write(docs_ + "/big.bin", std::string(10 * 1024 * 1024 + 1, 'b'));
  const size_t asked = git_->Requests().size();
  start();
  ASSERT_TRUE(awaitLog("doc spaces: pushing is off, no Gitea token", 3)) << dovreld_->Log();
  EXPECT_THAT(logLines("doc spaces: pushing is off, no Gitea token").front(),
              HasSubstr("token_file=" + root_ + "/etc/gitea-token"));
  EXPECT_THAT(spaceLog(), ElementsAre("zhang|docs: 1 file", "zhang|docs: 1 file"));
  EXPECT_EQ(spaceGit({"ls-tree", "-r", "--name-only", "HEAD"}), "first.md\nsecond.md");
  auto big = logLines("doc space: file over the size limit is not committed");
  ASSERT_EQ(big.size(), 1u) << dovreld_->Log();
  EXPECT_THAT(big[0], HasSubstr("file=big.bin bytes=10485761 limit=10485760"));
  EXPECT_EQ(remoteLog().size(), 1u);
  EXPECT_EQ(git_->Requests().size(), asked) << "nothing went to Gitea";
}

// A member commits by hand in the space while a commit round runs (between its tree and the
// update of HEAD, through a git on dovreld's PATH that does it then): the round's update fails,
// the member's commit stays, and the next round commits the file on top of it.
TEST_F(DocSpaceProgram, AHeadMovedDuringARoundFailsTheUpdateAndLosesNothing) {
  ASSERT_TRUE(git_->CreateRepo("alpha", "alpha-docs", false));
  const std::string bin = dir_ + "/bin", mark = dir_ + "/move-head";
  write(bin + "/git",
        "#!/bin/sh\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = commit-tree ] && [ -e " + mark + " ]; then\n"
        "    rm -f " + mark + "\n"
        "    echo by hand > \"$GIT_WORK_TREE/person.md\"\n"
        "    env -u GIT_INDEX_FILE /usr/bin/git add person.md || exit 99\n"
        "    env -u GIT_INDEX_FILE GIT_AUTHOR_NAME=Person /usr/bin/git commit --quiet -m 'by hand' || exit 99\n"
        "  fi\n"
        "done\n"
        "exec /usr/bin/git \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  write(mark, "");
  path_ = bin + ":/usr/bin:/bin";
  write(docs_ + "/a.md", "a\n");
  start();

  ASSERT_TRUE(base::Eventually([&] { return spaceLog().size() == 2; }, 60s)) << dovreld_->Log();
  EXPECT_FALSE(base::Lstat(mark)) << "the member's commit was made during the round";
  EXPECT_THAT(spaceLog(), ElementsAre("zhang|docs: 1 file", "Person|by hand"));
  EXPECT_EQ(spaceGit({"ls-tree", "-r", "--name-only", "HEAD"}), "a.md\nperson.md");
  EXPECT_TRUE(base::Eventually([&] { return spaceGit({"status", "--porcelain"}).empty(); }, 60s))
      << spaceGit({"status", "--porcelain"});
  auto failed = logLines("msg=\"doc space: commit failed\"");
  ASSERT_EQ(failed.size(), 1u) << dovreld_->Log();
  EXPECT_THAT(failed[0], HasSubstr("update-ref"));
}

// Card regeneration reaches the agent of the member's open session through its real holder: the
// prompt, then Enter as a keystroke of its own; but not while the agent waits for the member, whose
// answer the keys would be.
TEST_F(DocSpaceProgram, CardRegenerationTypesIntoTheMembersOpenSession) {
  const std::string typed = ownerHome() + "/typed";
  write(ownerHome() + "/.fakeagent/args", "--commands\n--record=" + typed + "\n");
  start();
  const std::string session = openSession();
  ASSERT_FALSE(session.empty());
  // What reached the agent, one entry a read.
  auto reads = [&] {
    std::vector<std::string> out;
    for (const std::string& line : lines(base::ReadRegularFile(typed).value_or(""))) {
      if (!line.empty()) out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  };
  // Steers the agent through the session's terminal and waits until the session shows the state.
  std::string sock;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/s")) {
    if (e.path().filename().string().starts_with(session)) sock = e.path().string() + "/sock";
  }
  auto agent = testkit::holdclient::Client::Dial(sock);
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE(agent->Send(dovrelapi::HoldRequest{.op = "attach", .proto = 1}));
  auto reportState = [&](const std::string& state) {
    EXPECT_TRUE(agent->SendInput("status state=" + state + "\r"));
    reply l;
    return base::Eventually([&] {
      l = call("GET", "/dovrel/api/sessions");
      return l.status == 200 && l.body["sessions"].size() == 1 && l.body["sessions"][0]["state"] == state;
    }, 20s);
  };

  ASSERT_TRUE(reportState("blocked"));
  std::vector<std::string> before = reads();
  reply r = call("POST", "/dovrel/api/cards/regenerate", {{"issue", issue_.id}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body["error"]["code"], "no_session") << r.body;
  EXPECT_EQ(reads(), before);

  ASSERT_TRUE(reportState("idle"));
  before = reads();
  r = call("POST", "/dovrel/api/cards/regenerate", {{"issue", issue_.id}});
  ASSERT_EQ(r.status, 200) << r.body << dovreld_->Log();
  EXPECT_EQ(r.body, json({{"session_id", session}, {"prompt", "请运行 lab card 重新生成方法卡"}}));
  std::vector<std::string> after;
  EXPECT_TRUE(base::Eventually([&] {
    after = reads();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), after.size())));
    return after.size() >= 2;
  }));
  EXPECT_EQ(after, (std::vector<std::string>{"请运行 lab card 重新生成方法卡", "\\x0d"}));

  // An issue key is no issue id.
  EXPECT_EQ(call("POST", "/dovrel/api/cards/regenerate", {{"issue", issue_.identifier}}).status, 400);
}

}  // namespace
}  // namespace dovrel::dovreld
