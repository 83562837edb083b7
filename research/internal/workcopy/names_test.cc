/*
 * Checks the name rules by example, both the validators and the functions that form names.
 * Validators get inputs exactly at a length limit and one byte past it, where a changed constant
 * or comparison would show. Forming functions are compared with exact output, including the
 * fallbacks for names that leave nothing usable. The tests share no state.
 */
#include "research/internal/workcopy/names.h"

#include <string>

#include <gtest/gtest.h>

namespace dovrel::workcopy {
namespace {

TEST(NameRules, Checks) {
  // Two strings serve twice: s40 is the longest slug but one byte too long for a short name.
  const std::string s30(30, 'a'), s31(31, 'a'), s39(39, 'a'), s40(40, 'a'), s41(41, 'a');
  const std::string s142(142, 'a'), s143(143, 'a');
  struct Case {
    // The validators share one signature, so a plain function pointer lets a single table drive
    // them.
    bool (*check)(std::string_view);
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {ValidLabel, "", true},          {ValidLabel, "a-b-c", true},    {ValidLabel, s30, true},
      {ValidLabel, "-a", false},       {ValidLabel, "a-", false},      {ValidLabel, "a--b", false},
      {ValidLabel, "A", false},        {ValidLabel, "a_b", false},     {ValidLabel, s31, false},
      {ValidSlug, "dev-12", true},     {ValidSlug, "main-2", true},    {ValidSlug, s40, true},
      {ValidSlug, "main", false},      {ValidSlug, s41, false},        {ValidSlug, "", false},
      {ValidDirName, s142, true},      {ValidDirName, s143, false},    {ValidDirName, "main", false},
      {ValidShortName, s39, true},     {ValidShortName, s40, false},   {ValidShortName, "main", false},
      {ValidShortName, "zhang-san", true}, {ValidShortName, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.in), c.want) << '"' << c.in << '"';
}

TEST(NameRules, BaseBranch) {
  // The list type is spelled out because literals and a std::string cannot be deduced as one
  // element type.
  for (const std::string& ok : std::initializer_list<std::string>{"main", "release/1.2", "v2_fix", "Feature/X-1", std::string(200, 'b')}) {
    EXPECT_TRUE(ValidBaseBranch(ok)) << ok;
  }
  // "a/.b" shows that the leading-dot rule holds for each path segment, not only for the whole
  // name.
  for (const std::string& bad : std::initializer_list<std::string>{"", "-x", "/x", ".x", "x/", "x.", "x.lock", "a..b", "a//b", "a/.b", "a@{b",
                          "a b", "a:b", "a~1", "分支", std::string(201, 'b')}) {
    EXPECT_FALSE(ValidBaseBranch(bad)) << bad;
  }
}

TEST(NameRules, Forming) {
  EXPECT_EQ(IssueSlug("DEV-12"), "dev-12");
  // Empty parts bring no hyphen with them, so the result never starts with one or doubles it.
  EXPECT_EQ(DirName("", "data-cleaner-2", "dev-12", "baseline"), "data-cleaner-2-dev-12-baseline");
  EXPECT_EQ(DirName("", "", "dev-12", ""), "dev-12");
  EXPECT_EQ(DirName("", "", "dev-12", "x"), "dev-12-x");
  EXPECT_EQ(DirName("mira", "", "dev-12", ""), "mira-dev-12");
  EXPECT_EQ(DirName("mira", "helper", "dev-12", "x"), "mira-helper-dev-12-x");
  EXPECT_EQ(Branch("dev-12"), "exp/dev-12");
}

TEST(NameRules, ShortNames) {
  const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  struct Case {
    std::string name, id, agent, owner;
  };
  // "Main" lower-cases to the refused "main", so the agent falls back to its id and the owner gets
  // "". "xyz-XYZ" holds no hex digit, which leaves plain "agent". The last name forms 41 bytes: 30
  // end in the hyphen, which is dropped to give 29, while 39 keep "-b" and eight c's.
  const Case cases[] = {
      {"  Data Cleaner #2 ", uuid, "data-cleaner-2", "data-cleaner-2"},
      {"Zhang San", uuid, "zhang-san", "zhang-san"},
      {"数据清洗", uuid, "agent-3f2504e0", ""},
      {"数据清洗", "xyz-XYZ", "agent", ""},
      {"数据清洗", "ab", "agent-ab", ""},
      {"Main", uuid, "agent-3f2504e0", ""},
      // The Kelvin sign lower-cases to an ASCII k and so belongs to the name.
      {"\u212Aim", uuid, "kim", "kim"},
      // Cut at 30 (agent) or 39 (owner) bytes; a hyphen left at the cut goes too.
      {std::string(29, 'a') + " b" + std::string(10, 'c'), uuid, std::string(29, 'a'),
       std::string(29, 'a') + "-b" + std::string(8, 'c')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentShortName(c.name, c.id), c.agent) << c.name;
    EXPECT_EQ(OwnerShortName(c.name), c.owner) << c.name;
  }
}

}  // namespace
}  // namespace dovrel::workcopy
