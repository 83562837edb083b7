/*
 * Checks the sync code against a real Git host, a fake platform and temporary directories. The
 * pure helpers are tested with tables. The Sync fixture clones a fresh repository for each test,
 * registers it as a work copy and builds Syncers whose clock, log and moved heads the test can
 * steer or read. Its tests then change the clone or the directories, run a sync, a notice or an
 * inspection, and compare the result with the host, the requests the platform received and the
 * log. Listing the code directories and running jobs are tested without the fixture.
 */
#include "research/internal/worksync/worksync.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "research/internal/dovrelapi/platform_testing.h"
#include "research/internal/workcopy/repo.h"
#include "testkit/githost/githost.h"

namespace dovrel::worksync {
namespace {

using namespace std::chrono_literals;
using dovrelapi::RepoSync;
using dovrelapi::WorkCopy;

base::ZonedTime at(base::Time t, int offset = 0) { return base::ZonedTime{t, offset}; }

TEST(SameSync, ComparesEveryFigureAndInstantsAcrossZones) {
  base::Time t0 = base::Now();
  RepoSync a{.head = "h1", .ahead = 1, .dirty = false, .pushed_at = at(t0), .error = ""};
  // Each lambda copies a and alters a single field, so the name of a failing case tells which
  // comparison broke. The zone case alters only the offset and must still compare equal.
  struct Case {
    const char* name;
    SyncMap old, now;
    bool same;
  } cases[] = {
      {"equal", {{".", a}}, {{".", a}}, true},
      {"same instant, other zone", {{".", a}}, {{".", [&] { auto b = a; b.pushed_at = at(t0, 3600); return b; }()}}, true},
      {"pushed_at only on one side", {{".", a}}, {{".", [&] { auto b = a; b.pushed_at.reset(); return b; }()}}, false},
      {"other head", {{".", a}}, {{".", [&] { auto b = a; b.head = "h2"; return b; }()}}, false},
      {"other error", {{".", a}}, {{".", [&] { auto b = a; b.error = "diverged"; return b; }()}}, false},
      {"other dirty", {{".", a}}, {{".", [&] { auto b = a; b.dirty = true; return b; }()}}, false},
      {"other key", {{".", a}}, {{"lib", a}}, false},
      {"more entries", {{".", a}}, {{".", a}, {"lib", a}}, false},
      {"both empty", {}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSync(c.old, c.now), c.same) << c.name;
}

TEST(ValidRepoDir, OnlyPathsInsideTheCopy) {
  for (const char* ok : {".", "lib", "vendor/lib", "a.b"}) EXPECT_TRUE(ValidRepoDir(ok)) << ok;
  // The list reaches each refusal in ValidRepoDir: "", "/etc" and "a\\b" fail the first check,
  // "lib/", "a//b" and "lib/../.." differ from their clean form, and ".." and "../x" are clean but
  // hold a ".." element.
  for (const char* bad : {"", "..", "../x", "lib/../..", "/etc", "lib/", "./lib", "a//b", "a\\b", "a/./b"}) {
    EXPECT_FALSE(ValidRepoDir(bad)) << bad;
  }
}

// A Git host, a fake platform and a team root with one work copy of one repository.
class Sync : public dovrelapi::PlatformTest {
 protected:
  // The host is started once for the whole suite; the tests stay apart because each creates a
  // repository of its own on it.
  static void SetUpTestSuite() {
    hostRoot_ = *base::MakeTempDir("", "githost-*");
    // release() gives up the smart pointer's ownership, so the static raw pointer owns the host
    // until TearDownTestSuite deletes it.
    host_ = std::move(*testkit::githost::Host::Start(hostRoot_)).release();
  }
  static void TearDownTestSuite() {
    // The host goes before the directory it was started on.
    delete host_;
    (void)base::RemoveAll(hostRoot_);
  }

  void SetUp() override {
    // The base fixture is set up first because copy_ below takes its workspace and issue ids from
    // seed.
    PlatformTest::SetUp();
    dir_ = *base::MakeTempDir("", "worksync-*");
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MkdirAll(home_, 0700));
    // The credential helper below reads this file. The temporary stream closes at the end of the
    // statement, so the token is on disk before the clone asks for it.
    std::ofstream(dir_ + "/token") << host_->options().token << "\n";
    // Test names are unique within the suite, which makes the lower-cased name a unique repository
    // name.
    repo_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : repo_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(host_->CreateRepo("alpha", repo_));
    // The inline helper answers only Git's "get" request and leaves quietly for the others. The
    // home is new and empty, so the name and address that a commit needs are given here as well.
    git_ = workcopy::Git{
        .Home = home_,
        .Cmd = workcopy::Group,
        .Config = {{"credential." + host_->URL() + ".helper",
                    "!f() { test \"$1\" = get || exit 0; echo username=lumbrant; printf 'password=%s\\n' \"$(cat '" +
                        dir_ + "/token')\"; }; f"},
                   {"user.name", "Member"},
                   {"user.email", "member@example.org"}}};
    path_ = dir_ + "/projects/alpha/code/dev-1";
    // Only the parent is made; the clone creates path_ itself.
    ASSERT_TRUE(base::MkdirAll(dir_ + "/projects/alpha/code", 0755));
    auto cloned = git_.Clone(ctx, host_->RepoURL("alpha", repo_), path_, "exp/dev-1", "");
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();

    copy_.id = "7f0c3a52-9d0e-4d0b-8f5e-0a4c4f7e6b11";
    copy_.workspace_id = seed.workspace.id;
    copy_.issue_id = seed.issues[0].id;
    copy_.project = "alpha";
    copy_.dir_name = "dev-1";
    copy_.path = path_;
    copy_.branch = "exp/dev-1";
    copy_.status = "active";
    copy_.repos = {{.name = "code", .dir = ".", .gitea_owner = "alpha", .gitea_repo = repo_, .base_branch = "main",
                    .base_commit = cloned->BaseCommit}};
    // Sync patches the copy by its id, so the platform has to know it before a test starts.
    store(copy_);
    // The clock stands still until a test moves now_, which lets push times be compared exactly.
    now_ = base::Now();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  void store(const WorkCopy& c) { fake.PutWorkCopy(dovrelapi::ToJSON(c)); }

  // Every call builds a new Syncer from the fixture's present state. Its callbacks hold this, so
  // it must not outlive the test.
  Syncer syncer() {
    return Syncer{.ProjectsDir = dir_ + "/projects",
                  .Home = home_,
                  .Git = git_,
                  .API = &client,
                  .Now = [this] { return now_; },
                  .Log = base::Logger(base::Logger::Options{.level = base::Level::kDebug, .sink = [this](std::string_view l) {
                    std::lock_guard lock(logMu_);
                    log_ += l;
                  }}),
                  .Moved = [this](const base::Context&, const WorkCopy&, const std::string& dir, const std::string& head) {
                    moved_.push_back(dir + "@" + head);
                  },
                  .CloneBase = host_->URL()};
  }

  // A failed ASSERT in here returns from this helper only: the test is marked failed but its body
  // runs on.
  void commit(const std::string& file) {
    std::ofstream(path_ + "/" + file) << file << "\n";
    ASSERT_TRUE(git_.Run(ctx, path_, {"add", file}));
    ASSERT_TRUE(git_.Run(ctx, path_, {"commit", "--quiet", "-m", file}));
  }
  std::string head() { return *git_.Run(ctx, path_, {"rev-parse", "HEAD"}); }
  size_t patches() { return fake.RequestsTo("PATCH /api/dovrel/internal/work-copies/{id}").size(); }
  size_t count(const std::string& needle) {
    std::lock_guard lock(logMu_);
    size_t n = 0;
    for (size_t at = log_.find(needle); at != std::string::npos; at = log_.find(needle, at + 1)) ++n;
    return n;
  }

  static inline testkit::githost::Host* host_ = nullptr;
  static inline std::string hostRoot_;
  std::string dir_, home_, repo_, path_;
  workcopy::Git git_;
  WorkCopy copy_;
  base::Time now_;
  std::mutex logMu_;
  std::string log_;
  std::vector<std::string> moved_;
};

TEST_F(Sync, PushesReportsAndNoticesTheMovedHead) {
  // One commit that the host lacks gives the sync something to push.
  commit("a.txt");
  SyncOutcome out = syncer().Sync(ctx, copy_, path_, false);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.pushed, 1);
  EXPECT_EQ(out.problems, 0);
  EXPECT_EQ(patches(), 1u);  // never reported before: reported though not forced
  const RepoSync& s = out.copy.sync.at(".");
  EXPECT_EQ(s.head, head());
  // The figure describes the state after the push, so the new commit no longer counts as ahead.
  EXPECT_EQ(s.ahead, 0);
  ASSERT_TRUE(s.pushed_at.has_value());
  // Turning the clock's time into local time changes the zone, not the instant.
  EXPECT_EQ(s.pushed_at->time, now_);
  // copy_ has no recorded state, so the first head differs from the empty old one and the callback
  // fires.
  EXPECT_EQ(moved_, std::vector<std::string>{path_ + "@" + head()});
  // ls-remote asks the host, so this shows that the commit arrived and not merely that Sync
  // counted a push.
  EXPECT_EQ(*git_.Run(ctx, path_, {"ls-remote", "origin", "refs/heads/exp/dev-1"}), head() + "\trefs/heads/exp/dev-1");
}

// A member's copy whose configuration names programs everywhere it can: the sync (a push, an
// autopush round) and the push of run tags run none of them, and push to the service's address
// of the repository, not to the copy's remote.
TEST_F(Sync, AMembersGitConfigurationRunsNothing) {
  const std::string marks = dir_ + "/marks";
  ASSERT_TRUE(base::MkdirAll(marks, 0755));
  // A script that runs leaves a file named like itself without ".sh". The closing cat passes its
  // input through, as a filter is expected to.
  auto script = [&](const std::string& name) {
    const std::string path = marks + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\ntouch '" << marks << "/" << name << "'\ncat\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // a.txt is committed while the configuration is still plain; the attributes and drivers come
  // afterwards.
  commit("a.txt");
  // Without attributes Git would not pick the drivers named "evil"; this line ties every path to
  // them.
  std::ofstream(path_ + "/.gitattributes") << "* filter=evil diff=evil merge=evil\n";
  std::ofstream(path_ + "/.git/included") << "[filter \"inc\"]\n\tclean = " << script("included-clean") << "\n";
  // info/attributes takes precedence over .gitattributes, so .txt files use the filter defined in
  // the included file and other files the "evil" one.
  std::ofstream(path_ + "/.git/info/attributes") << "*.txt filter=inc\n";
  // Appending keeps the settings that the clone wrote, among them the remote.
  std::ofstream(path_ + "/.git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << script("fsmonitor") << "\n\tpager = " << script("pager")
      << "\n\tsshCommand = " << script("ssh") << "\n\taskPass = " << script("askpass")
      << "\n\talternateRefsCommand = " << script("alternates") << "\n"
      << "[credential]\n\thelper = !" << script("credential") << "\n"
      << "[credential \"" << host_->URL() << "\"]\n\thelper = !" << script("credential-url") << "\n"
      << "[remote \"origin\"]\n\tpushurl = ext::" << script("ext") << "\n"
      << "[protocol \"ext\"]\n\tallow = always\n"
      << "[protocol]\n\tallow = always\n"
      << "[filter \"evil\"]\n\tclean = " << script("clean") << "\n\tsmudge = " << script("smudge")
      << "\n\tprocess = " << script("process") << "\n\trequired = true\n"
      << "[diff]\n\texternal = " << script("diff-external") << "\n"
      << "[diff \"evil\"]\n\ttextconv = " << script("textconv") << "\n\tcommand = " << script("diff-command") << "\n"
      << "[merge \"evil\"]\n\tdriver = " << script("merge") << "\n"
      << "[include]\n\tpath = included\n";
  // A tracked file whose times changed but whose bytes did not: the status reads it again.
  ASSERT_EQ(::utimes((path_ + "/a.txt").c_str(), nullptr), 0);
  // This add and commit already run under the hostile configuration, so the marks checked below
  // cover git_.Run as well as Sync.
  commit("b.txt");
  ASSERT_TRUE(git_.Run(ctx, path_, {"tag", "run/1"}));

  SyncOutcome out = syncer().Sync(ctx, copy_, path_, true);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.copy.sync.at(".").error, "");
  EXPECT_EQ(out.pushed, 1);
  EXPECT_EQ(PushRunTags(ctx, git_, host_->URL(), copy_, path_), "");
  // The directory holds the scripts and whatever they touched: had clean.sh run, there would be a
  // file "clean", which lacks the suffix.
  auto names = base::ReadDirNames(marks);
  ASSERT_TRUE(names);
  for (const std::string& n : *names) EXPECT_TRUE(n.ends_with(".sh")) << n << " ran";
  // The push reached the host, where the tag is too.
  auto remote = git_.Run(ctx, host_->RepoDir("alpha", repo_), {"rev-parse", "refs/heads/exp/dev-1", "refs/tags/run/1"});
  ASSERT_TRUE(remote) << remote.error().message();
  // rev-parse prints one line per ref in the order asked. The tag is a lightweight one, so it
  // resolves to the commit itself.
  EXPECT_EQ(*remote, head() + "\n" + head());

  // An address rewrite cannot be undone on the command line: fetches and pushes are refused.
  commit("c.txt");
  std::ofstream(path_ + "/.git/config", std::ios::app) << "[url \"ext::" << script("rewrite") << "\"]\n\tinsteadOf = "
                                                       << host_->URL() << "\n";
  // The refusal is expected as the repository's own error in the reported state.
  out = syncer().Sync(ctx, copy_, path_, true);
  EXPECT_NE(out.copy.sync.at(".").error.find("rewrites addresses"), std::string::npos) << out.copy.sync.at(".").error;
  // The directory is read again because the rewrite script was added after the first listing.
  names = base::ReadDirNames(marks);
  for (const std::string& n : *names) EXPECT_TRUE(n.ends_with(".sh")) << n << " ran";
}

TEST_F(Sync, ReportsUnchangedStateOnlyWhenForcedOrAnHourOld) {
  SyncOutcome first = syncer().Sync(ctx, copy_, path_, true);
  ASSERT_FALSE(first.error);
  WorkCopy copy = first.copy;
  // The check time is set from the test clock, so the ages below are exact.
  copy.sync_checked_at = at(now_);
  moved_.clear();
  // The forced sync above sent a patch of its own; clearing the requests makes the counts below
  // start at 0.
  fake.ClearRequests();

  now_ += 59min;
  EXPECT_FALSE(syncer().Sync(ctx, copy, path_, false).error);
  EXPECT_EQ(patches(), 0u);
  EXPECT_TRUE(moved_.empty());  // the head did not move
  // The age is now exactly 60 minutes, which is the first value that counts as an hour old.
  now_ += 1min;
  EXPECT_FALSE(syncer().Sync(ctx, copy, path_, false).error);
  EXPECT_EQ(patches(), 1u);
  // copy was not replaced by the last answer, so its check time is still the original one and its
  // age is 0 again. Only force can explain the second patch.
  now_ -= 60min;
  EXPECT_FALSE(syncer().Sync(ctx, copy, path_, true).error);
  EXPECT_EQ(patches(), 2u);
}

TEST_F(Sync, HomeMissingAndBadRepoDirsAreProblemsWithoutGit) {
  WorkCopy copy = copy_;
  // The second repository leads out of the copy, so it must be a problem whether or not the home
  // exists.
  copy.repos.push_back({.name = "evil", .dir = "../../../etc", .gitea_owner = "alpha", .gitea_repo = "x"});
  // These made-up figures could not come from the clone, so finding them later proves they were
  // carried over.
  copy.sync["."] = RepoSync{.head = "old", .ahead = 2, .pushed_at = at(now_ - 1h)};
  store(copy);
  SyncOutcome out = syncer().Sync(ctx, copy, path_, false);
  ASSERT_FALSE(out.error);
  // With the home present only the outside directory is a problem; "." is synced by Git as usual.
  EXPECT_EQ(out.problems, 1);
  EXPECT_NE(out.copy.sync.at("../../../etc").error, "");

  // The rounds below start again from copy with its "old" figures, not from the answer of the sync
  // above.
  ASSERT_TRUE(base::RemoveAll(home_));
  for (int round = 0; round < 2; ++round) {
    out = syncer().Sync(ctx, copy, path_, false);
    ASSERT_FALSE(out.error);
    // Both repositories count now: "." for the missing home, and the other for its directory,
    // which Sync checks before it looks at the home.
    EXPECT_EQ(out.problems, 2);
    const RepoSync& s = out.copy.sync.at(".");
    EXPECT_EQ(s.error, kHomeMissing);
    EXPECT_EQ(s.head, "old");  // the last figures stay
    EXPECT_EQ(s.ahead, 2);
    ASSERT_TRUE(s.pushed_at.has_value());
    // The second round gets the state reported by the first, as a real next sync would, so its old
    // error equals the new one.
    copy = out.copy;
  }
  // The same problem on a later round is counted but logged once.
  EXPECT_EQ(count("error=\"" + std::string(kHomeMissing) + "\""), 1u);
}

TEST_F(Sync, GoneDirectoryIsMarkedRemovedOnlyWhileProjectsExist) {
  ASSERT_TRUE(base::RemoveAll(path_));
  // Moving the whole projects directory away imitates an unmounted team root.
  ASSERT_TRUE(base::Rename(dir_ + "/projects", dir_ + "/unmounted"));
  SyncOutcome out = syncer().Sync(ctx, copy_, path_, false);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(kProjectsMissing));
  EXPECT_EQ(patches(), 0u);
  EXPECT_EQ(fake.WorkCopy(copy_.id)->value("status", ""), "active");

  ASSERT_TRUE(base::Rename(dir_ + "/unmounted", dir_ + "/projects"));
  // The call is the same as before; only the projects directory is back, and that alone turns the
  // error into a removal.
  out = syncer().Sync(ctx, copy_, path_, false);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.copy.status, "removed");
  EXPECT_EQ(out.copy.removed_reason, "missing");
}

TEST_F(Sync, StaleCardNoticeSaysHowFarTheBranchMoved) {
  // Taken before the two commits below, so the card's commit is an ancestor of the new head: 2
  // commits ahead and none gone, which picks the wording with a number.
  std::string cardSha = head();
  std::string card = fake.AddCard(copy_.issue_id, cardSha, "warmup");
  commit("a.txt");
  commit("b.txt");
  NoticeStaleCard(ctx, client, git_, base::Logger(), copy_, path_, head());
  // One item per member of the workspace, all alike.
  auto inbox = fake.Inbox();
  ASSERT_FALSE(inbox.empty());
  EXPECT_EQ(inbox[0]["type"], "dovrel_card");
  EXPECT_EQ(inbox[0]["title"], "卡落后");
  EXPECT_EQ(inbox[0]["issue_id"], copy_.issue_id);
  EXPECT_EQ(inbox[0]["body"], "实验 warmup 的分支比方法卡多了 2 个提交（卡在 " + cardSha.substr(0, 8) +
                                  "）。在节点页的\"卡\"标签点\"重新生成\"，旧卡会留着。");
  // Noticed once: the next move asks again and gets no card.
  commit("c.txt");
  NoticeStaleCard(ctx, client, git_, base::Logger(), copy_, path_, head());
  EXPECT_EQ(fake.Inbox().size(), inbox.size());

  // An undeliverable notice gives the claim back.
  fake.SetFault("POST /api/dovrel/internal/inbox", {.status = 500, .body = "{}"});
  std::string second = fake.AddCard(copy_.issue_id, cardSha, "warmup");
  NoticeStaleCard(ctx, client, git_, base::Logger(), copy_, path_, head());
  // The default is the opposite of what is expected, so a missing field fails the test too. The
  // next line does the same the other way round.
  EXPECT_EQ(fake.Card(second)->value("stale_noticed", true), false);
  // The first card's notice was delivered, so its claim must survive the failure of the second.
  EXPECT_EQ(fake.Card(card)->value("stale_noticed", false), true);
}

TEST_F(Sync, AStaleCardsCommitReachesGitOnlyAsACommitID) {
  // A revision expression or an option from the platform is no commit: Git is not asked, and
  // the notice says only that the branch moved.
  commit("a.txt");
  // With two commits on top of the clone "HEAD~2" is a valid revision: had it reached Git, the
  // notice would speak of 2 commits.
  commit("b.txt");
  for (const std::string sha : {"HEAD~2", "--all", "HEAD"}) {
    SCOPED_TRACE(sha);
    size_t before = fake.Inbox().size();
    fake.AddCard(copy_.issue_id, sha, "warmup");
    NoticeStaleCard(ctx, client, git_, base::Logger(), copy_, path_, head());
    auto inbox = fake.Inbox();
    // An item goes to each member, so the number may grow by more than one; the newest stands
    // last.
    ASSERT_GT(inbox.size(), before);
    // These values are at most 8 characters long, so the cut for display leaves them whole.
    EXPECT_EQ(inbox.back()["body"], "实验 warmup 的分支动了（卡在 " + sha.substr(0, 8) +
                                        "）。在节点页的\"卡\"标签点\"重新生成\"，旧卡会留着。");
  }
}

TEST_F(Sync, LocalChangesCountWhatRemovalWouldLose) {
  LocalChangesResult none = LocalChanges(ctx, git_, copy_, path_);
  ASSERT_FALSE(none.error);
  EXPECT_TRUE(none.changes.empty());

  // An untracked file is enough to make the copy dirty, with no commit involved.
  std::ofstream(path_ + "/untracked.txt") << "x\n";
  LocalChangesResult dirty = LocalChanges(ctx, git_, copy_, path_);
  ASSERT_EQ(dirty.changes.size(), 1u);
  // The exact text also fixes the key order, which follows the field list in recordOf.
  EXPECT_EQ(base::MarshalJSON(ToJSON(dirty.changes[0])).value_or(""), R"({"repo_dir":".","dirty":true,"unpushed":0})");

  // With the file gone the copy is clean again, so the next result rests on the two commits alone.
  ASSERT_TRUE(base::Remove(path_ + "/untracked.txt"));
  commit("a.txt");
  commit("b.txt");
  LocalChangesResult unpushed = LocalChanges(ctx, git_, copy_, path_);
  ASSERT_EQ(unpushed.changes.size(), 1u);
  EXPECT_FALSE(unpushed.changes[0].dirty);
  EXPECT_EQ(unpushed.changes[0].unpushed, 2);

  WorkCopy bad = copy_;
  // The valid repository comes first and is inspected; the run then stops at this one and names
  // its directory as registered.
  bad.repos.push_back({.name = "evil", .dir = "../dev-2"});
  LocalChangesResult refused = LocalChanges(ctx, git_, bad, path_);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.failedDir, "../dev-2");
}

