// Tests of the credentials file and the tunnel's relays and hosts.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/account/tunnel.h"

namespace lumbrant::account {
namespace {

// Each case writes one file and compares the load's error text, where an empty error means that
// loading must succeed. The third case has a key and a subject but no machine id, and so is
// incomplete. The last carries an unknown field, "later", which must not make it fail.
TEST(CredentialsTest, LoadNeedsKeySubjectAndMachine) {
  std::string dir = *base::MakeTempDir("", "account-test-*");
  std::string path = dir + "/credentials.json";
  struct Case {
    std::string text;  // "" leaves the file out
    std::string error;
  } cases[] = {
      {"", "open " + path + ": no such file or directory"},
      {"{", path + ": unexpected end of JSON input"},
      {R"({"api_key":"k","account_sub":"s","machine":{"name":"box"}})", path + ": incomplete"},
      {R"({"version":1,"site":"https://a.example","api_key":"k","account_sub":"s",)"
       R"("user":{"email":"o@example.com"},"machine":{"id":"m","name":"box"},)"
       R"("created_at":"2024-05-01T10:00:00.5Z","later":true})",
       ""},
  };
  // The file of the previous case is removed first, so that a case with empty text really finds
  // none.
  for (const auto& c : cases) {
    (void)base::Remove(path);
    if (!c.text.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    }
    auto got = LoadCredentials(path);
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.text;
    if (got) {
      EXPECT_EQ(got->site, "https://a.example");
      EXPECT_EQ(got->user.email, "o@example.com");
      EXPECT_EQ(got->machine.id, "m");
    }
  }
  (void)base::RemoveAll(dir);
}

TEST(TunnelTest, RelaysAndTheirHosts) {
  // Without a relays list, the top-level fields become a single relay named "default", with
  // tcp_mux set to true.
  Tunnel bare{.server = "frp.example", .port = 7000, .token = "t", .subdomain = "m1", .url = "https://M1.Relay.example/"};
  auto relays = RelayList(bare);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].name, "default");
  EXPECT_EQ(relays[0].server, "frp.example");
  EXPECT_EQ(relays[0].tcp_mux, std::optional<bool>(true));
  EXPECT_EQ(*Hosts(bare), std::vector<std::string>{"m1.relay.example"});

  Tunnel two = bare;
  // Hosts drops scheme, port and path, lower-cases, sorts and removes duplicates: a and c both
  // give m1.relay-a.example, so three relays yield two hosts.
  two.relays = {{.name = "b", .url = "https://M1.relay-b.example:8443/x"},
                {.name = "a", .url = "https://m1.relay-a.example"},
                {.name = "c", .url = "https://m1.RELAY-a.example:443"}};
  EXPECT_EQ(RelayList(two), two.relays);
  EXPECT_EQ(*Hosts(two), (std::vector<std::string>{"m1.relay-a.example", "m1.relay-b.example"}));

  // Index 1 is the relay named a, and one bad URL fails the whole call with that name in the
  // error.
  two.relays[1].url = "not a url at all";
  auto bad = Hosts(two);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "relay a: tunnel url \"not a url at all\" has no host");
}

}  // namespace
}  // namespace lumbrant::account
