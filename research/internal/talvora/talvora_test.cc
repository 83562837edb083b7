/*
 * Drives the client over real HTTP on the loopback address. The first two tests script exact
 * answers with a small recording server, so they can check the headers sent, the choice among
 * workspaces and the text of errors. The last test runs the same calls against the fake platform,
 * which enforces membership and CSRF itself. In that test the state ResolveWorkspace leaves in the
 * client matters: the calls after it depend on the workspace id it learned.
 */
#include "research/internal/talvora/talvora.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/strings.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::talvora {
namespace {

// The deadline makes a hung exchange fail the test instead of blocking the run.
base::Context testContext() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

// A server that answers each path with a fixed status and body and remembers every request.
class Canned {
 public:
  struct Answer {
    int status;
    std::string body;
    std::string type = "application/json";
  };
  struct Seen {
    std::string target;
    std::string auth;
    std::string workspace;
  };

  explicit Canned(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        server_([this](base::http::Request& r, base::http::ResponseWriter& w) {
          // The answer for a path missing from the map; its JSON error makes a mistyped route
          // visible in the client's message.
          Answer a{404, R"({"error":"no route"})"};
          {
            // The request is recorded before the answer is written, so a test that has its answer
            // already finds the request in seen(). The answer is copied out under the lock and
            // written after it is released.
            std::lock_guard lock(mu_);
            seen_.push_back({r.method() + " " + r.target(), r.Header("Authorization"),
                             r.Header("X-Workspace-ID")});
            if (auto it = answers_.find(r.path()); it != answers_.end()) a = it->second;
          }
          w.header().Set("Content-Type", a.type);
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        }) {
    // Port 0 lets the system pick a free port, so several servers can run side by side; URL()
    // needs the address that Listen reports.
    addr_ = *server_.Listen("127.0.0.1:0");
  }
  std::string URL() const { return "http://" + addr_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  // Declared after the mutex, the answers and the record, which its handler uses through this:
  // members are destroyed in reverse order, so the server goes first.
  base::http::Server server_;
  std::string addr_;
};

TEST(Talvora, ResolveWorkspaceTakesTheFirstMatchInOrder) {
  Canned srv({{"/api/workspaces",
               {200, R"([{"id":"w1","name":"One","slug":"one","issue_prefix":"ONE"},
                         {"id":"w2","name":"Two","slug":"w1","issue_prefix":"TWO"}])"}},
              {"/api/projects", {200, R"({"projects":[{"id":"p1","title":"Alpha"}]})"}}});
  // Trailing slashes of the base change nothing.
  auto c = Client::New(srv.URL() + "//", "tok");
  auto ctx = testContext();

  auto missing = c.ResolveWorkspace(ctx, "three");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "workspace \"three\" not found among the workspaces of the ops token's user");
  // The failed look-up above must leave the client usable and without a workspace id.
  ASSERT_TRUE(c.Projects(ctx).has_value());
  EXPECT_EQ(srv.seen().back().workspace, "");  // no workspace known yet

  auto ws = c.ResolveWorkspace(ctx, "w1");  // the id of the first, the slug of the second
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->Name, "One");
  EXPECT_EQ(ws->IssuePrefix, "ONE");
  auto list = c.Projects(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "Alpha");

