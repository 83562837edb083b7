/*
 * Drives the router through recorded responses and checks which pattern answered, with what status
 * and headers. The handlers echo the matched pattern and its path values, so one body comparison
 * covers both the choice of route and the decoding. The dispatch tests share one table of
 * patterns, while the registration and read-ahead tests build their own routers. CleanPath is
 * checked directly on plain strings.
 */
#include "base/http/router.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace base::http {
namespace {

// Each handler answers with its own pattern and the path values it saw.
Handler Echo() {
  return [](Request& r, ResponseWriter& w) {
    std::string body = r.pattern();
    for (const char* name : {"id", "rest", "x", "path"}) {
      // Empty values are left out, so the body expected for /files/ is the bare pattern, with no
      // rest= after it.
      if (auto v = r.PathValue(name); !v.empty()) body += std::string(" ") + name + "=" + v;
    }
    (void)w.Write(body);
  };
}

struct Served {
  int status;
  std::string body;
  Headers headers;
};

// The default host svc has no pattern of its own in the fixture, so such requests fall to the
// patterns without a host.
Served Serve(const Router& router, std::string method, std::string target, std::string host = "svc") {
  Request r(std::move(method), std::move(target));
  r.set_host(std::move(host));
  ResponseRecorder w;
  router.ServeHTTP(r, w);
  return {w.status(), w.body(), w.headers()};
}

// Builds the shared table anew for each test, so a test may replace writers without affecting
// others. The asserted registrations also show that these patterns live together without conflict,
// nested and overlapping in path as they are.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {
             "GET /dovrel/healthz",
             "/dovrel/api/",
             "GET /dovrel/api/work-copies",
             "POST /dovrel/api/work-copies",
             "DELETE /dovrel/api/work-copies/{id}",
             "POST /dovrel/api/work-copies/{id}/push",
             "GET /dovrel/api/work-copies/lookup",
             "GET /dovrel/api/fs/raw/{path...}",
             "HEAD /dovrel/api/head-only",
             "GET /files/{rest...}",
             "GET /files/special",
             "GET /exact/{$}",
             "PUT /items/{x}",
             "GET /items/{x}",
             "GET /deep/a/b/c/d",
             "GET /deep/a/{x}/c/d",
             "preview.example/",
         }) {
      ASSERT_TRUE(router_.Register(p, Echo())) << p;
    }
  }
  Router router_;
};

// Covers the ranking of patterns that match the same request. PUT /dovrel/api/work-copies fails
// the GET and POST patterns by method and lands on the subtree /dovrel/api/. In a%2Fb the escaped
// slash does not split the segment, so {id} receives a/b. GET /deep/a/b/c/e passes the index
// lookup for both deep patterns but fails at the last literal, and no subtree is there to catch
// it.
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/dovrel/healthz", "svc", 200, "GET /dovrel/healthz"},
      {"GET", "/dovrel/api/work-copies", "svc", 200, "GET /dovrel/api/work-copies"},
      {"POST", "/dovrel/api/work-copies", "svc", 200, "POST /dovrel/api/work-copies"},
      // Literal beats wildcard; a known path under a wrong method falls to the subtree.
      {"GET", "/dovrel/api/work-copies/lookup", "svc", 200, "GET /dovrel/api/work-copies/lookup"},
      {"DELETE", "/dovrel/api/work-copies/a%2Fb", "svc", 200, "DELETE /dovrel/api/work-copies/{id} id=a/b"},
      {"POST", "/dovrel/api/work-copies/w1/push", "svc", 200, "POST /dovrel/api/work-copies/{id}/push id=w1"},
      {"PUT", "/dovrel/api/work-copies", "svc", 200, "/dovrel/api/"},
      {"GET", "/dovrel/api/nothing/at/all", "svc", 200, "/dovrel/api/"},
      {"GET", "/dovrel/api/", "svc", 200, "/dovrel/api/"},
      {"GET", "/dovrel/api/fs/raw/a/b/c.txt", "svc", 200, "GET /dovrel/api/fs/raw/{path...} path=a/b/c.txt"},
      {"GET", "/dovrel/api/fs/raw/a%20b/c", "svc", 200, "GET /dovrel/api/fs/raw/{path...} path=a b/c"},
      {"GET", "/files/special", "svc", 200, "GET /files/special"},
      {"GET", "/files/x/y", "svc", 200, "GET /files/{rest...} rest=x/y"},
      {"GET", "/files/", "svc", 200, "GET /files/{rest...}"},
      {"GET", "/exact/", "svc", 200, "GET /exact/{$}"},
      {"GET", "/items/7", "svc", 200, "GET /items/{x} x=7"},
      {"PUT", "/items/7", "svc", 200, "PUT /items/{x} x=7"},
      // Literals deeper than a wildcard at the same depth: both patterns are candidates.
      {"GET", "/deep/a/b/c/d", "svc", 200, "GET /deep/a/b/c/d"},
      {"GET", "/deep/a/z/c/d", "svc", 200, "GET /deep/a/{x}/c/d x=z"},
      {"GET", "/deep/a/b/c/e", "svc", 404, "404 page not found\n"},
      // GET answers HEAD; a HEAD pattern beats nothing else.
      {"HEAD", "/dovrel/healthz", "svc", 200, "GET /dovrel/healthz"},
      {"HEAD", "/dovrel/api/head-only", "svc", 200, "HEAD /dovrel/api/head-only"},
      // A host pattern wins over every path pattern for its host, port ignored.
      {"GET", "/dovrel/healthz", "preview.example:8080", 200, "preview.example/"},
      {"POST", "/anything", "preview.example", 200, "preview.example/"},
  };
  for (const auto& c : cases) {
    Served s = Serve(router_, c.method, c.target, c.host);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
  }
}

