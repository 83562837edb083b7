/*
 * Checks the process tree code against small made-up /proc and cgroup trees on disk, so no test
 * depends on the processes of the machine. A fixture writes the files, a treeLister is pointed at
 * its two roots, and the results are compared as pids, commands and start times. The constructor
 * reads the boot time and its own cgroup once, so those files must be in place before the lister
 * is made, while process files may change between calls. The parsers that need no files are tested
 * on plain strings.
 */
#include "research/internal/ptyhold/tree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBoot = 1'700'000'000;
const std::string kUnit = "dovrel-session-4f1c-0a1b2c3d.service";
// Ends in a slash and the unit's name, which is what the lister's constructor looks for.
const std::string kUnitPath = "/user.slice/user-1000.slice/user@1000.service/app.slice/" + kUnit;

// A fixture /proc and control-group root in a temporary directory.
class fixture {
 public:
  // Every fixture starts with a valid boot time; tests that need a bad one overwrite proc/stat.
  fixture() : dir_(*base::MakeTempDir("", "tree-*")) {
    put("proc/stat", "cpu  1 2 3\nbtime " + std::to_string(kBoot) + "\nprocesses 9\n");
  }
  ~fixture() { (void)base::RemoveAll(dir_); }

  std::string proc() const { return dir_ + "/proc"; }
  std::string cgroups() const { return dir_ + "/cgroup"; }

