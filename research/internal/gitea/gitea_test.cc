/*
 * Checks the client from both sides: against a canned server that records the requests it gets,
 * and against a test Git host that keeps organisations and repositories. The canned server shows
 * exact paths, headers and bodies and can give malformed or oversized answers. The Git host shows
 * that the calls work in sequence, from a missing organisation to a private repository. All
 * traffic stays on the loopback address for the canned server, and each test builds its own
 * client.
 */
#include "research/internal/gitea/gitea.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "testkit/githost/githost.h"

namespace dovrel::gitea {
namespace {

// The deadline turns a hanging call into a failed test.
base::Context testContext() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

// A server that answers every request with one fixed answer and remembers what it was asked.
class Canned {
 public:
  // The handler records the request before it writes the answer, so once a client call has
  // returned, the test can read what was sent. The lock covers only the recording and is released
  // before the response is written.
  Canned(int status, std::string body, std::string type = "application/json")
      : server_([this, status, body = std::move(body), type](base::http::Request& r,
                                                             base::http::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            targets_.push_back(r.method() + " " + r.target());
            auth_ = r.Header("Authorization");
            if (auto b = r.ReadBody(1 << 20)) body_ = *b;
          }
          w.header().Set("Content-Type", type);
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {
    // Port 0 lets the system choose a free port; the address returned holds the real one, which
    // URL needs.
    addr_ = *server_.Listen("127.0.0.1:0");
  }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  // Returns a copy, because a reference would be read after the lock is gone.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string auth() const {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  // The handler uses this mutex and the records below it, so they are declared before server_:
  // members are destroyed in reverse order, and the server goes first.
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::string auth_, body_;
  base::http::Server server_;
  std::string addr_;
};

TEST(Gitea, BaseWithOrWithoutSlashGivesTheSameRequests) {
  // The same answer serves GetOrg and the GetRepo call further down. It has no "private", "empty"
  // or "default_branch", and GetRepo still succeeds, so absent keys are no decode error.
  Canned srv(200, R"({"id":7,"name":"x","username":"x"})");
  for (std::string base : {srv.URL("/gitea"), srv.URL("/gitea/")}) {
    auto c = Client::New(base, "tok");
    ASSERT_TRUE(c.has_value());
    auto org = c->GetOrg(testContext(), "x");
    ASSERT_TRUE(org.has_value()) << org.error().message();
    EXPECT_EQ(org->ID, 7);
    EXPECT_EQ(c->RepoURL("alpha", "alpha-code"), srv.URL("/gitea/alpha/alpha-code.git"));
  }
  // "/gitea" and "/gitea/" must lead to one identical path, with neither a missing nor a doubled
  // slash.
  EXPECT_EQ(srv.targets(), (std::vector<std::string>{"GET /gitea/api/v1/orgs/x", "GET /gitea/api/v1/orgs/x"}));
  EXPECT_EQ(srv.auth(), "token tok");
  // Path elements are escaped as one segment each.
  auto c = Client::New(srv.URL(""), "tok");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RepoURL("a b", "c/d"), srv.URL("/a%20b/c%2Fd.git"));
  ASSERT_TRUE(c->GetRepo(testContext(), "a b", "c/d").has_value());
  EXPECT_EQ(srv.targets().back(), "GET /api/v1/repos/a%20b/c%2Fd");
}

// The bodies are compared as text, so the order of their keys counts; the client's ordered_json
// keeps the order of insertion. Status 201 also shows that success is not limited to 200.
TEST(Gitea, WritesSendTheirFixedBodies) {
  Canned srv(201, "");
  auto c = Client::New(srv.URL("/"), "tok");
  ASSERT_TRUE(c.has_value());
  auto ctx = testContext();
  ASSERT_TRUE(c->CreateOrg(ctx, "alpha", "Alpha").has_value());
  EXPECT_EQ(srv.body(), R"({"username":"alpha","full_name":"Alpha","visibility":"private","repo_admin_change_team_access":false})");
  ASSERT_TRUE(c->CreateOrgRepo(ctx, "alpha", "alpha-code", "").has_value());
  EXPECT_EQ(srv.body(), R"({"name":"alpha-code","description":"","private":true,"auto_init":false,"default_branch":"main"})");
  ASSERT_TRUE(c->SetPrivate(ctx, "alpha", "alpha-code").has_value());
  EXPECT_EQ(srv.body(), R"({"private":true})");
  EXPECT_EQ(srv.targets(), (std::vector<std::string>{"POST /api/v1/orgs", "POST /api/v1/orgs/alpha/repos",
                                                     "PATCH /api/v1/repos/alpha/alpha-code"}));
  // A 2xx answer without a body leaves a requested result at its zero value.
  auto repo = c->GetRepo(ctx, "alpha", "alpha-code");
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->ID, 0);
  EXPECT_EQ(repo->Name, "");
}

TEST(Gitea, FailedAnswers) {
  // Trimming removes the outer white space, and the cut at 300 bytes then leaves the 12 bytes of
  // "<html><body>" and 288 of the 400 x's.
  std::string page = "\n  <html><body>" + std::string(400, 'x') + "</body></html>\n";
  struct Case {
    int status;
    std::string body;
    std::string type;
    int wantStatus;  // 0: no APIError
    // The whole error text when an APIError is expected, otherwise only its beginning.
    std::string wantText;
  };
  // The last body is over 2 MiB long while the client reads at most 1 MiB, so the JSON ends inside
  // the string and fails to parse. The "seven" case is valid JSON with a text where a number
  // belongs and fails one step later, in the decoder.
  std::vector<Case> cases = {
      {404, R"({"message":"GetOrgByName","url":"x"})", "application/json", 404,
       "gitea GET orgs/x: 404 GetOrgByName"},
      {404, R"({"message":""})", "application/json", 404, R"(gitea GET orgs/x: 404 {"message":""})"},
      {502, page, "text/html", 502,
       "gitea GET orgs/x: 502 " + std::string(base::TrimSpace(page)).substr(0, 300)},
      {200, "{not json", "application/json", 0, "gitea GET orgs/x: decode: "},
      {200, R"({"id":"seven"})", "application/json", 0, "gitea GET orgs/x: decode: "},
      {200, "{\"name\":\"" + std::string(2 << 20, 'a') + "\"}", "application/json", 0,
       "gitea GET orgs/x: decode: unexpected end of JSON input"},
  };
  for (const auto& tc : cases) {
    Canned srv(tc.status, tc.body, tc.type);
    auto c = Client::New(srv.URL("/"), "tok");
    ASSERT_TRUE(c.has_value());
    auto org = c->GetOrg(testContext(), "x");
    ASSERT_FALSE(org.has_value()) << tc.body.substr(0, 40);
    const APIError* e = FindAPIError(org.error());
    // These answers have status 200, so the failure lies in decoding and no APIError may be found
    // in the chain.
    if (tc.wantStatus == 0) {
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(org.error().message().starts_with(tc.wantText)) << org.error().message();
    } else {
      ASSERT_NE(e, nullptr) << org.error().message();
      EXPECT_EQ(e->Status, tc.wantStatus);
      EXPECT_EQ(org.error().message(), tc.wantText);
      // The 502 case must answer false: only 404 means missing.
      EXPECT_EQ(IsNotFound(org.error()), tc.wantStatus == 404);
    }
  }
}

TEST(Gitea, RedirectIsAFailureAndTransportErrorsHideTheToken) {
  Canned srv(302, "");
  auto c = Client::New(srv.URL("/"), "secret-token");
  ASSERT_TRUE(c.has_value());
  auto org = c->GetOrg(testContext(), "x");
  ASSERT_FALSE(org.has_value());
  ASSERT_NE(FindAPIError(org.error()), nullptr);
  EXPECT_EQ(FindAPIError(org.error())->Status, 302);
  EXPECT_EQ(srv.targets().size(), 1u);

  // Port 1 is expected to have no listener, so the call fails before any answer arrives and its
  // error takes the transport path through Do.
  auto down = Client::New("http://127.0.0.1:1/", "secret-token");
  ASSERT_TRUE(down.has_value());
  auto failed = down->CreateOrg(testContext(), "x", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("gitea POST orgs: ")) << failed.error().message();
  EXPECT_EQ(failed.error().message().find("secret-token"), std::string::npos);

  // The bracket of the IPv6 address is never closed, so the URL does not parse and New itself
  // fails, without a request.
  EXPECT_FALSE(Client::New("http://[::1", "t").has_value());
}

TEST(Gitea, AgainstTheGitHost) {
  auto dir = base::MakeTempDir("", "gitea-*");
  ASSERT_TRUE(dir.has_value());
  auto host = testkit::githost::Host::Start(*dir, {.token = "tok"});
  ASSERT_TRUE(host.has_value());
  auto c = Client::New((*host)->URL(), "tok");
  ASSERT_TRUE(c.has_value());
  auto ctx = testContext();

  // Asking before creating proves that the later success comes from CreateOrg and not from
  // something the host already held.
  EXPECT_TRUE(IsNotFound(c->GetOrg(ctx, "alpha").error()));
  ASSERT_TRUE(c->CreateOrg(ctx, "alpha", "alpha").has_value());
  auto org = c->GetOrg(ctx, "alpha");
  ASSERT_TRUE(org.has_value());
  EXPECT_EQ(org->UserName, "alpha");

  EXPECT_TRUE(IsNotFound(c->GetRepo(ctx, "alpha", "alpha-code").error()));
  ASSERT_TRUE(c->CreateOrgRepo(ctx, "alpha", "alpha-code", "").has_value());
  auto repo = c->GetRepo(ctx, "alpha", "alpha-code");
  ASSERT_TRUE(repo.has_value());
  EXPECT_TRUE(repo->Private);
  // Follows from "auto_init": false in CreateOrgRepo: nothing has been pushed yet.
  EXPECT_TRUE(repo->Empty);
  EXPECT_EQ(repo->DefaultBranch, "main");
  EXPECT_EQ(c->RepoURL("alpha", "alpha-code"), (*host)->RepoURL("alpha", "alpha-code"));

  // Created through the host and not the client, this repository starts out public and with a
  // commit. It gives SetPrivate something to change and shows that both flags are also read as
  // false.
  ASSERT_TRUE((*host)->CreateRepo("alpha", "public").has_value());
  repo = c->GetRepo(ctx, "alpha", "public");
  ASSERT_TRUE(repo.has_value());
  EXPECT_FALSE(repo->Private);
  EXPECT_FALSE(repo->Empty);
  ASSERT_TRUE(c->SetPrivate(ctx, "alpha", "public").has_value());
  EXPECT_TRUE(c->GetRepo(ctx, "alpha", "public")->Private);

  // A wrong token gives 401 even though the organisation exists, and the answer's own message ends
  // up in the error text.
  auto wrong = Client::New((*host)->URL(), "other");
  ASSERT_TRUE(wrong.has_value());
  auto refused = wrong->GetOrg(ctx, "alpha");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "gitea GET orgs/alpha: 401 token is required");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace dovrel::gitea
