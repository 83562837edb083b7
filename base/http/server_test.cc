#include "base/http/server.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/router.h"

namespace base::http {
namespace {

TEST(ServerTest, AnswersThroughRouter) {
  Router router;
  router.Handle("GET /hello/{name}", [](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.PathValue("name"));
  });
  Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  Client client;
  auto resp = client.Get(base::Context::Background(), "http://" + *addr + "/hello/a%20b");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello a b");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "9");
}

}  // namespace
}  // namespace base::http
