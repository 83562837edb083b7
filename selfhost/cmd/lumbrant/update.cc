// `lumbrant update [--check] [--keep-old] [--from-web]`: replaces the install with the account
// site's newest signed release and brings the instance back up on it.
#include <unistd.h>

#include <ostream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/update/update.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {

namespace {

// Returns the progress line of a state; "" for none.
std::string label(const update::State& s) {
  // A percent of 0 gives the bare word, so a download starts with a line that carries no number.
  // An unlisted state falls through to "", which the report callback skips.
  if (s.state == "downloading") return s.percent > 0 ? "下载 " + std::to_string(s.percent) + "%" : "下载";
  if (s.state == "verifying") return "核对并解包";
  if (s.state == "installing") return "停止并换文件";
  if (s.state == "restarting") return "启动新版本";
  if (s.state == "done") return "完成";
  return "";
}

// Checks the release's signature with the App's keys: "不装 <version>：<why>" when it fails.
base::Result<sign::Key> verifyRelease(const App& app, const update::Release& r) {
  // The signature is checked over the kind "package", the version and the sha256. The notes and
  // the URL are not passed in, so a good result says nothing about them.
  auto key = sign::Verify(app.release_keys, "package", r.version, r.sha256, r.sig);
  // The version comes from the site and goes through Printable before it reaches the terminal. The
  // original error stays attached as the cause.
  if (!key) return base::Fail(base::Error("不装 " + Printable(r.version) + "：" + key.error().message()).WithCause(key.error()));
  return key;
}

// Runs the new tree's lumbrant to start the instance: its output goes to the user and is kept;
// a failure names the program's error and its last three output lines.
base::Status startNew(const App& app, const product::Layout& layout, const product::Config& config) {
  // The path is fixed under Home, not taken from app.program, so this starts whichever tree is
  // there at the time of the call: the new one after the swap, the old one after a rollback.
  const std::string program = base::Join(layout.Home, "bin/lumbrant");
  base::ProcessSpec spec;
  spec.argv = startCommand(layout, config, program);
  spec.env = app.env.Entries();
  // Both streams share one pipe, which keeps error lines in sequence with normal output and lets a
  // single read loop serve them.
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto child = base::Process::Start(spec);
  if (!child) return base::Fail(child.error());
  std::string output;
  char buf[4096];
  for (;;) {
    // The pipe is drained to its end before Wait; waiting first could hang, with the child blocked
    // on a full pipe. An interrupted read is retried, while any other error ends the loop like end
    // of file, leaving the exit status to decide.
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    app.out->write(buf, n);
    app.out->flush();
    output.append(buf, static_cast<size_t>(n));
  }
  auto status = child->Wait();
  if (!status) return base::Fail(status.error());
  if (status->success()) return base::Ok();
  auto lines = base::Split(base::TrimRight(output, "\n"), "\n");
  // With the output "one", "two", "three", "four" this keeps "two three four"; three lines or
  // fewer are kept whole. Trailing newlines are trimmed first so that they do not use up one of
  // the three places.
  std::vector<std::string_view> last(lines.size() > 3 ? lines.end() - 3 : lines.begin(), lines.end());
  return base::Fail(status->String() + "：" + std::string(base::TrimSpace(base::Join(last, " "))));
}

}  // namespace