TEST(WorkDirs, SortsDirectoriesFromOtherEntriesAndSkipsMain) {
  std::string root = *base::MakeTempDir("", "workdirs-*");
  for (const char* p : {"alpha", "beta"}) {
    ASSERT_TRUE(base::MkdirAll(root + "/projects/" + std::string(p) + "/code/main", 0755));
    std::ofstream(root + "/projects/" + std::string(p) + "/project.yaml")
        << "version: 1\nname: " << p << "\ntalvora_project: " << p << "\n";
  }
  // Created before alpha's entry, so the expected order has to come from sorting the full paths.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/beta/code/dev-2", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/projects/alpha/code/Dev-1", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/projects/nofile/code/dev-9", 0755));  // no project file
  std::ofstream(root + "/projects/alpha/code/notes.txt") << "x";
  // The link points at a directory, yet it must land among the others, because WorkDirs looks at
  // the entry itself and not at its target.
  ASSERT_EQ(::symlink("/tmp", (root + "/projects/alpha/code/link").c_str()), 0);

  CodeEntries e = WorkDirs(workcopy::Layout{root});
  EXPECT_EQ(e.dirs, (std::vector<std::string>{root + "/projects/alpha/code/Dev-1", root + "/projects/beta/code/dev-2"}));
  EXPECT_EQ(e.others, (std::vector<std::string>{root + "/projects/alpha/code/link", root + "/projects/alpha/code/notes.txt"}));
  (void)base::RemoveAll(root);
}

