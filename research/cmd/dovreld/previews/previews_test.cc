/*
 * Checks the helpers behind preview names and pages: which names count as ports, the number a name
 * yields, and how text is escaped for HTML.
 */
#include "research/cmd/dovreld/previews/previews.h"

#include <gtest/gtest.h>

namespace dovrel::dovreld::previews {
namespace {

TEST(PreviewNameTest, PortsFrom1024) {
  for (std::string ok : {"1024", "41000", "65535"}) EXPECT_TRUE(validPreviewName(ok)) << ok;
  // 08080 lies in range as a number but fails for its leading zero.
  for (std::string bad : {"", "1023", "65536", "08080", "abc", "123456", "8o80"}) EXPECT_FALSE(validPreviewName(bad)) << bad;
}

TEST(PreviewNameTest, PortOfAName) {
  EXPECT_EQ(portName("41000"), 41000);
  for (std::string bad : {"+1024", "-1024", "1023", " 1024", "docs"}) EXPECT_EQ(portName(bad), 0) << bad;
}

TEST(PreviewPage, ValuesAreEscaped) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
}

}  // namespace
}  // namespace dovrel::dovreld::previews
