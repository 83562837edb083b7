// lab_hook_bench: what a hook costs Claude Code. Times `lab hook busy` (a PreToolUse of Write,
// whose summary goes through the secret masking) and `lab hook idle` (a Stop) from start to exit,
// reading the hook input, building the report and posting it, against curl posting the same
// report to the same route of the same server, both started the same way with their input on
// standard input. Rounds interleave the two; the table gives medians and their ratio. Then it
// times the hook against a port where nothing listens and against a server that never answers
// (the report's 3-second budget).
//
//   lab_hook_bench [--rounds=N] [--lab=PATH]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakedovreld/fakedovreld.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs argv to its end with input on its standard input; returns the wall time in milliseconds
// and whether it exited 0.
std::pair<double, bool> timed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& input) {
  base::ProcessSpec spec{.argv = argv, .env = env};
  spec.stdin_from = base::Input::String(input);
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Discard();
  const Clock::time_point start = Clock::now();
  base::Result<base::ProcessResult> r = base::Run(base::Context::Background(), spec);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, r.has_value()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  std::string lab = DOVREL_BIN_DIR "/lab";
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--rounds=", &rounds)) continue;
    if (benchkit::Flag(argv[i], "--lab=", &lab)) continue;
    std::fprintf(stderr, "usage: lab_hook_bench [--rounds=N] [--lab=PATH]\n");
    return 2;
  }
  if (!benchkit::Have("curl")) {
    std::fprintf(stderr, "lab_hook_bench: curl is not installed\n");
    return 1;
  }

  testkit::fakedovreld::Server srv;
  if (!srv.Start()) return 1;
  const std::string route = "/dovrel/api/sessions/s-1/activity";
  srv.On("POST", route, testkit::fakedovreld::Answer::JSON(200, R"({"ok":true,"busy":true})"));

  // A write about to happen (the common report, with a path and a summary to mask) and the end
  // of a turn (the smallest one).
  struct hookCase {
    std::string name;
    std::string event;
    std::string input;
    std::string report;  // what lab sends for input, which curl sends too
  };
  const std::vector<hookCase> cases = {
      {"busy, PreToolUse Write", "busy",
       R"({"session_id":"c0ffee00-0000-4000-8000-000000000001","transcript_path":"/home/m/.claude/projects/x/c.jsonl",)"
       R"("cwd":"/home/m/code/x","hook_event_name":"PreToolUse","tool_name":"Write",)"
       R"("tool_input":{"file_path":"notes/a.md","content":"# Notes\n\nA first line.\n"}})",
       R"({"state":"busy","hook_event_name":"PreToolUse","tool_name":"Write","path":"/home/m/code/x/notes/a.md",)"
       R"("summary":"notes/a.md"})"},
      {"idle, Stop", "idle",
       R"({"session_id":"c0ffee00-0000-4000-8000-000000000001","hook_event_name":"Stop","stop_hook_active":false})",
       R"({"state":"idle","hook_event_name":"Stop"})"},
  };
  const std::vector<std::string> labEnv = {"DOVRELD_URL=" + srv.URL(), "TALVORA_TOKEN=tok", "DOVREL_SESSION_ID=s-1",
                                           "PATH=/usr/bin:/bin"};
  const std::vector<std::string> curlArgv = {
      "/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer tok", "-H",
      "Content-Type: application/json", "-H", "Accept: application/json", "--data-binary", "@-", srv.URL() + route};

  std::printf("lab hook vs curl posting the same report, %d interleaved rounds each, wall time from start to exit, "
              "medians (load %s)\n",
              rounds, benchkit::LoadAverages().c_str());
  std::printf("  %-24s %10s %10s %7s\n", "case", "lab ms", "curl ms", "ratio");
  for (const hookCase& c : cases) {
    const std::vector<std::string> labArgv = {lab, "hook", c.event};
    // Both must have reached the route with the same report before anything is timed.
    srv.ClearRequests();
    if (!timed(labArgv, labEnv, c.input).second || !timed(curlArgv, {"PATH=/usr/bin:/bin"}, c.report).second) {
      std::fprintf(stderr, "lab_hook_bench: a warm-up run failed\n");
      return 1;
    }
    auto sent = srv.Requests();
    if (sent.size() != 2 || sent[0].body != c.report || sent[1].body != c.report) {
      std::fprintf(stderr, "lab_hook_bench: lab and curl did not send the same report (%s)\n", c.name.c_str());
      return 1;
    }
    std::vector<double> labMs, curlMs;
    for (int i = 0; i < rounds; ++i) {
      labMs.push_back(timed(labArgv, labEnv, c.input).first);
      curlMs.push_back(timed(curlArgv, {"PATH=/usr/bin:/bin"}, c.report).first);
    }
    const double l = benchkit::Median(labMs), m = benchkit::Median(curlMs);
    std::printf("  %-24s %10.2f %10.2f %7.2f\n", c.name.c_str(), l, m, l / m);
  }

  // Where the service is not there: refused at once, or never answering.
  const int closed = benchkit::FreePort();
  std::vector<std::string> refusedEnv = labEnv;
  refusedEnv[0] = "DOVRELD_URL=http://127.0.0.1:" + std::to_string(closed);
  const std::vector<std::string> busy = {lab, "hook", "busy"};
  std::printf("  %-24s %10.2f\n", "busy, refused", timed(busy, refusedEnv, cases[0].input).first);
  srv.On("POST", route, testkit::fakedovreld::Answer::JSON(200, "{}", 30s));
  std::printf("  %-24s %10.2f\n", "busy, never answered", timed(busy, labEnv, cases[0].input).first);
  return 0;
}
