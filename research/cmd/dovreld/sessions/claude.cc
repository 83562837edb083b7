// Finding the Claude Code program and reading its version.
#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

// A remembered path is tested again on every call, so a program that was removed or moved triggers
// a new search: the PATH directories in order, then .local/bin under the configured home. The
// first executable hit is remembered. It takes claudeMu_ itself, so callers must not hold it.
std::optional<std::string> sessionService::claudePath() {
  std::lock_guard lock(claudeMu_);
  if (isExecutable(claudeBin_)) return claudeBin_;
  std::vector<std::string> candidates;
  const std::string searchPath = core_->env()("PATH").value_or("");
  for (std::string_view dir : base::Split(searchPath, ":")) {
    // Empty and relative PATH entries are skipped, so the result does not depend on the working
    // directory.
    if (dir.starts_with('/')) candidates.push_back(base::Join(dir, "claude"));
  }
  if (const std::string& home = core_->settings().Home; !home.empty()) {
    candidates.push_back(base::Join({home, ".local", "bin", "claude"}));
  }
  for (const std::string& c : candidates) {
    if (!isExecutable(c)) continue;
    log_.Info("found Claude Code", {{"path", c}});
    claudeBin_ = c;
    return c;
  }
  return std::nullopt;
}

// When nothing is executable now, this falls back to the last path found, so a caller can't take
// the answer as proof that the program exists.
std::string sessionService::claudeBin() {
  if (std::optional<std::string> p = claudePath()) return *p;
  std::lock_guard lock(claudeMu_);
  return claudeBin_;
}

base::Status sessionService::requireClaude() {
  if (claudePath()) return base::Ok();
  return base::Fail(apiErr(409, "claude_missing", "还没有安装 Claude Code，请先按引导安装。"));
}

bool sessionService::claudeAtLeast(int major, int minor, int patch) {
  std::optional<std::string> path = claudePath();
  if (!path) return false;
  base::Result<struct stat> st = base::Stat(*path);
  if (!st) return false;
  const int64_t mod = int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec;
  // Size and modification time are part of the key, so a program replaced at the same path is
  // asked for its version again.
  const std::string key = fmt::format("{}|{}|{}", *path, static_cast<int64_t>(st->st_size), mod);

  claudeVersion found;
  bool cached = false;
  {
    std::lock_guard lock(claudeMu_);
    auto it = claudeVer_.find(key);
    // An entry without until holds for good; one with it counts only before that time.
    if (it != claudeVer_.end() && (!it->second.until || now() < *it->second.until)) {
      found = it->second;
      cached = true;
    }
  }
  if (!cached) {
    // The program runs outside the lock: two callers may read it at once, the later store wins.
    base::ProcessSpec spec{.argv = {*path, "--version"},
                           .env = {"PATH=" + core_->env()("PATH").value_or(""), "HOME=" + core_->settings().Home,
                                   "DISABLE_AUTOUPDATER=1"},
                           .stdout_to = base::Output::Capture(),
                           .capture_limit = 64 << 10,
                           .wait_delay = std::chrono::seconds(2)};
    base::Context ctx = bg_.WithTimeout(timings_.versionLimit);
    base::Result<base::ProcessResult> r = base::Run(ctx, spec);
    ctx.Cancel();
    std::string out;
    if (r) {
      out = r->stdout_text;
    } else {
      log_.Warn("cannot read the Claude Code version", {{"path", *path}, {"err", r.error()}});
      // A run that failed may still have printed its version, so the captured output is tried too.
      if (const base::ProcessResult* pr = r.error().As<base::ProcessResult>()) out = pr->stdout_text;
    }
    static const RE2 kVersion(R"((\d+)\.(\d+)\.(\d+))");
    std::string a, b, c;
    if (RE2::PartialMatch(out, kVersion, &a, &b, &c)) {
      found.ver[0] = static_cast<int>(base::Atoi(a).value_or(0));
      found.ver[1] = static_cast<int>(base::Atoi(b).value_or(0));
      found.ver[2] = static_cast<int>(base::Atoi(c).value_or(0));
    }
    // 0.0.0 stands for an unreadable version. It is stored with an expiry, so calls within
    // versionRetry don't start the program again, yet a passing failure is not kept.
    if (found.ver[0] == 0 && found.ver[1] == 0 && found.ver[2] == 0) {
      found.until = now() + timings_.versionRetry;
    }
    std::lock_guard lock(claudeMu_);
    claudeVer_[key] = found;
  }

  const int want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides: 2.1.0 against a wanted 2.0.9 differs at the minor number,
    // and 1 > 0 gives true.
    if (found.ver[i] != want[i]) return found.ver[i] > want[i];
  }
  return !(found.ver[0] == 0 && found.ver[1] == 0 && found.ver[2] == 0);
}

}  // namespace dovrel::dovreld::sessions
