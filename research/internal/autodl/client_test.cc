#include "research/internal/autodl/client.h"

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "testkit/fakerental/fakerental.h"

namespace dovrel::autodl {
namespace {

using nlohmann::json;
using testkit::fakerental::Fault;
using testkit::fakerental::Rental;
namespace fr = testkit::fakerental;

// Clients from `make` hold a pointer to the fixture's clock and must not outlive the test. Their
// log lines are thrown away; tests that look at the log build their own client with a collecting
// sink.
class ClientTest : public ::testing::Test {
 protected:
  // A client of the stand-in. Connections are not kept, so every attempt is one logged request.
  Client make(std::string base = "", std::optional<Recorder> rec = std::nullopt) {
    return Client({.BaseURL = base.empty() ? rental.URL() : base,
                   .Token = rental.Token(),
                   .HTTP = std::make_shared<base::http::Client>(base::http::ClientOptions{.keep_alive = false}),
                   .Log = base::Logger(base::Logger::Options{.sink = [](std::string_view) {}}),
                   .Record = rec,
                   .clock = &clock});
  }
  const Error* serviceError(const base::Error& e) { return AsServiceError(e); }

  Rental rental;
  base::ManualClock clock{base::Now()};
  base::Context ctx = base::Context::Background();
};

TEST_F(ClientTest, SendsTheBareTokenAndTheSameURLWithOrWithoutSlashes) {
  std::string uuid = rental.AddInstance({.status = "running"});
  // Both spellings of the base URL must lead to the same path; a slash left over would show up in
  // `raw_path` below.
  for (std::string base : {rental.URL(), rental.URL() + "///"}) {
    ASSERT_EQ(make(base).GetStatus(ctx, uuid).value(), "running");
  }
  auto reqs = rental.RequestsTo(fr::kStatus);
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.raw_path, "/api/v1/dev/instance/pro/status");
    EXPECT_EQ(r.raw_query, "instance_uuid=" + uuid);
    EXPECT_EQ(r.Header("Authorization"), rental.Token());
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  ASSERT_TRUE(make().PowerOff(ctx, uuid));
  auto off = rental.RequestsTo(fr::kPowerOff);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Header("Content-Type"), "application/json");
  // The whole body is compared as text, so an extra field or added white space would fail here.
  EXPECT_EQ(off[0].body, R"({"instance_uuid":")" + uuid + R"("})");
}

// Answers the stand-in gives through faults, and the error each one becomes.
TEST_F(ClientTest, JudgesEnvelopes) {
  struct Case {
    std::string name;
    Fault fault;
    std::string code, msg;
    int http;
    std::string text;  // "" = not checked
  };
  std::string html = "<html><body>502 Bad Gateway</body></html>";
  const Case cases[] = {
      {"HTML error page", {.status = 502, .body = html, .content_type = "text/html"}, "InvalidResponse",
       "response is not JSON (HTTP 502): \"" + html + "\"", 502, ""},
      {"Success under 502", {.status = 502, .body = R"({"code":"Success","data":{"status":"running"},"request_id":"r9"})"},
       "HttpStatus502", "HTTP 502 despite envelope code Success", 502,
       "autodl: HttpStatus502: HTTP 502 despite envelope code Success (HTTP 502, request_id r9)"},
      {"other code, HTTP 200", {.status = 200, .body = R"({"code":"ImageNotFound","msg":"no image"})"}, "ImageNotFound",
       "no image", 200, "autodl: ImageNotFound: no image"},
      {"other code, HTTP 404", {.status = 404, .body = R"({"code":"ImageNotFound","msg":"no image","request_id":"r"})"},
       "ImageNotFound", "no image", 404, "autodl: ImageNotFound: no image (HTTP 404, request_id r)"},
      {"numeric code 0", {.status = 200, .body = R"({"code":0,"data":{}})"}, "0", "", 200, "autodl: 0"},
      {"code of no text", {.status = 200, .body = R"({"code":[],"msg":"m"})"}, "Unknown", "m", 200, ""},
      {"not an object", {.status = 200, .body = "[1]"}, "InvalidResponse", "response is not a JSON object (HTTP 200)",
       200, ""},
      {"no code", {.status = 500, .body = R"({"msg":"x"})"}, "InvalidResponse", "response has no code field (HTTP 500)",
       500, ""},
  };
  // Every case sets its fault on the same endpoint, and the next one takes its place. The balance
  // request is a POST, so each fault is met by a single attempt even where the HTTP status is 502.
  for (const Case& c : cases) {
    rental.SetFault(fr::kBalance, c.fault);
    base::Result<Balance> got = make().GetBalance(ctx);
    ASSERT_FALSE(got) << c.name;
    const Error* e = serviceError(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Msg, c.msg) << c.name;
    EXPECT_EQ(e->HTTPStatus, c.http) << c.name;
    // The full text is checked only where the case gives one; code, message and status are
    // compared for every case.
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
  }
  // A refused token is the service's answer too, and of the auth class.
  rental.ClearFaults();
  // The service expects the token bare, so the same token behind "Bearer " is refused. That
  // refusal must arrive as a service answer and not as a transport failure.
  Client wrong({.BaseURL = rental.URL(), .Token = "Bearer " + rental.Token()});
  base::Result<Balance> refused = wrong.GetBalance(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsAuth(refused.error()));
}

