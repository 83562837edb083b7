// Listing the code directories, and the periodic job runner.
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "research/internal/worksync/worksync.h"

namespace dovrel::worksync {

CodeEntries WorkDirs(const workcopy::Layout& layout) {
  CodeEntries out;
  workcopy::Projects projects = layout.LoadProjects();
  for (const auto& p : projects.List) {
    std::string code = layout.CodeRoot(p->Name);
    auto names = base::ReadDirNames(code);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (name == "main") continue;
      std::string path = base::Join(code, name);
      auto st = base::Lstat(path);
      if (st && S_ISDIR(st->st_mode)) {
        out.dirs.push_back(std::move(path));
      } else {
        out.others.push_back(std::move(path));
      }
    }
  }
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.others.begin(), out.others.end());
  return out;
}

Jobs::~Jobs() { Wait(); }

void Jobs::Start(const base::Context& ctx, std::string name, std::chrono::nanoseconds period, Step step) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, ctx, name = std::move(name), period, step = std::move(step)] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The ticks fall on start + k * period; next is the first one not yet taken.
    Clock::time_point next = start + period;
    while (true) {
      step(ctx);
      Clock::time_point now = Clock::now();
      if (now < next) {
        if (ctx.WaitFor(next - now)) break;
        next += period;
      } else {
        // One tick fell due while the step ran: it is held and taken at once; the ticks that
        // followed it are dropped.
        auto missed = (now - next) / period + 1;
        next += missed * period;
        if (ctx.Done()) break;
      }
    }
    log_.Info("job stopped", {{"job", name}});
  });
}

void Jobs::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace dovrel::worksync