  // Replaces a file that exists, which lets a test change a process by writing it again.
  void put(const std::string& rel, std::string_view content) {
    const std::string path = dir_ + "/" + rel;
    // A failed ASSERT leaves only this function; the test itself runs on.
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // Adds a process: its stat line and its NUL-separated command line.
  void process(int64_t pid, int64_t ppid, std::vector<std::string> args, char state = 'S', uint64_t start = 1000,
               std::string comm = "") {
    // Without a name, the process gets the base name of its program, so "/bin/bash" becomes
    // "bash".
    if (comm.empty()) comm = args.empty() ? "kworker" : base::Base(args[0]);
    // The constants pad the line so that start is the twentieth field after the name, where
    // parseStat reads it.
    put("proc/" + std::to_string(pid) + "/stat",
        fmt::format("{} ({}) {} {} 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 100 200\n", pid, comm, state, ppid,
                    start));
    std::string cmdline;
    // The NUL is built as a string of length one, because appending the literal "\0" would add
    // nothing.
    for (const auto& a : args) cmdline += a + std::string(1, '\0');
    put("proc/" + std::to_string(pid) + "/cmdline", cmdline);
  }
  void gone(int64_t pid) { (void)base::RemoveAll(dir_ + "/proc/" + std::to_string(pid)); }

 private:
  std::string dir_;
};

// Keeps the order, so comparing with the result also checks the sorting.
std::vector<int64_t> pids(const std::vector<procEntry>& ps) {
  std::vector<int64_t> out;
  for (const auto& p : ps) out.push_back(p.pid);
  return out;
}

// Hides the warnings and notices that the lister logs in these tests.
base::Logger quiet() { return base::Logger(base::Level::kError); }

TEST(Tree, ParseStat) {
  // The name holds a space, a colon and its own parentheses, so parsing up to the first ")" would
  // fail here.
  auto s = parseStat("42 (tmux: server (1)) S 7 42 42 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 1 2\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->comm, "tmux: server (1)");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 7);
  EXPECT_EQ(s->start, 123456u);
  struct Case {
    const char* name;
    std::string line;
    std::string err;
  };
  // The last three lines have exactly 20 fields after the name, so the field named by the case is
  // the only reason they fail.
  const Case cases[] = {
      {"no parentheses", "42 sleep S 1", "stat: no comm"},
      {") before (", "42 )sleep( S 1", "stat: no comm"},
      {"too few fields", "42 (sleep) S 1 2 3", "stat: too few fields"},
      {"state of two bytes", "42 (sleep) SS 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9", "stat: too few fields"},
      {"bad ppid", "42 (sleep) S x 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9", "stat: ppid: "},
      {"bad start", "42 (sleep) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -9", "stat: starttime: "},
  };
  for (const Case& c : cases) {
    auto r = parseStat(c.line);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, since the number parser's own message follows "stat: ppid: " and
    // "stat: starttime: ".
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
  }
}

TEST(Tree, CgroupPathIsTheLastUnifiedLine) {
  EXPECT_EQ(cgroupPath("0::" + kUnitPath + "\n"), kUnitPath);
  EXPECT_EQ(cgroupPath("12:pids:/x\n1:name=systemd:/y\n0::/a\n0::/b\n"), "/b");
  // The unit's path on a v1 line does not count, even when it is the right one.
  EXPECT_EQ(cgroupPath("12:pids:/x\n1:name=systemd:" + kUnitPath + "\n"), std::nullopt);
  EXPECT_EQ(cgroupPath(""), std::nullopt);
}

TEST(Tree, ListsTheUnitsCgroupOrTheDescendants) {
  // Every layout: the agent 100 with a child 101 and grandchild 102; 200 belongs to the unit
  // without descending from the agent (a process the unit started beside it).
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::string procsDir;  // where cgroup.procs lies, relative to the fixture's cgroup root; empty: none
    std::string unit;
    std::string wantDir;  // relative; empty: descendants mode
    std::vector<int64_t> want;
  };
  // The first two cases find the unit's cgroup, so 100 itself and 200 are listed. The others fall
  // to the descendants for different reasons: no "0::" line, another unit's path, or no unit name
  // to look for. There 100 is the root and left out, and 200 is not below it.
  const std::vector<Case> cases = {
      {"cgroup v2", "0::" + kUnitPath + "\n", kUnitPath, kUnit, kUnitPath, {100, 101, 102, 200}},
      {"hybrid: the unified hierarchy below unified/",
       "12:pids:" + kUnitPath + "\n1:name=systemd:" + kUnitPath + "\n0::" + kUnitPath + "\n", "unified" + kUnitPath,
       kUnit, "unified" + kUnitPath, {100, 101, 102, 200}},
      {"cgroup v1 only", "12:pids:" + kUnitPath + "\n1:name=systemd:" + kUnitPath + "\n", "", kUnit, "", {101, 102}},
      {"not the session's unit", "0::/user.slice/other.service\n", "user.slice/other.service", kUnit, "", {101, 102}},
      {"no unit in the spec", "0::" + kUnitPath + "\n", kUnitPath, "", "", {101, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.put("proc/self/cgroup", c.selfCgroup);
    f.process(100, 1, {"claude"});
    f.process(101, 100, {"bash"});
    f.process(102, 101, {"python3", "train.py"});
    f.process(200, 1, {"helper"});
    f.process(300, 1, {"unrelated"});
    // The pids are out of order and mixed with an ended process and a word, so the expected list
    // shows both the sorting and the skipping.
    if (!c.procsDir.empty()) f.put("cgroup/" + c.procsDir + "/cgroup.procs", "102\n100\n101\n200\n999\nnot-a-pid\n");
    treeLister t(f.proc(), f.cgroups(), c.unit, quiet());
    EXPECT_EQ(t.cgroupDir(), c.wantDir.empty() ? "" : base::Join(f.cgroups(), c.wantDir));
    auto got = t.scan(100);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pids(*got), c.want);  // 999 has no /proc entry: it ended
  }
}

TEST(Tree, UnreadableCgroupFallsBackToTheDescendants) {
  fixture f;
  f.put("proc/self/cgroup", "0::" + kUnitPath + "\n");
  f.put("cgroup" + kUnitPath + "/cgroup.procs", "100\n200\n");
  f.process(100, 1, {"claude"});
  f.process(101, 100, {"bash"});
  f.process(200, 1, {"helper"});
  treeLister t(f.proc(), f.cgroups(), kUnit, quiet());
  // Makes sure the lister chose the cgroup first; otherwise removing the directory afterwards
  // would prove nothing.
  ASSERT_FALSE(t.cgroupDir().empty());
  (void)base::RemoveAll(f.cgroups());
  auto got = t.scan(100);
  ASSERT_TRUE(got);
  // The walk from 100 finds only its child: 200 was known through the cgroup alone.
  EXPECT_EQ(pids(*got), (std::vector<int64_t>{101}));
}

TEST(Tree, WorkListsNewTopmostProcessesByTheirCommand) {
  fixture f;
  // This path does not end in the unit's name, so the whole test runs on the descendants of 100.
  f.put("proc/self/cgroup", "0::/\n");
  // Ends in "&& " so that adding "eval ..." completes the text wrappedCommand searches for.
  const std::string snapshot = "source /home/a/.claude/shell-snapshots/snapshot-bash-1.sh && ";
  f.process(100, 1, {"claude"});
  f.process(101, 100, {"old-server"}, 'S', 500);  // there at the baseline, still running
  f.process(106, 100, {"reused-before"}, 'S', 50);
  treeLister t(f.proc(), f.cgroups(), kUnit, quiet());
  auto base = t.baseline(100);
  ASSERT_TRUE(base);
  // The keys pair pid and start time; 106 with start 50 is what tells the later 106 with start 900
  // apart.
  EXPECT_EQ(*base, (procSet{{101, 500}, {106, 50}}));
  EXPECT_TRUE(t.work(100, std::nullopt, {}).value().empty()) << "no baseline, no work";

  // Then 106 ended and its pid went to a new process; the rest started.
  f.process(106, 100, {"reused"}, 'S', 900);
  // The shell tool's wrapper of a dev server, with the server and its worker below.
  f.process(102, 100, {"/bin/bash", "-c", snapshot + "eval 'npm run dev' < /dev/null && pwd -P"}, 'S', 1000, "bash");
  f.process(103, 102, {"node", "server.js"});
  f.process(104, 103, {"node", "worker.js"});
  f.process(105, 100, {}, 'Z');  // a zombie
  // Wrappers whose command cannot be read: shown whole without children, hidden above them.
  f.process(107, 100, {"bash", "-c", snapshot + "eval 'unclosed"}, 'S', 1000, "bash");
  // Its command is unreadable too, but it has the child 109, which is shown in its place; 107 has
  // none and appears itself.
  f.process(108, 100, {"zsh", "-c", snapshot + "eval \"open"}, 'S', 1000, "zsh");
  f.process(109, 108, {"make", "  all\t"});
  f.process(110, 100, {}, 'S', 1000, "kthreadd");   // empty command line
  // Makes 250 characters, of which the first 125 take two bytes each, so a limit counted in bytes
  // would cut at another place.
  std::string longCmd;
  for (int i = 0; i < 125; ++i) longCmd += "é";
  longCmd += std::string(125, 'x');
  f.process(111, 100, {"echo", longCmd});
  f.process(112, 100, {"lab-holder"});  // skipped by pid
  f.process(113, 100, {"dead"}, 'X');

  // Leaving out 100 changes nothing here, as the root is not among its own descendants; 112 is
  // dropped by this list alone.
  auto work = t.work(100, *base, {100, 112});
  ASSERT_TRUE(work) << work.error().message();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& p : *work) got.emplace_back(p.pid, p.command);
  // Missing are 101 (in the baseline), 103 and 104 (below 102), 105 and 113 (not alive), 108
  // (hidden above 109) and 112 (skipped). In the last row "echo " uses 5 of the 200 characters,
  // which leaves 195.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {102, "npm run dev"},
      {106, "reused"},
      {107, "bash -c " + snapshot + "eval 'unclosed"},
      {109, "make all"},
      {110, "[kthreadd]"},
      {111, "echo " + std::string(base::CutRunes(longCmd, 195))},
  };
  EXPECT_EQ(got, want);
  ASSERT_FALSE(work->empty());
  EXPECT_EQ((*work)[0].started_at, base::Time(std::chrono::seconds(kBoot)) + 10s);  // 1000 ticks of 10 ms
}

