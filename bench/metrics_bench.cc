// Reading a large metrics.jsonl: the metrics reader against pandas (read_json with lines=True,
// the same filters and summaries), in interleaved rounds, each in a child process so that its
// peak memory is its own; then the tail over 1 MB appends, bytes read against bytes appended.
//
// The file holds 8 series of 250,000 steps (about 200 MB), a header, invalid lines, one line of
// 2 MiB and a resumed segment whose steps replace earlier values. Every series is summarised and
// cut to 1,000 points on both sides, and both sides must agree on the series and their counts.
//
//   metrics_bench [--dir=/tmp] [--rounds=3] [--steps=250000] [--appends=40]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "research/internal/metrics/metrics.h"
#include "research/internal/metrics/tail.h"

// Writes one synthetic metrics file, lets two readers turn it into the same text and compares the
// texts. generate lays down the rows and inChild runs each reader in a forked process; since a
// child cannot hand a string back, ours and the kPandas script each leave their summary in a file
// that main reads with slurp. A match of those files decides the exit status, while times and
// memory are only printed. The second half appends whole rows for a Tail and sets the growth of
// rchar against the bytes appended.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kSeries[8][2] = {{"loss", "train"}, {"loss", "val"}, {"acc", "train"}, {"acc", "val"},
                             {"lr", ""},        {"grad_norm", ""}, {"f1", "test"},  {"throughput", ""}};

std::string row(long step, int series, double value) {
  char buf[200];
  const char* split = kSeries[series][1];
  if (*split) {
    std::snprintf(buf, sizeof buf,
                  "{\"step\": %ld, \"name\": \"%s\", \"value\": %.9g, \"split\": \"%s\", \"ts\": "
                  "\"2026-03-01T10:15:00+00:00\"}\n",
                  step, kSeries[series][0], value, split);
  } else {
    std::snprintf(buf, sizeof buf,
                  "{\"step\": %ld, \"name\": \"%s\", \"value\": %.9g, \"ts\": \"2026-03-01T10:15:00+00:00\"}\n", step,
                  kSeries[series][0], value);
  }
  return buf;
}

void generate(const std::string& path, long steps) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << "{\"__meta__\": {\"schema\": 1, \"run_id\": \"20260301-101500-ab12\"}}\n";
  auto emit = [&](long s) {
    // Adding k keeps the series apart: the values of series k lie above k and reach at most k + 1,
    // so a mix-up shows in the minimum and maximum.
    for (int k = 0; k < 8; ++k) out << row(s, k, 1.0 / (1 + s % 977) + k);
  };
  // With 250,000 steps the first segment covers 0 to 199,999 and the resumed one starts at 200,000
  // - 10,000 = 190,000. The 10,000 repeated steps carry the same values, so a reader that kept
  // both copies would show it in the count: 260,000 instead of 250,000.
  const long resumeAt = steps * 4 / 5, resumeFrom = resumeAt - steps / 25;
  for (long s = 0; s < resumeAt; ++s) {
    emit(s);
    // Falls on steps 7, 50,007, 100,007 and 150,007 at the default size. The second line is valid
    // JSON, but its value is a string and it has no split, so accepting it would add a series
    // printed as /loss.
    if (s % 50000 == 7) out << "not json at all\n{\"step\": " << s << ", \"name\": \"loss\", \"value\": \"nan\"}\n";
    if (s == steps / 2) out << "{\"step\": 1, \"name\": \"blob\", \"value\": 1, \"pad\": \"" << std::string(2 << 20, 'x')
                            << "\"}\n";
  }
  for (long s = resumeFrom; s < steps; ++s) emit(s);  // a resumed run logs its steps again
}

// Runs fn in a child process; returns its wall time in seconds and peak resident memory in MiB.
template <typename Fn>
std::pair<double, double> inChild(Fn fn) {
  auto start = Clock::now();
  pid_t pid = fork();
  // _exit leaves without flushing stdio, so text the parent had buffered before the fork is not
  // printed twice. It also means that fn must have its own output on disk when it returns.
  if (pid == 0) _exit(fn());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed: status %d\n", status);
  // wait4 fills ru for this one child, and Linux gives ru_maxrss in KiB.
  return {secs, ru.ru_maxrss / 1024.0};
}

// The length limit counts the newline, so a line of 1,048,576 bytes still passes. Repeats are
// dropped before the sort, while rows are in file order, which is what makes keep='last' mean the
// last one written. For n = 250,000 the cut takes floor(i * 249999 / 999 + 0.5): 0, 250, 500 and
// so on up to 249,999, so both ends are kept.
const char* kPandas = R"PY(
import io, sys
import numpy as np, pandas as pd
path, out = sys.argv[1], sys.argv[2]
keep, first = [], True
with open(path, 'rb') as f:
    for raw in f:
        if len(raw) > 1048577: continue
        s = raw.strip()
        if first:
            first = False
            if s.startswith(b'{"__meta__"'): continue
        if not s.startswith(b'{'): continue
        keep.append(s)
df = pd.read_json(io.BytesIO(b'\n'.join(keep)), lines=True, dtype=False)
df['value'] = pd.to_numeric(df['value'], errors='coerce')
df = df[np.isfinite(df['value']) & (df['step'] >= 0) & df['name'].notna()]
df['split'] = df['split'].fillna('')
df = df.drop_duplicates(['name', 'split', 'step'], keep='last').sort_values(['name', 'split', 'step'], kind='stable')
lines = []
for (name, split), g in df.groupby(['name', 'split'], sort=True):
    v = g['value'].to_numpy(); st = g['step'].to_numpy(); n = len(v)
    idx = np.arange(n)
    if n > 1000:
        idx = np.unique(np.clip(np.floor(np.arange(1000) * ((n - 1) / 999) + 0.5), 0, n - 1).astype(int))
    pts = list(zip(st[idx], v[idx]))
    lines.append('%s/%s %d %d %.6g %.6g %.6g' % (split, name, n, len(pts), v[-1], v.min(), v.max()))
