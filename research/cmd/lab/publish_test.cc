// `lab publish` against the scripted dovreld.
#include <stdlib.h>
#include <time.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using testing::Answer;
using Publish = testing::Lab;

// Checks the publish command's requests, messages and list table without a real service. Each test
// scripts answers on srv_, runs lab in process, then compares its output and the requests that
// were recorded. The request builder supplies a pending request with the fields the tests share,
// and the list test overlays status, names and times on it. ClearRequests empties the record
// between calls but leaves the scripted answers in place, so a later call can reuse them.
json request(std::string id, std::string rel, std::string kind, int64_t size, int64_t nfiles) {
  return {{"id", id}, {"rel_path", rel}, {"repo_dir", "."}, {"kind", kind}, {"size", size}, {"nfiles", nfiles},
          {"status", "pending"}};
}

TEST_F(Publish, SendsEachPathFromTheWorkingDirectory) {
  srv_.On("POST", "/dovrel/api/publish-requests", Answer::JSON(201, base::MarshalJSON(json{
      {"request", request("6f1c2d3e-0000-4000-8000-000000000001", "data/raw", "dir", 1536, 12)}}).value()));
  testing::ran r = lab({"publish", "data/raw"});
  EXPECT_EQ(r.code, 0) << r.err;
  // 1536 bytes is 1.5 times 1024, hence 1.5 KiB.
  EXPECT_EQ(r.out,
            "已登记发布请求 6f1c2d3e-0000-4000-8000-000000000001：data/raw（1.5 KiB，12 个文件）；发布任务一分钟内开始"
            "处理，完成后把 data/raw.dvc 和 .gitignore 随代码提交。查看进度：lab publish list。\n");
  EXPECT_EQ(onlyBody(), nlohmann::json({{"cwd", "/home/m/code/x"}, {"path", "data/raw"}}));

  // Flags may stand between the paths; --json prints each raw answer.
  srv_.ClearRequests();
  r = lab({"publish", "a", "--json", "b"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(base::ParseJSON(requests()[1].body).value()["path"], "b");
  // Two newlines mean one line of JSON for each of the two paths.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

  // With several paths the first refusal stops the rest and names its path.
  srv_.ClearRequests();
  srv_.On("POST", "/dovrel/api/publish-requests",
          Answer::Error(422, "not_datasets", "数据统一发布到 datasets 项目。"));
  r = lab({"publish", "x", "y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: x：数据统一发布到 datasets 项目。\n");
  // The single request is the one for x; y was never sent.
  EXPECT_EQ(requests().size(), 1u);
  r = lab({"publish", "x"});
  // With a single path the message has no path in front, since there is nothing to tell apart.
  EXPECT_EQ(r.err, "lab: 数据统一发布到 datasets 项目。\n");
}

TEST_F(Publish, UsageErrorsSendNothing) {
  testing::ran r = lab({"publish"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab publish: 请给出要发布的路径\n\n" + usageText());
  r = lab({"publish", "list", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab publish list: 多余的参数 extra\n");
  // The issue flag belongs to the list form, so together with a path it is refused.
  r = lab({"publish", "--issue", "DEV-1", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Publish, AnUnknownWorkingDirectoryIsTheCommandLinesOneMessage) {
  // An empty wd_ makes the lookup of the working directory fail, which both forms must report in
  // the same words.
  wd_.clear();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"publish", "data/raw"}, std::vector<std::string>{"publish", "list"}}) {
    testing::ran r = lab(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.err, "lab: 无法确定当前目录：getwd: no such file or directory\n") << args.back();
  }
  EXPECT_TRUE(requests().empty());
}

// Sets the local zone for one test and puts the process's back afterwards.
class localZone {
 public:
  explicit localZone(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~localZone() {
    // A TZ that was unset is unset again rather than set to an empty string, which the C library
    // treats differently.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(Publish, ListShowsStatesTimesAndPaths) {
  // POSIX zone strings count west of Greenwich as positive, so UTC-8 is eight hours ahead of UTC:
  // 06:05Z shows as 14:05.
  localZone east8("UTC-8");
  json done = request("6f1c2d3e-aaaa", "data/raw", "dir", 1, 1);
  done.update({{"status", "done"}, {"requester_name", "zhang"}, {"agent_name", "helper"}, {"owner_name", "zhang"},
               {"dir_name", "dev-1"}, {"message", "已收进共享缓存并换成链接"}, {"created_at", "2026-03-07T05:00:00Z"},
               {"finished_at", "2026-03-07T06:05:00Z"}});
  // This request has a status with no label, no times and no message; the row must still print,
  // with the raw status and a dash for the time.
  json odd = request("0badc0de-bbbb", "x.bin", "file", 1, 1);
  odd.update({{"status", "weird"}, {"requester_name", "mira"}, {"owner_name", "mira"}, {"dir_name", "dev-2"}});
  on("GET", "/dovrel/api/publish-requests", 200, {{"requests", {done, odd}}});

  testing::ran r = lab({"publish", "list", "--issue", "DEV-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(requests()[0].raw_query, "issue=DEV-1");
  const std::string header = "编号        状态                时间           发起人  路径  说明\n";
  // The first row shows the finishing time, not the creation time, which would read 13:05. Ids are
  // cut to their first eight characters, and paths start with owner and directory because an issue
  // can span several copies.
  EXPECT_EQ(r.out, header +
                       "6f1c2d3e  " + padRight(labelOf(publishStateLabels(), "done"), 16) +
                       "  03-07 14:05  zhang（agent helper）  zhang/dev-1/data/raw  已收进共享缓存并换成链接\n"
                       "0badc0de  weird             -            mira  mira/dev-2/x.bin  \n");

  srv_.ClearRequests();
  r = lab({"publish", "list"});
  // Without an issue the list is asked for by working directory, with its slashes percent-encoded.
  EXPECT_EQ(requests()[0].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx");
  // The two spaces on each side prove that the path stands alone here, without the owner and
  // directory prefix.
  EXPECT_THAT(r.out, ::testing::HasSubstr("  data/raw  "));
  on("GET", "/dovrel/api/publish-requests", 200, {{"requests", json::array()}});
  r = lab({"publish", "list"});
  EXPECT_EQ(r.out, "还没有发布请求。\n");
}

}  // namespace
}  // namespace dovrel::lab
