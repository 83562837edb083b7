/*
 * Checks trimming, URL parsing and the choice of run mode through the public functions, with a map
 * standing in for the process environment. No test reads or changes real variables, so they do not
 * depend on the machine or on each other.
 */
#include "research/cmd/dovreld/frame/settings.h"

#include <gtest/gtest.h>

#include "research/cmd/dovreld/frame/settings_testing.h"

namespace dovrel::dovreld {
namespace {

TEST(Settings, ValuesAreTrimmed) {
  testing::Env env = {{"A", " \t x y \n"}, {"B", "   "}};
  // MapLookup keeps a reference to env, so env has to outlive the lookup.
  EXPECT_EQ(Setting(testing::MapLookup(env), "A"), "x y");
  EXPECT_EQ(Setting(testing::MapLookup(env), "B"), "");
  // An absent variable and one of only spaces must look the same to a loader.
  EXPECT_EQ(Setting(testing::MapLookup(env), "C"), "");
}

TEST(Settings, ParseHTTPURL) {
  for (std::string ok : {"http://127.0.0.1:8080", "HTTPS://gw.example.org/v1", "http://[::1]:3000/x"}) {
    EXPECT_TRUE(parseHTTPURL(ok).has_value()) << ok;
  }
  for (std::string bad : {"ftp://h", "127.0.0.1:8080", "http://", "http:///path", "", "://x"}) {
    auto u = parseHTTPURL(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_EQ(u.error().message(), "\"" + bad + "\" is not a valid http(s) URL");
  }
}

TEST(Settings, RunMode) {
  struct Case {
    std::string asked;
    bool gpu;
    std::string mode;
    bool note;
  };
  const Case cases[] = {
      {"", true, "remote", false},   {"", false, "local", false},   {"remote", true, "remote", false},
      {"remote", false, "local", true}, {"local", true, "local", false},
  };
  for (const Case& c : cases) {
    RunMode m = effectiveRunMode(c.asked, c.gpu);
    EXPECT_EQ(m.Mode, c.mode) << c.asked << c.gpu;
    // The table compares only whether a note is present; its exact text is pinned once after the
    // loop.
    EXPECT_EQ(!m.Note.empty(), c.note) << c.asked << c.gpu;
  }
  EXPECT_EQ(effectiveRunMode("remote", false).Note,
            "DOVREL_RUNS_MODE=remote but the gpu feature is disabled; new runs are local");
}

}  // namespace
}  // namespace dovrel::dovreld
