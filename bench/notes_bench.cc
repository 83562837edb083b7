// The research notes of one thread of 30 experiments with 20 runs each (5 MB of metrics.jsonl per
// run, a params.json with a seed each): the notes computed cold (a new service, so no cached run
// value), against a pandas script that reads the same files for the same values (each
// experiment's best-per-run on the north-star metric, grouped by seed among runs of the same
// config, mean and sample standard deviation); then the warm request beside it, served from the
// notes cache, with the read calls it made (none expected). Both sides must agree to 8 digits
// (the two sum in different orders).
//
// Run folders hold hard links to 40 generated files, so the disk holds 200 MB, not 3 GB; the
// page cache serves both sides alike. Rounds alternate the two sides.
//
//   notes_bench [--dir=/tmp] [--rounds=3] [--experiments=30] [--runs=20] [--mb=5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/url.h"
#include "bench/benchkit.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/lineage/notes.h"

// Times how long a thread's results take on a first and a second request, and checks the numbers
// against an independent script. lay builds the run folders and fills a layout with the same runs
// in two forms: notesRun values that benchRuns hands to the service, and listing lines for the
// script. Each round makes a new lineageService, calls threadResultOf twice with the same input,
// then spawns the script. ourLines puts the answer into the script's format, so that the two sides
// can be compared as text; that comparison decides the final exit status.
extern char** environ;

namespace {

using namespace dovrel::dovreld;
namespace dovrelapi = dovrel::dovrelapi;
namespace workcopy = dovrel::workcopy;
using namespace dovrel::dovreld::lineage;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 40;

// What the notes ask of the results: the runs laid out below, by issue identifier.
class benchRuns final : public notesRuns {
 public:
  base::Result<std::vector<notesRun>> experimentRuns(const base::Context&, const caller&,
                                                     const std::string&) const override {
    return std::vector<notesRun>{};
  }
  // Returns a copy of the whole map, keyed by identifiers such as DEV-100, whatever project is
  // asked for.
  std::map<std::string, std::vector<notesRun>> projectRuns(const std::string&) const override { return byIssue; }
  // Must name the metric the script filters on, acc with split val, and the goal that its max()
  // stands for; changing one side alone makes the results differ.
  std::optional<notesMetric> northStar(const std::string&, const std::string&) const override {
    return notesMetric{.Name = "acc", .Split = "val", .Goal = "max"};
  }
  std::map<std::string, std::vector<notesRun>> byIssue;
};

// Fills a place in the lineageService constructor. Making a copy fails instead of inventing one,
// while pushing and the space check report success without doing anything.
class noCopies final : public workCopies {
 public:
  base::Result<made> createCopy(const base::Context&, const dovrelapi::Credential&, const std::string&,
                                const std::string&, const std::string&) override {
    return base::Fail("not here");
  }
  base::Status pushCopy(const base::Context&, const dovrelapi::WorkCopy&) override { return base::Ok(); }
  base::Result<bool> branchOnRemote(const base::Context&, const std::string&, const std::string&) const override {
    return false;
  }
  base::Status ensureSpace(const base::Context&, const workcopy::SpaceSpec&) override { return base::Ok(); }
};

class noFinder final : public copyFinder {
 public:
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context&, const dovrelapi::Caller&,
                                                                       const std::string&,
                                                                       const std::string&) const override {
    return base::Fail("not here");
  }
};

// One metrics file of about mb MB: four series, val/acc among them, values that depend on k.
void generate(const std::string& path, int k, long mb) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << "{\"__meta__\": {\"schema\": 1, \"run_id\": \"r" << k << "\"}}\n";
  const char* series[4][2] = {{"loss", "train"}, {"acc", "val"}, {"lr", ""}, {"loss", "val"}};
  char buf[200];
  long bytes = 0;
  // The size is checked once per step, so a file ends after a full step of four rows, slightly
  // over mb * 1,000,000 bytes; the header is not counted.
  for (long step = 0; bytes < mb * 1000000; ++step) {
    for (auto& s : series) {
      // A damped wave around 0.5 + k/1000 with its phase shifted by k, so the files differ in
      // their best value. For k = 0 the peak comes near step 1,561 at about 0.894, well inside a 5
      // MB file.
      double v = 0.5 + 0.4 * std::sin(step * 0.001 + k) * std::exp(-step * 1e-5) + k * 1e-3;
      int n = *s[1] ? std::snprintf(buf, sizeof buf,
                                    "{\"step\": %ld, \"name\": \"%s\", \"value\": %.9g, \"split\": \"%s\", \"ts\": "
                                    "\"2026-03-01T10:15:00+00:00\"}\n",
                                    step, s[0], v, s[1])
                    : std::snprintf(buf, sizeof buf,
                                    "{\"step\": %ld, \"name\": \"%s\", \"value\": %.9g, \"ts\": "
                                    "\"2026-03-01T10:15:00+00:00\"}\n",
                                    step, s[0], v);
      out.write(buf, n);
      bytes += n;
    }
  }
}

