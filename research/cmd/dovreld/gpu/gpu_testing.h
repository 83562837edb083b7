// The fixture of the GPU feature's machine tests: the stand-in platform and rental service, a
// clock whose waits take no time, and helpers that put machines and leases on the platform and
// run a machine preparation with its stream.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "testkit/fakerental/fakerental.h"

namespace dovrel::dovreld::gpu::testing {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace T = dovrel::dovreld::testing;
namespace fr = testkit::fakerental;

// A clock whose waits return at once and move the present forward by what was waited, so that
// boot waits of minutes take no time.
class jumpClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time(base::Duration(now_.load())); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    if (ctx.Done()) return true;
    now_ += d.count();
    return false;
  }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  mutable std::atomic<int64_t> now_{base::Now().time_since_epoch().count()};
};

struct noRuns final : runActivity {
  bool busyInstance(std::string_view) const override { return false; }
  bool hasRun(std::string_view) const override { return false; }
  std::vector<std::string> activeRunsOn(std::string_view) const override { return {}; }
  base::Result<dovrelapi::Manifest> findRun(const std::string&, const std::string& id) const override {
    return base::Fail(apiErr(404, "not_found", "找不到运行 {}。", id));
  }
};

// The real SSH toolkit behind virtual calls, for tests that watch or bend some of them.
class forwardingSSH : public sshRunner {
 public:
  explicit forwardingSSH(std::shared_ptr<const sshx::Signer> s) : real_(std::move(s)) {}
  base::Result<std::unique_ptr<sshConn>> DialKey(const base::Context& ctx, const sshx::Target& t,
                                                 sshx::HostKeyStore& keys) const override {
    return real_.DialKey(ctx, t, keys);
  }
  base::Result<std::unique_ptr<sshConn>> DialPassword(const base::Context& ctx, const sshx::Target& t,
                                                      sshx::HostKeyStore& keys, const std::string& password,
                                                      sshx::Dialer::Pin pin) const override {
    return real_.DialPassword(ctx, t, keys, password, pin);
  }
  sshx::CommandResult Exec(const base::Context& ctx, sshConn& c, const sshx::ExecOpts& opts,
                           sshx::OutputSink sink) const override {
    return real_.Exec(ctx, c, opts, std::move(sink));
  }
  base::Status InjectKey(const base::Context& ctx, sshConn& c, const std::string& pub) const override {
    return real_.InjectKey(ctx, c, pub);
  }
  sshx::CommandResult Output(const base::Context& ctx, sshConn& c, const std::string& cmd, long limit) const override {
    return real_.Output(ctx, c, cmd, limit);
  }
  base::Status Probe(const base::Context& ctx, sshConn& c) const override { return real_.Probe(ctx, c); }
  base::Result<std::string> Rsync(const base::Context& ctx, const sshx::RsyncOpts& opts) const override {
    return real_.Rsync(ctx, opts);
  }

 private:
  realSSH real_;
};

const autodl::Spec kA{"spec-a", "A-24G", 24}, kB{"spec-b", "B-48G", 48}, kC{"spec-c", "C-80G", 80};

class MachineTest : public T::CoreTest {
 protected:
  void SetUp() override {
    T::CoreTest::SetUp();
    gcfg.token = rental.Token();
    gcfg.BaseURL = rental.URL();
    gcfg.Prefix = "kq-";
    gcfg.Region = "westDC3";
    gcfg.BootTimeout = 10min;
    gcfg.NoStockSkip = 1h;
    gcfg.StateDir = tmp.path() + "/gpu";  // the report loop keeps its state here, never in the working directory
    ASSERT_TRUE(base::MkdirAll(gcfg.StateDir, 0700).has_value());
    clock = &jump;
    Start();
  }

  // Points gcfg at real SSH: a fresh key pair in its state folder, the system's ssh and rsync, a
  // 20-second limit. Returns the signer, for the SSH toolkit a test installs after Start.
  std::shared_ptr<const sshx::Signer> UseRealSSH() {
    base::Result<sshx::Keypair> keys = sshx::EnsureKeypair(gcfg.StateDir);
    EXPECT_TRUE(keys) << keys.error().message();
    if (!keys) return nullptr;
    gcfg.Signer = keys->signer;
    gcfg.PubKey = keys->public_line;
    gcfg.SSHBin = "/usr/bin/ssh";
    gcfg.RsyncBin = "/usr/bin/rsync";
    gcfg.SSHTimeout = std::chrono::seconds(20);
    return keys->signer;
  }

