// One replacement of an install tree, and the check of an unpacked tree.
#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/update/update.h"

namespace lumbrant::update {

namespace {

// The machine's own files, carried from the current tree into the new one.
constexpr const char* kCarried[] = {"config.json", "credentials.json", "machine-id"};

// Carries kUpdateFailed as its mark. Apply's fail looks for it with Is and sets rolled_back from
// it, so it belongs on errors raised once the previous tree is back at home.
base::Error updateFailed() { return base::Error("更新失败", std::string(kUpdateFailed)); }

// Returns an error with the update-failed mark in front of rest.
base::Error failedUpdate(std::string_view rest) {
  base::Error mark = updateFailed();
  return base::Error(mark.message() + "：" + std::string(rest)).WithCause(mark);
}

base::Error wrapText(std::string_view text, const base::Error& cause) {
  return base::Error(std::string(text) + cause.message()).WithCause(cause);
}

}  // namespace

// Works beside the install until plan.stop: download, unpacking, check and carried files all
// happen in siblings of home, so a failure there costs no downtime. stop and start must be set;
// report and check may be empty.
base::Status Apply(const base::Context& ctx, const Plan& plan) {
  // Clean drops a trailing slash. With "/srv/app/" the names below would otherwise be
  // "/srv/app/.new" and so on, inside the very tree that is renamed.
  const std::string home = base::Clean(plan.home);
  const std::string fresh = home + ".new", old = home + ".old", failed = home + ".failed";
  const std::string package = home + ".update.tar.gz";
  auto report = [&](std::string state, int percent = 0, std::string error = "", bool rolled_back = false) {
    if (!plan.report) return;
    plan.report(State{.state = std::move(state),
                      .version = plan.release.version,
                      .percent = percent,
                      .error = std::move(error),
                      .rolled_back = rolled_back});
  };
  bool cleanup = false;  // the package and the new tree are removed on the way out
  auto fail = [&](base::Error err) -> base::Status {
    if (cleanup) {
      (void)base::RemoveAll(package);
      (void)base::RemoveAll(fresh);
    }
    report("error", 0, err.message(), err.Is(kUpdateFailed));
    return base::Fail(std::move(err));
  };

  if (!plan.verify) return fail(base::Error("更新没有配签名核对（程序错误），拒绝安装"));
  // Nothing is downloaded before the signature holds.
  if (auto s = plan.verify(plan.release); !s) return fail(s.error());
  // Clears what an interrupted run left. cleanup is set only after this, so a refused signature
  // removes nothing.
  if (auto s = base::RemoveAll(fresh); !s) return fail(s.error());
  cleanup = true;

  report("downloading");
  auto progress = [&](int64_t received, int64_t total) {
    // A length that was not announced arrives as -1 and shows as 0 percent; 350000 of 700000 bytes
    // gives 50.
    int percent = total < 1 ? 0 : static_cast<int>(received * 100 / total);
    report("downloading", percent);
  };
  if (auto s = Download(ctx, plan.http, plan.release.url, package, plan.release.sha256, progress, plan.download); !s) {
    return fail(wrapText("下载失败：", s.error()));
  }

  report("verifying");
  if (auto s = base::Mkdir(fresh, 0755); !s) return fail(s.error());
  if (auto s = Unpack(package, fresh); !s) return fail(wrapText("解包失败：", s.error()));
  (void)base::RemoveAll(package);
  if (plan.check) {
    if (auto s = plan.check(fresh); !s) return fail(wrapText("新包不完整或在这台机器上跑不起来：", s.error()));
  }
  // A file the current tree lacks is skipped; another copy error ends the update before the
  // instance is stopped.
  for (const char* name : kCarried) {
    auto s = CopyFile(base::Join(home, name), base::Join(fresh, name));
    if (!s && !s.error().Is(base::kNotExist)) return fail(s.error());
  }

  report("installing");
  if (auto s = plan.stop(); !s) return fail(wrapText("停不下正在运行的 lumbrant：", s.error()));
  // A directory can't be renamed onto a non-empty one, so the tree kept from an earlier update
  // goes first.
  if (auto s = base::RemoveAll(old); !s) return fail(s.error());
  if (auto s = base::Rename(home, old); !s) return fail(s.error());
  // Between the two renames nothing is at home. If the second fails, the previous tree is moved
  // back, and fail removes the new one because cleanup is still set.
  if (auto s = base::Rename(fresh, home); !s) {
    (void)base::Rename(old, home);
    return fail(s.error());
  }
  // The new tree is home now: nothing of it is removed any more.
  cleanup = false;
  (void)base::RemoveAll(package);

  report("restarting");
  auto started = plan.start();
  if (started) {
    if (!plan.keep_old) (void)base::RemoveAll(old);
    (void)base::RemoveAll(failed);
    report("done");
    return base::Ok();
  }

  // Rollback: the new tree goes aside as <home>.failed and the previous one comes back.
  const std::string s_text = started.error().message();
  (void)plan.stop();
  (void)base::RemoveAll(failed);
  base::Status moved = base::Rename(home, failed);
  if (moved) moved = base::Rename(old, home);
  // No mark here: the previous tree did not return to home, so rolled_back stays false and the
  // text says where it lies.
  if (!moved) {
    return fail(base::Error("新版本没起来（" + s_text + "），退回旧版本也失败了：" + moved.error().message() +
                            "（旧版本在 " + old + "）"));
  }
  // The mark is given even if the previous version does not start either, since its tree is in
  // place again.
  if (auto again = plan.start(); !again) {
    return fail(failedUpdate("新版本没起来（" + s_text + "），旧版本也起不来（" + again.error().message() + "）"));
  }
  return fail(failedUpdate("新版本没能启动（" + s_text + "），已退回旧版本；失败的那份留在 " + failed));
}

// The returned check owns its copy of version, so it may outlive the caller's string.
std::function<base::Status(const std::string& dir)> CheckPackage(std::string version) {
  return [version = std::move(version)](const std::string& dir) -> base::Status {
    for (const char* name : {"bin/lumbrant", "bin/lumbrantd"}) {
      auto st = base::Stat(base::Join(dir, name));
      // One execute bit is enough: 0755 & 0111 is 0111, while 0644 & 0111 is 0.
      if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) return base::Fail("缺少 " + std::string(name));
    }
    base::ProcessSpec spec{.argv = {base::Join(dir, "bin/lumbrant"), "version"},
                           .inherit_env = true,
                           .stdout_to = base::Output::Combined(),
                           .stderr_to = base::Output::Combined(),
                           .capture_limit = 1 << 20};
    auto run = base::Run(base::Context::Background(), spec);
    if (!run) {
      const auto* res = run.error().As<base::ProcessResult>();
      std::string text = res != nullptr ? std::string(base::TrimSpace(res->combined)) : "";
      return base::Fail("lumbrant version 跑不起来：" + run.error().message() + " " + text);
    }
    std::string text(base::TrimSpace(run->combined));
    auto words = base::Fields(text);
    // Words after the second are ignored: "lumbrant 0.2.0 (test)" passes for 0.2.0, "lumbrant
    // 0.2.1 (test)" does not.
    if (words.size() >= 2 && words[0] == "lumbrant" && words[1] == version) return base::Ok();
    return base::Fail("包里的版本是 " + base::Quote(text) + "，不是 " + version);
  };
}

}  // namespace lumbrant::update