// The services are given a pointer to runs, so a layout has to outlive them; main holds it until
// the program ends.
struct layout {
  threadInput input;
  benchRuns runs;
  std::string listing;  // "<experiment> <run dir>" lines, newest run first, for the script
};

void lay(const std::string& dir, int experiments, int runs, long mb, layout& l) {
  (void)base::MkdirAll(dir + "/files", 0755);
  for (int k = 0; k < kFiles; ++k) {
    const std::string f = dir + "/files/m" + std::to_string(k) + ".jsonl";
    // A file that exists is kept whatever its size, so a later start with the same dir skips the
    // generation, and --mb takes effect only where these files do not exist yet.
    if (!base::Stat(f)) generate(f, k, mb);
  }
  l.input.thread = {.issue_id = "T", .identifier = "DEV-1", .title = "bench", .project_id = "P", .kind = "thread",
                    .slug = "t", .state = "active", .metric_name = "val/acc", .metric_goal = "max",
                    .created_at = "2026-01-01T00:00:00Z"};
  auto p = std::make_shared<dovrel::project::Project>();
  p->Name = "bench";
  l.input.scope = lineageScope{.p = p, .talvoraID = "P"};
  for (int e = 0; e < experiments; ++e) {
    const std::string id = "E" + std::to_string(e), key = "DEV-" + std::to_string(100 + e);
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:00Z", e / 60 % 24, e % 60);
    dovrelapi::LineageNode n{.issue_id = id, .identifier = key, .title = "e" + std::to_string(e), .project_id = "P",
                             .kind = "experiment", .slug = "e" + std::to_string(e), .state = "finalized",
                             .thread_issue_id = "T", .op = e == 0 ? "base" : "tune", .created_at = created,
                             .updated_at = created};
    l.input.experiments.push_back(n);
    if (e > 0) {
      l.input.edges.push_back({.id = "edge" + id, .from_issue = id, .to_issue = "E" + std::to_string(e - 1),
                               .kind = "derived_from"});
    }
    std::vector<notesRun>& list = l.runs.byIssue[key];
    // The order is part of the result, because the script goes through the runs as listed and
    // keeps the first value for each seed. With 20 runs, 19, 18, 17 and 16 come first and hold
    // seeds 3, 2, 1 and 0, so those four count.
    for (int r = runs - 1; r >= 0; --r) {  // newest first
      char rid[40];
      std::snprintf(rid, sizeof rid, "20260101-%06d-e%02d", r, e);
      const std::string d = dir + "/runs/" + rid;
      (void)base::MkdirAll(d, 0755);
      // Run 19 of experiment 5 gets (35 + 19) % 40, file 14. Up to 40 runs of one experiment get
      // different files, and since 7 and 40 share no factor, the first 40 experiments each start
      // at a different one.
      const std::string target = dir + "/files/m" + std::to_string((e * 7 + r) % kFiles) + ".jsonl";
      if (!base::Stat(d + "/metrics.jsonl")) (void)::link(target.c_str(), (d + "/metrics.jsonl").c_str());
      // Four seeds per config: runs 0-3, 4-7, ... share a seed pattern; the newest of each seed counts.
      (void)base::WriteFileAtomic(d + "/params.json",
                                  "{\"lr\": 0.001, \"batch\": 64, \"seed\": " + std::to_string(r % 4) + "}", 0644);
      notesRun run{.RunID = rid, .Dir = d, .Succeeded = true};
      run.Manifest.state = "finished";
      run.Manifest.exit_status = 0;
      list.push_back(run);
      // Uses the issue id, as ourLines does, so that the first column matches. The script splits
      // each line on whitespace and expects two fields, so dir must not contain spaces.
      l.listing += id + " " + d + "\n";
    }
  }
}

