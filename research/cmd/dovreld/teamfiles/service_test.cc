// The file page's typed reads and caches, called in process against the stand-in platform.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"
#include "research/cmd/dovreld/teamfiles/teamfiles_testing.h"

namespace dovrel::dovreld::teamfiles {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Service = testing::ServiceTest;

// The clock is moved by hand, so the bound is tested to the second: an entry made at T still
// answers at T+29 and is asked for again at T+30, because callerFor takes an entry only while the
// time is strictly before its expiry.
TEST_F(Service, CallersAreCachedThirtySecondsRefusalsAndAgentsNever) {
  fake.ClearRequests();
  const dovrelapi::Credential cred{.Bearer = seed.owner_token};
  ASSERT_TRUE(fs->callerFor(ctx, cred));
  clock.at += std::chrono::seconds(29);
  ASSERT_TRUE(fs->callerFor(ctx, cred));
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 0u);  // still the entry SetUp made
  clock.at += std::chrono::seconds(1);
  auto again = fs->callerFor(ctx, cred);
  ASSERT_TRUE(again);
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 1u);
  EXPECT_EQ(again->Caller.short_name, "zhang");

  // Two rounds with the same token show that a refusal is not remembered: callerFor returns on an
  // agent before it reaches the line that stores the entry.
  for (int i = 0; i < 2; ++i) {
    auto agent = fs->callerFor(ctx, {.Bearer = seed.agent_token});
    ASSERT_FALSE(agent);
    const apiError* e = agent.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 403);
    EXPECT_EQ(e->Code, "agent_not_supported");
    EXPECT_EQ(e->Message, "agent 不能使用这个功能，请由成员本人操作。");
  }
  // One request came from the owner's expired entry and one from each agent round, 1 + 2 = 3. A
  // cached refusal would have left the count at 2.
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 3u);

  // The 401 comes from the platform's answer to whoami; callerFor hands that error on as it is.
  auto unknown = fs->callerFor(ctx, {.Bearer = "tlp_nobody"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().As<apiError>()->Status, 401);

  // A token the platform stops taking keeps the file page until its entry ends, 30 s after the
  // platform was asked; from then on every request asks again, and a refusal is never kept.
  fake.ClearRequests();
  // The clock has not moved since the owner was asked for again, so that entry has its full 30 s
  // left when the fault is set, and the 29 s step below stays inside it.
  fake.SetFault("GET /api/dovrel/whoami", {.status = 401});
  clock.at += std::chrono::seconds(29);
  EXPECT_TRUE(fs->callerFor(ctx, cred));
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 0u);
  // This second brings the entry to exactly 30 s, which counts as expired, so both rounds below
  // reach the platform and meet the fault.
  clock.at += std::chrono::seconds(1);
  for (int i = 0; i < 2; ++i) {
    auto revoked = fs->callerFor(ctx, cred);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().As<apiError>()->Status, 401);
  }
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 2u);
  fake.ClearFaults();
  // With the fault gone the same token works at once and without moving the clock, which it could
  // not do if either 401 had been stored.
  EXPECT_TRUE(fs->callerFor(ctx, cred));
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 3u);
}

