// Feed speed of the terminal emulator on agent-like output, with libvterm on the same stream as
// a yardstick, and the time to render a snapshot of a full 200x60 screen.
#include <benchmark/benchmark.h>

#include <vterm.h>

#include <string>

#include "research/internal/ptyhold/screen.h"
#include "research/internal/vt/terminal.h"
#include "testkit/agentstream/agentstream.h"

namespace {

using namespace dovrel;

constexpr int kCols = 120, kRows = 40;

const std::string& stream() {
  static const std::string s = [] {
    agentstream::Options o;
    o.cols = kCols;
    o.rows = kRows;
    return agentstream::Generate(42, 8 << 20, o);
  }();
  return s;
}

// Feeds the stream in the holder's read size.
template <typename Feed>
void feedAll(const std::string& s, Feed feed) {
  for (size_t off = 0; off < s.size(); off += 32768) feed(std::string_view(s).substr(off, 32768));
}

void BM_FeedOurs(benchmark::State& state) {
  const std::string& s = stream();
  for (auto _ : state) {
    vt::Terminal t(kCols, kRows);
    t.SetScrollback(1, 1);
    feedAll(s, [&](std::string_view piece) { t.Feed(piece); });
    benchmark::DoNotOptimize(t.GetCursor());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_FeedOurs)->Unit(benchmark::kMillisecond);

int pushLine(int, const VTermScreenCell*, void*) { return 1; }

void BM_FeedLibvterm(benchmark::State& state) {
  const std::string& s = stream();
  VTermScreenCallbacks cb{};
  cb.sb_pushline = pushLine;
  for (auto _ : state) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* scr = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(scr, 1);
    vterm_screen_set_callbacks(scr, &cb, nullptr);
    vterm_screen_reset(scr, 1);
    feedAll(s, [&](std::string_view piece) { vterm_input_write(vt, piece.data(), piece.size()); });
    // Drain the answers to queries, as the model drains its own.
    char buf[4096];
    while (vterm_output_read(vt, buf, sizeof buf) > 0) {
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_FeedLibvterm)->Unit(benchmark::kMillisecond);

// A 200x60 screen with content and a style change in every few cells, and a link on each row.
std::string fullScreen() {
  std::string out;
  for (int r = 0; r < 60; r++) {
    out += "\x1b[" + std::to_string(r + 1) + ";1H\x1b]8;;https://example.test/" + std::to_string(r) + "\x07";
    for (int c = 0; c < 200; c += 5) {
      out += "\x1b[38;5;" + std::to_string((r * 7 + c) % 256) + ";" + ((c / 5) % 3 == 0 ? "1" : "22") + "m";
      out += (c / 5) % 4 == 0 ? "\xe4\xb8\x96\xe7\x95\x8c|" : "word ";
      if (c == 10) out += "\x1b]8;;\x07";
    }
  }
  return out;
}

void BM_Snapshot200x60(benchmark::State& state) {
  const std::string fill = fullScreen();
  ptyhold::ring r(1 << 20);
  r.Write(fill);
  ptyhold::screen s(200, 60, false);
  s.catchUp(r, fill.size());
  size_t bytes = 0;
  for (auto _ : state) {
    auto snap = s.snapshotWith(true, false, 0);
    bytes = snap.first.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot200x60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
