/*
 * Collects processes from /proc and a cgroup.procs file and reduces them to the commands shown as
 * background work. The constructor of treeLister picks the source once, the unit's cgroup or the
 * descendants of a root pid, and scan follows that choice, walking the descendants whenever the
 * cgroup cannot be read. A caller keeps the set that baseline returns and hands it to work, which
 * scans again, drops what was there before and keeps the topmost of the rest. Since processes may
 * end between two reads, a pid whose files cannot be read is skipped, not reported as an error.
 */
#include "research/internal/ptyhold/tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "base/files.h"
#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::ptyhold {
namespace {

// The longest stat line and command line read; longer command lines are cut (only their start is
// ever shown).
constexpr size_t kStatMax = 65536;
constexpr size_t kCmdlineMax = 262144;
// Counted in characters, not bytes, so a cut does not fall inside a multi-byte character.
constexpr size_t kCommandRunes = 200;
// Start times in /proc count in ticks of 10 ms (the rate is assumed, not read).
constexpr auto kTick = std::chrono::milliseconds(10);

std::string pidDir(const std::string& proc, int64_t pid) { return base::Join(proc, std::to_string(pid)); }

}  // namespace

// The name in parentheses may itself hold spaces and parentheses, so it runs from the first "(" to
// the last ")", and fields are counted only after that. There f[0] is the state, f[1] the parent
// and f[19] the start time: "42 (a (b)) S 7 ..." gives "a (b)", 'S' and 7.
base::Result<procStat> parseStat(std::string_view bytes) {
  const size_t open = bytes.find('(');
  const size_t close = bytes.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail("stat: no comm");
  }
  procStat s;
  s.comm = std::string(bytes.substr(open + 1, close - open - 1));
  const std::vector<std::string_view> f = base::Fields(bytes.substr(close + 1));
  // The highest index read below is 19, hence at least 20 fields.
  if (f.size() < 20 || f[0].size() != 1) return base::Fail("stat: too few fields");
  s.state = f[0][0];
  auto ppid = base::Atoi(f[1]);
  if (!ppid) return base::Fail(base::Error::Wrap(ppid.error(), "stat: ppid"));
  s.ppid = *ppid;
  auto start = base::ParseUint(f[19], 10, 64);
  if (!start) return base::Fail(base::Error::Wrap(start.error(), "stat: starttime"));
  s.start = *start;
  return s;
}

base::Result<procStat> readStat(const std::string& proc, int64_t pid) {
  auto text = base::ReadFileLimited(base::Join(pidDir(proc, pid), "stat"), kStatMax);
  if (!text) return base::Fail(text.error());
  return parseStat(*text);
}

std::optional<std::string> cgroupPath(std::string_view bytes) {
  std::optional<std::string> path;
  for (std::string_view line : base::Split(bytes, "\n")) {
    // Lines of the v1 hierarchies start with another number or carry a controller name, so a host
    // with only those yields no path.
    if (line.starts_with("0::")) path = std::string(line.substr(3));
  }
  return path;
}

base::Result<std::vector<int64_t>> listCgroup(const std::string& root, const std::string& path) {
  // scan passes the whole directory as root with an empty path.
  auto text = base::ReadFileLimited(base::Join({root, path, "cgroup.procs"}), 16 << 20);
  if (!text) return base::Fail(text.error());
  std::vector<int64_t> pids;
  for (std::string_view tok : base::Fields(*text)) {
    if (auto v = base::Atoi(tok)) pids.push_back(*v);
  }
  return pids;
}