TEST(Jobs, RunAtOnceAndStopWithTheContext) {
  std::mutex mu;
  std::string lines;
  // Both job threads write to this sink, so the text needs a lock.
  base::Logger log(base::Logger::Options{.sink = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines += l;
  }});
  // These variables are declared before jobs and so destroyed after it; its destructor joins the
  // threads that use them.
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<int> a = 0, b = 0;
  Jobs jobs(log);
  // No tick can fall due within the test at a period of an hour, so a count of 1 shows the
  // immediate first run. It holds even if the other job cancels first, since a job looks at the
  // context only after its step.
  jobs.Start(ctx, "autopush", 1h, [&](const base::Context&) { ++a; });
  jobs.Start(ctx, "cleanup", 1h, [&](const base::Context&) {
    if (++b == 1) ctx.Cancel();  // the first step runs before any tick; the end stops the job
  });
  ctx.Wait();
  // Joining the threads makes the counters final and the log complete, so lines can be read below
  // without the lock.
  jobs.Wait();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  EXPECT_NE(lines.find("msg=\"job stopped\" job=autopush"), std::string::npos) << lines;
  EXPECT_NE(lines.find("msg=\"job stopped\" job=cleanup"), std::string::npos) << lines;
}

}  // namespace
}  // namespace dovrel::worksync
