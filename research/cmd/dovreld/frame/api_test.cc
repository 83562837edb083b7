/*
 * Checks the error and body handling of the JSON routes by exact output: status, response text,
 * headers and log line. Most tests work in memory with a hand-made Request and a ResponseRecorder;
 * the body limit is tested through a real server and client, because it concerns bytes read from a
 * connection. Two small records serve as decoding targets, one filled by a handwritten callback
 * and one by its field list. Their defaults differ from the values sent, so a field that was left
 * alone can be told from one that was read.
 */
#include "research/cmd/dovreld/frame/api.h"

#include <string>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/recorder.h"
#include "base/http/server.h"
#include "base/json.h"
#include "research/cmd/dovreld/frame/settings_testing.h"

namespace dovrel::dovreld {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;

TEST(WriteErrorTest, AnswersTheApiErrorFoundInTheChainAndLogsByKind) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string body;
    std::string log;
  };
  // The message holds `<` and `>` and the details hold `&`, so one case covers the escaping in
  // both places. The extra wrapping proves that the apiError is found below the top of the chain,
  // and "create" must not show up in the answer.
  base::Error wrapped = base::Error::Wrap(
      apiErr(409, "branch_exists", "分支 {} 已存在。", "exp/a<b>").with({{"branch", "exp/a&b"}}), "create");
  const Case cases[] = {
      {"wrapped, with details", wrapped, 409,
       R"({"error":{"code":"branch_exists","message":"分支 exp/a\u003cb\u003e 已存在。","details":{"branch":"exp/a\u0026b"}}})",
       "level=DEBUG msg=\"api refused\" method=POST path=\"/dovrel/api/a b\" code=branch_exists"},
      {"plain error", base::Error("open /x: permission denied"), 500,
       R"({"error":{"code":"internal_error","message":"协作服务内部错误。"}})",
       "level=WARN msg=\"api error\" method=POST path=\"/dovrel/api/a b\" code=internal_error status=500 "
       "err=\"internal_error: 协作服务内部错误。: open /x: permission denied\""},
      {"not configured", errDisabled(), 503, R"({"error":{"code":"disabled","message":"协作服务没有配置工作副本功能。"}})",
       "level=DEBUG msg=\"api refused\" method=POST path=\"/dovrel/api/a b\" code=disabled"},
      {"a feature's own 503", errGPUDisabled(), 503,
       R"({"error":{"code":"gpu_disabled","message":"协作服务没有启用 GPU 功能。"}})",
       "level=WARN msg=\"api error\" method=POST path=\"/dovrel/api/a b\" code=gpu_disabled status=503 "
       "err=\"gpu_disabled: 协作服务没有启用 GPU 功能。\""},
      {"refusal with a cause", apiErr(403, "forbidden", "不行。").because(base::Error("platform said 403")), 403,
       R"({"error":{"code":"forbidden","message":"不行。"}})",
       "level=WARN msg=\"api error\" method=POST path=\"/dovrel/api/a b\" code=forbidden status=403 "
       "err=\"forbidden: 不行。: platform said 403\""},
      {"empty details left out", apiErr(400, "invalid_request", "x").with(JSON::object()), 400,
       R"({"error":{"code":"invalid_request","message":"x"}})",
       "level=DEBUG msg=\"api refused\" method=POST path=\"/dovrel/api/a b\" code=invalid_request"},
  };
  for (const Case& c : cases) {
    testing::CapturedLog log;
    // The escaped space and the query are deliberate: the expected log lines show the path
    // decoded, as "a b", and without "?q=1".
    Request r("POST", "/dovrel/api/a%20b?q=1");
    ResponseRecorder w;
    writeError(log.log(), w, r, c.err);
    EXPECT_EQ(w.status(), c.status) << c.name;
    // The final newline belongs to the JSON writer's output, so it is added here once instead of
    // in every case.
    EXPECT_EQ(w.body(), c.body + "\n") << c.name;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << c.name;
    // Must be an ASSERT: the next check indexes the first line, which would not exist if nothing
    // had been logged.
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_EQ(log.lines()[0], c.log) << c.name;
  }
}

TEST(ApiErrorTest, TextAndCodeCarryTheCause) {
  // The cause has the text "dial" and the code "refused". Only its text enters the message, while
  // Is() must find the codes of both levels.
  base::Error e = apiErr(502, "server_unavailable", "平台 {} 没有回应。", 7).because(base::Error("dial", "refused"));
  EXPECT_EQ(e.message(), "server_unavailable: 平台 7 没有回应。: dial");
  EXPECT_TRUE(e.Is("server_unavailable"));
  EXPECT_TRUE(e.Is("refused"));
  ASSERT_NE(e.As<apiError>(), nullptr);
  EXPECT_EQ(e.As<apiError>()->Status, 502);
}

// Decodes body into a record of one string field and one integer field.
struct sample {
  std::string name = "unchanged";
  int64_t count = -1;
};

// Runs one body through decodeBody. The callback stops at the first field that fails, so name is
// checked before count and its error is the one reported.
base::Result<sample> decode(const std::string& body) {
  Request r("POST", "/x");
  r.SetBody(body);
  sample s;
  base::Status st = decodeBody(r, [&](const nlohmann::json& v) -> base::Status {
    if (base::Status got = base::GetString(v, "name", &s.name); !got) return got;
    return base::GetInt(v, "count", &s.count);
  });
  if (!st) return base::Fail(st.error());
  return s;
}

