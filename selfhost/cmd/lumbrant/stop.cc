// Stopping the instance, the units of sessions and runs, and restarting.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

namespace {

// A unit whose supervisor runs: its pid and the start time its pid file records.
struct LiveUnit {
  pid_t pid = 0;
  std::string started;
};

std::vector<LiveUnit> liveUnits(const product::Layout& layout) {
  std::vector<LiveUnit> live;
  auto names = base::ReadDirNames(layout.UnitsDir());
  if (!names) return live;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (!name.ends_with(".pid")) continue;
    auto text = base::ReadFileLimited(base::Join(layout.UnitsDir(), name), 4096);
    if (!text) continue;
    auto fields = base::Fields(*text);
    if (fields.size() != 2) continue;
    auto pid = base::Atoi(fields[0]);
    pid_t p = pid ? static_cast<pid_t>(*pid) : 0;
    // A pid file outlives a supervisor that did not end normally, and its pid may be another
    // process's by now: only the recorded start time tells.
    if (p > 1 && base::ProcessStartTime(p) == fields[1]) live.push_back({p, std::string(fields[1])});
  }
  return live;
}

// Removes the sessions' socket folder and then the socket directory, once lumbrantd (whose
// components remove their own sockets) and every unit have ended: the holders of sessions that go
// on keep their sockets there. The directory goes only when nothing else is left in it.
void removeSocketDir(const std::string& run) {
  if (run.empty()) return;
  (void)base::RemoveAll(base::Join(run, "sessions"));
  (void)::rmdir(run.c_str());
}

}  // namespace

base::Status cmdStop(App& app, const std::vector<std::string>& args) {
  bool all = false;
  base::FlagSet flags("stop");
  flags.BoolVar(&all, "all", false, "连同会话和运行一起结束");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto l = load(app);
  if (!l) return base::Fail(l.error());
  auto run = runDir(app, l->config);
  if (!run) return base::Fail(run.error());
  l->layout.Run = *run;
  if (auto s = stopInstance(app, l->layout, l->config); !s) return s;
  *app.out << "lumbrant 已停止。正在跑的 agent 任务最多等 30 秒结束，没跑完的已中断。\n" << std::flush;
  if (all) {
    if (auto s = resident::RemoveCron(machine(app)); !s) {
      *app.out << "没能去掉开机自启的 crontab 行（" << s.error().message()
               << "）：crontab -e 删掉以 # lumbrant 结尾的那行。\n";
    }
  }
  int n = endUnits(app, l->layout, all);
  if (n >= 1) {
    if (all) {
      *app.out << "已结束 " << n << " 个会话和运行。\n";
    } else {
      *app.out << n << " 个会话和运行仍在继续（lumbrant stop --all 一并结束）。\n";
    }
  }
  if (liveUnits(l->layout).empty()) removeSocketDir(l->layout.Run);
  return base::Ok();
}

base::Status stopInstance(const App& app, const product::Layout& layout, const product::Config& config) {
  resident::Machine m = machine(app);
  if (config.tier == "A" && resident::UnitInstalled(m)) return resident::StopUnit(m);
  auto s = control::RequestStop(layout.Control(), app.timings.stop_wait);
  if (!s && !s.error().Is(control::kNotRunning)) return s;
  return base::Ok();
}

int endUnits(const App& app, const product::Layout& layout, bool end) {
  std::vector<LiveUnit> live = liveUnits(layout);
  if (!end) return static_cast<int>(live.size());
  // Each supervisor ends its own unit on SIGTERM; the wait for all of them is shared.
  for (const auto& u : live) (void)::kill(u.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + app.timings.units_wait;
  auto wait = [&](const LiveUnit& u, std::chrono::steady_clock::time_point until) {
    while (base::ProcessStartTime(u.pid) == u.started && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(app.timings.units_poll);
    }
  };
  std::vector<LiveUnit> stubborn;
  for (const auto& u : live) {
    wait(u, deadline);
    if (base::ProcessStartTime(u.pid) == u.started && ::kill(u.pid, SIGKILL) == 0) stubborn.push_back(u);
  }
  // A killed process is gone only once the kernel has ended it; until then it still counts.
  const auto killed = std::chrono::steady_clock::now() + app.timings.units_wait;
  for (const auto& u : stubborn) wait(u, killed);
  return static_cast<int>(live.size());
}

std::vector<std::string> startCommand(const product::Layout& layout, const product::Config& config,
                                      const std::string& program) {
  std::vector<std::string> argv{program, "start"};
  // Tier C is what the machine imposes; it cannot be asked for.
  if (!config.tier.empty() && config.tier != "C") {
    argv.push_back("--tier");
    argv.push_back(config.tier);
  }
  if (!account::LoadCredentials(layout.CredentialsPath())) argv.push_back("--skip-auth-check");
  return argv;
}

base::Status restartInstance(const App& app, const product::Layout& layout, const product::Config& config) {
  if (auto s = stopInstance(app, layout, config); !s) {
    return base::Fail(base::Error("停不下来：" + s.error().message(), std::string(kStopFailed)));
  }
  if (app.program.empty()) return base::Fail("cannot find the lumbrant program to start it again");
  base::ProcessSpec spec;
  spec.argv = startCommand(layout, config, app.program);
  spec.env = app.env.Entries();
  spec.stdin_from = base::Input::Inherit();
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  auto child = base::Process::Start(spec);
  if (!child) return base::Fail(child.error());
  auto status = child->Wait();
  if (!status) return base::Fail(status.error());
  if (!status->success()) return base::Fail("lumbrant start: " + status->String());
  return base::Ok();
}

base::Status restart(const App& app, const product::Layout& layout, const product::Config& config) {
  auto s = restartInstance(app, layout, config);
  if (s || s.error().Is(kStopFailed)) return s;
  return base::Fail(Exit(1));
}

}  // namespace lumbrant::cli
