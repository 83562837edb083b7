/*
 * Picks a handler by the first word of the command line, runs it with the words that remain, and
 * turns its result into the exit status and the text on the error stream. Failures travel as a
 * Status: one carrying ExitCode ends quietly with that code, while one without it is printed
 * through the control-character filter and gives 1. Usage and flag errors write their text first
 * and then return such an ExitCode, so nothing is said twice.
 */
#include "selfhost/cmd/lumbrant/frame.h"

#include <ostream>

#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {

namespace {

// Returns left padded with blanks to 40 characters, then desc: the usage text's second column.
std::string column(std::string_view left, std::string_view desc) {
  std::string line(left);
  // Counts runes, not bytes: the … in the --auth text is one character but three bytes in UTF-8. "
  // lumbrant stop [--all]" has 23, so 17 blanks follow; a left part of 40 or more gets none.
  for (size_t n = base::RuneCount(left); n < 40; ++n) line.push_back(' ');
  return line + std::string(desc);
}

std::string usageText() {
  const std::string auth = "[--auth " + std::string(account::kPairingPrefix) + "…]";
  std::string text = "用法：\n";
  text += "  lumbrant start [--name 机器名] [--data 目录] [--port 端口] [--lan] " + auth + "\n";
  text += "                 [--skip-auth-check] [--tier A|B] [--no-autostart] [--foreground]\n";
  text += column("  lumbrant stop [--all]", "停止（--all：连同会话和运行）") + "\n";
  text += column("  lumbrant status [--json]", "地址、账号、常驻方式、各组件") + "\n";
  text += "  lumbrant logs [组件] [-n 行数] [-f]\n";
  text += column("  lumbrant link " + auth, "绑定（或重新绑定）账号") + "\n";
  text += column("  lumbrant remote on|off|status", "远程访问（经中继，用账号登录）") + "\n";
  text += column("  lumbrant telemetry on|off|status",
                 "每天一次的匿名统计（也可以在环境里设 DO_NOT_TRACK=1 再 lumbrant start）") + "\n";
  text += column("  lumbrant update [--check]", "升级到账号站上的最新版本（会话和训练不受影响）") + "\n";
  text += "  lumbrant version\n";
  return text;
}

base::Status cmdVersion(App& app, const std::vector<std::string>&) {
  std::string notice;
  if (!base::TrimSpace(version::ExtraReleaseKey()).empty()) notice = " [测试签名钥：不是正式发布的包]";
  *app.out << "lumbrant " << version::Text() << notice << "\n";
  return base::Ok();
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> table{
      {"start", cmdStart},
      {"stop", cmdStop},
      {"status", cmdStatus},
      {"logs", cmdLogs},
      {"link", cmdLink},
      {"remote", cmdRemote},
      {"telemetry", cmdTelemetry},
      {"update", cmdUpdate},
      {"internal", cmdInternal},
      {"version", cmdVersion},
      {"--version", cmdVersion},
  };
  return table;
}

base::Error Exit(int code) { return base::Error("exit status " + std::to_string(code)).WithPayload(ExitCode{code}); }

base::Error Usage(const App& app) {
  *app.err << usageText() << std::flush;
  return Exit(2);
}

base::Status ParseFlags(const App& app, base::FlagSet& flags, const std::vector<std::string>& args) {
  flags.SetOutput(app.err);
  auto s = flags.Parse(args);
  if (s) return base::Ok();
  return base::Fail(Exit(s.error().Is(base::kFlagHelp) ? 0 : 2));
}

int Main(App& app, const std::vector<std::string>& args) {
  const Command* found = nullptr;
  for (const auto& c : Commands()) {
    // An empty command line has no args[0], so it is tested first; found then stays null and the
    // usage text follows. The pointer outlives the loop because the table is static.
    if (!args.empty() && c.name == args[0]) found = &c;
  }
  if (found == nullptr) {
    (void)Usage(app);
    return 2;
  }
  return Finish(app, found->run(app, std::vector<std::string>(args.begin() + 1, args.end())));
}

std::string Printable(std::string_view text, bool keep_lines) {
  std::string out;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    const bool kept = keep_lines && (d.rune == '\n' || d.rune == '\t');
    if (kept || !base::IsControl(d.rune)) base::AppendRune(out, d.rune);
    // Advances by at least one byte, so a decode that reports size 0 cannot loop forever.
    text.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

int Finish(App& app, const base::Status& result) {
  app.out->flush();
  if (result) return 0;
  // Comes before anything is printed: Exit(2) gives 2 without text, even when app.stopped is set.
  if (const auto* exit = result.error().As<ExitCode>()) return exit->code;
  // A failure may quote what the account site sent (an answer's body, an address).
  *app.err << "lumbrant: " << Printable(result.error().message(), true) << "\n";
  if (app.stopped) *app.err << "lumbrant 现在停着；修好后运行 lumbrant start\n";
  app.err->flush();
  return 1;
}

}  // namespace lumbrant::cli
