// The pure parts of the unit runner: names, pid lines, command lines, environments, texts.
#include <gtest/gtest.h>

#include <map>

#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

using namespace std::chrono_literals;

TEST(UnitName, SuffixAndPattern) {
  struct Case {
    std::string in;
    std::string want;  // "" when refused
    std::string err;
  };
  // One trailing ".service" is removed before the check, and the error quotes what is left, not
  // the input. "...service" loses its last eight characters and is refused as "..", while
  // "a.service.service" keeps its inner suffix and passes as "a.service". A newline is quoted as a
  // backslash and an n, so the message stays on one line.
  const Case cases[] = {
      {"dovrel-run-20260301-140509-ab12", "dovrel-run-20260301-140509-ab12", ""},
      {"dovrel-run-x.service", "dovrel-run-x", ""},
      {"a.service.service", "a.service", ""},
      {"user@1000:x_y.z-w", "user@1000:x_y.z-w", ""},
      {".service", "", R"(sysrun: bad unit name "")"},
      {"", "", R"(sysrun: bad unit name "")"},
      {".", "", R"(sysrun: bad unit name ".")"},
      {"...service", "", R"(sysrun: bad unit name "..")"},
      {"dovrel-session-*", "", R"(sysrun: bad unit name "dovrel-session-*")"},
      {"a?", "", R"(sysrun: bad unit name "a?")"},
      {"[ab]", "", R"(sysrun: bad unit name "[ab]")"},
      {"../x", "", R"(sysrun: bad unit name "../x")"},
      {"a b", "", R"(sysrun: bad unit name "a b")"},
      {"a\nb", "", R"(sysrun: bad unit name "a\nb")"},
  };
  for (const Case& c : cases) {
    auto got = unitName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Signs are refused although a plain number parser would take them: to kill(), 0 or a negative pid
// means a process group, not a process. The twenty-digit pid is beyond 64 bits and has to be
// refused, not wrapped to some other pid.
TEST(PidLine, OnlyTwoFieldsWithAPidAboveOne) {
  struct Case {
    std::string text;
    bool valid;
    pid_t pid;
    std::string start;
  };
  const Case cases[] = {
      {"4242 123456\n", true, 4242, "123456"},
      {"  2\t9 ", true, 2, "9"},
      {"1 123\n", false, 0, ""},
      {"0 123\n", false, 0, ""},
      {"4242\n", false, 0, ""},
      {"4242 1 2\n", false, 0, ""},
      {"+42 1\n", false, 0, ""},
      {"-42 1\n", false, 0, ""},
      {"abc 1\n", false, 0, ""},
      {"99999999999999999999 1\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    PidLine got = parsePidLine(c.text);
    EXPECT_EQ(got.valid, c.valid) << c.text;
    // Refused rows are checked for valid alone; their pid and start are not compared.
    if (c.valid) {
      EXPECT_EQ(got.pid, c.pid);
      EXPECT_EQ(got.start, c.start);
    }
  }
}

// The whole vector is compared because order matters: "--" ends the options of systemd-run, so the
// "--spec" after it stays with the program. StopTimeout is left at zero here and comes out as 60.
TEST(StartArgs, SessionHolderLine) {
  StartSpec spec{.Unit = "dovrel-session-ab-0a1b2c3d.service",
                 .Description = "Claude Code session ab (ada)",
                 .WorkDir = "/team/work/ada/x",
                 .Argv = {"/team/bin/lab", "session-hold", "--spec", "/run/s/ab-0a1b2c3d/holder.json"}};
  EXPECT_EQ(StartArgs(spec),
            (std::vector<std::string>{"--user", "--quiet", "--collect", "--expand-environment=no",
                                      "--unit=dovrel-session-ab-0a1b2c3d.service",
                                      "--description=Claude Code session ab (ada)", "-p",
                                      "WorkingDirectory=/team/work/ada/x", "-p", "KillMode=control-group", "-p",
                                      "TimeoutStopSec=60", "-p", "StandardInput=null", "--", "/team/bin/lab",
                                      "session-hold", "--spec", "/run/s/ab-0a1b2c3d/holder.json"}));
}

TEST(StartArgs, PropsEnvAndStopTime) {
  StartSpec spec{.Unit = "u", .WorkDir = "/", .Argv = {"/bin/true"}, .Props = {"MemoryMax=1G", "Nice=5"},
                 .PassEnv = {"HOME", "LANG"}};
  // The default is chosen on the duration itself, before it is cut to whole seconds: 0 and -5 s
  // become 60, 1500 ms becomes 1, and 500 ms becomes 0 rather than 60.
  const std::pair<base::Duration, std::string> stops[] = {
      {0ms, "TimeoutStopSec=60"}, {-5s, "TimeoutStopSec=60"}, {1500ms, "TimeoutStopSec=1"}, {500ms, "TimeoutStopSec=0"}};
  for (const auto& [stop, want] : stops) {
    spec.StopTimeout = stop;
    std::vector<std::string> args = StartArgs(spec);
    // Index 11 counts five fixed options, the description, and then the pairs for
    // WorkingDirectory, KillMode and TimeoutStopSec. The spec has no description, so this also
    // holds StartArgs to emitting that argument when it is empty. Extra properties begin at 14,
    // after the StandardInput pair.
    EXPECT_EQ(args[11], want);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.end()),
              (std::vector<std::string>{"-p", "MemoryMax=1G", "-p", "Nice=5", "-E", "HOME", "-E", "LANG", "--",
                                        "/bin/true"}));
  }
}

// Only the ends of the standard error are trimmed in the message, so the blank line between A and
// B stays. With no standard error the text still ends in ": ".
TEST(UnitError, TextAndTail) {
  base::Error cause("exit status 1");
  base::Error e = NewError({"systemctl", "--user", "stop", "--", "u"}, " A\n\n  B  \n", cause);
  EXPECT_EQ(e.message(), "systemctl --user stop -- u: exit status 1: A\n\n  B");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "exit status 1");
  EXPECT_EQ(NewError({"start", "u"}, "", base::Error("unit exists")).message(), "start u: unit exists: ");

  struct Case {
    base::Error err;
    int n;
    std::string want;
  };
  // The tail trims each line and does not count blank ones, so n = 2 reaches past the empty line
  // to A. Asking for 5 gives the two there are; n = 0 or an all-blank text falls back to the
  // cause.
  const Case cases[] = {
      {e, 2, "A\nB"},
      {e, 1, "B"},
      {e, 5, "A\nB"},
      {e, 0, "exit status 1"},
      {NewError({"x"}, " \n\t\n", cause), 2, "exit status 1"},
      // A wrapped unit error is still found; any other error gives its own text.
      {base::Error::Wrap(e, "start session"), 1, "B"},
      {base::Error("sysrun: empty unit or command"), 2, "sysrun: empty unit or command"},
  };
  for (const Case& c : cases) EXPECT_EQ(StderrTail(c.err, c.n), c.want) << c.err.message() << " n=" << c.n;
}