TEST_F(Service, IssuesAreCachedSixtySecondsKnownOrNot) {
  fake.ClearRequests();
  const std::string known = seed.issues[0].identifier, second = seed.issues[1].identifier, unknown = "DEV-404";
  // The list repeats one identifier and holds an empty one. The answer has a single entry for the
  // repeated one, and the unknown identifier is absent from the map rather than present with empty
  // fields.
  auto first = fs->issueRefs(ctx, {known, unknown, known, ""});
  EXPECT_THAT(first, UnorderedElementsAre(Pair(known, ::testing::_)));
  EXPECT_EQ(first[known].title, "Load the training data");
  EXPECT_EQ(first[known].status, "todo");
  (void)fs->issueRefs(ctx, {unknown, known});
  // One request serves both calls, so the fact that DEV-404 does not exist was cached as well;
  // otherwise the second call would have asked about it again.
  EXPECT_EQ(calls("POST /api/dovrel/internal/issues/lookup"), 1u);

  // A failed lookup answers what was validly cached and caches nothing.
  fake.SetFault("POST /api/dovrel/internal/issues/lookup", {.status = 500, .body = "{}"});
  // Here known comes from the cache and second needs the lookup that fails. The caller gets the
  // part that is there instead of an error, so a listing can still be shown without some of its
  // issues.
  auto failed = fs->issueRefs(ctx, {known, second});
  EXPECT_THAT(failed, UnorderedElementsAre(Pair(known, ::testing::_)));
  EXPECT_EQ(Lines("fs: issue lookup failed").size(), 1u);
  fake.ClearFaults();
  // The failure left nothing behind for second, so it is asked for again: one request at the
  // start, one that failed and this one make 3.
  EXPECT_EQ(fs->issueRefs(ctx, {second}).size(), 1u);
  EXPECT_EQ(calls("POST /api/dovrel/internal/issues/lookup"), 3u);

  // The entry for DEV-404 dates from the first call and the clock has stood still since, so 60 s
  // is exactly its end. Asking for it shows that absent issues expire too.
  clock.at += std::chrono::seconds(60);
  (void)fs->issueRefs(ctx, {unknown});
  EXPECT_EQ(calls("POST /api/dovrel/internal/issues/lookup"), 4u);

  // More than a thousand identifiers go in batches.
  std::vector<std::string> many;
  // The loop makes 1001 identifiers, DEV-1000 to DEV-2000, one more than fits in a batch. That
  // takes two requests and brings the count from 4 to 6.
  for (int i = 1000; i < 2001; ++i) many.push_back("DEV-" + std::to_string(i));
  (void)fs->issueRefs(ctx, many);
  EXPECT_EQ(calls("POST /api/dovrel/internal/issues/lookup"), 6u);
}