TEST_F(ClientTest, CreateNeedsAnID) {
  // "Success" without data passes the envelope check as an empty object; the failure comes only
  // from the search for an id, hence status 0 in the error although HTTP said 200.
  rental.SetFault(fr::kCreate, {.status = 200, .body = R"({"code":"Success"})"});
  base::Result<std::string> none = make().CreateInstance(ctx, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(serviceError(none.error())->Msg, "missing one of fields: instance_uuid, uuid");
  EXPECT_EQ(serviceError(none.error())->HTTPStatus, 0);
  rental.SetFault(fr::kCreate, {.status = 200, .body = R"({"code":"Success","data":"bare-id"})"});
  EXPECT_EQ(make().CreateInstance(ctx, {}).value(), "bare-id");
  // A present but empty first key ends the search.
  rental.SetFault(fr::kCreate, {.status = 200, .body = R"({"code":"Success","data":{"instance_uuid":"","uuid":"u"}})"});
  EXPECT_FALSE(make().CreateInstance(ctx, {}));
  // Null counts as absent, so the search moves on to uuid, and the number 7 is returned as text.
  rental.SetFault(fr::kCreate, {.status = 200, .body = R"({"code":"Success","data":{"instance_uuid":null,"uuid":7}})"});
  EXPECT_EQ(make().CreateInstance(ctx, {}).value(), "7");
}

// A GET that never gets an answer is tried four times, waiting 0.5, 1 and 2 s on the clock.
TEST_F(ClientTest, RetriesGetsOnTransportFailuresOnly) {
  rental.SetFault(fr::kStatus, {.unreachable = true});
  base::Time start = clock.Now();
  Client c = make();
  // The call needs its own thread: it sleeps on the manual clock until this thread advances it, so
  // calling it directly would block for good.
  auto got = std::async(std::launch::async, [&] { return c.GetStatus(ctx, "u1"); });
  // Each wait is moved past once the attempt before it has reached the stand-in and the client
  // sleeps again (a woken sleeper still counts until it runs).
  size_t attempts = 0;
  for (base::Duration wait : kGetWaits) {
    ++attempts;
    // Both conditions are needed. The request count alone could be reached before the client has
    // started its wait, and advancing the clock then would not wake it; the waiter count alone
    // could still be that of the previous wait.
    ASSERT_TRUE(base::Eventually([&] { return rental.RequestsTo(fr::kStatus).size() == attempts && clock.Waiters() == 1; }));
    clock.Advance(wait);
  }
  base::Result<Status> r = got.get();
  ASSERT_FALSE(r);
  ASSERT_TRUE(IsNetError(r.error()));
  EXPECT_EQ(r.error().As<NetError>()->Method, "GET");
  EXPECT_EQ(r.error().As<NetError>()->Path, "/api/v1/dev/instance/pro/status");
  EXPECT_TRUE(r.error().message().starts_with("autodl GET /api/v1/dev/instance/pro/status: ")) << r.error().message();
  EXPECT_EQ(rental.RequestsTo(fr::kStatus).size(), 4u);
  // 500 + 1000 + 2000 ms = 3500 ms: the three waits lie between the four attempts, and none
  // follows the last.
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(3500));

  // The service's own refusal is never repeated; neither is a POST.
  rental.ClearRequests();
  rental.ClearFaults();
  base::Result<Status> absent = c.GetStatus(ctx, "gone");
  EXPECT_TRUE(IsAbsent(absent.error()));
  EXPECT_EQ(rental.RequestsTo(fr::kStatus).size(), 1u);
  // Nothing advances the clock here, so a POST that waited for another attempt would hang instead
  // of returning.
  rental.SetFault(fr::kPowerOn, {.unreachable = true});
  EXPECT_TRUE(IsNetError(c.PowerOn(ctx, "u1", "").error()));
  EXPECT_EQ(rental.RequestsTo(fr::kPowerOn).size(), 1u);
}