// The fixed names come first in their own order, so PATH and HOME in the pass list add nothing.
// LANG is set but empty and still appears as "LANG="; UNSET is skipped, and SECRET stays out
// because nobody names it.
TEST(ProcEnv, OrderOnceAndOnlyWhenSet) {
  std::map<std::string, std::string, std::less<>> vars = {
      {"PATH", "/opt/bin:/usr/bin"}, {"HOME", "/home/ada"}, {"LANG", ""}, {"TMPDIR", "/tmp/x"}, {"EXTRA", "1"},
      {"SECRET", "no"}};
  // The map is captured by reference, so erasing PATH further down changes what this same lookup
  // answers.
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(procEnv({"PATH", "HOME", "HOME", "EXTRA", "UNSET"}, lookup),
            (std::vector<std::string>{"PATH=/opt/bin:/usr/bin", "LANG=", "HOME=/home/ada", "TMPDIR=/tmp/x",
                                      "EXTRA=1"}));
  vars.erase("PATH");
  EXPECT_EQ(procEnv({}, lookup)[0], "PATH=/usr/local/bin:/usr/bin:/bin");
}

// A command name may itself hold blanks and parentheses, so only the last ")" ends it. Here the
// name is "a) b (c", and the six fields from "S" on remain, with the parent pid at index 1.
TEST(StatFields, CountedAfterTheLastParenthesis) {
  std::vector<std::string> f = statFields("77 (a) b (c) S 1 77 77 0 -1");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], "S");
  EXPECT_EQ(f[1], "1");
  EXPECT_TRUE(statFields("no parenthesis").empty());
}

}  // namespace
}  // namespace dovrel::sysrun