  auto seen = srv.seen();
  // Two look-ups and two listings, in call order: index 1 is the listing without a workspace,
  // index 3 the one after "w1" was resolved.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "GET /api/workspaces");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[3].target, "GET /api/projects");
  EXPECT_EQ(seen[3].workspace, "w1");
}

TEST(Talvora, FailedAnswers) {
  // Trimmed, the page is 6 + 500 + 7 = 513 bytes, so the expected message is "<html>" and the
  // first 294 of the y's.
  std::string page = "  <html>" + std::string(500, 'y') + "</html>\n";
  struct Case {
    Canned::Answer answer;
    std::string wantText;
    bool jsonError;
  };
  // An empty `error` field falls back to the raw body and leaves JSONError false. The 302 row
  // shows that a redirect is reported rather than followed; with an empty body the text still ends
  // in the space after the status.
  std::vector<Case> cases = {
      {{403, R"({"error":"forbidden","code":"forbidden"})"}, "talvora POST /api/projects: 403 forbidden", true},
      {{400, R"({"error":""})"}, R"(talvora POST /api/projects: 400 {"error":""})", false},
      {{502, page, "text/html"},
       "talvora POST /api/projects: 502 " + std::string(base::TrimSpace(page)).substr(0, 300), false},
      {{302, ""}, "talvora POST /api/projects: 302 ", false},
  };
  for (const auto& tc : cases) {
    Canned srv({{"/api/projects", tc.answer}});
    auto c = Client::New(srv.URL(), "tok");
    auto made = c.CreateProject(testContext(), "Alpha");
    ASSERT_FALSE(made.has_value());
    const APIError* e = FindAPIError(made.error());
    ASSERT_NE(e, nullptr) << made.error().message();
    EXPECT_EQ(e->Status, tc.answer.status);
    EXPECT_EQ(e->JSONError, tc.jsonError);
    EXPECT_EQ(made.error().message(), tc.wantText);
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. Such a failure has
  // the method and path prefix but carries no APIError, which is how callers tell it from an
  // answered error.
  auto down = Client::New("http://127.0.0.1:1", "secret");
  auto failed = down.ResolveWorkspace(testContext(), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("talvora GET /api/workspaces: ")) << failed.error().message();
  EXPECT_EQ(FindAPIError(failed.error()), nullptr);
}

TEST(Talvora, AgainstTheFakePlatform) {
  testkit::fakeplatform::Platform p;
  ASSERT_TRUE(p.Start().has_value());
  auto ws = p.AddWorkspace("lab", "LAB");
  auto other = p.AddWorkspace("other", "OTH");
  auto owner = p.AddUser("Owner", "owner@example.org");
  p.AddMember(ws.id, owner.id, "owner");
  // A project in the other workspace, so that the list of exactly one below proves the listing is
  // limited to the resolved workspace.
  p.AddProject(other.id, "Elsewhere");
  std::string token = p.AddToken(owner.id);
  auto login = p.AddLogin(owner.id);
  auto ctx = testContext();

  auto c = Client::New(p.URL(), token);
  auto got = c.ResolveWorkspace(ctx, "lab");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, ws.id);
  // This failure must also keep the id learned for "lab": the creation that follows is checked to
  // carry ws.id.
  EXPECT_FALSE(c.ResolveWorkspace(ctx, "other").has_value());  // not a member there
  auto made = c.CreateProject(ctx, "Alpha");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->Title, "Alpha");
  auto list = c.Projects(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, made->ID);

  // A login cookie acts through the authentication function; writes need its CSRF value.
  for (bool withCSRF : {false, true}) {
    auto byCookie = Client::NewWithAuth(p.URL(), [&](base::http::ClientRequest& r) {
      r.cookies.emplace_back("talvora_auth", login.cookie);
      if (withCSRF) r.headers.Set("X-CSRF-Token", login.csrf);
    });
    // Reading succeeds in both passes; only the creation below depends on the CSRF header.
    ASSERT_TRUE(byCookie.ResolveWorkspace(ctx, ws.id).has_value());
    auto second = byCookie.CreateProject(ctx, "Beta");
    EXPECT_EQ(second.has_value(), withCSRF);
    if (!withCSRF) {
      EXPECT_EQ(second.error().message(), "talvora POST /api/projects: 403 CSRF validation failed");
    }
  }
  auto requests = p.RequestsTo("POST /api/projects");
  // One creation by token, one refused for lack of the CSRF value and one accepted; the fake
  // records the refused one too.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("X-Workspace-ID"), ws.id);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"title":"Alpha"})");
}

}  // namespace
}  // namespace dovrel::talvora
