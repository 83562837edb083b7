// The browser terminal in a real browser: headless chromium, driven by puppeteer-core, opens a
// small page of ours with the browser's terminal emulator attached to a session running the agent
// stand-in (testkit/termweb/browser.js does the clicking and checking).
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "testkit/termserve/termserve.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

TEST(TerminalBrowser, TypeResizeReloadAndScreenshot) {
  const std::string web = std::string(DOVREL_SOURCE_DIR) + "/testkit/termweb";
  ASSERT_EQ(::access((web + "/node_modules/puppeteer-core").c_str(), F_OK), 0)
      << "the browser test's packages are missing: run scripts/install-deps.sh";
  testkit::termserve::Options o;
  o.binDir = DOVREL_BIN_DIR;
  o.agentArgs = {"--commands", "--winch", "--banner=terminal banner"};
  o.files = web;
  auto h = testkit::termserve::Harness::Start(std::move(o));
  ASSERT_TRUE(h) << h.error().message();
  auto out = base::MakeTempDir("", "termweb-out-*");
  ASSERT_TRUE(out);

  base::ProcessSpec ps;
  ps.argv = {"node", web + "/browser.js", "http://" + (*h)->addr() + "/", *out};
  ps.inherit_env = true;
  ps.stdout_to = base::Output::Combined();
  ps.stderr_to = base::Output::Combined();
  ps.new_group = true;
  ps.cancel = base::CancelMode::kKillGroup;
  auto r = base::Run(base::Context::Background().WithTimeout(120s), ps);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit.code, 0) << r->combined << "\nscreenshots in " << *out;
  if (r->exit.code == 0) (void)base::RemoveAll(*out);
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