// The Allow list is sorted and gains HEAD from GET: DELETE /items/3 finds GET and PUT and reports
// GET, HEAD, PUT. /exact/more is a 404, because {$} takes no further segment under any method.
TEST_F(RouterTest, NotFoundAndMethodNotAllowed) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/dovrel/healthz", 405, "GET, HEAD"},
      {"DELETE", "/items/3", 405, "GET, HEAD, PUT"},
      {"GET", "/exact/more", 404, ""},
      {"GET", "/nowhere", 404, ""},
      {"POST", "/files/x", 405, "GET, HEAD"},
  };
  Served star = Serve(router_, "OPTIONS", "*");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.body, "");
  for (const auto& c : cases) {
    Served s = Serve(router_, c.method, c.target);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    // For the 404 cases the expected value is empty, which shows that no Allow header was sent
    // with them.
    EXPECT_EQ(s.headers.Get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // The default writers pass their text without a newline; PlainError adds the one expected
    // here.
    EXPECT_EQ(s.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
  }
}

// /dovrel/api matches nothing itself, but with a slash added it fits the subtree root exactly, and
// the query is carried along. /files/./a/ does match once cleaned, yet is still redirected,
// because the path as sent differs from the clean one.
TEST_F(RouterTest, RedirectsToCleanPathAndSubtreeRoot) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/dovrel/api", "/dovrel/api/"},
      {"/dovrel/api?x=1", "/dovrel/api/?x=1"},
      {"/dovrel//healthz", "/dovrel/healthz"},
      {"/dovrel/api/../healthz", "/dovrel/healthz"},
      {"/files/./a/", "/files/a/"},
  };
  for (const auto& c : cases) {
    Served s = Serve(router_, "GET", c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.headers.Get("Location"), c.location) << c.target;
  }
}

TEST_F(RouterTest, ReplacedWritersRun) {
  router_.SetNotFound([](Request&, ResponseWriter& w) {
    w.WriteHeader(404);
    (void)w.Write("custom 404");
  });
  // Reading Allow inside the writer checks that ServeHTTP sets the header before the writer runs.
  router_.SetMethodNotAllowed([](Request&, ResponseWriter& w) {
    w.WriteHeader(405);
    (void)w.Write("custom 405 " + w.header().Get("Allow"));
  });
  EXPECT_EQ(Serve(router_, "GET", "/nowhere").body, "custom 404");
  EXPECT_EQ(Serve(router_, "POST", "/dovrel/healthz").body, "custom 405 GET, HEAD");
}

