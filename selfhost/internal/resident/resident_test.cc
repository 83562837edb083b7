// Tests of residency against the stand-ins of loginctl, systemctl, busctl and crontab.
#include "selfhost/internal/resident/resident.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "selfhost/internal/product/product_testing.h"
#include "testkit/systemd/systemd.h"

namespace lumbrant::resident {
namespace {

using product::testing::Put;
using product::testing::Read;
using product::testing::TempDir;
using testkit::systemd::Fault;
using testkit::systemd::SetFault;

class ResidentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.env = product::Environ{{"PATH", std::string(DOVREL_BIN_DIR) + "/systemd"},
                              {"XDG_RUNTIME_DIR", dir_.path()},
                              {"HOME", dir_ / "home"},
                              {"USER", "tester"}};
    m_.logind_dir = dir_ / "etc";
  }

  // Makes a stand-in answer: program and verb, what it prints and its exit status.
  void answer(const std::string& key, std::string out, int exit = 0) {
    SetFault(dir_.path(), key, Fault{.stdout_text = std::move(out), .exit = exit});
  }
  std::vector<std::string> calls(const std::string& program) {
    std::vector<std::string> out;
    for (const auto& c : testkit::systemd::Calls(dir_.path())) {
      if (c.program == program) out.push_back(base::Join(c.args, " "));
    }
    return out;
  }
  std::string crontab() { return Read(testkit::systemd::StateDir(dir_.path()) + "/crontab"); }
  void setCrontab(const std::string& text) { Put(testkit::systemd::StateDir(dir_.path()) + "/crontab", text); }

  TempDir dir_;
  Machine m_;
};

TEST_F(ResidentTest, DetectFollowsTheMatrix) {
  struct Case {
    std::string name;
    std::string linger, running, bus;  // answers; bus "fail" makes busctl fail
    std::string conf, dropin;          // logind.conf and logind.conf.d/50-x.conf
    std::string crontab_fault;         // stderr of a failing `crontab -l`; "" for "no crontab for"
    std::string tier;
    bool cron;
  };
  const std::vector<Case> cases{
      {"linger and a manager", "yes", "running", "b true", "", "", "", "A", false},
      {"linger but no bus", "yes", "Failed to connect to bus: No medium found", "b false", "", "", "", "B", true},
      {"linger but offline", "yes", "offline", "b true", "", "", "", "C", false},
      {"logind kills", "no", "running", "b true", "", "", "", "C", false},
      {"busctl answers, files not read", "no", "running", "b false", "KillUserProcesses=yes\n", "", "", "B", true},
      {"no busctl, file says yes", "no", "running", "fail", "[Login]\n  KillUserProcesses = yes \n", "", "", "C", false},
      {"no busctl, drop-in wins", "no", "running", "fail", "KillUserProcesses=yes\n", "KillUserProcesses=no\n", "",
       "B", true},
      {"no busctl, comment only", "no", "running", "fail", "#KillUserProcesses=yes\n", "", "", "B", true},
      {"cron refused", "no", "running", "b false", "", "", "crontab: your account is not allowed", "B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(testkit::systemd::StateDir(dir_.path()));
    (void)base::RemoveAll(m_.logind_dir);
    answer("loginctl show-user", c.linger + "\n");
    answer("systemctl is-system-running", c.running + "\n", c.running == "running" ? 0 : 1);
    if (c.bus == "fail") {
      answer("busctl get-property", "Failed to connect to bus\n", 1);
    } else {
      answer("busctl get-property", c.bus + "\n");
    }
    if (!c.conf.empty()) Put(m_.logind_dir + "/logind.conf", c.conf);
    if (!c.dropin.empty()) Put(m_.logind_dir + "/logind.conf.d/50-x.conf", c.dropin);
    if (!c.crontab_fault.empty()) answer("crontab -l", c.crontab_fault, 1);

    Residency r = Detect(m_);
    EXPECT_EQ(r.tier, c.tier);
    EXPECT_EQ(r.cron, c.cron);
    EXPECT_FALSE(r.description.empty());
    // The manager is asked only when lingering is on.
    EXPECT_EQ(calls("systemctl").size(), c.linger == "yes" ? 1u : 0u);
  }
  // The account database names the user; USER only stands in when it cannot.
  EXPECT_EQ(calls("loginctl"),
            std::vector<std::string>{"show-user " + product::UserName(m_.env) + " -p Linger --value"});
}

TEST_F(ResidentTest, UnitInstallStopAndRemove) {
  m_.env.Set("LUMBRANT_UNIT", "lb2");
  EXPECT_EQ(UnitName(m_), "lb2.service");
  EXPECT_FALSE(UnitInstalled(m_));

  // A path with a specifier, a variable and a quote still names itself to systemd.
  ASSERT_TRUE(InstallUnit(m_, "/opt/a%h $HOME/bin/lumbrantd", "/d/\"x\"/instance.json"));
  const std::string path = dir_ / "home/.config/systemd/user/lb2.service";
  EXPECT_EQ(UnitPath(m_), path);
  EXPECT_TRUE(UnitInstalled(m_));
  EXPECT_EQ(product::testing::ModeOf(path), 0644);
  EXPECT_EQ(Read(path),
            "[Unit]\n"
            "Description=lumbrant (research workbench)\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/a%%h $$HOME/bin/lumbrantd\" run --instance \"/d/\\\"x\\\"/instance.json\"\n"
            "KillMode=process\n"
            "TimeoutStopSec=150\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{"--user daemon-reload", "--user enable lb2.service",
                                                         "--user restart lb2.service"}));

  answer("systemctl stop", "Failed to stop lb2.service: Access denied\n", 4);
  auto stopped = StopUnit(m_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "systemctl --user stop: exit status 4: Failed to stop lb2.service: Access denied");

  RemoveUnit(m_);
  EXPECT_FALSE(UnitInstalled(m_));
  auto all = calls("systemctl");
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"--user disable --now lb2.service", "--user daemon-reload"}));

  // The first failing step ends the installation; set but empty, the name is the default.
  m_.env.Set("LUMBRANT_UNIT", "");
  answer("systemctl enable", "Failed to enable unit: Unit file lumbrant.service does not exist.\n", 1);
  auto failed = InstallUnit(m_, "/p", "/i");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "systemctl --user enable lumbrant.service: exit status 1: Failed to enable unit: Unit file "
            "lumbrant.service does not exist.");
  EXPECT_EQ(calls("systemctl").back(), "--user enable lumbrant.service");

  // Without a systemctl at all, the program's absence is the error.
  m_.env.Set("PATH", dir_ / "empty");
  EXPECT_NE(StopUnit(m_).error().message().find("executable file not found"), std::string::npos);
}