  void Start() {
    svc = std::make_unique<gpuService>(gcfg, NewCore(), &runs, log.log());
    svc->setTimings({.pollEvery = 1min, .powerOnWait = 10s, .sshRetry = 1s});
  }

  // A call of the owner's work copy wc-1 in project alpha, for specs A, B, C.
  remoteCall Call(std::string holder = "workcopy:wc-1") {
    remoteCall c;
    c.caller.Caller.workspace.id = ws.id;
    c.wc = {.id = "wc-1", .workspace_id = ws.id, .issue_identifier = "DEV-1", .project = "alpha",
            .owner_user_id = owner.id, .owner_name = "zhang", .dir_name = "DEV-1-zhang"};
    c.specs = {kA, kB, kC};
    c.image = c.base = "base-image";
    c.region = "westDC3";
    c.holder = std::move(holder);
    c.mode = callCommand;
    c.idle = 10;
    return c;
  }

  // A machine's row id: a UUID spelling its name (16 bytes at most) in hex, so ids sort as names do.
  static std::string MachineID(std::string_view name) {
    EXPECT_LE(name.size(), 16u) << name;
    std::string hex;
    for (unsigned char ch : name.substr(0, 16)) hex += fmt::format("{:02x}", ch);
    hex.resize(32, '0');
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }

  // A ready machine of the pool (at the rental service too, in the given status).
  std::string Machine(std::string name, const autodl::Spec& spec, ordered_json more = ordered_json::object(),
                      std::string status = "running") {
    std::string uuid = rental.AddInstance({.name = name, .status = status, .spec = spec.ID});
    ordered_json row{{"id", MachineID(name)},       {"workspace_id", ws.id}, {"name", name},
                     {"platform_uuid", uuid},    {"region", "westDC3"},   {"spec", spec.ID},
                     {"spec_display", spec.Display}, {"gpu_amount", 1},   {"base_image", "base-image"},
                     {"state", "ready"},         {"platform_status", status}};
    for (auto& [k, v] : more.items()) row[k] = v;
    fake.PutRow("gpu_instances", row);
    return MachineID(name);
  }

  void Lease(const std::string& machine, const std::string& holder, std::string who = "li") {
    fake.PutRow("gpu_leases", {{"id", "lease-" + machine},
                               {"workspace_id", ws.id},
                               {"instance_id", machine},
                               {"holder", holder},
                               {"member_name", who},
                               {"issue_identifier", "DEV-9"},
                               {"state", "active"}});
  }

  ordered_json RowOf(const std::string& id) {
    for (auto& r : fake.Rows("gpu_instances")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  ordered_json LeaseOf(const std::string& id) {
    for (auto& r : fake.Rows("gpu_leases")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  // Runs step with a stream; its phase messages are kept in phases, its other frames in frames.
  base::Status Streamed(const std::function<base::Status(core::stream&)>& step) {
    base::http::ResponseRecorder rec;
    base::Status st;
    {
      core::stream s(rec, jump);
      st = step(s);
    }
    phases.clear();
    frames.clear();
    for (std::string_view line : base::Split(rec.body(), "\n")) {
      if (line.empty()) continue;
      ordered_json f = ordered_json::parse(line);
      if (f["type"] == "phase") {
        phases.push_back(f["phase"].get<std::string>() + ": " + f.value("message", ""));
      } else {
        frames.push_back(f);
      }
    }
    return st;
  }
  // Prepares the call and gives its claim back.
  base::Status Prepare(remoteCall& c) {
    base::Status st = Streamed([&](core::stream& s) { return svc->prepareInstance(ctx, c, s); });
    c.unclaim();
    return st;
  }

  static apiError API(const base::Status& st) {
    const apiError* e = st ? nullptr : st.error().As<apiError>();
    EXPECT_NE(e, nullptr) << (st ? "ok" : st.error().message());
    return e != nullptr ? *e : apiError{};
  }

  bool HasPhase(std::string_view text) const {
    return std::any_of(phases.begin(), phases.end(), [&](const std::string& p) { return p == text; });
  }

  jumpClock jump;
  fr::Rental rental;
  gpuConfig gcfg;
  noRuns runs;
  std::unique_ptr<gpuService> svc;
  std::vector<std::string> phases;
  std::vector<ordered_json> frames;
};

}  // namespace dovrel::dovreld::gpu::testing
