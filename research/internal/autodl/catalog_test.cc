/*
 * Checks the spec lookup, the name-safe texts and the region table against fixed inputs and exact
 * results. The tests call the catalogue's pure functions directly, so they share no state and may
 * run in any order. The expected machine names spell out how the 32 bytes are split, so a change
 * to that split or to the catalogue shows up here.
 */
#include "research/internal/autodl/catalog.h"

#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace dovrel::autodl {
namespace {

TEST(Catalog, ResolveSpec) {
  struct Case {
    std::string name, display;  // display "" = not found
  };
  // Rows with an empty display must find nothing: "4080" does not fall back to the 4080S, and
  // "48g" alone is no name although "v-48g" is one.
  const Case cases[] = {
      {"4090", "4090-48G"},      {"RTX 4090", "4090-48G"},    {"rtx-4090", "4090-48G"},
      {"4090-48g", "4090-48G"},  {"4090_48G", "4090-48G"},    {"v-48g", "4090-48G"},
      {" 4090D ", "4090D-24G"},  {"4090d", "4090D-24G"},      {"rtx4090d", "4090D-24G"},
      {"3090", "3090-48G"},      {"5090d", "5090-32G"},       {"rtx-5090d", "5090-32G"},
      {"pro6000", "PRO6000-96G"}, {"4080s", "4080S-32G"},     {"H800", "H800-80G"},
      {"4080", ""},              {"48g", ""},                 {"A100", ""},
      {"", ""},                  {"   ", ""},
  };
  for (const Case& c : cases) {
    auto [spec, found] = ResolveSpec(c.name);
    EXPECT_EQ(found, !c.display.empty()) << c.name;
    EXPECT_EQ(spec.Display, c.display) << c.name;
  }
}

TEST(Catalog, Slug) {
  EXPECT_EQ(Slug("  Hello, World!  ", 64), "hello-world");
  EXPECT_EQ(Slug("!!!", 64), "x");
  // Four bytes would be "abc-", and a slug must not end in a hyphen, so three remain.
  EXPECT_EQ(Slug("abc-def-ghi", 4), "abc");
  EXPECT_EQ(Slug("数据集", 64), "x");
  EXPECT_EQ(Slug("a_b__c", 64), "a-b-c");
  EXPECT_EQ(Slug("a", 1), "a");
  // A bad limit is an error for the caller, never the end of the process.
  for (int max : {0, -3}) {
    auto bad = Slug("a", max);
    ASSERT_FALSE(bad) << max;
    EXPECT_EQ(bad.error().message(), fmt::format("autodl.Slug: max {} < 1", max));
  }
}

TEST(Catalog, InstanceName) {
  EXPECT_EQ(InstanceName("kq-", "Resnet Baseline", "abc"), "kq-resnet-baseline-ba7816bf");
  std::string a = *InstanceName("kq-", std::string(40, 'n'), "seed-1");
  std::string b = *InstanceName("kq-", std::string(40, 'n'), "seed-2");
  // The slug gets what is left of 32 bytes: 32 - 3 (prefix) - 1 (hyphen) - 8 (digits) = 20.
  EXPECT_EQ(a.size(), 3u + 20u + 1u + 8u);
  // The first 24 bytes are prefix, slug and hyphen; only the digits made from the seed tell the
  // two names apart.
  EXPECT_EQ(a.substr(0, 24), b.substr(0, 24));
  EXPECT_NE(a, b);
  // The longest prefix leaves three bytes of slug; one byte more is an error.
  auto longest = InstanceName(std::string(20, 'p'), "resnet", "abc");
  ASSERT_TRUE(longest);
  EXPECT_EQ(*longest, std::string(20, 'p') + "res-ba7816bf");
  auto tooLong = InstanceName(std::string(21, 'p'), "resnet", "abc");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            "autodl.InstanceName: prefix \"" + std::string(21, 'p') + "\" longer than 20");
}

TEST(Catalog, Regions) {
  EXPECT_EQ(Regions().size(), 11u);
  EXPECT_TRUE(KnownRegion("westDC2"));
  EXPECT_FALSE(KnownRegion("westdc2"));
}

}  // namespace
}  // namespace dovrel::autodl
