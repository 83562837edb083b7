/*
 * Keeps an update's progress in one small JSON file and tells whether one release version is newer
 * than another. A write stamps the time and a pid, fills a temporary file and renames it over the
 * target, so a reader finds either the old text or the new one. A read holds that stamp against
 * the running processes and turns a busy state into an error when its writer is gone.
 */
#include "selfhost/internal/update/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace lumbrant::update {

const base::Record& recordOf(const State*) {
  static const base::Record r("State", {
      {"state", &State::state},
      {"version", &State::version, base::kOmitEmpty},
      {"percent", &State::percent, base::kOmitEmpty},
      {"error", &State::error, base::kOmitEmpty},
      {"rolled_back", &State::rolled_back, base::kOmitEmpty},
      {"at", &State::at},
      {"pid", &State::pid, base::kOmitEmpty},
  });
  return r;
}

bool State::Busy() const {
  return state == "downloading" || state == "verifying" || state == "installing" || state == "restarting";
}

namespace {

// Returns when the process pid started (to the second, never later than it did), or nullopt when
// there is no such process (a zombie included).
std::optional<base::Time> startedAt(int pid) {
  std::string ticks = base::ProcessStartTime(pid);
  if (ticks.empty()) return std::nullopt;
  auto stat = base::ReadFileLimited("/proc/stat", 1 << 20);
  // The process exists, only its start is unknown, so ReadState goes on taking it for the writer;
  // nullopt would report the update as failed.
  if (!stat) return base::kZeroTime;
  for (auto line : base::Split(*stat, "\n")) {
    if (!line.starts_with("btime ")) continue;
    auto boot = base::Atoi(base::TrimSpace(line.substr(6)));
    auto t = base::Atoi(ticks);
    if (!boot || !t) break;
    const int64_t hz = ::sysconf(_SC_CLK_TCK);
    // Ticks count from boot: with hz = 100 one tick is 10,000,000 ns, so 250 ticks are 2.5 s after
    // btime.
    return base::Time(std::chrono::seconds(*boot)) + std::chrono::nanoseconds(*t * (1000000000 / hz));
  }
  return base::kZeroTime;  // unknown: counts as started before any state
}

}  // namespace

State ReadState(const std::string& path) {
  State idle{.state = "idle"};
  auto text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return idle;
  auto j = base::ParseJSON(*text);
  if (!j) return idle;
  auto s = base::ReadRecord<State>(*j);
  if (!s || s->state.empty()) return idle;
  // A writer that is gone, or whose pid now names a process started after the state was written,
  // will never finish the update.
  if (s->Busy() && s->pid > 0) {
    auto started = startedAt(s->pid);
    if (started && *started <= s->at) return *s;
    s->state = "error";
    s->error = std::string(kUpdaterVanished);
  }
  // A busy state without a pid also ends here unchanged, as there is no process to look for.
  return *s;
}

base::Status WriteState(const std::string& path, State state) {
  return WriteStateFor(path, ::getpid(), std::move(state));
}

base::Status WriteStateFor(const std::string& path, pid_t pid, State state) {
  state.at = base::Now();
  state.pid = static_cast<int>(pid);
  auto text = base::MarshalJSON(base::WriteRecord(state));
  if (!text) return base::Fail(text.error());
  const std::string tmp = path + ".tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return base::Fail(fd.error());
  // The mode given to open counts only for a new file; a leftover .tmp would keep its old one.
  if (::fchmod(fd->get(), 0600) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  if (auto s = base::WriteAll(fd->get(), *text); !s) return s;
  // Closed by hand because a failure here must stop the rename and leave the previous state in
  // place.
  if (::close(fd->release()) != 0) return base::Fail(base::PathError("close", tmp, errno));
  return base::Rename(tmp, path);
}

namespace {

struct version {
  // Digits stay text, so a number too long for an integer type still compares.
  std::string major, minor, patch, pre;
};

std::optional<version> parseVersion(std::string_view text) {
  static const RE2 re(R"(^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
  version v;
  if (!RE2::FullMatch(text, re, &v.major, &v.minor, &v.patch, &v.pre)) return std::nullopt;
  return v;
}

// Compares two decimal numbers of any length: <0, 0 or >0.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the greater (10 over 9), and at equal length text
  // order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool Newer(std::string_view current, std::string_view candidate) {
  auto cur = parseVersion(current);
  auto cand = parseVersion(candidate);
  if (!cur || !cand) return false;
  for (auto part : {&version::major, &version::minor, &version::patch}) {
    int c = compareNumbers((*cand).*part, (*cur).*part);
    // The first part that differs decides: from 0.9.0 to 0.10.0 the minor numbers settle it.
    if (c != 0) return c > 0;
  }
  return !cur->pre.empty() && cand->pre.empty();
}

}  // namespace lumbrant::update
