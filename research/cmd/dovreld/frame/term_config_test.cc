/*
 * Loads terminal settings from in-memory variables and a temporary team root, then compares the
 * values, the reasons for being off, the error texts and the log lines. The fixture supplies its
 * own search path holding a stub systemd-run, so results do not depend on the host's programs.
 * Tests change the variables, the files or the work settings between loads, and each load sees the
 * state of that moment. The last group checks the file helpers against real files, links and
 * pipes.
 */
#include "research/cmd/dovreld/frame/term_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/io.h"
#include "research/cmd/dovreld/frame/settings_testing.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::MapLookup;

// The stamp test below relies on this write replacing the file rather than changing it in place.
// The assertion ends only this helper; the calling test runs on, marked as failed.
void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ASSERT_TRUE(base::WriteFileAtomic(path, data, mode).has_value()) << path;
}

class TermConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    path_dir_ = tmp_.path() + "/path";
    ASSERT_TRUE(base::MkdirAll(root_ + "/etc", 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(path_dir_, 0755).has_value());
    // The stub only has to be found, as loading never runs it. No systemctl is placed here, so its
    // lookup fails until a test adds one.
    WriteFile(path_dir_ + "/systemd-run", "#!/bin/sh\n", 0755);
    work_.TeamRoot = root_;
  }

  // Variables that keep the terminal independent of the machine it runs on.
  Env Base() const {
    return {{"PATH", path_dir_}, {"DOVREL_SESSION_SOCKET_DIR", "/run/dovrel-test/sessions"}};
  }

  // Passes work_ by address, so a test that sets or resets Units.Proc changes what the next load
  // does.
  base::Result<Loaded<termConfig>> Load(const Env& env) const { return loadTermConfig(MapLookup(env), &work_); }

  testing::TempDir tmp_;
  std::string root_, path_dir_;
  workConfig work_;
};

TEST_F(TermConfigTest, OffWithoutWorkCopies) {
  // These variables would be enough to turn the terminal on, which leaves the null work settings
  // as the only cause.
  Env env = Base();
  auto got = loadTermConfig(MapLookup(env), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->settings.has_value());
  EXPECT_EQ(got->reason, "terminal disabled: work copies not configured");
}

TEST_F(TermConfigTest, Defaults) {
  auto got = Load(Base());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->settings.has_value()) << got->reason;
  const termConfig& t = *got->settings;
  EXPECT_EQ(t.ClaudeBin, root_ + "/bin/claude");
  EXPECT_EQ(t.LabBin(), root_ + "/bin/lab");
  EXPECT_EQ(t.GatewayURL, "");
  EXPECT_EQ(t.GatewayToken, "");
  EXPECT_EQ(t.Limit, 8);
  EXPECT_EQ(t.Idle, 168h);
  EXPECT_EQ(t.Buffer, 1048576);
  EXPECT_EQ(t.ClientQueue, 4194304);
  EXPECT_EQ(t.RecordLimit, 8388608);
  EXPECT_EQ(t.PasteMax, 20971520);
  EXPECT_EQ(t.SystemdRun, path_dir_ + "/systemd-run");
  EXPECT_EQ(t.Systemctl, "systemctl");  // not found: kept as configured

  // Starts from an empty set because Base() fixes the socket directory, which would hide the
  // default built from the user id.
  Env env;
  env["PATH"] = path_dir_;
  EXPECT_EQ(Load(env)->settings->SocketDir, "/run/user/" + std::to_string(::getuid()) + "/dovrel-sessions");
}