TEST(Tree, ShellWords) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The texts are C++ literals, so the third reads "a \"b\" \$c \x" to the function: three
  // backslashes go and the one before x stays. An empty pair of quotes is closed properly but
  // still gives no word.
  const Case cases[] = {
      {"'npm run dev' < /dev/null", "npm run dev"},
      {"  \tsleep\\ 600 && pwd", "sleep 600"},
      {"\"a \\\"b\\\" \\$c \\x\" rest", "a \"b\" $c \\x"},
      {"pre'mid'\"post\"\\\nnext end", "premidpostnext"},
      {"\"line\\\ncont\"", "linecont"},
      {"trailing\\", "trailing"},
      {"'unclosed", std::nullopt},
      {"\"unclosed", std::nullopt},
      {"   ", std::nullopt},
      {"''", std::nullopt},
      {"word\nnext", "word"},
  };
  for (const Case& c : cases) EXPECT_EQ(shellWord(c.text), c.want) << c.text;
}

TEST(Tree, WrappedCommands) {
  const std::string snap = "source /x/shell-snapshots/snapshot-zsh-9.sh && ";
  struct Case {
    std::vector<std::string> args;
    bool isWrapper;
    std::string command;  // empty: not found
  };
  // The first two are read in full, the next two are wrappers without a usable command, and the
  // rest each miss one condition: the shell's name, a separate "-c", the snapshot path, the eval
  // or the script itself.
  const Case cases[] = {
      {{"/usr/bin/bash", "-c", snap + "eval 'sleep 600' && pwd"}, true, "sleep 600"},
      {{"sh", "-c", snap + "eval sleep && pwd"}, true, "sleep"},
      {{"zsh", "-c", snap + "eval '   ' && pwd"}, true, ""},
      {{"zsh", "-c", snap + "eval 'open"}, true, ""},
      {{"fish", "-c", snap + "eval 'sleep 600'"}, false, ""},
      {{"bash", "-lc", snap + "eval 'sleep 600'"}, false, ""},
      {{"bash", "-c", "eval 'sleep 600'"}, false, ""},
      {{"bash", "-c", snap + "sleep 600"}, false, ""},
      {{"bash", "-c"}, false, ""},
  };
  for (const Case& c : cases) {
    const wrapped w = wrappedCommand(c.args);
    EXPECT_EQ(w.isWrapper, c.isWrapper) << c.args.back();
    EXPECT_EQ(w.found, !c.command.empty()) << c.args.back();
    EXPECT_EQ(w.command, c.command) << c.args.back();
  }
}

