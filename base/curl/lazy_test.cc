// This binary links the stand-ins instead of libcurl: libcurl must appear only with the first
// request, and requests through it must behave as with libcurl linked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"

namespace base::curl {
namespace {

using namespace base::http;

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(OnDemandCurl, LoadsLibcurlWithTheFirstRequest) {
  Router router;
  router.Handle("POST /echo", [](Request& r, ResponseWriter& w) {
    w.header().Set("X-Seen", r.Header("X-Custom"));
    (void)w.Write("got " + r.ReadBody(1 << 20).value_or("?"));
  });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);

  // Neither starting the program nor making a client loads libcurl.
  Client client(ClientOptions{.timeout = std::chrono::seconds(30)});
  EXPECT_FALSE(curlMapped());

  // Options of each kind (numbers, texts, lists, callbacks, sizes) reach libcurl intact.
  ClientRequest req{.method = "POST", .url = "http://" + *addr + "/echo", .body = std::string(70000, 'x')};
  req.headers.Set("X-Custom", "v");
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("X-Seen"), "v");
  EXPECT_EQ(resp->body, "got " + std::string(70000, 'x'));
  EXPECT_TRUE(curlMapped());

  // Transport errors still carry libcurl's own text (a new client: the first one's kept-alive
  // connection would be reset rather than refused).
  ASSERT_TRUE(server.Shutdown(base::Context::Background()));
  Client fresh(ClientOptions{.timeout = std::chrono::seconds(30)});
  auto refused = fresh.Get(base::Context::Background(), "http://" + *addr + "/echo");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Could"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace base::curl