TEST_F(Service, ListingShowsIssuesAgentsAndWhetherItIsWritable) {
  fsListResponse top = list("");
  EXPECT_FALSE(top.writable);
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(top.entries[0].name, "demo");
  EXPECT_EQ(top.entries[0].items, 3);  // code, docs, project.yaml

  const std::string i1 = seed.issues[0].identifier, i2 = seed.issues[1].identifier;
  fsListResponse code = list("demo/code");
  EXPECT_FALSE(code.writable);
  // Only the copy registered for an agent shows a name here, the agent's; the other copy, the main
  // checkout and the stray folder stay empty.
  EXPECT_EQ(by(code, &fsEntry::who), (std::map<std::string, std::string>{
                                         {"dev-1", ""}, {"helper-dev-2", "helper"}, {"main", ""}, {"stray", ""}}));
  EXPECT_EQ(issues(code), (std::map<std::string, std::string>{{"dev-1", i1 + " Load the training data"},
                                                              {"helper-dev-2", i2 + " Baseline run"},
                                                              {"main", "-"},
                                                              {"stray", "-"}}));

  fsListResponse docs = list("demo/docs");
  // Under docs the folder name itself must be an issue identifier. DEV-0, DEV-01 and dev-1 fail on
  // the zero, the leading zero and the lower case, while DEV-999 is well formed but has no issue
  // to show. Compare dev-1 under code, which gets its issue although its name is no identifier.
  EXPECT_EQ(issues(docs), (std::map<std::string, std::string>{{"DEV-0", "-"},
                                                              {"DEV-01", "-"},
                                                              {"DEV-1", i1 + " Load the training data"},
                                                              {"DEV-3", "DEV-3 Write up the results"},
                                                              {"DEV-999", "-"},
                                                              {"dev-1", "-"},
                                                              {"notes.md", "-"}}));
  ASSERT_TRUE(list("demo/docs/DEV-1").issue);
  EXPECT_EQ(list("demo/docs/DEV-1").issue->identifier, i1);
  EXPECT_FALSE(list("demo/docs/DEV-01").issue);
  fsListResponse copy = list("demo/code/dev-1");
  ASSERT_TRUE(copy.issue);
  EXPECT_EQ(copy.issue->identifier, i1);

  // Writing is allowed in a work copy and in folders below it, but not in the main checkout or in
  // docs, even for a caller who may write in the copy.
  EXPECT_TRUE(copy.writable);
  EXPECT_TRUE(list("demo/code/dev-1/a").writable);
  EXPECT_FALSE(list("demo/code/main").writable);
  EXPECT_FALSE(list("demo/docs").writable);
  // A plain member writes only in copies registered to them.
  EXPECT_FALSE(list("demo/code/dev-1", &member).writable);
  // The owner passes with the very same path below, so the refusal rests on who asks and not on
  // where the path leads.
  auto refused = fs->requireWritable(ctx, member, "demo/code/dev-1/a/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<apiError>()->Code, "read_only");
  EXPECT_TRUE(fs->requireWritable(ctx, owner, "demo/code/dev-1/a/x"));
  // The copy's own folder is refused as a target although its listing says writable: entries may
  // be made and changed inside it, while the folder itself is not the caller's to replace.
  EXPECT_FALSE(fs->requireWritable(ctx, owner, "demo/code/dev-1"));
}

TEST_F(Service, GitLettersInsideAWorkCopy) {
  fsListResponse copy = list("demo/code/dev-1");
  // Folder a shows "M" because it holds the modified c.txt, although its subfolder b has nothing
  // but an untracked file. The name with a space and a non-ASCII letter must reach its row
  // unescaped, or its letter would be lost.
  EXPECT_EQ(by(copy, &fsEntry::git), (std::map<std::string, std::string>{
                                         {"a", "M"}, {"data", ""}, {"naïve name.txt", "U"}, {"top.txt", ""}}));
  EXPECT_EQ(by(list("demo/code/dev-1/a"), &fsEntry::git),
            (std::map<std::string, std::string>{{"b", "U"}, {"c.txt", "M"}, {"keep.txt", ""}}));
  EXPECT_EQ(by(list("demo/code/dev-1/a/b"), &fsEntry::git), (std::map<std::string, std::string>{{"new.txt", "U"}}));
  // The four are a/c.txt, a/b/new.txt, "naïve name.txt" and data. The link is counted although its
  // row above carries no letter, so count cannot be worked out from the letters.
  EXPECT_EQ(fs->copyStatus(ctx, "demo/code/dev-1")->count, 4);  // data is an untracked link

  // The status is kept 5 s unless a write forgets it.
  write("projects/demo/code/dev-1/later.txt", "");
  // The new file is in the listing at once, since the folder is read afresh; what is up to 5 s old
  // is the Git status, which does not know the file yet and leaves its letter empty.
  EXPECT_EQ(by(list("demo/code/dev-1"), &fsEntry::git).count("later.txt"), 1u);
  EXPECT_EQ(by(list("demo/code/dev-1"), &fsEntry::git)["later.txt"], "");
  // A path outside the copy must leave the copy's status alone, so the letter is still missing
  // afterwards.
  fs->forgetStatus("demo/docs/notes.md");
  EXPECT_EQ(by(list("demo/code/dev-1"), &fsEntry::git)["later.txt"], "");
  // Naming one file drops the status of the whole copy that holds it: later.txt gets its letter
  // although the path given was c.txt.
  fs->forgetStatus("demo/code/dev-1/a/c.txt");
  EXPECT_EQ(by(list("demo/code/dev-1"), &fsEntry::git)["later.txt"], "U");
  write("projects/demo/code/dev-1/later2.txt", "");
  // The status was last read just before later2.txt was written, with the clock standing still
  // since, so at exactly 5 s it is already too old to be used.
  clock.at += std::chrono::seconds(5);
  EXPECT_EQ(by(list("demo/code/dev-1"), &fsEntry::git)["later2.txt"], "U");

  // Outside work copies there are no letters.
  EXPECT_EQ(by(list("demo/code/main"), &fsEntry::git), (std::map<std::string, std::string>{{"src", ""}, {"README.md", ""}}));
}

TEST_F(Service, StatusOutputIsReadLiterally) {
  copyStatus st;
  using namespace std::string_literals;
  // Records end in a zero byte. The s suffix is needed because a plain literal would be cut at the
  // first zero when turned into a string. Five records count: the ignored file and the lone "x",
  // too short to be a record, are skipped. Untracked files read "U", while a modification, a
  // deletion and an addition all read "M". The slash after nested is dropped so that the key
  // equals the name in a listing.
  st.parse("?? a/b/new.txt\0 M a/c.txt\0D  old name.txt\0A  新的.txt\0?? nested/\0!! ignored.o\0x\0"s);
  EXPECT_EQ(st.count, 5);
  EXPECT_EQ(st.files, (std::unordered_map<std::string, std::string>{{"a/b/new.txt", "U"},
                                                                    {"a/c.txt", "M"},
                                                                    {"old name.txt", "M"},
                                                                    {"新的.txt", "M"},
                                                                    {"nested", "U"}}));
  // The file a/b/new.txt marks both a/b and a as "U"; then a/c.txt raises a to "M" and leaves a/b
  // as it was.
  EXPECT_EQ(st.dirs, (std::unordered_map<std::string, std::string>{{"a/b", "U"}, {"a", "M"}}));
  // Whatever order Git reports in, a folder holding a change is "M".
  copyStatus reversed;
  // The same two records the other way round: the "U" that comes second must not lower the "M"
  // that a already has.
  reversed.parse(" M a/c.txt\0?? a/b/new.txt\0"s);
  EXPECT_EQ(reversed.dirs, st.dirs);
}

TEST_F(Service, AuthorsOfRepositoryFolders) {
  // A folder shows one author for all that lies below it: src holds a.py by Ann and b.py by Bob
  // and shows Bob.
  EXPECT_EQ(by(list("demo/code/main"), &fsEntry::who),
            (std::map<std::string, std::string>{{"src", "Bob"}, {"README.md", "Ann"}}));
  EXPECT_EQ(by(list("demo/code/main/src"), &fsEntry::who),
            (std::map<std::string, std::string>{{"a.py", "Ann"}, {"b.py", "Bob"}}));
  std::map<std::string, std::string> docs = by(list("demo/docs"), &fsEntry::who);
  EXPECT_EQ(docs["DEV-1"], "Cleo");
  EXPECT_EQ(docs["notes.md"], "Cleo");
  EXPECT_EQ(docs["DEV-3"], "");

  authorMap names;
  // The first record to name an entry wins, so x stays with Dana although Eve touched sub/x/q
  // further down. The record without an author claims nothing, which leaves w.txt to Eve, and
  // other/z.txt lies outside sub. The literals are split after \x1e because D, a and E are
  // hexadecimal digits and would be read as part of the escape.
  parseAuthors("\x1e" "Dana\nsub/x/y.txt\nother/z.txt\n\x1e\nsub/w.txt\n\x1e" "Eve\nsub/w.txt\nsub/x/q\n", "sub", names);
  EXPECT_EQ(names, (authorMap{{"x", "Dana"}, {"w.txt", "Eve"}}));
  authorMap rootNames;
  parseAuthors("\x1e" "Dana\na/b.txt\nc.txt\n", "", rootNames);
  EXPECT_EQ(rootNames, (authorMap{{"a", "Dana"}, {"c.txt", "Dana"}}));
}

TEST_F(Service, TheMembersFiles) {
  // A removed copy is not shown.
  std::string gone = registerCopy("stray", seed.issues[2].id, seed.owner.id, std::nullopt, "");
  fake.UpdateWorkCopy(gone, [](testing::ojson& w) { w["state"] = "removed"; });
  // The access time is left alone and the modification time becomes 1,000,000,000 s after the
  // epoch. That makes the helper's copy clearly the older one, so the order of the copies below
  // does not hang on how fast the fixture wrote its files.
  timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/projects/demo/code/helper-dev-2/run.py").c_str(), old, 0), 0);

  auto out = fs->mine(ctx, owner);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->copies.size(), 2u);
  const fsCopy& first = out->copies[0];
  EXPECT_EQ(first.path, "demo/code/dev-1");  // its files are newer
  EXPECT_EQ(first.id, ownerCopy);
  EXPECT_EQ(first.dir, "dev-1");
  EXPECT_EQ(first.branch, "exp/dev-1");
  EXPECT_EQ(first.agent, "");
  // These are the four changes that GitLettersInsideAWorkCopy counts in the same copy.
  EXPECT_EQ(first.dirty_files, 4);
  EXPECT_EQ(first.ahead, 2);
  ASSERT_TRUE(first.pushed_at);
  // The push time keeps the offset it was given in, here +08:00, instead of being turned into UTC.
  EXPECT_EQ(base::FormatRFC3339Nano(*first.pushed_at), "2026-01-02T03:04:05.5+08:00");
  ASSERT_TRUE(first.issue);
  EXPECT_EQ(first.issue->title, "Load the training data");
  EXPECT_EQ(out->copies[1].agent, "helper");
  // The copy's time of change is that of run.py, set by hand above.
  EXPECT_EQ(*out->copies[1].changed_at, base::Time(std::chrono::seconds(1000000000)));

  std::vector<std::string> recent;
  for (const fsRecent& r : out->recent) recent.push_back(r.path + ":" + r.git);
  // The recent list goes by time and not by Git, so the unchanged keep.txt is in it with an empty
  // letter. A superset is asked for because the copy has other files too.
  EXPECT_THAT(recent, ::testing::IsSupersetOf({"demo/code/dev-1/a/b/new.txt:U", "demo/code/dev-1/a/c.txt:M",
                                               "demo/code/dev-1/a/keep.txt:"}));
  EXPECT_EQ(recent.back(), "demo/code/helper-dev-2/run.py:");
  // Equal times are allowed, since files written in quick succession can carry the same time.
  for (size_t i = 1; i < out->recent.size(); ++i) EXPECT_GE(out->recent[i - 1].mtime, out->recent[i].mtime);

  // Only the twenty newest files are kept.
  for (int i = 0; i < 30; ++i) write("projects/demo/code/dev-1/f" + std::to_string(i), "");
  EXPECT_EQ(fs->mine(ctx, owner)->recent.size(), 20u);

  // Without the list of copies there is nothing to build the page from, so the whole call fails; a
  // failed issue lookup, by contrast, merely leaves titles out.
  fake.SetFault("GET /api/dovrel/internal/work-copies", {.status = 503, .body = "{}"});
  auto failed = fs->mine(ctx, owner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().As<apiError>()->Code, "server_unavailable");
}