open(out, 'w').write('\n'.join(lines) + '\n')
)PY";

// Prints the script's format in the order of Series, because the two files are compared as text.
// Of the cut only the number of points is compared, not which points they are. An empty return
// means that the file could not be read or gave no series.
std::string ours(const std::string& path, const std::string& out) {
  auto f = dovrel::metrics::ReadFile(path);
  if (!f) return "";
  std::ostringstream s;
  for (const auto& [key, pts] : f->Series) {
    dovrel::metrics::Stat st = dovrel::metrics::Summarize(pts);
    auto [cut, reduced] = dovrel::metrics::Downsample(pts, 1000);
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s/%s %ld %zu %.6g %.6g %.6g\n", key.Split.c_str(), key.Name.c_str(),
                  static_cast<long>(st.Count), cut.size(), st.Last.Value, st.Min.Value, st.Max.Value);
    s << buf;
  }
  std::ofstream(out) << s.str();
  return s.str();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// rchar counts the bytes that read calls returned, from the page cache too, so it shows what a
// reader asked for and not disk traffic. Answers 0 when the entry is not found.
int64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string k;
  int64_t v = 0;
  while (io >> k >> v) {
    if (k == "rchar:") return v;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchkit::HavePandas()) {
    std::fprintf(stderr, "metrics_bench: needs Debian's python3-pandas (apt-get install python3-pandas)\n");
    return 1;
  }
  std::string dir = "/tmp";
  long rounds = 3, steps = 250000, appends = 40;
  for (int i = 1; i < argc; ++i) {
    benchkit::Flag(argv[i], "--dir=", &dir) || benchkit::Flag(argv[i], "--rounds=", &rounds) ||
        benchkit::Flag(argv[i], "--steps=", &steps) || benchkit::Flag(argv[i], "--appends=", &appends);
  }
  const std::string path = dir + "/metrics_bench.jsonl";
  generate(path, steps);
  std::printf("file: %s, %.1f MB\n", path.c_str(), std::ifstream(path, std::ios::ate).tellg() / 1e6);

  std::printf("%-6s %-8s %10s %12s\n", "round", "reader", "seconds", "peak MiB");
  std::vector<double> oursT, pandasT, oursM, pandasM;
  for (long r = 0; r < rounds; ++r) {
    auto [t1, m1] = inChild([&] { return ours(path, dir + "/metrics_bench.ours").empty() ? 1 : 0; });
    std::printf("%-6ld %-8s %10.2f %12.1f\n", r + 1, "ours", t1, m1);
    auto [t2, m2] = inChild([&] {
      std::string out = dir + "/metrics_bench.pandas";
      const char* args[] = {"/usr/bin/python3", "-c", kPandas, path.c_str(), out.c_str(), nullptr};
      execve(args[0], const_cast<char**>(args), environ);
      return 127;
    });
    std::printf("%-6ld %-8s %10.2f %12.1f\n", r + 1, "pandas", t2, m2);
    oursT.push_back(t1), pandasT.push_back(t2), oursM.push_back(m1), pandasM.push_back(m2);
  }
  // Each round overwrites both files, so this compares the last round's.
  const bool same = slurp(dir + "/metrics_bench.ours") == slurp(dir + "/metrics_bench.pandas");
  std::printf("series agree: %s\n", same ? "yes" : "NO");
  if (!same) std::printf("ours:\n%s\npandas:\n%s\n", slurp(dir + "/metrics_bench.ours").c_str(),
                         slurp(dir + "/metrics_bench.pandas").c_str());
  double ot = benchkit::Median(oursT), pt = benchkit::Median(pandasT);
  std::printf("median: ours %.2f s, pandas %.2f s (pandas/ours %.1fx); peak ours %.0f MiB, pandas %.0f MiB\n", ot, pt,
              pt / ot, benchkit::Median(oursM), benchkit::Median(pandasM));

  // The tail over 1 MB appends: what each update reads against what was appended.
  const std::string tailPath = dir + "/metrics_bench_tail.jsonl";
  std::ofstream(tailPath, std::ios::trunc) << "{\"__meta__\": {\"schema\": 1}}\n";
  dovrel::metrics::Tail tail(tailPath, 40);
  (void)tail.Update();
  long step = 0;
  int64_t appended = 0, read = 0;
  double secs = 0;
  for (long a = 0; a < appends; ++a) {
    std::string chunk;
    while (chunk.size() < 1000000) chunk += row(step, static_cast<int>(step % 8), 0.5), ++step;
    std::ofstream(tailPath, std::ios::app) << chunk;
    appended += static_cast<int64_t>(chunk.size());
    // Taken outside the timed span. Reading the counter adds a few bytes of its own to read,
    // little against 1 MB.
    int64_t before = rchar();
    auto t0 = Clock::now();
    (void)tail.Update();
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    read += rchar() - before;
  }
  // A tail that reads each byte once gives about 1; one that read the whole file again each time
  // would give about 20.5 over 40 appends, the mean of 1 to 40.
  std::printf("tail: %ld updates of 1 MB, %.2f ms each, read %.4f bytes per byte appended, last step %ld\n",
              appends, secs * 1000 / appends, static_cast<double>(read) / appended,
              static_cast<long>(tail.LastStep().value_or(-1)));
  std::remove(path.c_str());
  std::remove(tailPath.c_str());
  return same ? 0 : 1;
}
