// Streamed answers: 10,000 output frames (the writes of a remote program's session, 1 KiB each
// by default) through the service's NDJSON stream over a loopback HTTP server, with the pinger
// running beside, to a reader that takes each piece at once and to one that stalls on every
// piece (a terminal behind a slow link). Prints, per reader and round: time, frames and MB per
// second of the answer, and the growth of the process's peak resident memory, which shows
// whether a slow reader makes the service buffer the output (it must not: senders wait).
//
// Usage: stream_bench [--frames=10000] [--size=1024] [--stall-us=200] [--rounds=3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "bench/benchkit.h"
#include "research/cmd/dovreld/core/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Round {
  double seconds = 0;
  size_t bytes = 0;
  long rssGrowthKiB = 0;
};

Round Run(const std::string& addr, long stallUs) {
  long before = PeakRSSKiB();
  size_t got = 0;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/stream";
  req.on_body = [&](std::string_view piece) {
    got += piece.size();
    if (stallUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(stallUs));
    return true;
  };
  auto start = Clock::now();
  auto resp = base::http::Client().Do(base::Context::Background(), req);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!resp) std::fprintf(stderr, "request failed: %s\n", resp.error().message().c_str());
  return Round{s, got, PeakRSSKiB() - before};
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 10000, size = 1024, stallUs = 200, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!benchkit::Flag(a, "--frames=", &frames) && !benchkit::Flag(a, "--size=", &size) &&
        !benchkit::Flag(a, "--stall-us=", &stallUs) && !benchkit::Flag(a, "--rounds=", &rounds)) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  std::string payload(static_cast<size_t>(size), 'x');
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    using namespace dovrel::dovreld::core;
    beginStream(w);
    stream s(w, base::SystemClock());
    base::Context pings = r.context().WithCancel();
    std::thread pinger([&] { s.pinger(pings, std::chrono::seconds(15)); });
    for (long i = 0; i < frames; ++i) s.output().Write(payload);
    s.send(dovrel::dovrelapi::RemoteFrame{.type = "exit", .status = 0});
    pings.Cancel();
    pinger.join();
  });
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::printf("frames=%ld size=%ld stall_us=%ld load=%s\n", frames, size, stallUs, benchkit::LoadAverages().c_str());
  std::printf("%-6s %5s %9s %12s %9s %14s\n", "reader", "round", "seconds", "frames/s", "MB/s", "peak_rss_+KiB");
  for (auto [name, stall] : {std::pair{"fast", 0L}, std::pair{"slow", stallUs}}) {
    for (long k = 1; k <= rounds; ++k) {
      Round r = Run(*addr, stall);
      std::printf("%-6s %5ld %9.3f %12.0f %9.1f %14ld\n", name, k, r.seconds, frames / r.seconds,
                  r.bytes / r.seconds / 1e6, r.rssGrowthKiB);
    }
  }
  return 0;
}
