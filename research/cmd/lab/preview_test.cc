// `lab preview` against the scripted dovreld.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using testing::Answer;
using Preview = testing::Lab;

// Spelled out again instead of shared with the command, so a change to the usage text must be made
// in both places.
const std::string kUsage = "用法：lab preview <端口> | lab preview list | lab preview rm <端口>\n";

// Runs the command three times: with a port, with a name, and with a negative number. The request
// is checked as well as the output, since the argument alone decides which of the two endpoints is
// called.
TEST_F(Preview, OpenByPortOrByName) {
  on("POST", "/dovrel/api/previews", 200,
     {{"preview", {{"name", "8080"}}}, {"url", "https://8080.p.test/"}, {"login_url", "https://8080.p.test/__login?t=1"}});
  testing::ran r = lab({"preview", "8080"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "预览地址：https://8080.p.test/\n"
            "（只有登录了的工作区成员能打开。服务要绑在 127.0.0.1 上；进程退出后地址不可用，重新起来就恢复。）\n"
            "agent 自己用浏览器打开时，先打开这个一次性登录地址（10 分钟内有效）：\n"
            "https://8080.p.test/__login?t=1\n");
  // The port must arrive as a JSON number, not as the string that was typed.
  EXPECT_EQ(onlyBody(), nlohmann::json({{"port", 8080}}));

  // A word that is no number names a preview whose login address is renewed; without one, no line.
  srv_.ClearRequests();
  // The path is scripted with a plain space, although the command sends it escaped.
  on("POST", "/dovrel/api/previews/web app/login", 200, {{"url", "https://web.p.test/"}});
  r = lab({"preview", "web app"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "预览地址：https://web.p.test/\n"
            "（只有登录了的工作区成员能打开。服务要绑在 127.0.0.1 上；进程退出后地址不可用，重新起来就恢复。）\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].body, "");

  // A signed number is still a port: the service judges it.
  srv_.On("POST", "/dovrel/api/previews", Answer::Error(400, "invalid_name", "端口要在 1024 到 65535 之间。"));
  srv_.ClearRequests();
  // The -- ends the flags; without it -5 would be taken for one.
  r = lab({"preview", "--", "-5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 端口要在 1024 到 65535 之间。\n");
  EXPECT_EQ(onlyBody(), nlohmann::json({{"port", -5}}));
}

TEST_F(Preview, List) {
  // The three rows cover the three states of up: true, false and absent. Only the first has mine
  // set, so only that member gets the marker.
  on("GET", "/dovrel/api/previews", 200,
     {{"previews",
       {{{"name", "8080"}, {"kind", "port"}, {"member", "zhang"}, {"url", "https://8080.p.test/"}, {"mine", true},
         {"up", true}},
        {{"name", "9000"}, {"kind", "port"}, {"member", "mira"}, {"url", "https://9000.p.test/"}, {"up", false}},
        {{"name", "docs"}, {"kind", "env"}, {"member", "li"}, {"url", "https://docs.p.test/"}}}},
      {"domain", "p.test"}});
  testing::ran r = lab({"preview", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The columns are padded by character count, not by width on screen: the two characters of the
  // first state get 6 spaces to reach 8, then 2 more as the gap.
  EXPECT_EQ(r.out,
            "可用        zhang（你）    8080  https://8080.p.test/\n"
            "未在监听      mira        9000  https://9000.p.test/\n"
            "环境        li          docs  https://docs.p.test/\n");

  on("GET", "/dovrel/api/previews", 200, {{"previews", nullptr}});
  r = lab({"preview", "list"});
  EXPECT_EQ(r.out, "没有预览。在会话里起好服务后运行 lab preview <端口>。\n");
  // --json has to stand before list. The answer is passed on as received, with its null, in place
  // of the friendly sentence.
  r = lab({"preview", "--json", "list"});
  EXPECT_EQ(r.out, "{\"previews\":null}\n");
}

TEST_F(Preview, Remove) {
  on("DELETE", "/dovrel/api/previews/8080", 200, {{"removed", "8080"}});
  // The blanks around the name are left out of the request path but show up in the message, hence
  // the double space expected there.
  testing::ran r = lab({"preview", "rm", " 8080 "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已删除预览  8080 。\n");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].method, "DELETE");

  // A refusal by the service reaches the user in the service's own words, behind the lab: prefix.
  srv_.On("DELETE", "/dovrel/api/previews/9000", Answer::Error(403, "not_owner", "这是 mira 的预览，只有本人或管理员能删除。"));
  r = lab({"preview", "rm", "9000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 这是 mira 的预览，只有本人或管理员能删除。\n");
}

TEST_F(Preview, WrongArguments) {
  // Covers a missing word, one word too many, and a flag placed after list, which counts as a
  // further word.
  const std::vector<std::vector<std::string>> cases = {
      {"preview"}, {"preview", "rm"}, {"preview", "list", "--json"}, {"preview", "a", "b"}, {"preview", "rm", "a", "b"},
  };
  for (const auto& args : cases) {
    testing::ran r = lab(args);
    EXPECT_EQ(r.code, 1) << base::Join(args, " ");
    EXPECT_EQ(r.err, kUsage) << base::Join(args, " ");
  }
  // Asking for help is no failure: the exit status is 0, and the text is that of the whole
  // program, not the short preview usage.
  testing::ran help = lab({"preview", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, usageText());
  // Holds for every run in this test: neither wrong arguments nor help may contact the service.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace dovrel::lab