TEST_F(TermConfigTest, ErrorsNameTheVariable) {
  // One slash and 55 letters make 56 bytes, exactly the longest directory allowed.
  const std::string dir56 = "/" + std::string(55, 's');
  struct Case {
    std::string var, value, want;
  };
  // The buffer and queue values sit one below their minimum, and "1e6" shows that exponents are
  // not read as numbers. The long directory is 58 bytes as given and 57 once its slash is cleaned
  // off, so the message quotes it without the slash.
  const Case cases[] = {
      {"DOVREL_SESSION_LIMIT", "0", "DOVREL_SESSION_LIMIT \"0\" is not a positive number"},
      {"DOVREL_SESSION_IDLE", "500ms", "DOVREL_SESSION_IDLE \"500ms\" is not a duration of at least 1s"},
      {"DOVREL_SESSION_BUFFER", "1023", "DOVREL_SESSION_BUFFER \"1023\" is not a number of at least 1024 bytes"},
      {"DOVREL_SESSION_CLIENT_QUEUE", "65535", "DOVREL_SESSION_CLIENT_QUEUE \"65535\" is not a number of at least 65536 bytes"},
      {"DOVREL_RECORD_LIMIT", "lots", "DOVREL_RECORD_LIMIT \"lots\" is not a number of at least 65536 bytes"},
      {"DOVREL_PASTE_MAX_BYTES", "1e6", "DOVREL_PASTE_MAX_BYTES \"1e6\" is not a number of at least 1024 bytes"},
      {"DOVREL_CLAUDE_BIN", "claude", "DOVREL_CLAUDE_BIN \"claude\" must be an absolute path"},
      {"DOVREL_BIN_DIR", "bin", "DOVREL_BIN_DIR \"bin\" must be an absolute path"},
      {"DOVREL_SESSION_SOCKET_DIR", "run/s", "DOVREL_SESSION_SOCKET_DIR \"run/s\" must be an absolute path"},
      {"DOVREL_SESSION_SOCKET_DIR", dir56 + "x/",
       "DOVREL_SESSION_SOCKET_DIR \"" + dir56 + "x\" is longer than 56 bytes (Unix socket paths are limited)"},
      {"DOVREL_MODEL_GATEWAY_URL", "gateway:8080", "DOVREL_MODEL_GATEWAY_URL: \"gateway:8080\" is not a valid http(s) URL"},
  };
  for (const Case& c : cases) {
    // Each case changes one variable on a fresh base, so the error can only come from that one.
    Env env = Base();
    env[c.var] = c.value;
    auto got = Load(env);
    ASSERT_FALSE(got.has_value()) << c.var << "=" << c.value;
    EXPECT_EQ(got.error().message(), c.want);
  }

  // The accepted side of the same limits: 57 bytes clean down to 56, and 1024 equals the minimum.
  // The paste limit is above 4294967296, so it would not survive a 32-bit field, and its plus sign
  // is allowed.
  Env env = Base();
  env["DOVREL_SESSION_SOCKET_DIR"] = dir56 + "/";
  env["DOVREL_SESSION_BUFFER"] = "1024";
  env["DOVREL_PASTE_MAX_BYTES"] = "+5000000000";
  auto ok = Load(env);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->settings->SocketDir, dir56);
  EXPECT_EQ(ok->settings->PasteMax, 5000000000);
}

TEST_F(TermConfigTest, SystemdProgramsOnlyMatterWithSystemdUnits) {
  Env env = Base();
  // This directory is never created, so the search finds neither program.
  env["PATH"] = tmp_.path() + "/empty";
  auto off = Load(env);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->settings.has_value());
  EXPECT_EQ(off->reason, "terminal disabled: systemd-run not found (DOVREL_SYSTEMD_RUN; sessions run in user units)");

  // An explicit path that does not exist gives the same outcome, with the reason naming the
  // configured value.
  env["DOVREL_SYSTEMD_RUN"] = "/opt/none/systemd-run";
  EXPECT_EQ(Load(env)->reason,
            "terminal disabled: /opt/none/systemd-run not found (DOVREL_SYSTEMD_RUN; sessions run in user units)");

  // The variables stay the same; only the kind of units changes, and that alone turns the terminal
  // on.
  work_.Units.Proc = procConfig{root_ + "/var/units", root_ + "/bin/lab"};
  auto on = Load(env);
  ASSERT_TRUE(on->settings.has_value()) << on->reason;
  // The missing path is kept word for word, which shows that no lookup took place.
  EXPECT_EQ(on->settings->SystemdRun, "/opt/none/systemd-run");

  // Back to systemd units, now with a systemctl on the search path, so its full path replaces the
  // bare name.
  work_.Units.Proc.reset();
  WriteFile(path_dir_ + "/systemctl", "#!/bin/sh\n", 0755);
  env = Base();
  EXPECT_EQ(Load(env)->settings->Systemctl, path_dir_ + "/systemctl");
}

TEST_F(TermConfigTest, Gateway) {
  Env env = Base();
  env["DOVREL_MODEL_GATEWAY_TOKEN"] = "tok";
  EXPECT_EQ(Load(env)->settings->GatewayToken, "") << "a token without a gateway reaches no session";

  env["DOVREL_MODEL_GATEWAY_URL"] = "https://gw.example.org/v1//";
  // Takes a copy because Load returns a temporary; a reference into it would dangle after this
  // statement.
  const termConfig t = *Load(env)->settings;
  EXPECT_EQ(t.GatewayURL, "https://gw.example.org/v1");
  EXPECT_EQ(t.GatewayToken, "tok");

  // Without the variable the token comes from the installation's file. The first load finds no
  // file and gives an empty token, the second finds one and drops its newline.
  env.erase("DOVREL_MODEL_GATEWAY_TOKEN");
  EXPECT_EQ(Load(env)->settings->GatewayToken, "");
  WriteFile(root_ + "/etc/model-gateway-token", "install-default\n", 0600);
  EXPECT_EQ(Load(env)->settings->GatewayToken, "install-default");
}

