// `lab probe`: run a method card's probe scripts in a clean checkout of the card's commit, one
// after the other under a time limit, and post their outcomes to dovreld, which stores them with
// the card and checks it again. Probes run here, never on the service.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "research/cmd/lab/card.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lineage.h"

namespace dovrel::lab {

namespace {

// Counts bytes from the end of the combined output, where a traceback or summary usually stands.
// runProbeScript adds its own note after the cut, so a stored output can be longer than this by
// that note.
constexpr size_t kOutputTail = 2048;

// The statuses are those runProbeScript sets. "error" has no test of its own and takes the last
// label, as would a status added later.
std::string_view probeLabel(std::string_view status) {
  if (status == "pass") return "通过";
  if (status == "fail") return "失败";
  if (status == "unknown") return "没法核";
  return "出错";
}

// The object a probe printed as the last line of its standard output, or null.
nlohmann::ordered_json lastValues(std::string_view out) {
  // Trimming comes first so that trailing newlines don't count as the last line: "step
  // 1\n{\"acc\": 0.9}\n\n" gives the object {"acc": 0.9}.
  out = base::TrimSpace(out);
  const size_t nl = out.rfind('\n');
  std::string_view last = base::TrimSpace(nl == std::string_view::npos ? out : out.substr(nl + 1));
  if (!last.starts_with("{")) return nullptr;
  base::Result<nlohmann::json> v = base::ParseJSON(last);
  if (!v || !v->is_object()) return nullptr;
  // The parsed value is a plain nlohmann::json, which sorts object keys, so the values are posted
  // in key order and not in the order the probe printed them.
  return nlohmann::ordered_json(*v);
}

// The environment probes run with: this process's, without the platform's credentials (probe
// scripts come from the docs space, which others push to).
std::vector<std::string> probeEnv(const env& e) {
  std::vector<std::string> out;
  // Without an environment function the probes get only the two variables that runProbeScript
  // adds.
  if (!e.environment) return out;
  for (std::string& entry : e.environment()) {
    if (entry.starts_with("TALVORA_TOKEN=")) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Runs git -C dir args; fails with "git <args>: <error> <stderr>".
base::Status git(const std::string& dir, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inherit_env = true;
  spec.stderr_to = base::Output::Capture();
  base::Result<base::ProcessResult> r = base::Run(base::Context::Background(), spec);
  if (r) return base::Ok();
  std::string err;
  // When the process ran, its result travels inside the error, and stderr is read from there.
  // Otherwise err stays empty and the message ends with the error alone.
  if (const base::ProcessResult* p = r.error().As<base::ProcessResult>()) err = std::string(base::TrimSpace(p->stderr_text));
  return base::Fail(fmt::format("git {}: {} {}", base::Join(args, " "), r.error().message(), err));
}

// Everything that can be refused cheaply is checked before the temporary directory and the
// worktree exist. A probe that fails does not stop the loop or fail the command by itself: its
// outcome is posted with the others.
base::Status probe(const client& c, const cardOpts& o) {
  const env& e = c.e();
  base::Result<cardListAnswer> list = cards(c, o);
  if (!list) return base::Fail(list.error());
  base::Result<cardItem> card = list->pick(o.sha);
  if (!card) return base::Fail(card.error());
  if (list->source != "work_copy") {
    return base::Fail(fmt::format("实验 {} 没有工作副本，探针要在工作副本的仓库里检出提交来跑。", list->experiment.slug));
  }
  // The scripts are read from the card's directory as it is now, while the code they examine is
  // the checkout of the card's commit.
  const std::string dir = base::Join(card->abs_dir, "probes");
  std::vector<std::string> scripts;
  // A missing or unreadable directory leaves the list empty and ends in the same message as a
  // directory without scripts.
  if (base::Result<std::vector<std::string>> names = base::ReadDirNames(dir)) {
    for (const std::string& n : *names) {
      base::Result<struct stat> st = base::Stat(base::Join(dir, n));
      if (n.ends_with(".py") && st && !S_ISDIR(st->st_mode)) scripts.push_back(n);
    }
  }
  // Sorting fixes the order of the runs and of the posted outcomes. It compares text, so 10_b.py
  // runs before 2_a.py.
  std::sort(scripts.begin(), scripts.end());
  if (scripts.empty()) return base::Fail(dir + " 里没有探针（*.py）。");

  base::Result<std::string> tmp = base::MakeTempDir("", "lab-probe-");
  if (!tmp) return base::Fail("建不了临时目录：" + tmp.error().message());
  // The destructor runs on every return below. The worktree is removed through git before the
  // directory is deleted, because the repository keeps its own record of each worktree, which
  // deleting files alone would leave behind.
  struct cleanup {
    std::string tmp, repo, src;
    bool worktree = false;
    ~cleanup() {
      if (worktree) (void)git(repo, {"worktree", "remove", "--force", src});
      (void)base::RemoveAll(tmp);
    }
  } done{*tmp, list->work_copy, base::Join(*tmp, "src")};
  // A detached checkout leaves the work copy's own branch and files as they are. All probes share
  // this one tree, so a file written by one is there for the next.
  if (base::Status st = git(list->work_copy, {"worktree", "add", "--quiet", "--detach", done.src, card->card.sha}); !st) {
    return base::Fail(fmt::format("检出提交 {} 失败：{}", shortSHA(card->card.sha), st.error().message()));
  }
  // Set only after the add succeeded, so a failed checkout just deletes the temporary directory.
  done.worktree = true;

  std::string python(base::TrimSpace(e.getenv("LAB_PROBE_PYTHON")));
  // The variable's value becomes one element of argv, so it must name a program alone, without
  // arguments.
  if (python.empty()) python = "python3";
  const std::string ran_at = base::FormatRFC3339(base::In(base::Now(), base::Zone::kLocal));
  const std::vector<std::string> environment = probeEnv(e);
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
  for (const std::string& name : scripts) {
    // The limit holds for each script, not for the whole run: three scripts may take three times
    // the limit.
    probeOutcome out =
        runProbeScript(python, base::Join(dir, name), done.src, environment, e.probe_limit, e.probe_wait_delay);
    out.name = name;
    *e.out << fmt::format("  {} {}（{:.1f} 秒）\n", padRight(probeLabel(out.status), 7), name, out.seconds)
           << std::flush;
    outcomes.push_back({{"name", out.name},
                        {"status", out.status},
                        {"exit_code", out.exit_code},
                        {"seconds", out.seconds},
                        {"output", out.output},
                        {"values", out.values}});
  }
  // Outcomes are posted once, after the last probe. A run interrupted before this point stores
  // none of them.
  const nlohmann::ordered_json body = {{"sha", card->card.sha}, {"ran_at", ran_at}, {"probes", outcomes}};
  base::Result<std::string> answer =
      c.call("POST", "/dovrel/api/cards/" + base::PathEscape(card->card.id) + "/probes", &body, o.common);
  if (!answer) return base::Fail(answer.error());
  // With JSON output the answer is not decoded here, so success means only that the post was
  // accepted. Otherwise printChecked decides the final status.
  if (o.common.json) return base::Ok();
  base::Result<cardChecked> checked = decode<cardChecked>(*answer);
  if (!checked) return base::Fail(checked.error());
  *e.out << "探针结果写进了 " << base::Join(dir, "results.json") << "。\n";
  return printChecked(*e.out, *checked);
}

}  // namespace

// The exit code is the probe's verdict: 0 is pass, 1 is fail, 2 is unknown and any other code is
// error. An exit code of -1 marks a probe that was stopped at the limit or gave no exit code.
probeOutcome runProbeScript(const std::string& python, const std::string& script, const std::string& dir,
                            const std::vector<std::string>& env, std::chrono::nanoseconds limit,
                            std::chrono::nanoseconds wait_delay) {
  // The time is taken from before the limit starts: a probe stopped at its limit never reads as
  // having run less than it.
  const auto start = std::chrono::steady_clock::now();
  base::Context ctx = base::Context::Background().WithTimeout(limit);
  base::ProcessSpec spec;
  spec.argv = {python, script};
  spec.dir = dir;
  spec.env = env;
  // Python puts the script's own folder on its module path, not the working directory, so the
  // checkout has to be named here for its modules to be importable.
  spec.env.push_back("PYTHONPATH=" + dir);
  spec.env.push_back("LAB_PROBE=1");
  // The probe leads its own process group, which is what lets the cancel mode and the later
  // SignalGroup reach its children through its pid.
  spec.new_group = true;
  spec.cancel = base::CancelMode::kKillGroup;
  spec.wait_delay = wait_delay;
  // Standard output is kept twice: alone for lastValues, so that stderr lines printed after the
  // object cannot hide it, and mixed with stderr for the stored output.
  spec.stdout_to = base::Output::CaptureAndCombined();
  spec.stderr_to = base::Output::Combined();
  base::Result<base::ProcessResult> r = base::Run(ctx, spec);
  probeOutcome out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const base::ProcessResult* res = r ? &*r : r.error().As<base::ProcessResult>();
  // Nothing the probe started may outlive it.
  if (res != nullptr && res->pid > 0) (void)base::SignalGroup(res->pid, SIGKILL);
  std::string combined = res != nullptr ? res->combined : "";
  out.output = combined.size() > kOutputTail ? combined.substr(combined.size() - kOutputTail) : combined;
  // Only a run that did not succeed looks at this: a probe that exited with 0 passes even if the
  // limit ran out just afterwards, while a non-zero exit past the limit counts as stopped.
  const bool late = ctx.Done();
  if (r) {
    out.status = "pass";
    out.exit_code = 0;
  } else if (res != nullptr && !late && r.error().Is(base::kExitError)) {
    out.exit_code = res->exit.code;
    out.status = out.exit_code == 1 ? "fail" : out.exit_code == 2 ? "unknown" : "error";
  } else {
    out.status = "error";
    out.exit_code = -1;
    out.output += late ? "\n（超过 " + base::FormatDuration(limit) + "，停掉了）" : "\n" + r.error().message();
  }
  // Values are taken whatever the status, so a failing probe can still report what it measured.
  out.values = lastValues(res != nullptr ? res->stdout_text : "");
  return out;
}

int runProbe(const std::vector<std::string>& args, const env& e) {
  base::FlagSet flags("lab probe");
  cardOpts o;
  cardFlags(flags, &o, e);
  if (base::Status parsed = flags.Parse(args); !parsed) return parseFailure(parsed);
  if (!flags.Args().empty()) {
    *e.err << cardUsage();
    return 1;
  }
  base::Result<client> c = newClient(e);
  // A client that could not be made becomes the same kind of failure as a failed probe run, so
  // both are reported in one place.
  base::Status done = c ? probe(*c, o) : base::Status(base::Fail(c.error()));
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