TEST_F(ResidentTest, UnitHolds) {
  struct Case {
    std::string active, restarts;
    bool holds;
  };
  for (const auto& c : std::vector<Case>{{"activating", "1", true},
                                         {"active", "", true},
                                         {"active", "2", false},
                                         {"inactive", "0", false},
                                         {"failed", "0", false},
                                         {"deactivating", "0", false}}) {
    SCOPED_TRACE(c.active + "/" + c.restarts);
    (void)base::RemoveAll(testkit::systemd::StateDir(dir_.path()));
    answer("systemctl is-active", c.active + "\n", c.active == "active" ? 0 : 3);
    answer("systemctl show", c.restarts + "\n");
    EXPECT_EQ(UnitHolds(m_), c.holds);
    // A unit that is not there any more is not asked how often it restarted.
    bool gone = c.active == "inactive" || c.active == "failed" || c.active == "deactivating";
    EXPECT_EQ(calls("systemctl").size(), gone ? 1u : 2u);
  }
}

TEST_F(ResidentTest, CronLineIsAddedOnceAndRemovedAlone) {
  const std::string command = "'/home/u/x%y/bin/lumbrant' start --quiet";
  const std::string line = "@reboot '/home/u/x\\%y/bin/lumbrant' start --quiet # lumbrant\n";
  EXPECT_EQ(CronLine(command), line);

  // No crontab yet: one of exactly one line.
  EXPECT_TRUE(CronUsable(m_));
  EXPECT_EQ(EnsureCron(m_, command), true);
  EXPECT_EQ(crontab(), line);

  // A last line without its line break gets one first.
  setCrontab("MAILTO=me\n0 * * * * backup");
  EXPECT_EQ(EnsureCron(m_, command), true);
  EXPECT_EQ(crontab(), "MAILTO=me\n0 * * * * backup\n" + line);

  // A line of another install stays as it is; removing drops only it, the others keep their order.
  setCrontab("MAILTO=me\n@reboot /other/bin/lumbrant start --quiet   # lumbrant  \n0 * * * * backup\n\n");
  EXPECT_EQ(EnsureCron(m_, command), false);
  EXPECT_EQ(crontab(), "MAILTO=me\n@reboot /other/bin/lumbrant start --quiet   # lumbrant  \n0 * * * * backup\n\n");
  ASSERT_TRUE(RemoveCron(m_));
  EXPECT_EQ(crontab(), "MAILTO=me\n0 * * * * backup\n");

  // Nothing of ours: nothing is written.
  size_t writes = calls("crontab").size();
  ASSERT_TRUE(RemoveCron(m_));
  EXPECT_EQ(calls("crontab").size(), writes + 1);  // the listing only

  // Only our line: an empty crontab of one empty line.
  setCrontab(line);
  ASSERT_TRUE(RemoveCron(m_));
  EXPECT_EQ(crontab(), "\n");

  // A crontab that cannot be read: EnsureCron says why, RemoveCron leaves it alone.
  answer("crontab -l", "crontab: cannot open: Permission denied\n", 1);
  auto refused = EnsureCron(m_, command);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "crontab -l: exit status 1: crontab: cannot open: Permission denied");
  EXPECT_TRUE(RemoveCron(m_));
  EXPECT_FALSE(CronUsable(m_));
}

}  // namespace
}  // namespace lumbrant::resident