TEST_F(TermConfigTest, StartupLines) {
  Env env = Base();
  env["DOVREL_MODEL_GATEWAY_URL"] = "http://127.0.0.1:9000";
  env["DOVREL_MODEL_GATEWAY_TOKEN"] = "secret-token";
  testing::CapturedLog log;
  // No lab program exists under bin yet, so this load logs the settings and then the warning.
  logTermConfig(log.log(), Load(env).value(), &work_);
  work_.Units.Proc = procConfig{root_ + "/var/units", root_ + "/bin/lab"};
  // Moving the program directory to the root, where lab now is executable, removes the warning
  // from the second report.
  WriteFile(root_ + "/lab", "#!/bin/sh\n", 0755);
  env["DOVREL_BIN_DIR"] = root_;
  logTermConfig(log.log(), Load(env).value(), &work_);
  logTermConfig(log.log(), loadTermConfig(MapLookup(env), nullptr).value(), nullptr);
  const std::string common = " gateway=http://127.0.0.1:9000 limit=8 idle=168h0m0s record_limit=8388608 "
                             "socket_dir=/run/dovrel-test/sessions";
  // The whole list is compared, so an extra or repeated line fails too. The proc value is quoted
  // because it contains a space, and systemd_run is the bare name there because nothing was looked
  // up.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"terminal enabled\" claude=" + root_ + "/bin/claude" + common + " holder=" + root_ +
                    "/bin/lab units=systemd systemd_run=" + path_dir_ + "/systemd-run",
                "level=WARN msg=\"terminal: lab is not an executable file; sessions will fail to start\" bin=" + root_ +
                    "/bin/lab",
                "level=INFO msg=\"terminal enabled\" claude=" + root_ + "/bin/claude" + common + " holder=" + root_ +
                    "/lab units=\"proc " + root_ + "/var/units\" systemd_run=systemd-run",
                "level=INFO msg=\"terminal disabled: work copies not configured\"",
            }));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos);
}

TEST(FileChecks, IsExecutable) {
  testing::TempDir tmp;
  const std::string d = tmp.path();
  WriteFile(d + "/tool", "#!/bin/sh\n", 0755);
  WriteFile(d + "/plain", "x", 0644);
  // Only the group may execute this one, which is enough for the check.
  WriteFile(d + "/group-only", "x", 0610);
  ASSERT_EQ(::symlink((d + "/tool").c_str(), (d + "/link").c_str()), 0);
  // A pipe with execute bits shows that the file type counts as well as the mode.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0755), 0);
  EXPECT_TRUE(isExecutable(d + "/tool"));
  EXPECT_TRUE(isExecutable(d + "/link"));
  EXPECT_TRUE(isExecutable(d + "/group-only"));
  EXPECT_FALSE(isExecutable(d + "/plain"));
  EXPECT_FALSE(isExecutable(d));  // a directory with execute bits
  EXPECT_FALSE(isExecutable(d + "/fifo"));
  EXPECT_FALSE(isExecutable(d + "/missing"));
}

TEST(FileChecks, DevEnv) {
  testing::TempDir tmp;
  const std::string root = tmp.path();
  EXPECT_TRUE(devEnv(root).empty());
  ASSERT_TRUE(base::MkdirAll(root + "/opt", 0755).has_value());
  // A plain file in the place of the directory must not count as a tool chain.
  WriteFile(root + "/opt/bin", "not a directory", 0644);
  EXPECT_TRUE(devEnv(root).empty());
  // The file has to go first, as a directory cannot be made where it stands.
  ASSERT_TRUE(base::Remove(root + "/opt/bin").has_value());
  ASSERT_TRUE(base::MkdirAll(root + "/opt/bin", 0755).has_value());
  EXPECT_EQ(devEnv(root),
            (std::vector<std::string>{"PLAYWRIGHT_BROWSERS_PATH=" + root + "/opt/playwright", "COREPACK_ENABLE_DOWNLOAD_PROMPT=0"}));
}

// A file replaced by rename with the same size and modification time still gets a new stamp.
TEST(FileChecks, StampSeesReplacement) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/manifest.json";
  WriteFile(path, "{\"a\":1}", 0644);
  struct stat before = base::Stat(path).value();
  // Both texts are seven bytes long, so the size cannot give the change away.
  WriteFile(path, "{\"a\":2}", 0644);
  // Puts the old access and modification times back. The status-change time cannot be set this
  // way; the call itself moves it forward.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after = base::Stat(path).value();
  // Confirms that size and modification time really match, since otherwise the difference below
  // would prove nothing about inode and status-change time.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_NE(stampOf(after), stampOf(before));
  // An untouched file must give the same stamp twice, or each comparison would report a change.
  EXPECT_EQ(stampOf(after), stampOf(base::Stat(path).value()));
}

}  // namespace
}  // namespace dovrel::dovreld
