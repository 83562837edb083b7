// The raw route in a real browser: served documents cannot reach the member's login or the API,
// text stays text, downloads keep their names, ranges work for fetches and videos, and nothing is
// taken from a cache.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "research/cmd/dovreld/teamfiles/teamfiles_testing.h"

namespace dovrel::dovreld::teamfiles {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::json;

// What a served document's script tries: read the cookies, read an API answer.
constexpr std::string_view kProbe = R"(
(async () => {
  const r = {origin: self.origin};
  try { r.cookie = document.cookie; } catch (e) { r.cookie = 'blocked: ' + e.name; }
  try {
    const a = await fetch('/dovrel/api/fs/list?path=demo', {credentials: 'include'});
    r.api = 'read ' + a.status + ' ' + (await a.text()).slice(0, 20);
  } catch (e) { r.api = 'blocked: ' + e.name; }
  document.documentElement.setAttribute('data-report', JSON.stringify(r));
})();
)";

using Browser = testing::ProgramTest;

TEST_F(Browser, ServedFilesStayInTheirSandbox) {
  const std::string kit = std::string(DOVREL_SOURCE_DIR) + "/testkit";
  ASSERT_TRUE(base::Stat(kit + "/previewbrowser/node_modules/puppeteer-core/package.json"))
      << "the browser driver is missing: run scripts/install-deps.sh";
  const std::string copy = root + "/projects/demo/code/dev-1";
  std::ofstream(copy + "/evil.html") << "<!doctype html><html><body><script>" << kProbe << "</script></body></html>";
  std::ofstream(copy + "/evil.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"><script><![CDATA[" << kProbe
                                    << "]]></script></svg>";
  std::ofstream(copy + "/note.txt") << "<b>bold</b><script>document.title='ran'</script>";
  std::ofstream(copy + "/数据 v1.csv") << "名字,值\nA,1\n";
  // Twelve seconds of 8 kHz 8-bit sound: a file a video element plays and asks for in ranges.
  std::string samples;
  for (int i = 0; i < 100000; ++i) samples += static_cast<char>(128 + (i * 7) % 64);
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const std::string clip = "RIFF" + le(36 + samples.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                           le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(samples.size(), 4) + samples;
  std::ofstream(copy + "/clip.wav", std::ios::binary) << clip;
  std::ofstream(copy + "/changing.txt") << "first!";
  const std::string downloads = tmp.path() + "/downloads";
  ASSERT_TRUE(base::MkdirAll(downloads, 0755));

  base::ProcessSpec spec;
  spec.argv = {"node", kit + "/filepage/files.js", "/usr/bin/chromium", addr, seed.owner_login.cookie, copy, downloads};
  spec.inherit_env = true;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto run = base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(2)), spec);
  ASSERT_TRUE(run) << run.error().message() << ": "
                   << (run.error().As<base::ProcessResult>() ? run.error().As<base::ProcessResult>()->stderr_text : "");
  json page = json::parse(run->stdout_text, nullptr, false);
  ASSERT_TRUE(page.is_object()) << run->stdout_text << run->stderr_text;

  // The page beside /dovrel/ reads both, so the sandbox is what keeps them from the files.
  EXPECT_EQ(page["control"]["cookie"], true) << page.dump();
  EXPECT_EQ(page["control"]["api"], 200);
  for (const char* doc : {"html", "svg"}) {
    json r = page[doc];
    EXPECT_EQ(r["origin"], "null") << doc << ": " << r.dump();
    EXPECT_THAT(r["cookie"].get<std::string>(), StartsWith("blocked")) << doc;
    EXPECT_THAT(r["api"].get<std::string>(), StartsWith("blocked")) << doc;
    EXPECT_THAT(r["csp"].get<std::string>(), StartsWith("sandbox allow-scripts")) << doc;
  }

  EXPECT_EQ(page["text"]["type"], "text/plain");
  EXPECT_EQ(page["text"]["bold"], false);
  EXPECT_NE(page["text"]["title"], "ran");
  EXPECT_THAT(page["text"]["shown"].get<std::string>(), HasSubstr("<b>bold</b>"));

  EXPECT_EQ(page["download"]["state"], "completed");
  EXPECT_EQ(page["download"]["files"], json({{"数据 v1.csv", base::HexEncode("名字,值\nA,1\n")}}));

  EXPECT_EQ(page["range"]["status"], 206);
  EXPECT_EQ(page["range"]["range"], "bytes 2-5/" + std::to_string(clip.size()));
  EXPECT_EQ(page["range"]["body"], clip.substr(2, 4));
  // The browser saw 206; the entry saw what it asked for and which bytes went back.
  json video = page["video"];
  EXPECT_EQ(video["browser"], 206) << video.dump().substr(0, 300);
  EXPECT_EQ(video["element"], "metadata 13");
  EXPECT_EQ(video["status"], 206);
  EXPECT_THAT(video["asked"].get<std::string>(), StartsWith("bytes="));
  EXPECT_THAT(video["range"].get<std::string>(), StartsWith("bytes 0-"));
  ASSERT_TRUE(video["bytes"].is_string());
  std::string got = *base::HexDecode(video["bytes"].get<std::string>());
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, clip.substr(0, got.size()));

  EXPECT_EQ(page["changing"]["first"], "first!");
  EXPECT_EQ(page["changing"]["second"], "second");
  EXPECT_EQ(page["changing"]["firstOpen"]["text"], "first!");
  EXPECT_EQ(page["changing"]["secondOpen"]["text"], "second");
  EXPECT_EQ(page["changing"]["secondOpen"]["cached"], false);
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