TEST(DecodeBodyTest, TableOfBodies) {
  const std::string invalid = "请求内容不是有效的 JSON。";
  struct Case {
    std::string body;
    std::string name;  // expected name, or the error message
    int64_t count;
    bool fails;
  };
  // The accepted rows show that member names match in any letter case, that unknown members are
  // ignored and that a null member keeps the field's value. The refused rows separate broken or
  // non-object JSON, which gets the general message, from a member of the wrong type, which is
  // named. In refused rows the count of 0 is a filler that is not compared.
  const Case cases[] = {
      {"", "unchanged", -1, false},
      {" \n\t ", "unchanged", -1, false},
      {"null", "unchanged", -1, false},
      {R"({"NAME":"a","count":3,"extra":[1]})", "a", 3, false},
      {R"({"name":null,"count":2})", "unchanged", 2, false},
      {R"({"name":"a"} {"name":"b"})", invalid, 0, true},
      {R"([1,2])", invalid, 0, true},
      {R"({"count":"3"})", "请求内容不是有效的 JSON：字段 count 应为整数，收到的是文本。", 0, true},
      {R"({"count":1.5})", "请求内容不是有效的 JSON：字段 count 应为整数，收到的是 1.5。", 0, true},
      {R"({"name":{"a":1}})", "请求内容不是有效的 JSON：字段 name 应为文本，收到的是对象。", 0, true},
      {R"({"name":)", invalid, 0, true},
  };
  for (const Case& c : cases) {
    base::Result<sample> got = decode(c.body);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.body;
      const apiError* e = got.error().As<apiError>();
      ASSERT_NE(e, nullptr) << c.body;
      EXPECT_EQ(e->Status, 400);
      EXPECT_EQ(e->Code, "invalid_request");
      EXPECT_EQ(e->Message, c.name);
      // A cause would make writeError log a bad body as a warning, so its absence is part of the
      // contract.
      EXPECT_FALSE(e->Cause.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->name, c.name) << c.body;
      EXPECT_EQ(got->count, c.count) << c.body;
    }
  }
}

// A request record described once, as typed calls take their input.
struct pushInput {
  std::string message = "default";
  int64_t retries = 1;
};

// The parameter is unnamed because only its type matters: it selects the field list that belongs
// to pushInput. The static record is built once and shared by later calls.
const base::Record& recordOf(const pushInput*) {
  static const base::Record r("pushInput", {{"message", &pushInput::message}, {"retries", &pushInput::retries}});
  return r;
}

TEST(DecodeBodyTest, FillsADescribedRecord) {
  Request r("POST", "/x");
  // The capital R checks that the field list, too, matches names regardless of case.
  r.SetBody(R"({"Retries":3})");
  pushInput in;
  ASSERT_TRUE(decodeBody(r, &in));
  EXPECT_EQ(in.message, "default");  // left out: keeps its value
  EXPECT_EQ(in.retries, 3);

  Request bad("POST", "/x");
  bad.SetBody(R"({"retries":"3"})");
  base::Status st = decodeBody(bad, &in);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<apiError>(), nullptr);
  EXPECT_EQ(st.error().As<apiError>()->Code, "invalid_request");
}

TEST(DecodeBodyTest, ReadsAtMost64KiBOverHTTP) {
  // Through the real server, so that the limit is that of the bytes read from the connection.
  base::http::Server srv([](Request& r, base::http::ResponseWriter& w) {
    sample s;
    base::Status st = decodeBody(r, [&](const nlohmann::json& v) { return base::GetString(v, "name", &s.name); });
    // A 400 without a cause is logged at debug, below this logger's level, so the expected refusal
    // stays out of the test output.
    if (!st) return writeError(base::Logger(base::Level::kError), w, r, st.error());
    writeJSON(w, 200, JSON{{"length", s.name.size()}});
  });
  // Port 0 lets the system choose a free port; the returned address carries the real one and is
  // used to build the client's URL.
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  // Serving gets its own thread so that this one can act as the client.
  std::thread serving([&] { (void)srv.Serve(); });

  base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  auto post = [&](const std::string& body) {
    base::http::ClientRequest req{.method = "POST", .url = "http://" + *addr + "/", .body = body};
    return client.Do(base::Context::Background(), req);
  };
  // The JSON text is exactly the limit: it decodes. One byte more cuts the closing brace off.
  const std::string fits = R"({"name":")" + std::string(kMaxBody - 11, 'x') + R"("})";
  ASSERT_EQ(fits.size(), kMaxBody);
  auto ok = post(fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"length\":" + std::to_string(kMaxBody - 11) + "}\n");

  // With 65526 letters the text is 65537 bytes long. The server keeps the first 65536, which end
  // at the closing quote, and the object is left open. The refusal therefore comes from the
  // parser, with the general message, not from a size check.
  const std::string over = R"({"name":")" + std::string(kMaxBody - 10, 'x') + R"("})";
  auto cut = post(over);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->body, R"({"error":{"code":"invalid_request","message":"请求内容不是有效的 JSON。"}})" "\n");

  // Close comes before join: the serving thread has to be told to stop before it can be waited
  // for.
  srv.Close();
  serving.join();
}

TEST(ValidIssueRefTest, KeysAndUUIDsOnly) {
  for (std::string ok : {"DEV-12", "a1-7", "ABCDEFGHIJ-1", "123E4567-E89B-12D3-A456-426614174000",
                         "123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_TRUE(validIssueRef(ok)) << ok;
  }
  // Near misses: a prefix of eleven characters, a leading digit, surrounding white space, missing
  // digits, a missing hyphen, empty text, and a UUID whose last group has eleven digits instead of
  // twelve.
  for (std::string bad : {"ABCDEFGHIJK-1", "1AB-2", " DEV-12", "DEV-12\n", "DEV-", "DEV12", "",
                          "123e4567-e89b-12d3-a456-42661417400"}) {
    EXPECT_FALSE(validIssueRef(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovrel::dovreld