TEST_F(Service, SearchMatchesNamesAndStops) {
  const std::string d = "projects/demo/code/dev-1/s";
  ASSERT_TRUE(base::MkdirAll(root + "/" + d + "/dataset", 0755));
  write(d + "/MyData.csv", "");
  write(d + "/DATA", "");
  write(d + "/other", "");
  // One link leads to a folder beside it and one out of the file area. The first is reported as
  // "dir", like its target, the second as a plain "link".
  ASSERT_EQ(::symlink("dataset", (root + "/" + d + "/data-link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (root + "/" + d + "/data-out").c_str()), 0);
  // The blanks around the word are trimmed and case is ignored, so "  Data " finds DATA,
  // MyData.csv and dataset. The order checked below is by byte, capitals before small letters.
  auto found = fs->search(ctx, owner, "demo/code/dev-1/s", "  Data ");
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> hits;
  for (const fsSearchHit& h : found->results) hits.push_back(h.path + ":" + h.type);
  EXPECT_THAT(hits, ElementsAre("demo/code/dev-1/s/DATA:file", "demo/code/dev-1/s/MyData.csv:file",
                                "demo/code/dev-1/s/data-link:dir", "demo/code/dev-1/s/data-out:link",
                                "demo/code/dev-1/s/dataset:dir"));
  EXPECT_FALSE(found->truncated);

  auto blank = fs->search(ctx, owner, "", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().As<apiError>()->Message, "请输入要找的名字。");
  EXPECT_EQ(fs->search(ctx, owner, "demo/none", "x").error().As<apiError>()->Status, 404);

  // The walk stops at the first entry it visits after two seconds.
  clock.step = std::chrono::milliseconds(700);
  // Running out of time is not an error: the caller gets the hits found so far with truncated set.
  // Two of the five names holding an "a" are found, which fits a clock that gains 700 ms at a
  // reading: 700 and 1400 ms are within the limit and 2100 ms is past it.
  auto slow = fs->search(ctx, owner, "demo/code/dev-1/s", "a");
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->truncated);
  EXPECT_EQ(slow->results.size(), 2u);
}

TEST_F(Service, AreaErrorsBecomeAnswers) {
  // Each row pairs an error with the answer it must become. The path used for all of them holds a
  // backslash and a line break, so the first row shows it quoted and escaped, while the other
  // messages that name it carry it as it is.
  struct {
    base::Error err;
    int status;
    std::string code, message;
    bool cause = false;  // kept for the log
  } rows[] = {
      {teamfs::ErrNotClean(), 400, "invalid_request", "路径无效：\"a\\\\b\\n\"。"},
      {teamfs::ErrGitPath(), 400, "invalid_request", "不能访问 .git 目录。"},
      {teamfs::ErrOutside(), 403, "forbidden", "a\\b\n 是指向文件区以外的链接，不能打开。"},
      {teamfs::ErrTooManyLinks(), 400, "invalid_request", "a\\b\n 经过的链接太多（可能是循环链接）。"},
      {base::PathError("open", "x", ENOENT), 404, "not_found", "没有 a\\b\n。"},
      {teamfs::ErrIsDir(), 400, "invalid_request", "a\\b\n 是文件夹。"},
      {teamfs::ErrNotDir(), 400, "invalid_request", "a\\b\n 不是文件夹。"},
      {teamfs::ErrNotRegular(), 400, "invalid_request", "a\\b\n 不是普通文件。"},
      {teamfs::ErrHardLinked(), 403, "forbidden", "a\\b\n 还有别的硬链接（可能指向文件区以外），不能打开。"},
      {teamfs::ErrExists(), 409, "exists", "a\\b\n 已经存在。"},
      {teamfs::ErrChanged(), 409, "changed_on_disk", "a\\b\n 在你打开之后被改过（可能是会话改的）。"},
      {teamfs::ErrLinkInPath(), 403, "read_only", "a\\b\n 的路径里有链接，不能通过链接写入。"},
      {teamfs::ErrIntoItself(), 400, "invalid_request", "不能把文件夹移到它自己里面。"},
      {teamfs::ErrOtherDevice(), 500, "internal_error", "上传暂存区和项目文件不在同一个磁盘上，请联系管理员。", true},
      {base::PathError("open", "x", EACCES), 403, "forbidden", "协作服务没有权限访问 a\\b\n。", true},
      {base::PathError("open", "x", EIO), 500, "internal_error", "读写 a\\b\n 失败。", true},
  };
  for (const auto& r : rows) {
    // The error is wrapped first, as it would be on its way up through callers, so fsError has to
    // find the code inside the wrapping.
    base::Error got = fsError(base::Error::Wrap(r.err, "reading"), "a\\b\n");
    const apiError* e = got.As<apiError>();
    ASSERT_NE(e, nullptr) << r.err.message();
    EXPECT_EQ(e->Status, r.status) << r.err.message();
    EXPECT_EQ(e->Code, r.code) << r.err.message();
    EXPECT_EQ(e->Message, r.message) << r.err.message();
    EXPECT_EQ(e->Cause.has_value(), r.cause) << r.err.message();
  }
  // An error that is already an answer passes through with its own status, so running fsError over
  // a result twice does no harm.
  base::Error already = apiErr(418, "teapot", "茶壶");
  EXPECT_EQ(fsError(already, "x").As<apiError>()->Status, 418);
}

TEST(CallerShare, AReadOverItsCallersShareWaitsForAPlaceOrItsContext) {
  // The share is declared before the tickets and so is destroyed after them; a ticket's destructor
  // locks the share's mutex and needs it alive.
  callerShare share(2);
  const base::Context ctx = base::Context::Background();
  auto a = share.wait(ctx, "u1");
  auto b = share.wait(ctx, "u1");
  ASSERT_TRUE(a && b);
  // Another caller has places of its own.
  EXPECT_TRUE(share.wait(ctx, "u2"));
  // Unlike wait, take refuses at once when both places are held.
  EXPECT_FALSE(share.take("u1"));

  // The third of u1 waits until one of its places is given back.
  std::promise<bool> got;
  // The third ticket is kept outside the thread so that its place stays taken after the thread
  // ends. Together with b it fills the share of u1, which the cancelled wait further down relies
  // on.
  std::optional<callerShare::ticket> held;
  std::thread third([&] {
    auto t = share.wait(ctx, "u1");
    if (t) held.emplace(std::move(*t));
    got.set_value(held.has_value());
  });
  auto result = got.get_future();
  // A timeout here means the thread has not got a place while a and b are both held.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  { auto gone = std::move(*a); }
  EXPECT_TRUE(result.get());
  third.join();

  // A waiting request whose client leaves stops waiting with its context's error.
  const base::Context left = base::Context::Background().WithCancel();
  // The pause lets the main thread reach wait first, so that in the usual run the cancellation has
  // to wake a waiter and not just meet a context that has already ended.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left.Cancel();
  });
  auto refused = share.wait(left, "u1");
  canceller.join();
  EXPECT_FALSE(refused);
}

TEST(Identifiers, IssueFoldersAndNewestFiles) {
  EXPECT_TRUE(isIdentifier("DEV", "DEV-12"));
  for (const char* no : {"DEV-0", "DEV-012", "dev-12", "DEV-", "DEV-1a", "DEV12", "XDEV-1", "DEV-1-2"}) {
    EXPECT_FALSE(isIdentifier("DEV", no)) << no;
  }
  // An empty prefix matches nothing; without that rule "-1" would pass as prefix, dash and number.
  EXPECT_FALSE(isIdentifier("", "-1"));

  auto at = [](int s) { return base::Time(std::chrono::seconds(s)); };
  std::vector<fsRecent> list = {{"a", at(1)}, {"b", at(3)}, {"c", at(2)}};
  // The times are 1, 3 and 2, so the two newest are b and c, newest first, and a is dropped.
  std::vector<fsRecent> top = newest(list, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].path, "b");
  EXPECT_EQ(top[1].path, "c");
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
