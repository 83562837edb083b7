// The data push route over a stand-in of the GPU machines: its refusals, in the order of its
// checks, and the stream it answers around the push.
#include <gmock/gmock.h>

#include "research/cmd/dovreld/data/data_testing.h"

namespace dovrel::dovreld::data::testing {
namespace {

using ::testing::ElementsAre;

// The GPU machines' side: records what it was asked and answers as the test says.
struct fakePushes final : gpuPushes {
  // One recorded push: the output paths it was given and whether it was a dry run.
  struct run {
    std::vector<std::string> outs;
    bool dryRun = false;
  };
  std::optional<apiError> refuse;                   // prepare's answer, when set
  base::Result<dvcpush::Counts> answer = dvcpush::Counts{};  // every push's
  std::vector<run> runs;
  // Cancelling this ends the streams that servePush has tied to life().
  base::Context stop = base::Context::Background().WithCancel();  // the service's life
  bool stopDuringRun = false;                       // the service stops while a push runs

  // The handle prepare gives out. It keeps a pointer to the fake, so what it records outlives the
  // handle.
  struct one final : push {
    fakePushes* f;
    explicit one(fakePushes* p) : f(p) {}
    base::Result<dvcpush::Counts> run(const base::Context& ctx, core::stream& s, const std::vector<dvcpush::Out>& outs,
                                      bool dryRun) override {
      // Qualified because inside this struct the plain name run means the method.
      fakePushes::run r{.dryRun = dryRun};
      for (const dvcpush::Out& o : outs) r.outs.push_back(o.Path());
      // Recorded before the stop is looked at, so a cancelled push is still counted as started.
      f->runs.push_back(r);
      s.phase("data", "正在检查 GPU 机器上的数据…");
      // Cancels in the middle of the push, after a frame has gone out, so the test can see that
      // nothing follows it.
      if (f->stopDuringRun) f->stop.Cancel();
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return f->answer;
    }
    std::string holder() const override { return "workcopy:x"; }
    std::string instance() const override { return ""; }
  };
  base::Result<std::unique_ptr<push>> prepare(const base::Context&, const caller&, const dovrelapi::WorkCopy&,
                                              const std::string&, const std::string&, const std::string&) override {
    // Refusing here happens before any stream, so the test reads it as a plain HTTP error.
    if (refuse) return base::Fail(base::Error(*refuse));
    return std::unique_ptr<push>(std::make_unique<one>(this));
  }
  // Long enough that no ping falls due during a test, which lets the streams be compared byte for
  // byte.
  base::Duration pingEvery() const override { return std::chrono::hours(1); }
  base::Context life() const override { return stop; }
};

// Adds the push route to the publish fixture: the same root, work copy and tokens, with a service
// whose GPU side is the fake.
class PushRoute : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    // A fatal assertion in the base SetUp just returns from it; without this check the lines below
    // would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Replaces the service before the routes are built, because they take its raw pointer.
    svc = std::make_unique<dataService>(Core(), log.log(), &gpu);
    router = routerOf(routes(core::routeKit(log.log(), core::gateSet{}, &Core()), svc.get()));
    // The path inside a .dvc file is relative to that file's folder, so this output is data/a.bin.
    put("data/a.dvc", "outs:\n- md5: " + std::string(32, 'a') + "\n  path: a.bin\n");
    // DVC marks a directory's hash with the suffix ".dir", which makes data/imgs one output
    // standing for a whole folder.
    put("data/imgs.dvc", "outs:\n- md5: " + std::string(32, 'b') + ".dir\n  path: imgs\n");
  }

  // Posts body as the token's holder; the answer's status and body.
  std::pair<int, std::string> post(const std::string& body, const std::string& token = "") {
    auto r = Get("/dovrel/api/data/push", token.empty() ? ownerToken : token, "POST");
    r->SetBody(body);
    base::http::ResponseRecorder w;
    router->ServeHTTP(*r, w);
    return {w.status(), w.body()};
  }
  // Builds the JSON of a request; without paths it asks for all outputs.
  std::string body(const std::string& cwd, const nlohmann::ordered_json& paths = nlohmann::ordered_json::array(),
                   bool dry = false) {
    return nlohmann::ordered_json{{"cwd", cwd}, {"paths", paths}, {"dry_run", dry}}.dump();
  }

  fakePushes gpu;
  std::shared_ptr<base::http::Router> router;
};

// Goes down the checks in order: body, cwd, work copy, owner, GPU side, then the named paths. All
// of them must answer with a status and a JSON error, not with a stream.
TEST_F(PushRoute, RefusesBeforeAnyStreamInTheOrderOfItsChecks) {
  struct row {
    std::string name, body, token;
    std::optional<apiError> gpuRefuses;
    int status;
    std::string code, message;
  } rows[] = {
      {"empty body", "", "", {}, 400, "invalid_request", "请求内容不是有效的 JSON。"},
      {"too large", std::string((1 << 20) + 1, ' '), "", {}, 400, "invalid_request", "请求内容太大。"},
      {"cwd not clean", body(copyDir + "/"), "", {}, 400, "invalid_request", "cwd 必须是规范的绝对路径。"},
      {"no work copy", body(root + "/projects/datasets/code/main"), "", {}, 404, "not_found",
       "当前目录不在你的工作副本里，没有可推送的数据：先 `lab checkout` 再用 `lab data push`。"},
      {"not the owner", body(copyDir), memberToken, {}, 403, "not_owner", ""},
      {"no gpu spec", body(copyDir), "", apiErr(422, "gpu_not_configured", "项目 datasets 没有 gpu"), 422,
       "gpu_not_configured", "项目 datasets 没有 gpu"},
      {"inside a dir output", body(copyDir + "/data", {"imgs/x.png"}), "", {}, 422, "no_dvc_output",
       "imgs/x.png 不是 DVC 管理的数据（没有对应的 .dvc 文件）。"},
      {"above the copy", body(copyDir, {".."}), "", {}, 400, "invalid_request",
       "路径不在当前工作副本里：.. is outside the work copy"},
  };
  for (const row& r : rows) {
    // Set anew for each row, so the refusal of the GPU row does not carry over to the rows after
    // it.
    gpu.refuse = r.gpuRefuses;
    auto [status, text] = post(r.body, r.token);
    EXPECT_EQ(status, r.status) << r.name << ": " << text;
    // Parses without exceptions; invalid text gives a value that is no object, and the next line
    // then reports it with the row's name.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(v.is_object()) << r.name << ": " << text;
    EXPECT_EQ(v["error"]["code"], r.code) << r.name;
    if (!r.message.empty()) {
      EXPECT_EQ(v["error"]["message"], r.message) << r.name;
    }
  }
  // No refused request may have reached a push.
  EXPECT_TRUE(gpu.runs.empty());
}