// The first listed run that has a value is the chosen one, and its params without the seed define
// the config. Another run joins when its config is equal and its seed is not taken; a seed is
// taken only once a value was found, so a run without a value leaves the place to an older run
// with that seed. A run whose params have no seed counts on its own, under its folder. If the
// chosen run has no readable params, its value stands alone. A single value gets "-" as spread,
// since a sample deviation needs two.
const char* kPandas = R"PY(
import json, sys, math
import pandas as pd
listing, out = sys.argv[1], sys.argv[2]
runs = {}
order = []
for line in open(listing):
    e, d = line.split()
    if e not in runs:
        runs[e] = []
        order.append(e)
    runs[e].append(d)
def best(d):
    try:
        df = pd.read_json(d + '/metrics.jsonl', lines=True)
    except Exception:
        return None
    s = df[(df['name'] == 'acc') & (df['split'] == 'val')]['value']
    s = pd.to_numeric(s, errors='coerce').dropna()
    return None if s.empty else float(s.max())
def params(d):
    try:
        p = json.load(open(d + '/params.json'))
        return p if isinstance(p, dict) else None
    except Exception:
        return None
lines = []
for e in order:
    ds = runs[e][:20]
    vals, chosen, cp = [], None, None
    cache = {}
    for d in ds:
        cache[d] = best(d)
        if cache[d] is not None:
            chosen = d
            break
    if chosen is not None:
        cp = params(chosen)
        if cp is None:
            vals = [cache[chosen]]
        else:
            strip = lambda p: {k: v for k, v in p.items() if k != 'seed'}
            taken = set()
            for d in ds:
                p = params(d)
                if d != chosen and (p is None or strip(p) != strip(cp)):
                    continue
                seed = ('%g' % p['seed']) if p is not None and 'seed' in p else 'run:' + d
                if seed in taken:
                    continue
                v = cache[d] if d in cache else best(d)
                if v is None:
                    continue
                taken.add(seed)
                vals.append(v)
    if not vals:
        lines.append('%s - - 0' % e)
        continue
    s = pd.Series(vals)
    spread = ('%.8g' % s.std(ddof=1)) if len(vals) > 1 else '-'
    lines.append('%s %.8g %s %d' % (e, s.mean(), spread, len(vals)))
open(out, 'w').write('\n'.join(lines) + '\n')
)PY";

// The read(2) calls of this process so far.
long readCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long v = 0;
  while (io >> key >> v) {
    if (key == "syscr:") return v;
  }
  return -1;
}