base::Result<std::vector<procEntry>> descendants(const std::string& proc, int64_t root) {
  auto names = base::ReadDirNames(proc);
  if (!names) return base::Fail(names.error());
  // One pass over /proc groups the processes by parent; the walk below then needs no further
  // reads.
  std::map<int64_t, std::vector<procEntry>> children;
  for (const std::string& name : *names) {
    auto pid = base::Atoi(name);
    // Skips the entries of /proc that are no process, such as "self" and "stat".
    if (!pid || *pid <= 0) continue;
    auto st = readStat(proc, *pid);
    if (!st) continue;  // ended meanwhile
    children[st->ppid].push_back(procEntry{*pid, std::move(*st)});
  }
  std::vector<procEntry> out;
  // Holding root from the start keeps it out of the result. The set also ends the walk if the
  // parent links form a loop, which can happen because the stat lines are read at different
  // moments.
  std::unordered_set<int64_t> seen{root};
  std::deque<int64_t> queue{root};
  while (!queue.empty()) {
    const int64_t p = queue.front();
    queue.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (const procEntry& e : it->second) {
      if (!seen.insert(e.pid).second) continue;
      out.push_back(e);
      queue.push_back(e.pid);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> readArgs(const std::string& proc, int64_t pid) {
  auto text = base::ReadFileLimited(base::Join(pidDir(proc, pid), "cmdline"), kCmdlineMax);
  if (!text) return base::Fail(text.error());
  // Each argument ends in a NUL, so "sleep\0" "9\0" would split into three parts, the last one
  // empty. Trimming prevents that, and also drops empty arguments at the end.
  std::string_view raw = *text;
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  const std::string valid = base::ToValidUTF8(raw, "");
  std::vector<std::string> args;
  if (valid.empty()) return args;
  // The length is given because a plain "\0" literal would convert to an empty separator.
  for (std::string_view a : base::Split(valid, std::string_view("\0", 1))) args.emplace_back(a);
  return args;
}

std::string commandText(std::string_view text, std::string_view comm) {
  std::string out;
  for (std::string_view w : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  if (out.empty()) return "[" + std::string(comm) + "]";
  return std::string(base::CutRunes(out, kCommandRunes));
}

// Joins quoted and unquoted pieces until white space outside quotes, so pre'mid'"post" gives
// premidpost. Nothing is expanded, and operators such as ";" or "&" do not end the word.
std::optional<std::string> shellWord(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string word;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    // Inside single quotes a backslash is an ordinary character. A quote within such text is
    // written by closing, escaping and reopening: 'it'\''s' adds it, then ', then s.
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // In double quotes a backslash goes away only before a quote, "$", a backslash, a backtick
        // or a newline (which goes too); otherwise both characters stay, as in "\x".
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        ++i;  // a backslash at the very end is dropped
      } else if (text[i + 1] == '\n') {
        i += 2;
      } else {
        word += text[i + 1];
        i += 2;
      }
    } else {
      word += c;
      ++i;
    }
  }
  if (word.empty()) return std::nullopt;
  return word;
}

// Has three outcomes: no wrapper, a wrapper with its command, and a wrapper whose command could
// not be read. work treats the last one specially.
wrapped wrappedCommand(const std::vector<std::string>& args) {
  wrapped w;
  // The size check guards args[2]; "-c" must stand alone, so "-lc" is not taken for a wrapper.
  if (args.size() <= 2 || args[1] != "-c") return w;
  const std::string name = base::Base(args[0]);
  if (name != "sh" && name != "bash" && name != "zsh") return w;
  const std::string& script = args[2];
  constexpr std::string_view kEval = "&& eval ";
  if (script.find("/shell-snapshots/snapshot-") == std::string::npos) return w;
  const size_t at = script.find(kEval);
  if (at == std::string::npos) return w;
  w.isWrapper = true;
  auto word = shellWord(std::string_view(script).substr(at + kEval.size()));
  // A command of blanks only, as in eval '   ', counts as not found.
  if (word && !base::TrimSpace(*word).empty()) {
    w.command = std::move(*word);
    w.found = true;
  }
  return w;
}

base::Result<base::Time> bootTime(const std::string& proc) {
  auto text = base::ReadFileLimited(base::Join(proc, "stat"), 1 << 20);
  if (!text) return base::Fail(text.error());
  for (std::string_view line : base::Split(*text, "\n")) {
    // The space belongs to the match, so a bare "btime" line is passed over and ends in "no
    // btime".
    if (line.size() <= 5 || !line.starts_with("btime ")) continue;
    auto secs = base::ParseInt(base::TrimSpace(line.substr(6)), 10, 64);
    if (!secs) return base::Fail(base::Error::Wrap(secs.error(), "btime"));
    return base::Time(std::chrono::seconds(*secs));
  }
  return base::Fail("no btime");
}

treeLister::treeLister(std::string proc, std::string cgroupRoot, std::string_view unit, base::Logger log)
    : proc_(std::move(proc)), log_(std::move(log)) {
  // The parameter proc has been moved from by now, so only proc_ may be used here.
  if (auto bt = bootTime(proc_)) {
    btime_ = *bt;
  } else {
    log_.Warn("cannot read the boot time; process start times will be wrong", {{"err", bt.error()}});
  }
  auto self = base::ReadFileLimited(base::Join(proc_, "self/cgroup"), 1 << 20);
  std::optional<std::string> path;
  if (self) path = cgroupPath(*self);
  // The slash makes the whole last path element match, not just its ending. The check for an empty
  // unit is needed because the path "/" would otherwise match it.
  if (path && !unit.empty() && path->ends_with("/" + std::string(unit))) {
    cgroupDir_ = base::Join(cgroupRoot, *path);
    // With both hierarchies mounted the unified one lies below "unified".
    const std::string unified = base::Join({cgroupRoot, "unified", *path});
    // Switches only when the file is missing in the plain place and present below "unified"; if
    // neither has it, the plain path stays and scan falls back.
    if (!base::Stat(base::Join(cgroupDir_, "cgroup.procs")) && base::Stat(base::Join(unified, "cgroup.procs"))) {
      cgroupDir_ = unified;
    }
    log_.Info("process tree: the unit's cgroup", {{"cgroup", cgroupDir_}});
  } else {
    log_.Info("process tree: descendants of Claude Code (not running as the session's unit)");
  }
}

base::Result<std::vector<procEntry>> treeLister::scan(int64_t root) const {
  std::vector<procEntry> out;
  // Tells a cgroup that was read but is empty from one that could not be read; only the latter
  // leads to the descendants. The cgroup list can include root itself, the descendants do not.
  bool listed = false;
  if (!cgroupDir_.empty()) {
    auto pids = listCgroup(cgroupDir_, "");
    if (pids) {
      listed = true;
      for (int64_t pid : *pids) {
        if (auto st = readStat(proc_, pid)) out.push_back(procEntry{pid, std::move(*st)});
      }
    } else {
      log_.Warn("cannot read the unit's cgroup; using the descendants", {{"err", pids.error()}});
    }
  }
  if (!listed) {
    auto d = descendants(proc_, root);
    if (!d) return base::Fail(d.error());
    out = std::move(*d);
  }
  std::sort(out.begin(), out.end(), [](const procEntry& a, const procEntry& b) { return a.pid < b.pid; });
  return out;
}

base::Result<procSet> treeLister::baseline(int64_t root) const {
  auto procs = scan(root);
  if (!procs) return base::Fail(procs.error());
  procSet set;
  // The start time goes into the key, so a new process that gets an old pid is not taken for the
  // old one.
  for (const procEntry& p : *procs) set.insert(procKey{p.pid, p.stat.start});
  return set;
}

base::Result<std::vector<dovrelapi::HolderProcess>> treeLister::work(int64_t root, const std::optional<procSet>& baseline,
                                                                     const std::vector<int64_t>& skip) const {
  std::vector<dovrelapi::HolderProcess> out;
  // No baseline means no work, whereas an empty baseline makes every process new.
  if (!baseline) return out;
  auto procs = scan(root);
  if (!procs) return base::Fail(procs.error());
  struct member {
    procEntry p;
    std::vector<std::string> args;
    std::string display;
    bool wrapper = false;
  };
  std::vector<member> members;
  for (const procEntry& p : *procs) {
    if (std::find(skip.begin(), skip.end(), p.pid) != skip.end()) continue;
    if (baseline->contains(procKey{p.pid, p.stat.start})) continue;
    const char st = p.stat.state;
    // Zombie and dead processes. Their children stay candidates and then count as topmost, as the
    // parent is not a member.
    if (st == 'Z' || st == 'X' || st == 'x') continue;
    auto args = readArgs(proc_, p.pid);
    if (!args) continue;
    member m{p, std::move(*args), "", false};
    const wrapped w = wrappedCommand(m.args);
    if (w.found) {
      m.display = w.command;
    } else if (w.isWrapper) {
      m.wrapper = true;
    }
    members.push_back(std::move(m));
  }
  std::set<int64_t> parents;
  // Built from the members alone, so a wrapper counts as a parent only if a new, living child of
  // it can be shown instead.
  for (const member& m : members) parents.insert(m.p.stat.ppid);
  std::map<int64_t, const member*> byPid;
  // These pointers go into members, which must not grow from here on.
  for (const member& m : members) byPid[m.p.pid] = &m;
  auto hidden = [&](const member& m) { return m.wrapper && parents.contains(m.p.pid); };
  for (const member& m : members) {
    if (hidden(m)) continue;  // the shell whose command was not found: its children are shown
    // Looks one level up only. With 102 > 103 > 104 all new, 103 is dropped for 102 and 104 for
    // 103, leaving 102.
    if (auto it = byPid.find(m.p.stat.ppid); it != byPid.end() && !hidden(*it->second)) continue;
    const std::string text = m.display.empty() ? base::Join(m.args, " ") : m.display;
    // A start of 1000 ticks is 10 s after boot; without a boot time it is 10 s after the zero
    // time.
    out.push_back(dovrelapi::HolderProcess{
        .pid = m.p.pid,
        .command = commandText(text, m.p.stat.comm),
        .started_at = btime_ + std::chrono::duration_cast<std::chrono::nanoseconds>(kTick * m.p.stat.start)});
  }
  return out;
}

}  // namespace dovrel::ptyhold