TEST_F(ClientTest, CancelDuringAWaitEndsAtOnce) {
  rental.SetFault(fr::kSnapshot, {.unreachable = true});
  // `call` and the client are declared before the future, so they are destroyed after it; the
  // future's destructor waits for the thread that uses them by reference.
  base::Context call = ctx.WithCancel();
  Client c = make();
  auto got = std::async(std::launch::async, [&] { return c.GetSnapshot(call, "u1"); });
  // Cancelling only once the client sleeps makes sure that the wait is interrupted and not the
  // request. That is why exactly one request is expected.
  ASSERT_TRUE(clock.AwaitWaiters(ctx, 1));
  call.Cancel();
  base::Result<Snapshot> r = got.get();
  ASSERT_FALSE(r);
  // The result is a transport failure and a cancellation at once, because the context's error is
  // kept as the cause of the NetError.
  EXPECT_TRUE(IsNetError(r.error()));
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(rental.RequestsTo(fr::kSnapshot).size(), 1u);
}

TEST_F(ClientTest, WalksPages) {
  struct Case {
    fr::ListShape shape;
    int machines;
    size_t pages;
  };
  // Each row gives the form of the list answer, the number of machines and the requests expected.
  // 120 machines come as 50 + 50 + 20. An array of 50 fills page 1 without announcing an end, so
  // page 2 is asked for and comes back empty; with 0 machines page 1 is already short.
  const Case cases[] = {
      {fr::ListShape::kTotal, 120, 3},   // stops on the page that reaches the total
      {fr::ListShape::kTotal, 100, 2},   // a full last page needs no empty one after it
      {fr::ListShape::kMaxPage, 100, 2},
      {fr::ListShape::kBare, 100, 3},    // nothing announced: an empty page ends the walk
      {fr::ListShape::kArray, 50, 2},
      {fr::ListShape::kArray, 0, 1},
  };
  for (const Case& c : cases) {
    Rental r;
    for (int i = 0; i < c.machines; ++i) r.AddInstance({.name = "kq-" + std::to_string(i)});
    r.SetListShape(c.shape);
    Client cl({.BaseURL = r.URL(), .Token = r.Token()});
    base::Result<std::vector<ListItem>> items = cl.ListInstances(ctx);
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(items->size(), static_cast<size_t>(c.machines));
    auto reqs = r.RequestsTo(fr::kList);
    EXPECT_EQ(reqs.size(), c.pages) << c.machines;
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].body, R"({"page_index":1,"page_size":50})");
    }
  }
}

TEST_F(ClientTest, DropsListItemsWithoutUUIDAndNonObjects) {
  // Three items, three outcomes: the first is kept, the second has no uuid and is dropped with a
  // warning, and the bare 3 is dropped while the pages are gathered, before any item is parsed.
  rental.SetFault(fr::kList,
                  {.status = 200, .body = R"({"code":"Success","data":[{"uuid":"a"},{"name":"x","root_password":"pw"},3]})"});
  std::vector<std::string> lines;
  Client c({.BaseURL = rental.URL(),
            .Token = rental.Token(),
            .Log = base::Logger(base::Logger::Options{.sink = [&](std::string_view l) { lines.emplace_back(l); }})});
  base::Result<std::vector<ListItem>> items = c.ListInstances(ctx);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].InstanceUUID, "a");
  std::string dropped;
  for (const std::string& l : lines) {
    if (l.find("without uuid") != std::string::npos) dropped = l;
  }
  // The warning shows the dropped item to help find the cause, so the test checks that the
  // password's value was replaced before the item reached the log.
  EXPECT_NE(dropped.find("REDACTED"), std::string::npos) << dropped;
  EXPECT_EQ(dropped.find("pw"), std::string::npos) << dropped;
}

