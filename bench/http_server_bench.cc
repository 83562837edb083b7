// Throughput of the HTTP server on loopback, measured with wrk (64 connections, 2 threads, 5 s)
// against one trivial route behind a router the size of the service's route table; then Google
// Benchmark figures for the pieces: router dispatch alone, and one keep-alive round trip through
// our client.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "base/http/recorder.h"
#include "base/http/router.h"
#include "base/http/server.h"

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// About as many patterns as the service registers, with the health route among them.
void FillRouter(base::http::Router& router) {
  auto nop = [](Request&, ResponseWriter& w) { (void)w.Write("{}"); };
  for (int i = 0; i < 25; ++i) {
    std::string p = "/dovrel/api/area" + std::to_string(i);
    router.Handle("GET " + p, nop);
    router.Handle("POST " + p, nop);
    router.Handle("GET " + p + "/{id}", nop);
    router.Handle("POST " + p + "/{id}/act", nop);
  }
  router.Handle("GET /dovrel/api/fs/raw/{path...}", nop);
  router.Handle("/dovrel/api/", nop);
  router.Handle("GET /dovrel/healthz", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    (void)w.Write("ok\n");
  });
}

void BM_RouterDispatch(benchmark::State& state) {
  base::http::Router router;
  FillRouter(router);
  for (auto _ : state) {
    Request r("GET", "/dovrel/api/area24/abc/act");
    r.set_host("127.0.0.1:8090");
    base::http::ResponseRecorder w;
    router.ServeHTTP(r, w);
    benchmark::DoNotOptimize(w.status());
  }
}
BENCHMARK(BM_RouterDispatch);

void BM_ClientRoundTrip(benchmark::State& state) {
  base::http::Router router;
  FillRouter(router);
  base::http::Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr) {
    state.SkipWithError(addr.error().message().c_str());
    return;
  }
  base::http::Client client;
  std::string url = "http://" + *addr + "/dovrel/healthz";
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto resp = client.Get(ctx, url);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();

// Runs wrk against the health route and prints its report; skipped when wrk is not installed.
void RunWrk() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not installed: server throughput skipped\n");
    return;
  }
  base::http::Router router;
  FillRouter(router);
  base::http::Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr) {
    std::printf("listen: %s\n", addr.error().message().c_str());
    return;
  }
  std::string cmd = "wrk -c64 -t2 -d5s http://" + *addr + "/dovrel/healthz";
  std::printf("$ %s\n", cmd.c_str());
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) std::printf("wrk failed\n");
  (void)server.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
}

}  // namespace

int main(int argc, char** argv) {
  RunWrk();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
