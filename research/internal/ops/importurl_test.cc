#include "research/internal/ops/importurl.h"

#include <gtest/gtest.h>

namespace dovrel::ops {
namespace {

TEST(ImportURL, OnlyNetworkTransports) {
  for (std::string_view ok : {"https://example.org/team/repo.git", "http://127.0.0.1:3000/a/b",
                              "ssh://git@example.org:2222/team/repo.git", "git://example.org/repo",
                              "https://user:pw@example.org/r.git", "git@example.org:team/repo.git",
                              "deploy@[::1]:repo"}) {
    EXPECT_TRUE(AllowedImportURL(ok)) << ok;
  }
  for (std::string_view bad : {"", "/etc", "./repo", "../other/.git", "repo", "~/repo",
                               "file:///etc", "FILE:///etc", "ext::sh -c touch% /tmp/pwned",
                               "fd::17", "https::example.org", "ftp://example.org/r",
                               "ssh://-oProxyCommand=x/r", "git@-oProxyCommand=x:r",
                               "https://example.org/a b", "https://example.org/\n", "-u",
                               "example.org:repo", "a/b@host:repo", "https:repo", "https:///path"}) {
    EXPECT_FALSE(AllowedImportURL(bad)) << bad;
  }
}

TEST(ImportURL, PasswordsAreMasked) {
  EXPECT_EQ(MaskURL("https://user:s3cret@example.org/r.git"), "https://user:xxxxx@example.org/r.git");
  EXPECT_EQ(MaskURL("https://us:p@ss@example.org/r.git"), "https://us:xxxxx@example.org/r.git");
  EXPECT_EQ(MaskURL("user:s3cret@example.org:r.git"), "user:xxxxx@example.org:r.git");
  for (std::string_view same : {"https://user@example.org/r", "git@example.org:r.git",
                                "https://example.org/a@b:c", "/etc", "ssh://host:22/r"}) {
    EXPECT_EQ(MaskURL(same), same);
  }
  std::string url = "https://user:p%40ss@example.org/r.git";
  EXPECT_EQ(MaskURLIn("fatal: unable to access '" + url + "': refused; p@ss; p%40ss", url),
            "fatal: unable to access 'https://user:xxxxx@example.org/r.git': refused; xxxxx; xxxxx");
}

}  // namespace
}  // namespace dovrel::ops