TEST_F(ClientTest, FollowsTheMachineThroughItsStates) {
  Client c = make();
  base::Result<std::string> uuid =
      c.CreateInstance(ctx, {.InstanceName = "kq-a", .GPUSpecUUID = "v-48g", .DataCenterList = {"westDC3"}});
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(c.GetStatus(ctx, *uuid).value(), "init");
  EXPECT_EQ(c.GetStatus(ctx, *uuid).value(), "running");
  ASSERT_TRUE(c.PowerOff(ctx, *uuid));
  EXPECT_EQ(c.GetStatus(ctx, *uuid).value(), "stopping");
  EXPECT_EQ(c.GetStatus(ctx, *uuid).value(), "shutdown");
  EXPECT_TRUE(IsAlreadyStopped(c.PowerOff(ctx, *uuid).error()));
  // Stock is taken away only now, after the first create has succeeded, so that powering on and a
  // second create both fail for want of a card.
  rental.SetStock("v-48g", false);
  EXPECT_TRUE(IsNoStock(c.PowerOn(ctx, *uuid, "").error()));
  EXPECT_TRUE(IsNoStock(c.CreateInstance(ctx, {.GPUSpecUUID = "v-48g"}).error()));
  Snapshot s = c.GetSnapshot(ctx, *uuid).value();
  EXPECT_EQ(s.InstanceUUID, *uuid);
  EXPECT_EQ(s.ProxyHost, "127.0.0.1");
  // Release comes last, since every later request for the machine is answered as absent.
  ASSERT_TRUE(c.Release(ctx, *uuid));
  EXPECT_TRUE(IsAbsent(c.GetStatus(ctx, *uuid).error()));
}

TEST(ErrorClasses, MatchWordsOfCodeAndMessage) {
  // Errors are made with HTTP status 200 to show that the classes depend on the words alone.
  auto err = [](std::string code, std::string msg) { return Error{code, msg, "", 200}.AsError(); };
  EXPECT_TRUE(IsNoStock(err("Whatever", "GPU暂无库存")));
  EXPECT_TRUE(IsNoStock(err("NO_STOCK", "")));
  EXPECT_TRUE(IsAuth(err("InvalidToken", "")));  // words, not codes
  EXPECT_TRUE(IsAbsent(err("E", "Instance Not Found")));
  EXPECT_TRUE(IsLimit(err("QuotaLimit", "")));
  EXPECT_TRUE(IsAlreadyStopped(err("E", "实例已经关机")));
  EXPECT_FALSE(IsAbsent(base::Error("instance not found")));  // not an answer of the service
  // Wrapping must neither add nor hide a class: the answer is found inside the wrapped error, and
  // its own words decide.
  EXPECT_FALSE(IsAbsent(base::Error::Wrap(err("E", "other"), "ctx")));
  EXPECT_TRUE(IsAbsent(base::Error::Wrap(err("E", "实例不存在"), "ctx")));
  EXPECT_EQ(Error({"X", "", "", 200}).Text(), "autodl: X");
  EXPECT_EQ(Error({"X", "m", "r", 500}).Text(), "autodl: X: m (HTTP 500, request_id r)");
}

TEST(Redaction, AtAnyDepth) {
  // The sample puts secrets inside a list, in a nested object, under a mixed-case key and at the
  // top level. The value of JupyterToken is an object, which must be replaced as a whole.
  std::string in =
      R"({"data":{"list":[{"root_password":"pw","nested":{"JupyterToken":{"a":1},"ssh_command":"ssh -p 1"}}],)"
      R"("api_token":"t","n":1.50,"name":"a<b"},"x_password_hint":"h"})";
  json out = json::parse(RedactJSON(in));
  EXPECT_EQ(out["data"]["list"][0]["root_password"], "REDACTED");
  EXPECT_EQ(out["data"]["list"][0]["nested"]["JupyterToken"], "REDACTED");
  EXPECT_EQ(out["data"]["list"][0]["nested"]["ssh_command"], "REDACTED");
  EXPECT_EQ(out["data"]["api_token"], "REDACTED");
  EXPECT_EQ(out["x_password_hint"], "REDACTED");
  EXPECT_EQ(out["data"]["name"], "a<b");
  // This part looks at the text and not at the parsed value, since parsing would hide the
  // difference between 1.50 and 1.5 and between an escaped and a plain "<".
  std::string text = RedactJSON(in);
  EXPECT_NE(text.find("1.50"), std::string::npos);  // numbers keep their text
  EXPECT_NE(text.find("a<b"), std::string::npos);   // no HTML escaping
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(RedactJSON("<html>"), "<html>");
}

