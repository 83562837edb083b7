// `lab gpu`: the request it sends and the machines it prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using Gpu = testing::Lab;

TEST_F(Gpu, PrintsHeldAndPooledMachines) {
  vars_["DOVREL_SESSION_ID"] = " s 1 ";
  auto machine = [](std::string name, json more) {
    json m = {{"name", name}, {"spec", "4090-24G"}, {"gpu_amount", 2}};
    for (auto& [k, v] : more.items()) m[k] = v;
    return m;
  };
  on("GET", "/dovrel/api/gpu/mine", 200,
     {{"holder", "session:s1"},
      {"max_per_holder", 3},
      {"held",
       {{{"instance", machine("kq-7", {{"spec_display", "RTX 4090"}, {"platform_status", "running"}})},
         {"runs", {"r1", "r2"}}, {"calls", 1}},
        {{"instance", machine("long-name-9", {{"gpu_amount", 0}})}, {"busy", true}},
        {{"instance", machine("a", {{"platform_status", "running"}})}}}},
      {"pool",
       {{{"instance", machine("p1", {{"stopped_at", "2026-12-14T03:00:00Z"}, {"last_member_name", "li"},
                                    {"last_issue_identifier", "DEV-3"}})},
         {"stopped_at", "2026-12-14T09:00:00Z"}},
        {{"instance", machine("p2", {{"stopped_at", "2026-12-15T07:00:00Z"}, {"last_issue_identifier", "DEV-4"}})}},
        {{"instance", machine("p3", {{"last_member_name", "wu"}})}}}}});
  testing::ran r = lab({"gpu"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(requests()[0].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx&session_id=s+1");
  // Pool days count from the item's own stop time, else the machine's (the test clock reads
  // whatever now is, so only the fixed pieces are checked here).
  EXPECT_THAT(r.out, ::testing::StartsWith("本会话持有 3 台（上限 3）：\n"
                                           "  kq-7         RTX 4090×2  开着    在跑 r1、r2，调用中\n"
                                           "  long-name-9  4090-24G×1  未在运行  忙\n"
                                           "  a            4090-24G×2  开着    空闲\n"
                                           "池里关着的 3 台：\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("  p3  4090-24G×2  关机（上次 wu 用）\n"));

  auto now = base::ParseRFC3339("2026-12-15T12:00:00Z").value().time;
  dovrelapi::GpuMine mine = decode<dovrelapi::GpuMine>(requests()[0].answer).value();
  EXPECT_EQ(printGpuMine(now, mine).substr(printGpuMine(now, mine).find("池里")),
            "池里关着的 3 台：\n"
            "  p1  4090-24G×2  关机 1 天（上次 li 在 DEV-3 用）\n"
            "  p2  4090-24G×2  关机不到 1 天（上次在 DEV-4 用）\n"
            "  p3  4090-24G×2  关机（上次 wu 用）\n");

  mine.holder = "workcopy:w1";
  mine.held.clear();
  mine.pool.clear();
  EXPECT_EQ(printGpuMine(now, mine), "本工作副本没有持有 GPU 机器。\n");
  EXPECT_EQ(lab({"gpu", "x"}).err, "lab gpu: 多余的参数 x\n");
}

}  // namespace
}  // namespace dovrel::lab
