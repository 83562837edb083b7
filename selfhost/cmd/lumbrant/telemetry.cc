// `lumbrant telemetry on|off|status`: the switch of the platform server's daily anonymous
// statistics, and a restart of a running instance whose setting is stale.
#include <ostream>

#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

// Three inputs meet here: the saved config, what the running instance reports, and DO_NOT_TRACK.
// Saving and restarting are decided separately, so repeating a command whose restart failed skips
// the save and tries only the restart again.
base::Status cmdTelemetry(App& app, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "status")) return base::Fail(Usage(app));
  auto loaded = loadStarted(app);
  if (!loaded) return base::Fail(loaded.error());
  product::Layout& layout = loaded->layout;
  product::Config& config = loaded->config;

  // What the running instance does: only known when its control socket answers.
  const bool running = runningStatus(app, layout, config).has_value();
  // stale needs a known view, restart_needed does not: when an instance answers but its setting is
  // unknown, status prints no hint, while on or off restarts it anyway.
  bool stale = false, restart_needed = false;
  if (running) {
    const View view = viewInstance(layout);
    stale = view.known && view.telemetry_off != config.telemetry_off;
    restart_needed = !view.known || stale;
  }
  const bool dnt = doNotTrack(app.env.Get("DO_NOT_TRACK"));
  std::ostream& out = *app.out;

  if (args[0] == "status") {
    out << (config.telemetry_off ? "匿名统计：关（不发送）\n"
                                 : "匿名统计：开（每天一次，内容见手册 4.6；关：lumbrant telemetry off）\n");
    if (dnt && !config.telemetry_off) out << "  这个环境里设着 DO_NOT_TRACK：下次 lumbrant start 会把它关掉。\n";
    if (stale) {
      out << "  正在运行的 lumbrant 还是旧设置：再敲一次 lumbrant telemetry " << (config.telemetry_off ? "off" : "on")
          << " 会重新启动它。\n";
    }
    return base::Ok();
  }

  const bool off = args[0] == "off";
  const std::string word = off ? "关" : "开";
  // Only turning on is refused; off goes through whatever the environment says.
  if (!off && dnt) {
    return base::Fail("这个环境里设着 DO_NOT_TRACK，这是你明确的选择；先 unset DO_NOT_TRACK，再 lumbrant telemetry on。");
  }
  if (off == config.telemetry_off && !restart_needed) {
    out << "匿名统计本来就是" << word << "的。\n";
    return base::Ok();
  }
  // Saved before the restart: startCommand passes no telemetry flag, so the restarted program has
  // to find the new value in the config file.
  if (off != config.telemetry_off) {
    config.telemetry_off = off;
    if (auto s = product::SaveConfig(layout.ConfigPath(), config); !s) return base::Fail(s.error());
  }
  if (!running) {
    out << (off ? "匿名统计已关；lumbrant 现在没在运行，下次 lumbrant start 起不发送。\n"
                : "匿名统计已开；lumbrant 现在没在运行，下次 lumbrant start 起每天发一次。\n");
    return base::Ok();
  }
  out << "重新启动 lumbrant 使它生效（网页终端里的会话和训练运行照常；正在做任务的 agent 最多等 30 秒收尾，没做完的会中断）…\n";
  // The restarted program inherits this process's stdout, so text still buffered here could come
  // out after its output.
  out.flush();
  // A failed restart does not undo the save; the message therefore names both the saved setting
  // and the old one that may still be in effect.
  if (auto s = restartInstance(app, layout, config); !s) {
    return base::Fail("匿名统计在 config.json 里已经设成" + word + "，但重新启动没有成功：" + s.error().message() +
                      "\n  正在运行的（如果还在）仍是旧设置。再敲一次 lumbrant telemetry " + args[0] +
                      " 会重新启动，或 lumbrant stop 之后 lumbrant start。");
  }
  out << (off ? "匿名统计已关：重启后的后端不再发送。\n" : "匿名统计已开：重启后的后端每天发一次。\n");
  return base::Ok();
}

}  // namespace lumbrant::cli