// The steps run from cheap to disruptive: look up the release, compare versions, stop there for
// --check, then take the lock and hand update::Apply a plan. The plan's callbacks borrow this
// function's locals by reference, so it must not outlive the call.
base::Status cmdUpdate(App& app, const std::vector<std::string>& args) {
  bool check = false, keep_old = false, from_web = false;
  base::FlagSet flags("update");
  flags.BoolVar(&check, "check", false, "只看有没有新版本");
  flags.BoolVar(&keep_old, "keep-old", false, "升级成功后保留旧版本（~/.lumbrant.old）");
  flags.BoolVar(&from_web, "from-web", false, "网页上点“更新”启动的（进度写进状态文件）");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto loaded = loadStarted(app);
  if (!loaded) return base::Fail(loaded.error());
  product::Layout layout = loaded->layout;
  const product::Config& config = loaded->config;
  const std::string state_path = layout.UpdateStatePath();
  std::ostream& out = *app.out;

  // With --from-web every failure is also the state the web page shows.
  auto fail = [&](base::Error err) -> base::Status {
    // This overwrites whatever state Apply reported last. rolled_back is set only for
    // kUpdateFailed; a refusal before that leaves it false.
    if (from_web) {
      (void)update::WriteState(state_path, update::State{.state = "error",
                                                         .error = err.message(),
                                                         .rolled_back = err.Is(update::kUpdateFailed)});
    }
    return base::Fail(std::move(err));
  };

  const base::Context ctx = base::Context::Background();
  auto release = update::Latest(ctx, nullptr, config.site);
  if (!release) {
    return fail(base::Error("查不到最新版本（" + config.site + "）：" + Printable(release.error().message())));
  }
  const std::string own = version::Number();
  out << "现在的版本 " << own << "，账号站上的最新版本 " << Printable(release->version) << "\n";
  // Covers an equal version as well as an older one on the site. Nothing has been locked or
  // verified at this point.
  if (!update::Newer(own, release->version)) {
    out << "已经是最新版本。\n";
    if (from_web) (void)update::WriteState(state_path, update::State{.state = "done", .version = own});
    return base::Ok();
  }
  if (!release->notes.empty()) {
    // The site's text reaches a terminal: its lines, without control characters.
    out << "这一版的变化：\n";
    for (auto line : base::Split(base::TrimRight(release->notes, "\n"), "\n")) out << Printable(line) << "\n";
  }

  // Returns before the lock and before any download, so a check can run without touching the
  // install.
  if (check) {
    auto key = verifyRelease(app, *release);
    if (!key) return fail(key.error());
    out << "  签名核对通过（密钥 " << key->ID << "）\n";
    out << "升级：lumbrant update\n";
    return base::Ok();
  }

  auto lock = update::Lock(layout.Home);
  if (!lock) return fail(lock.error());
  if (from_web) {
    (void)update::WriteState(state_path, update::State{.state = "downloading", .version = release->version});
  }
  auto run = runDir(app, config);
  if (!run) return fail(run.error());
  layout.Run = *run;
  // Sampled once, before Apply stops the instance; asking later would find nothing running and the
  // new version would not be started.
  const bool running = control::GetStatus(layout.Control()).has_value();
  if (running) out << "正在运行的 agent 任务最多等 30 秒结束；会话和训练不受影响。\n";
  out.flush();

  // Lives outside the report callback because it must persist from one report to the next.
  std::string last_label;
  update::Plan plan{
      .home = layout.Home,
      .release = *release,
      .report =
          [&](const update::State& s) {
            // The state file gets each report, including those whose terminal line is dropped
            // below.
            if (from_web) (void)update::WriteState(state_path, s);
            std::string l = label(s);
            if (l.empty() || l == last_label) return;
            // Thins the download to steps of ten: after a first line, 7% is dropped and 10% is
            // printed. The first report is shown at any percent, since last_label is still empty.
            if (s.state == "downloading" && s.percent % 10 != 0 && !last_label.empty()) return;
            out << "  " << l << "\n" << std::flush;
            last_label = l;
          },
      .stop = [&] { return stopInstance(app, layout, config); },
      .start = [&]() -> base::Status {
        // Success without starting anything, so an instance the user had stopped stays stopped and
        // the update still completes.
        if (!running) return base::Ok();
        return startNew(app, layout, config);
      },
      .verify = [&](const update::Release& r) -> base::Status {
        // Checks the release Apply passes in, with the same function --check uses, so both accept
        // the same keys.
        auto key = verifyRelease(app, r);
        if (!key) return base::Fail(key.error());
        out << "  签名核对通过（密钥 " << key->ID << "）\n" << std::flush;
        return base::Ok();
      },
      .check = update::CheckPackage(release->version),
      .keep_old = keep_old,
      .download = {.stall = app.download_stall},
  };
  if (auto s = update::Apply(ctx, plan); !s) return fail(s.error());
  out << "已升级到 " << Printable(release->version) << "。\n";
  if (!running) out << "lumbrant 之前没在运行，现在也没有启动：lumbrant start\n";
  return base::Ok();
}

}  // namespace lumbrant::cli
