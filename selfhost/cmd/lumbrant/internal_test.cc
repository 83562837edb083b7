// Tests of `lumbrant internal`: the step table and the flags of the steps.
#include <gtest/gtest.h>

#include "selfhost/cmd/lumbrant/cli_testing.h"

namespace lumbrant::cli {
namespace {

using testing::TestApp;

TEST(InternalTest, StepsAndTheirFlags) {
  TestApp t;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its beginning
  };
  const std::vector<Case> cases{
      {{"internal"}, 2, "用法：\n"},
      {{"internal", "nope"}, 2, "用法：\n"},
      {{"internal", "gitea-admin", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      // A key file named but unreadable ends the step; a key file left out is an empty key.
      {{"internal", "daemon-config", "--token-file", t.dir / "missing"}, 1,
       "lumbrant: open " + t.dir / "missing" + ": no such file or directory\n"},
      {{"internal", "daemon-config", "--server", "http://127.0.0.1:1"}, 1, "lumbrant: daemon token: no entry key and no token\n"},
      {{"internal", "tunnel-config"}, 1, "lumbrant: the internal tunnel-config step is not built yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(t.run(c.args), c.status);
    EXPECT_TRUE(t.err.str().starts_with(c.err)) << t.err.str();
  }
}

}  // namespace
}  // namespace lumbrant::cli