// Has to print what the script prints, character for character: eight significant digits, "-" for
// a missing spread, and "E3 - - 0" for an experiment without a value. Attempts must also come in
// the listing's order, because nothing is sorted before the comparison.
std::string ourLines(const threadResult& r) {
  std::ostringstream s;
  char buf[200];
  for (const attempt& a : r.Attempts) {
    const resultView& v = a.Result;
    std::string spread = "-";
    if (v.Spread) {
      std::snprintf(buf, sizeof buf, "%.8g", *v.Spread);
      spread = buf;
    }
    if (v.Value) {
      std::snprintf(buf, sizeof buf, "%s %.8g %s %ld\n", a.Node.issue_id.c_str(), *v.Value, spread.c_str(),
                    static_cast<long>(v.Seeds));
    } else {
      std::snprintf(buf, sizeof buf, "%s - - 0\n", a.Node.issue_id.c_str());
    }
    s << buf;
  }
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchkit::HavePandas()) {
    std::fprintf(stderr, "notes_bench: needs Debian's python3-pandas (apt-get install python3-pandas)\n");
    return 1;
  }
  std::string dir = "/tmp";
  long rounds = 3, experiments = 30, runs = 20, mb = 5;
  for (int i = 1; i < argc; ++i) {
    benchkit::Flag(argv[i], "--dir=", &dir) || benchkit::Flag(argv[i], "--rounds=", &rounds) ||
        benchkit::Flag(argv[i], "--experiments=", &experiments) || benchkit::Flag(argv[i], "--runs=", &runs) ||
        benchkit::Flag(argv[i], "--mb=", &mb);
  }
  dir += "/notes_bench";
  layout l;
  lay(dir, static_cast<int>(experiments), static_cast<int>(runs), mb, l);
  (void)base::WriteFileAtomic(dir + "/listing.txt", l.listing, 0644);
  // Only the newest run of each of the four seeds counts, so a cold computation reads four runs' files.
  std::printf("thread: %ld experiments x %ld runs, %ld MB of metrics each; the newest run of each of 4 seeds "
              "counts: %.1f GB read per cold computation\n",
              experiments, runs, mb, experiments * std::min(runs, 4L) * mb / 1000.0);

  // A service over a team root of its own; nothing here asks the platform.
  (void)base::MkdirAll(dir + "/root/projects", 0755);
  workConfig cfg{.TeamRoot = dir + "/root", .Owner = "bench", .Home = dir, .WorkspaceSlug = "lab"};
  auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{});
  base::Logger quiet(base::Logger::Options{.level = base::Level::kError, .sink = [](std::string_view) {}});
  core::workService core(cfg, *base::URL::Parse("http://127.0.0.1:9"), http, quiet,
                         [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  noCopies copies;
  noFinder finder;
  const caller who;
  const base::Context ctx = base::Context::Background();

  // Reading the counters costs read calls of its own.
  const long readOverhead = [] {
    // Two calls in a row differ by the reads that one call makes itself; this is subtracted from
    // the later differences.
    long a = readCalls();
    return readCalls() - a;
  }();
  std::printf("%-6s %-8s %10s %12s\n", "round", "side", "seconds", "read calls");
  std::vector<double> coldT, pandasT, warmT;
  std::string ours;
  long warmReads = 0;
  for (long round = 1; round <= rounds; ++round) {
    lineageService svc(core, copies, finder, quiet, lineageParts{.notes = &l.runs});
    threadInput in = l.input;
    // The generation must come from this round's service. The same input goes to both requests, so
    // the second asks for exactly what the first computed.
    in.gen = svc.notes().generation();
    long r0 = readCalls();
    auto t0 = Clock::now();
    auto cold = threadResultOf(svc, ctx, who, in);
    double tc = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read after the clock has stopped, and used twice: as the end of the cold count and as the
    // start of the warm one. Nothing between here and the warm request may therefore read a file.
    long r1 = readCalls();
    if (!cold) {
      std::fprintf(stderr, "notes failed: %s\n", cold.error().message().c_str());
      return 1;
    }
    ours = ourLines(**cold);
    std::printf("%-6ld %-8s %10.2f %12ld\n", round, "cold", tc, r1 - r0 - readOverhead);

    t0 = Clock::now();
    auto warm = threadResultOf(svc, ctx, who, in);
    double tw = std::chrono::duration<double>(Clock::now() - t0).count();
    warmReads = readCalls() - r1 - readOverhead;
    std::printf("%-6ld %-8s %10.6f %12ld%s\n", round, "warm", tw, warmReads,
                warm && *warm == *cold ? "" : "  (NOT the cached result)");

    const std::string out = dir + "/pandas.txt", listing = dir + "/listing.txt";
    // The time covers starting the interpreter and importing pandas as well as the reading.
    t0 = Clock::now();
    pid_t pid = 0;
    const char* args[] = {"/usr/bin/python3", "-c", kPandas, listing.c_str(), out.c_str(), nullptr};
    if (posix_spawn(&pid, args[0], nullptr, nullptr, const_cast<char**>(args), environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    double tp = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-6ld %-8s %10.2f %12s\n", round, "pandas", tp, "-");
    coldT.push_back(tc), warmT.push_back(tw), pandasT.push_back(tp);
  }
  // This file and ours both hold the last round. A missing file reads as empty and so counts as a
  // disagreement when there is at least one experiment.
  const std::string theirs = base::ReadRegularFile(dir + "/pandas.txt").value_or("");
  const bool same = ours == theirs;
  std::printf("values, means and spreads agree: %s\n", same ? "yes" : "NO");
  if (!same) std::printf("ours:\n%s\npandas:\n%s\n", ours.c_str(), theirs.c_str());
  const double c = benchkit::Median(coldT), p = benchkit::Median(pandasT);
  std::printf("median: notes cold %.2f s, pandas %.2f s (pandas/notes %.1fx); warm request %.3f ms, %ld read calls\n",
              c, p, p / c, benchkit::Median(warmT) * 1000, warmReads);
  return same ? 0 : 1;
}