// The second pattern of a pair must fail exactly when the two are equivalent or overlap. GET
// /a/{x} against /a/b is narrower by method but wider by path, so neither contains the other and
// the pair conflicts. GET /a against HEAD /a does not, as GET covers HEAD and the paths are equal.
TEST(RouterRegisterTest, RejectsConflictsAndBadPatterns) {
  struct Case {
    std::string first, second;
    bool conflict;
  } cases[] = {
      {"/a/{x}", "/a/{y}", true},                // same requests
      {"GET /a/{x}/c", "GET /a/b/{y}", true},    // each more specific in one segment
      {"/a/", "/a/{rest...}", true},             // a subtree and a rest wildcard are the same
      {"GET /a/{x}", "/a/b", true},              // method more specific, path more general
      {"GET /a/{x}", "GET /a/b", false},         // literal is more specific
      {"GET /a", "HEAD /a", false},              // HEAD is more specific than GET
      {"GET /a/{x}", "POST /a/{x}", false},      // disjoint methods
      {"/a/", "/a/b/", false},                   // nested subtrees
      {"/exact/{$}", "/exact/{x}", false},       // {x} never matches the trailing slash
      {"host.example/a", "/a", false},           // different hosts never conflict
  };
  for (const auto& c : cases) {
    // A new router for each pair keeps earlier patterns from causing the conflict.
    Router r;
    ASSERT_TRUE(r.Register(c.first, Echo())) << c.first;
    auto s = r.Register(c.second, Echo());
    EXPECT_EQ(!s.has_value(), c.conflict) << c.first << " vs " << c.second;
    if (!s) {
      // Tells a conflict from a parse error, which would also make Register fail.
      EXPECT_NE(s.error().message().find("conflicts with"), std::string::npos);
    }
  }
  // These break different parsing rules: GET and "GET a" have no slash, /a/b{x} has a brace inside
  // a segment, /{x...}/a and /{$}/a go on after an end marker, and /{x}/{x} repeats a name.
  for (const char* bad : {"", "GET", "GET a", "/a/{x", "/a/b{x}", "/{x...}/a", "/{$}/a", "/{x}/{x}",
                          "/{1x}", "GET /a/../b", "host{x}/a"}) {
    Router r;
    EXPECT_FALSE(r.Register(bad, Echo())) << bad;
  }
}

// The declared length matters only for limits above the default: 1000001 bytes against 1000000
// reads nothing, while 50 against 10 still reads 11. A mebibyte sent to /json reads 65537, the
// default 65536 and one more. POST /file matches no pattern by method and gets that default as
// well.
TEST(RouterReadAheadTest, ReadsARoutesLimitAndOneByteMoreUnlessTheBodySaysItIsLonger) {
  Router r;
  r.Handle("PUT /file", Echo(), 1000000);
  r.Handle("POST /small", Echo(), 10);
  r.Handle("POST /json", Echo());
  struct Case {
    std::string method, target;
    int64_t length;  // -1: chunked
    size_t ahead;
  } cases[] = {
      {"PUT", "/file", 500, 1000001},         // the server reads no more than the body declares
      {"PUT", "/file", -1, 1000001},          // an undeclared length is counted
      {"PUT", "/file", 1000001, 0},           // refused by its declared length, unread
      {"PUT", "/./file", 5, 1000001},         // the clean path's route
      {"POST", "/small", 50, 11},             // a limit under the default cuts
      {"POST", "/json", 1 << 20, 65537},      // the default: the first 64 KiB and one byte
      {"POST", "/file", 5, 65537},            // another method: no route of its own
      {"PUT", "/nowhere", 5, 65537},
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    req.set_content_length(c.length);
    EXPECT_EQ(r.ReadAhead(req), c.ahead) << c.method << " " << c.target << " " << c.length;
  }
}

// The last three cases separate ".." from a trailing slash: /a/b/.. ends in a dot and gives /a,
// while /a/b/../ keeps its slash and gives /a/. The root does not gain a second slash.
TEST(CleanPathTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},
      {"/a/..", "/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base::http
