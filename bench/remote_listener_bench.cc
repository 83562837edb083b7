// TLS handshakes per second through the remote listener, as the relay tunnels reach it: a new
// TCP connection, a PROXY protocol v2 header, a TLS handshake with the machine certificate
// (ECDSA P-256, the certificate loader's check of the chain file on every handshake), one small
// request and its answer, and the close. Client and server share the machine: the figure is
// what one loopback client gets, the client's own cryptography included.
//
// Variants: the listener as lumbrantd runs it (the PROXY header's sender must be a process of
// this user: one kernel socket query per connection), without that check, without any header
// (plain TLS, the yardstick), and with 50 connections sitting on half a header meanwhile (the
// headers are read per connection, so they should cost nothing).
//
// BM_GuardPace downloads 256 KiB files through the transfer guard at its 256 KiB/s, one or two at
// once: bytes_per_second is what the downloads got together (the guard's promise: the rate, shared).
//
// Run with --benchmark_min_time=3 for steadier figures; ->Threads shows clients in parallel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "base/http/client.h"
#include "selfhost/internal/remote/guard.h"

#include "base/files.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "selfhost/internal/peer/peer.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/remote/loader.h"
#include "selfhost/internal/remote/proxy.h"
#include "testkit/tlstest/tlstest.h"

namespace {

// One listener per variant, with the machine certificate of a test authority.
struct World {
  std::string dir;
  std::unique_ptr<testkit::tlstest::CA> ca;
  std::shared_ptr<lumbrant::remote::Loader> loader;
  std::unique_ptr<base::http::Server> checked, unchecked, plain;
  std::string checked_addr, unchecked_addr, plain_addr;

  World() {
    dir = *base::MakeTempDir("", "remote-bench-*");
    ca = std::move(*testkit::tlstest::CA::Make(dir));
    auto issued = ca->Issue({"m1.relay.test"}, base::Now() + std::chrono::hours(24 * 60));
    lumbrant::remote::Cert cert = lumbrant::remote::CertIn(dir);
    if (!issued || !lumbrant::remote::WritePrivate(cert.KeyPath, issued->key) ||
        !lumbrant::remote::WritePrivate(cert.ChainPath, issued->chain)) {
      std::abort();
    }
    loader = *lumbrant::remote::Loader::New(cert);
    auto serve = [](base::http::Request&, base::http::ResponseWriter& w) { (void)w.Write("ok"); };
    auto listen = [&](base::http::TLSOptions opts, std::string* addr) {
      auto s = std::make_unique<base::http::Server>(serve);
      *addr = *s->ListenTLS("127.0.0.1:0", std::move(opts));
      return s;
    };
    auto uid = [](const lumbrant::peer::Endpoint& p, const lumbrant::peer::Endpoint& l) {
      return lumbrant::peer::UID(p, l);
    };
    checked = listen(lumbrant::remote::TunnelListener(
                         loader->TLSConfig(), lumbrant::remote::OwnLocalPeer(uid, static_cast<int>(::getuid()))),
                     &checked_addr);
    unchecked = listen(lumbrant::remote::TunnelListener(loader->TLSConfig(), nullptr), &unchecked_addr);
    plain = listen({.context = loader->TLSConfig()}, &plain_addr);
  }
};

World& world() {
  static World* w = new World();  // outlives the benchmark threads
  return *w;
}

void handshakes(benchmark::State& state, const std::string& addr, bool header) {
  const std::string preface = header ? testkit::tlstest::ProxyV2("203.0.113.9:40000", addr) : "";
  for (auto _ : state) {
    auto c = testkit::tlstest::Client::Dial(addr, {.preface = preface, .server_name = "m1.relay.test"});
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    auto r = (*c)->Do("GET", "/");
    if (!r || r->status != 200) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxyTLS(benchmark::State& state) { handshakes(state, world().checked_addr, true); }
void BM_ProxyTLSUnchecked(benchmark::State& state) { handshakes(state, world().unchecked_addr, true); }
void BM_PlainTLS(benchmark::State& state) { handshakes(state, world().plain_addr, false); }

// Handshakes while 50 connections hold half a header each.
void BM_ProxyTLSBesideSlowHeaders(benchmark::State& state) {
  World& w = world();
  std::vector<std::unique_ptr<base::http::testing::RawConn>> slow;
  const std::string half = testkit::tlstest::ProxyV2("198.51.100.1:1", w.checked_addr).substr(0, 8);
  for (int i = 0; i < 50; i++) {
    slow.push_back(std::make_unique<base::http::testing::RawConn>(w.checked_addr));
    slow.back()->Send(half);
  }
  handshakes(state, w.checked_addr, true);
}

// A plain server behind the guard, serving 256 KiB downloads.
struct Paced {
  std::shared_ptr<lumbrant::remote::Guard> guard = lumbrant::remote::Guard::New();
  std::unique_ptr<base::http::Server> server;
  std::string url;
  Paced() {
    const std::string body(256 << 10, 'x');
    server = std::make_unique<base::http::Server>(guard->Wrap([body](base::http::Request&, base::http::ResponseWriter& w) {
      w.header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    }));
    url = "http://" + *server->Listen("127.0.0.1:0") + "/dovrel/api/fs/raw/f";
  }
};

void BM_GuardPace(benchmark::State& state) {
  static Paced* p = new Paced();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++) {
      ts.emplace_back([&] {
        base::http::Client c;
        auto r = c.Get(base::Context::Background(), p->url);
        if (!r || r->body.size() != (256u << 10)) std::abort();
      });
    }
    for (auto& t : ts) t.join();
  }
  state.SetBytesProcessed(state.iterations() * n * (256 << 10));
}

BENCHMARK(BM_GuardPace)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyTLS)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ProxyTLSUnchecked)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PlainTLS)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ProxyTLSBesideSlowHeaders)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