// Posts five times in a row against changing answers; the log counts near the end add up over all
// of them.
TEST_F(PushRoute, StreamsThePushAndEndsWithSummaryAndExitOrOneError) {
  // Named paths choose outputs; a real push with a missing output exits 1, a dry run 0.
  gpu.answer = dvcpush::Counts{.pushed = 1, .missing = 1, .bytes = 10};
  // The name is taken relative to cwd: "a.bin" asked from data chooses data/a.bin, as the recorded
  // run shows below.
  auto [status, text] = post(body(copyDir + "/data", {"a.bin"}));
  EXPECT_EQ(status, 200);
  // Counts of zero are left out of the summary, so exists and failed do not appear. The missing
  // object makes the exit status 1.
  EXPECT_EQ(text,
            "{\"type\":\"phase\",\"phase\":\"data\",\"message\":\"正在检查 GPU 机器上的数据…\"}\n"
            "{\"type\":\"summary\",\"pushed\":1,\"missing\":1,\"bytes\":10}\n{\"type\":\"exit\",\"status\":1}\n");
  std::tie(status, text) = post(body(copyDir, nlohmann::ordered_json::array(), true));
  // The answer still holds missing = 1; just the dry run turns the exit status to 0.
  EXPECT_THAT(text, ::testing::EndsWith("{\"type\":\"exit\",\"status\":0}\n"));
  ASSERT_EQ(gpu.runs.size(), 2u);
  EXPECT_THAT(gpu.runs[0].outs, ElementsAre("data/a.bin"));
  EXPECT_FALSE(gpu.runs[0].dryRun);
  // No paths were named, so both outputs are pushed, the directory as a single entry.
  EXPECT_THAT(gpu.runs[1].outs, ElementsAre("data/a.bin", "data/imgs"));
  EXPECT_TRUE(gpu.runs[1].dryRun);

  // A failed push ends with its error frame; an error of no known kind is an internal one.
  gpu.answer = base::Fail(base::Error(apiErr(502, "data_root_not_mounted", "不是挂载点")
                                          .with(nlohmann::ordered_json{{"existing", "/root"}})));
  std::tie(status, text) = post(body(copyDir));
  EXPECT_THAT(text, ::testing::EndsWith("{\"type\":\"error\",\"error\":{\"code\":\"data_root_not_mounted\",\"message\":"
                                        "\"不是挂载点\",\"details\":{\"existing\":\"/root\"}}}\n"));
  // A plain error without a code: its own text must not reach the client, who gets the general
  // message.
  gpu.answer = base::Fail("disk on fire");
  std::tie(status, text) = post(body(copyDir));
  EXPECT_THAT(text, ::testing::HasSubstr("\"code\":\"internal_error\",\"message\":\"协作服务内部错误。\""));
  // One warning for the 502 and one for the internal error; the successful posts add none.
  EXPECT_EQ(Lines("data push failed").size(), 2u);

  // Without outputs there is nothing to do: no push, a bare summary and exit 0.
  ASSERT_TRUE(base::Remove(copyDir + "/data/a.dvc"));
  ASSERT_TRUE(base::Remove(copyDir + "/data/imgs.dvc"));
  gpu.runs.clear();
  std::tie(status, text) = post(body(copyDir));
  // Equality, not a suffix match: even the phase frame is absent, because that one comes from the
  // run that is skipped here.
  EXPECT_EQ(text, "{\"type\":\"summary\"}\n{\"type\":\"exit\",\"status\":0}\n");
  EXPECT_TRUE(gpu.runs.empty());
  // Two successful pushes, two failed ones and the empty one: each wrote its line.
  EXPECT_EQ(Lines("data push request").size(), 5u);
}

// The status is 200 because the stream had begun before the stop; the cancellation shows by the
// missing exit frame and in the log.
TEST_F(PushRoute, TheServiceStoppingEndsThePushWithNothingMoreSent) {
  gpu.stopDuringRun = true;
  auto [status, text] = post(body(copyDir));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, "{\"type\":\"phase\",\"phase\":\"data\",\"message\":\"正在检查 GPU 机器上的数据…\"}\n");
  ASSERT_EQ(Lines("data push request").size(), 1u);
  EXPECT_THAT(Lines("data push request")[0], ::testing::HasSubstr("error=cancelled"));
  // A cancelled push must not be warned about as a failure.
  EXPECT_TRUE(Lines("data push failed").empty());
}

}  // namespace
}  // namespace dovrel::dovreld::data::testing