TEST_F(ClientTest, RecordsRedactedExchanges) {
  // The process id keeps test processes running at the same time apart. The directory lies two
  // levels below the temporary one, so recording has to create the missing parents itself.
  std::string dir = ::testing::TempDir() + "autodl-rec-" + std::to_string(::getpid()) + "/sub";
  std::filesystem::remove_all(dir);
  // The recorder shares the fixture's clock, which stands still, so all three exchanges get the
  // same stamp and the second power-off must move on to "-2".
  Client c = make("", Recorder{.Dir = dir, .clock = &clock});
  std::string uuid = rental.AddInstance({.status = "running", .password = "hunter2"});
  ASSERT_TRUE(c.PowerOff(ctx, uuid));
  (void)c.PowerOff(ctx, uuid);  // answered either way: recorded in the same second
  ASSERT_TRUE(c.GetSnapshot(ctx, uuid));

  // The stamp can be computed after the calls because nothing has advanced the clock since.
  std::string stamp = base::FormatStamp(clock.Now());
  std::string off = dir + "/" + stamp + "-post-dev-instance-pro-power-off";
  // The request file takes the number of its answer file, so "-2.json" goes with "-2.req.json".
  for (std::string name : {off + ".json", off + ".req.json", off + "-2.json", off + "-2.req.json"}) {
    EXPECT_TRUE(std::filesystem::exists(name)) << name;
  }
  // The comparison is exact: read and write for the owner and no bit for anyone else, because
  // recorded answers may hold account data.
  EXPECT_EQ(std::filesystem::status(off + ".json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  json req = json::parse(base::ReadRegularFile(off + ".req.json").value());
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/v1/dev/instance/pro/power_off");
  EXPECT_EQ(req["http_status"], 200);
  EXPECT_EQ(req["body"]["instance_uuid"], uuid);
  EXPECT_FALSE(req.contains("query"));

  std::string snap = dir + "/" + stamp + "-get-dev-instance-pro-snapshot";
  std::string answer = base::ReadRegularFile(snap + ".json").value();
  // The password is searched for in the raw text, so it would be found under whatever key it
  // stood.
  EXPECT_EQ(answer.find("hunter2"), std::string::npos);
  EXPECT_EQ(json::parse(answer)["data"]["ssh_command"], "REDACTED");
  json sreq = json::parse(base::ReadRegularFile(snap + ".req.json").value());
  EXPECT_EQ(sreq["query"]["instance_uuid"], uuid);
  EXPECT_FALSE(sreq.contains("body"));
  // Goes through every file written, answers and requests alike: the token travels only in the
  // Authorization header, which recording does not receive.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(base::ReadRegularFile(e.path().string()).value().find(rental.Token()), std::string::npos);
  }
}

TEST_F(ClientTest, RecordingFailureLeavesTheRequestAlone) {
  // A regular file stands where the recorder needs a directory, so creating the directory fails
  // whatever rights the test runs with.
  std::string file = ::testing::TempDir() + "autodl-rec-file-" + std::to_string(::getpid());
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", 0600));
  std::vector<std::string> lines;
  Client c({.BaseURL = rental.URL(),
            .Token = rental.Token(),
            .Log = base::Logger(base::Logger::Options{.sink = [&](std::string_view l) { lines.emplace_back(l); }}),
            .Record = Recorder{.Dir = file + "/under-a-file"}});
  // The operation must succeed although its recording fails; the warning looked for below is the
  // only trace of the failure.
  EXPECT_TRUE(c.GetBalance(ctx));
  bool warned = false;
  for (const std::string& l : lines) warned = warned || l.find("autodl: fixture recording failed") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace dovrel::autodl
