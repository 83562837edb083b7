#include "research/cmd/dovreld/previews/previews.h"

#include <gtest/gtest.h>

namespace dovrel::dovreld::previews {
namespace {

TEST(PreviewNameTest, PortsFrom1024) {
  for (std::string ok : {"1024", "41000", "65535"}) EXPECT_TRUE(validPreviewName(ok)) << ok;
  for (std::string bad : {"", "1023", "65536", "08080", "abc", "123456", "8o80"}) EXPECT_FALSE(validPreviewName(bad)) << bad;
}

}  // namespace
}  // namespace dovrel::dovreld::previews
