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

class Browser : public testing::ProgramTest {
 protected:
  // Runs a script of testkit/filepage with Debian's Chromium, this program's address and the
  // owner's login before args; returns the JSON line it printed (not an object when it failed).
  json runPage(const std::string& script, const std::vector<std::string>& args, std::chrono::minutes limit) {
    const std::string kit = std::string(DOVREL_SOURCE_DIR) + "/testkit";
    EXPECT_TRUE(base::Stat(kit + "/previewbrowser/node_modules/puppeteer-core/package.json"))
        << "the browser driver is missing: run scripts/install-deps.sh";
    base::ProcessSpec spec;
    spec.argv = {"node", kit + "/filepage/" + script, "/usr/bin/chromium", addr, seed.owner_login.cookie};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.inherit_env = true;
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto run = base::Run(base::Context::Background().WithTimeout(limit), spec);
    const base::ProcessResult* failed = run ? nullptr : run.error().As<base::ProcessResult>();
    EXPECT_TRUE(run) << (run ? "" : run.error().message()) << ": " << (failed ? failed->stderr_text : "");
    if (!run) return json();
    json page = json::parse(run->stdout_text, nullptr, false);
    EXPECT_TRUE(page.is_object()) << run->stdout_text << run->stderr_text;
    return page;
  }
};

TEST_F(Browser, ServedFilesStayInTheirSandbox) {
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

  json page = runPage("files.js", {copy, downloads}, std::chrono::minutes(2));
  ASSERT_TRUE(page.is_object());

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

TEST_F(Browser, UploadsResumeAfterABrokenConnection) {
  // The page's writes carry the entry's origin.
  extraEnv = {"DOVRELD_ALLOWED_ORIGINS=http://lab.test"};
  start(root);
  // 100 MiB that differ everywhere, so that a chunk resumed at a wrong offset shows.
  const std::string source = tmp.path() + "/big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (int mib = 0; mib < 100; ++mib) {
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  json page = runPage("upload.js",
                      {source, "demo/code/dev-1/a/big.bin", "demo/code/dev-1/top.txt",
                       root + "/projects/demo/code/dev-1/top.txt"},
                      std::chrono::minutes(5));
  ASSERT_TRUE(page.is_object());

  json up = page["upload"];
  ASSERT_EQ(up["finish"], 200) << up.dump();
  EXPECT_EQ(up["written"]["size"], 100 << 20);
  // The second chunk broke after some of its bytes had arrived, and the page went on from what
  // the service said it had: the answer of its question, or of the browser's own retry.
  EXPECT_EQ(page["cut"]["done"], true) << page["cut"].dump();
  const int64_t chunk = 32 << 20, passed = page["cut"]["passed"];
  json broken;
  for (const json& e : up["log"]) {
    if (e["offset"] == chunk && !broken.is_object()) broken = e;
  }
  ASSERT_TRUE(broken.is_object()) << up.dump();
  if (broken.contains("broken") || broken["status"] == 409) {
    const int64_t from =
        broken.contains("broken") ? broken["resumeFrom"].get<int64_t>() : broken["received"].get<int64_t>();
    EXPECT_GE(from, chunk) << broken.dump();
    EXPECT_LE(from, chunk + passed) << broken.dump();
  } else {
    // The browser sent the chunk again by itself, and the service had kept none of the broken
    // copy's bytes by then (a busy machine): it took the whole chunk from its start.
    EXPECT_EQ(broken["status"], 200) << broken.dump();
    EXPECT_EQ(broken["received"], 2 * chunk) << broken.dump();
  }
  auto placed = base::ReadRegularFile(root + "/projects/demo/code/dev-1/a/big.bin", 200 << 20);
  auto sent = base::ReadRegularFile(source, 200 << 20);
  ASSERT_TRUE(placed && sent);
  EXPECT_TRUE(*placed == *sent) << "the placed file differs from the one sent";

  EXPECT_EQ(page["save"]["status"], 409) << page["save"].dump();
  EXPECT_EQ(page["save"]["code"], "changed_on_disk");
  EXPECT_EQ(page["save"]["message"], "demo/code/dev-1/top.txt 在你打开之后被改过（可能是会话改的）。");
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