TEST(Tree, CommandText) {
  EXPECT_EQ(commandText("  python3\t train.py \n --lr 3 ", "python3"), "python3 train.py --lr 3");
  EXPECT_EQ(commandText(" \t ", "kworker/0:1"), "[kworker/0:1]");
  // The cut text gets no mark such as dots at its end.
  EXPECT_EQ(commandText(std::string(250, 'a'), "a"), std::string(200, 'a'));
}

TEST(Tree, BootTime) {
  fixture f;
  auto bt = bootTime(f.proc());
  ASSERT_TRUE(bt);
  EXPECT_EQ(*bt, base::Time(std::chrono::seconds(kBoot)));
  f.put("proc/stat", "cpu 1\nbtime x\n");
  auto bad = bootTime(f.proc());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("btime: ")) << bad.error().message();
  // A "btime" without a following space is not taken for the line at all, so the error differs
  // from that of a bad number.
  f.put("proc/stat", "cpu 1\nbtime\n");
  EXPECT_EQ(bootTime(f.proc()).error().message(), "no btime");
  // A lister without a boot time still works, from the zero time.
  f.put("proc/self/cgroup", "");
  f.process(100, 1, {"claude"});
  f.process(101, 100, {"sleep", "9"}, 'S', 100);
  treeLister t(f.proc(), f.cgroups(), kUnit, quiet());
  // An empty set is a baseline, unlike std::nullopt, so the child counts as new.
  auto w = t.work(100, procSet{}, {});
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  // 100 ticks of 10 ms make 1 s.
  EXPECT_EQ((*w)[0].started_at, base::kZeroTime + 1s);
}

}  // namespace
}  // namespace dovrel::ptyhold
