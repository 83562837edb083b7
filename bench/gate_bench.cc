// What the entry's token gate costs a request once the signing key is cached: the verification
// of a machine token alone (RS256 with a 2048-bit key, then the claims), the gate's whole
// decision for a request carrying one (shape test, verification, the request's rewrite), and the
// decision for a request carrying a platform token, which passes ungated after the shape test.
// Run with --benchmark_min_time=2 for steadier figures; ->Threads shows whether callers on
// several CPUs contend for the key cache.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/http/recorder.h"
#include "selfhost/internal/entry/gate.h"
#include "testkit/accountsite/accountsite.h"

namespace {

constexpr char kMachine[] = "machine-1";
constexpr char kSubject[] = "account-1";

// The account site with one key, a machine token and a gate whose key cache holds the key.
struct World {
  testkit::accountsite::Site site;
  std::string token;
  std::unique_ptr<lumbrant::entry::Gate> gate;

  World() {
    site.AddKey("k1");
    if (!site.Start()) std::abort();
    token = site.MachineToken("k1", kMachine, kSubject, std::chrono::hours(24));
    gate = std::make_unique<lumbrant::entry::Gate>(
        lumbrant::gate::VerifierConfig{.issuer = site.URL(), .audience = kMachine, .subject = kSubject},
        lumbrant::gate::OwnerConfig{.backend = "127.0.0.1:1", .service_key_file = "/nonexistent"},
        std::vector<std::string>{"https://app.example.test"}, "http://127.0.0.1:8080", base::Logger(base::Level::kError));
    if (!gate->verifier().Verify(base::Context::Background(), token)) std::abort();  // fills the cache
  }
};

World& world() {
  static World* w = new World();  // outlives the benchmark threads
  return *w;
}

void BM_VerifyCachedKey(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.gate->verifier().Verify(base::Context::Background(), w.token)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_VerifyCachedKey)->Threads(1)->Threads(4)->UseRealTime();

void gateIn(benchmark::State& state, const std::string& authorization, bool wantGated) {
  World& w = world();
  for (auto _ : state) {
    base::http::Request r("GET", "/dovrel/api/sessions");
    r.set_host("127.0.0.1:8080");
    r.headers().Set("Origin", "https://app.example.test");
    r.headers().Set("Authorization", authorization);
    base::http::ResponseRecorder rec;
    auto pass = w.gate->gateIn(r, rec);
    if (!pass || pass->gated != wantGated) state.SkipWithError("unexpected decision");
    benchmark::DoNotOptimize(pass);
  }
}

void BM_GateInMachineToken(benchmark::State& state) { gateIn(state, "Bearer " + world().token, true); }
BENCHMARK(BM_GateInMachineToken)->Threads(1)->Threads(4)->UseRealTime();

void BM_GateInPlatformToken(benchmark::State& state) {
  gateIn(state, "Bearer tlp_0123456789abcdef0123456789abcdef01234567", false);
}
BENCHMARK(BM_GateInPlatformToken);

}  // namespace

BENCHMARK_MAIN();
