// The scripted dovreld: streamed answers arrive whole, a dropped connection is a
// transport failure, and unscripted requests reach the upstream with what it answered recorded.
#include "testkit/fakedovreld/fakedovreld.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"

namespace testkit::fakedovreld {
namespace {

using namespace std::chrono_literals;

// Chains two servers: srv scripts two routes and hands the rest to upstream, and the logs of both
// are compared with what the client saw.
TEST(FakeDovreld, StreamsDropsAndForwards) {
  Server upstream;
  ASSERT_TRUE(upstream.Start());
  upstream.On("POST", "/dovrel/api/runs", Answer::Error(409, "card_required", "先写方法卡。"));
  Server srv;
  ASSERT_TRUE(srv.Start());
  // The 50 ms pause splits the stream into two writes, yet the client must collect both lines.
  srv.On("POST", "/dovrel/api/remote", Answer::NDJSON({{0ms, R"({"type":"phase"})"}, {50ms, R"({"type":"exit","status":3})"}}));
  srv.On("GET", "/dovrel/api/gone", Answer{.drop = true});
  // The added slash checks that Forward trims it; otherwise the path would start with "//" and
  // miss the upstream's script.
  srv.Forward(upstream.URL() + "/");

  // Without keep-alive each request has its own connection, so the dropped one cannot disturb the
  // next.
  base::http::Client client(base::http::ClientOptions{.timeout = 10s, .env_proxy = false, .keep_alive = false});
  base::http::ClientRequest stream{.method = "POST", .url = srv.URL() + "/dovrel/api/remote?x=1", .body = "{}"};
  auto got = client.Do(base::Context::Background(), stream);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(got->body, "{\"type\":\"phase\"}\n{\"type\":\"exit\",\"status\":3}\n");

  EXPECT_FALSE(client.Get(base::Context::Background(), srv.URL() + "/dovrel/api/gone"));

  base::http::ClientRequest runs{.method = "POST", .url = srv.URL() + "/dovrel/api/runs?cwd=%2Fx", .body = "{\"a\":1}"};
  runs.headers.Set("Authorization", "Bearer t");
  got = client.Do(base::Context::Background(), runs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 409);

  std::vector<Request> seen = srv.Requests();
  // The dropped request counts too, so the log holds the stream, the drop and the forwarded run in
  // that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].raw_query, "x=1");
  EXPECT_EQ(seen[0].answer, "{\"type\":\"phase\"}\n{\"type\":\"exit\",\"status\":3}\n");
  EXPECT_EQ(seen[1].status, 0);
  EXPECT_EQ(seen[2].status, 409);
  EXPECT_EQ(seen[2].answer, "{\"error\":{\"code\":\"card_required\",\"message\":\"先写方法卡。\"}}\n");
  std::vector<Request> passed = upstream.Requests();
  ASSERT_EQ(passed.size(), 1u);
  // The query passes through still encoded: %2F is not turned into "/".
  EXPECT_EQ(passed[0].raw_query, "cwd=%2Fx");
  EXPECT_EQ(passed[0].body, "{\"a\":1}");
  EXPECT_EQ(passed[0].Header("Authorization"), "Bearer t");

  // Without an upstream nothing unscripted is known.
  srv.Forward("");
  // srv keeps its scripts after Forward(""), but this path has none, so its own 404 answers.
  got = client.Get(base::Context::Background(), srv.URL() + "/dovrel/api/nowhere");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
}

}  // namespace
}  // namespace testkit::fakedovreld
