// The file page's read routes in the real program, against the stand-in platform and a team
// root with real Git history.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/http/test_util.h"
#include "base/random.h"
#include "base/sanitizer.h"
#include "base/walk_testing.h"
#include "research/cmd/dovreld/teamfiles/teamfiles_testing.h"

namespace dovrel::dovreld::teamfiles {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

using Routes = testing::ProgramTest;
using testing::answer;

TEST_F(Routes, OnlyMembersPassTheGate) {
  answer none = get("/dovrel/api/fs/list", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.code(), "not_logged_in");
  answer agent = get("/dovrel/api/fs/raw/demo/project.yaml", seed.agent_token);
  EXPECT_EQ(agent.status, 403);
  EXPECT_EQ(agent.code(), "agent_not_supported");
  EXPECT_EQ(agent.headers.Get("Content-Type"), "application/json; charset=utf-8");
  base::http::Headers cookie;
  cookie.Set("Cookie", "talvora_auth=" + seed.owner_login.cookie);
  EXPECT_EQ(get("/dovrel/api/fs/list?path=demo", "", cookie).status, 200);

  // Without a projects folder the file page is off, before anyone is asked who calls.
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/bare", 0755));
  start(tmp.path() + "/bare");
  answer off = get("/dovrel/api/fs/search?q=x", "");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.code(), "disabled");
  EXPECT_EQ(off.message(), "协作服务没有配置文件页。");
  EXPECT_EQ(d->Lines("file page disabled: cannot open TEAM_ROOT/projects").size(), 1u);
}

TEST_F(Routes, RefusalsAnswerInTheOneErrorShape) {
  ASSERT_EQ(::symlink("/etc", (root + "/projects/demo/code/dev-1/out").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/projects/demo/code/dev-1/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/projects/demo/code/dev-1/pipe").c_str(), 0644), 0);
  std::string many;
  for (int i = 0; i < 201; ++i) many += "&path=demo/project.yaml";
  struct {
    std::string target;
    int status;
    std::string code, message;
  } cases[] = {
      {"/dovrel/api/fs/list?path=a/../b", 400, "invalid_request", "路径无效：\"a/../b\"。"},
      {"/dovrel/api/fs/list?path=demo/", 400, "invalid_request", "路径无效：\"demo/\"。"},
      {"/dovrel/api/fs/search?q=x&path=/demo", 400, "invalid_request", "路径无效：\"/demo\"。"},
      {"/dovrel/api/fs/list?path=demo/code/dev-1/.git", 400, "invalid_request", "不能访问 .git 目录。"},
      {"/dovrel/api/fs/list?path=demo/code/dev-1/out", 403, "forbidden",
       "demo/code/dev-1/out 是指向文件区以外的链接，不能打开。"},
      {"/dovrel/api/fs/raw/demo/code/dev-1/out/passwd", 403, "forbidden",
       "demo/code/dev-1/out/passwd 是指向文件区以外的链接，不能打开。"},
      {"/dovrel/api/fs/list?path=demo/code/dev-1/loop", 400, "invalid_request",
       "demo/code/dev-1/loop 经过的链接太多（可能是循环链接）。"},
      {"/dovrel/api/fs/list?path=demo/none", 404, "not_found", "没有 demo/none。"},
      {"/dovrel/api/fs/raw/demo/none.txt", 404, "not_found", "没有 demo/none.txt。"},
      {"/dovrel/api/fs/raw/demo/code/dev-1/a", 400, "invalid_request", "demo/code/dev-1/a 是文件夹。"},
      {"/dovrel/api/fs/list?path=demo/project.yaml", 400, "invalid_request", "demo/project.yaml 不是文件夹。"},
      {"/dovrel/api/fs/raw/demo/code/dev-1/pipe", 400, "invalid_request", "demo/code/dev-1/pipe 不是普通文件。"},
      {"/dovrel/api/fs/search?path=demo", 400, "invalid_request", "请输入要找的名字。"},
      {"/dovrel/api/fs/search?q=x&path=demo/project.yaml", 400, "invalid_request", "demo/project.yaml 不是文件夹。"},
      {"/dovrel/api/fs/zip", 400, "invalid_request", "请选择 1 到 200 个文件或文件夹。"},
      {"/dovrel/api/fs/zip?" + many.substr(1), 400, "invalid_request", "请选择 1 到 200 个文件或文件夹。"},
      {"/dovrel/api/fs/zip?path=demo/docs&path=", 400, "invalid_request", "不能下载整个文件区。"},
      {"/dovrel/api/fs/zip?path=demo/docs&path=demo/gone", 404, "not_found", "没有 demo/gone。"},
      {"/dovrel/api/fs/zip?path=demo/gone&path=", 404, "not_found", "没有 demo/gone。"},
      {"/dovrel/api/fs/zip?path=demo/code/dev-1/.git", 400, "invalid_request", "不能访问 .git 目录。"},
  };
  for (const auto& c : cases) {
    answer a = owner(c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.target;
    EXPECT_EQ(a.message(), c.message) << c.target;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.target;
  }
}

TEST_F(Routes, ListingsShowLettersAuthorsAndIssuesAskingThePlatformOnce) {
  fake.ClearRequests();
  answer a;
  for (int i = 0; i < 3; ++i) a = owner("/dovrel/api/fs/list?path=demo/code/dev-1/a");
  ASSERT_EQ(a.status, 200) << a.body;
  json l = a.value();
  EXPECT_EQ(l["path"], "demo/code/dev-1/a");
  EXPECT_EQ(l["writable"], true);
  EXPECT_TRUE(l["issue"].is_null());
  EXPECT_EQ(l["truncated"], false);
  ASSERT_EQ(l["entries"].size(), 3u);
  json b = l["entries"][0];
  EXPECT_EQ(b["name"], "b");
  EXPECT_EQ(b["type"], "dir");
  EXPECT_EQ(b["items"], 1);
  EXPECT_EQ(b["git"], "U");
  json c = l["entries"][1];
  EXPECT_EQ(c["name"], "c.txt");
  EXPECT_EQ(c["size"], 3);
  EXPECT_TRUE(c["items"].is_null());
  EXPECT_EQ(c["git"], "M");
  EXPECT_EQ(c["who"], "");
  EXPECT_THAT(c["mtime"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 1u);

  json main = owner("/dovrel/api/fs/list?path=demo/code/main").value();
  EXPECT_EQ(main["entries"][0]["name"], "src");
  EXPECT_EQ(main["entries"][0]["who"], "Bob");
  EXPECT_EQ(main["entries"][1]["who"], "Ann");

  for (int i = 0; i < 3; ++i) a = owner("/dovrel/api/fs/list?path=demo/docs");
  json docs = a.value();
  std::map<std::string, std::string> issues;
  for (const json& e : docs["entries"]) issues[e["name"]] = e["issue"].is_null() ? "" : e["issue"]["title"];
  EXPECT_EQ(issues["DEV-1"], "Load the training data");
  EXPECT_EQ(issues["DEV-01"], "");
  EXPECT_EQ(issues["DEV-999"], "");
  EXPECT_EQ(calls("POST /api/dovrel/internal/issues/lookup"), 1u);
  EXPECT_EQ(calls("GET /api/dovrel/whoami"), 1u);

  // Copies come newest change first: the agent's copy changed long ago, whatever the clock did since.
  timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/projects/demo/code/helper-dev-2/run.py").c_str(), old, 0), 0);
  json mine = owner("/dovrel/api/fs/mine").value();
  ASSERT_EQ(mine["copies"].size(), 2u);
  EXPECT_EQ(mine["copies"][0]["path"], "demo/code/dev-1");
  EXPECT_EQ(mine["copies"][0]["issue"]["identifier"], seed.issues[0].identifier);
  EXPECT_FALSE(mine["recent"].empty());
}

TEST_F(Routes, RawFilesAreTypedNeverCachedAndRanged) {
  touch("demo/code/dev-1/page.html", "<script>1</script>");
  touch("demo/code/dev-1/report.HTML", "<p>x</p>");
  touch("demo/code/dev-1/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  touch("demo/code/dev-1/pic.png", "\x89PNG\r\n\x1a\n");
  touch("demo/code/dev-1/noext", "%PDF-1.4 data");
  touch("demo/code/dev-1/empty");
  touch("demo/code/dev-1/数据 v1.csv", "0123456789abcdefghij");
  const std::string base = "/dovrel/api/fs/raw/demo/code/dev-1/";
  struct {
    std::string name;
    std::string type;
    bool sandbox;
  } types[] = {
      {"page.html", "text/html; charset=utf-8", true},
      {"report.HTML", "text/html; charset=utf-8", true},
      {"pic.svg", "image/svg+xml", true},
      {"pic.png", "image/png", false},
      {"noext", "application/pdf", false},
      {"empty", "text/plain; charset=utf-8", false},
  };
  for (const auto& t : types) {
    answer a = owner(base + t.name);
    EXPECT_EQ(a.status, 200) << t.name;
    EXPECT_EQ(a.headers.Get("Content-Type"), t.type) << t.name;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << t.name;
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << t.name;
    EXPECT_EQ(a.headers.Get("Content-Security-Policy"),
              t.sandbox ? "sandbox allow-scripts allow-popups allow-modals allow-downloads" : "")
        << t.name;
    EXPECT_FALSE(a.headers.Has("Content-Disposition")) << t.name;
  }

  const std::string csv = base + "%E6%95%B0%E6%8D%AE%20v1.csv";
  answer whole = owner(csv + "?download=1");
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''%E6%95%B0%E6%8D%AE%20v1.csv");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.headers.Get("Last-Modified").empty());
  EXPECT_FALSE(owner(csv + "?download=true").headers.Has("Content-Disposition"));
  const std::string etag = whole.headers.Get("ETag");
  EXPECT_THAT(etag, ::testing::MatchesRegex("\"[0-9]+-20\""));

  base::http::Headers h;
  h.Set("If-None-Match", etag);
  answer same = owner(csv, h);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  base::http::Headers r;
  r.Set("Range", "bytes=0-9");
  answer part = owner(csv, r);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-9/20");
  r.Set("Range", "bytes=0-1,18-");
  answer parts = owner(csv, r);
  EXPECT_EQ(parts.status, 206);
  EXPECT_THAT(parts.headers.Get("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_THAT(parts.body, HasSubstr("Content-Range: bytes 18-19/20\r\nContent-Type: text/csv; charset=utf-8\r\n\r\nij"));
  r.Set("Range", "bytes=20-");
  answer beyond = owner(csv, r);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */20");
  answer head = get(csv, seed.owner_token, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "20");
  EXPECT_EQ(head.body, "");
}

TEST_F(Routes, ZipsKeepEachRequestedTreeUnderItsOwnName) {
  for (const char* f : {"x/b/one.txt", "x/b/sub/two.txt", "y/b/three.txt"}) touch(std::string("demo/code/dev-1/") + f, f);
  const std::string b = root + "/projects/demo/code/dev-1/x/b";
  ASSERT_TRUE(base::MkdirAll(b + "/.git", 0755));
  touch("demo/code/dev-1/x/b/.git/HEAD", "ref");
  ASSERT_EQ(::symlink("one.txt", (b + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (b + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (b + "/out-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((b + "/pipe").c_str(), 0644), 0);

  const std::string file = tmp.path() + "/files.zip";
  ASSERT_EQ(download("/dovrel/api/fs/zip?path=demo/code/dev-1/x/b&path=demo/code/dev-1/y/b&path=demo/docs/notes.md",
                     file),
            200);
  std::string listing = python(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist(): print(i.filename, i.compress_type, z.read(i).decode())
)", {file});
  EXPECT_EQ(listing,
            "b/ 0 \nb/file-link 8 x/b/one.txt\nb/one.txt 8 x/b/one.txt\nb/sub/ 0 \nb/sub/two.txt 8 x/b/sub/two.txt\n"
            "b/ 0 \nb/three.txt 8 y/b/three.txt\nnotes.md 8 n\n");

  answer one = owner("/dovrel/api/fs/zip?path=demo/code/dev-1/x/b");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(one.headers.Get("Content-Disposition"), "attachment; filename=b.zip");
  EXPECT_EQ(one.headers.Get("Cache-Control"), "no-store");
  answer several = owner("/dovrel/api/fs/zip?path=demo/code/dev-1/x/b&path=demo/docs");
  EXPECT_EQ(several.headers.Get("Content-Disposition"), "attachment; filename=files.zip");
}

TEST_F(Routes, AZipWhoseClientLeavesIsBrokenOff) {
  const std::string dir = root + "/projects/demo/code/dev-1/noise";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  for (int i = 0; i < 8; ++i) std::ofstream(dir + "/r" + std::to_string(i), std::ios::binary) << base::RandomBytes(4 << 20);
  base::http::ClientRequest req{.method = "GET", .url = "http://" + addr + "/dovrel/api/fs/zip?path=demo/code/dev-1/noise"};
  req.headers.Set("Authorization", "Bearer " + seed.owner_token);
  size_t got = 0;
  req.on_body = [&](std::string_view b) {
    got += b.size();
    return false;  // leave after the first piece
  };
  (void)client.Do(base::Context::Background(), req);
  EXPECT_GT(got, 0u);
  bool logged = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !logged && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    logged = !d->Lines("fs: zip download broken off").empty();
  }
  ASSERT_TRUE(logged) << d->Log();
  EXPECT_THAT(d->Lines("fs: zip download broken off")[0], HasSubstr("path=\"path=demo/code/dev-1/noise\""));
}

TEST_F(Routes, AZipOfAVeryDeepFolderIsWholeAndHoldsFewDescriptors) {
  // Nearly as deep as one archive's directory takes: the bottom file's name is "deep/d/…/d/f",
  // 3,806 bytes, and the 1,902 names with their records count 3.8 of the 4 MiB.
  constexpr int kDepth = 1900;
  ASSERT_TRUE(base::MkdirAll(root + "/projects/demo/code/dev-1/deep", 0755));
  ASSERT_TRUE(base::testing::MakeChain(root + "/projects/demo/code/dev-1/deep", kDepth, "bottom"));
  const std::string pid = std::to_string(d->Pid());
  // A first zip starts what any request may start once (the client's loops), so the count
  // below holds only what this walk keeps.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/demo/code/dev-1/warm", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/demo/code/dev-1/warm/f", "w", 0644));
  ASSERT_EQ(download("/dovrel/api/fs/zip?path=demo/code/dev-1/warm", tmp.path() + "/warm.zip"), 200);
  const size_t before = base::testing::CountOpenFds(pid);
  // Resident memory in KiB: now, and the most ever.
  auto memory = [&](std::string_view field) -> int64_t {
    std::ifstream in("/proc/" + pid + "/status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + field.size() + 1));
  };
  const int64_t rss = memory("VmRSS");
  const std::string file = tmp.path() + "/deep.zip";
  ASSERT_EQ(download("/dovrel/api/fs/zip?path=demo/code/dev-1/deep", file), 200);
  std::string out = python(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
print(len(names), z.testzip(), names[-1].count("d/"), z.read(names[-1]).decode())
)", {file});
  EXPECT_EQ(out, std::to_string(kDepth + 2) + " None " + std::to_string(kDepth) + " bottom\n");
  EXPECT_LE(base::testing::CountOpenFds(pid), before + 4) << base::testing::ListOpenFds(pid);
  // A generous bound: the walk keeps no buffer per level (it once took 32 KiB for each). The
  // address sanitizer's quarantine holds freed memory back, so only the plain build can keep it.
  if (!base::kAddressSanitizer) {
    EXPECT_LT(memory("VmHWM") - rss, 50 << 10) << "KiB more at the peak than before";
  }
}

TEST_F(Routes, ZipsThatCouldNotFinishAreRefusedBeforeTheyStart) {
  const std::string copy = root + "/projects/demo/code/dev-1";
  // Wide: 7,000 names of about 250 bytes, and as many in its first entry, the folder 0. A walk
  // down to 0 would hold both lists of names at once (4.4 MB), and the same folder zipped twice
  // would take the archive's directory past its 4 MiB; either alone fits.
  for (const std::string& folder : {copy + "/wide/0", copy + "/wide"}) {
    ASSERT_TRUE(base::MkdirAll(folder, 0755));
    for (int i = 1; i <= 7000; ++i) {
      const std::string name = std::to_string(i) + std::string(245, 'n');
      base::UniqueFd f(::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(f.valid());
    }
  }
  // Long: 21 folders of 200-byte names, one inside the other: the last one's entry name passes
  // 4,096 bytes (made one level at a time, as no path that long can be opened).
  const std::string name(200, 'n');
  ASSERT_TRUE(base::MkdirAll(copy + "/long", 0755));
  base::UniqueFd at(::open((copy + "/long").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int l = 0; l < 21 && at.valid(); ++l) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(at.valid());
  // Deep: a chain of 2,100 folders, whose names alone grow the directory past 4 MiB (1,900 fit).
  ASSERT_TRUE(base::MkdirAll(copy + "/deep", 0755));
  ASSERT_TRUE(base::testing::MakeChain(copy + "/deep", 2100, "bottom"));

  const std::string tooMany = "要打包的文件和文件夹太多，请分几次下载。";
  struct {
    std::string query, message;
  } cases[] = {
      {"path=demo/code/dev-1/wide", tooMany},
      {"path=demo/docs&path=demo/code/dev-1/wide/0&path=demo/code/dev-1/wide/0", tooMany},
      {"path=demo/code/dev-1/long", "demo/code/dev-1/long 里有超过 4096 字节的路径，不能打包下载。"},
      {"path=demo/code/dev-1/deep", tooMany},
  };
  for (const auto& c : cases) {
    // The answer is an ordinary refusal: no archive began, so none can look whole.
    answer got = owner("/dovrel/api/fs/zip?" + c.query);
    EXPECT_EQ(got.status, 400) << c.query;
    EXPECT_EQ(got.code(), "invalid_request") << c.query;
    EXPECT_EQ(got.message(), c.message) << c.query;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.query;
  }
  EXPECT_TRUE(d->Lines("fs: zip download broken off").empty()) << d->Log();
  // Each refusal gave its place in the caller's share back, and a folder that fits is zipped.
  const std::string file = tmp.path() + "/wide.zip";
  ASSERT_EQ(download("/dovrel/api/fs/zip?path=demo/code/dev-1/wide/0", file), 200);
  EXPECT_EQ(python("import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))", {file}), "7001\n");
}

TEST_F(Routes, ATreeThatGrowsPastTheBoundWhileItIsZippedIsBrokenOff) {
  // Random bytes do not compress: the first file keeps the answer going (the client reads
  // nothing more meanwhile) while a chain of 2,100 folders, too many names for one archive,
  // grows beside it.
  const std::string dir = root + "/projects/demo/code/dev-1/growing";
  ASSERT_TRUE(base::MkdirAll(dir + "/b", 0755));
  std::ofstream(dir + "/a.bin", std::ios::binary) << base::RandomBytes(16 << 20);
  base::http::ClientRequest req{.method = "GET", .url = "http://" + addr + "/dovrel/api/fs/zip?path=demo/code/dev-1/growing"};
  req.headers.Set("Authorization", "Bearer " + seed.owner_token);
  bool grown = false;
  std::string tail;
  req.on_body = [&](std::string_view b) {
    if (!grown) {
      grown = true;
      EXPECT_TRUE(base::testing::MakeChain(dir + "/b", 2100));
    }
    tail = std::string(b.substr(b.size() > 22 ? b.size() - 22 : 0));
    return true;
  };
  auto got = client.Do(base::Context::Background(), req);
  // The client sees a download that never ended, never an archive cut short that looks whole.
  EXPECT_FALSE(got) << "answered " << got->status;
  EXPECT_NE(tail.substr(0, 4), std::string("PK\x05\x06", 4));
  ASSERT_TRUE(base::Eventually([&] { return d->Lines("fs: zip download broken off").size() == 1; })) << d->Log();
  EXPECT_THAT(d->Lines("fs: zip download broken off")[0], HasSubstr("directory would grow past"));
}

TEST(ZipRetryAfter, IsWhatTheOldestZipStillNeedsAtItsPace) {
  using std::chrono::seconds;
  struct Case {
    seconds elapsed;
    size_t planned, done;
    int want;
  } cases[] = {
      {seconds(10), 100, 50, 10},     // half done in 10 s: 10 s more
      {seconds(10), 100, 99, 1},      // nearly done: at least 1 s
      {seconds(1), 100, 100, 1},      // done: 1 s
      {seconds(0), 100, 0, kRetryAfter},  // nothing added yet, young
      {seconds(30), 100, 0, 30},      // nothing added for 30 s: stalled that long
      {seconds(100), 1000000, 1, 3600},   // at most an hour
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zipRetryAfter(c.elapsed, c.planned, c.done), c.want) << c.elapsed.count() << " " << c.done;
  }
}

TEST_F(Routes, EachCallerHasAFewZipsAtOnce) {
  // Random bytes do not compress: a client that reads nothing soon holds its zip up.
  const std::string dir = root + "/projects/demo/code/dev-1/noise";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  for (int i = 0; i < 8; ++i) std::ofstream(dir + "/r" + std::to_string(i), std::ios::binary) << base::RandomBytes(4 << 20);
  const std::string target = "/dovrel/api/fs/zip?path=demo/code/dev-1/noise";
  std::vector<std::unique_ptr<base::http::testing::RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<base::http::testing::RawConn>(addr);
    ASSERT_TRUE(c->ok());
    c->Send("GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + seed.owner_token +
            "\r\n\r\n");
    EXPECT_THAT(c->ReadUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 "));
    held.push_back(std::move(c));
  }
  answer fourth = owner("/dovrel/api/fs/zip?path=demo/docs");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.code(), "too_many_requests");
  EXPECT_EQ(fourth.message(), "同时进行的打包下载太多，请稍后再试。");
  // When the oldest should be done at its pace so far (its client reads nothing: soon stalled).
  const int retry = std::stoi(fourth.headers.Get("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 3600);
  // Another member's zips are theirs.
  EXPECT_EQ(get("/dovrel/api/fs/zip?path=demo/docs", seed.member_token).status, 200);
  // A zip whose client leaves gives its place back.
  held.pop_back();
  ASSERT_TRUE(base::Eventually([&] { return owner("/dovrel/api/fs/zip?path=demo/docs").status == 200; })) << d->Log();
}

TEST_F(Routes, AZipThatRunsOutOfDescriptorsIsBrokenOffNotCutShort) {
  // A large first file keeps the answer busy while the program's descriptors are taken away;
  // the folders below it then cannot be opened.
  const std::string dir = root + "/projects/demo/code/dev-1/deep";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  std::ofstream(dir + "/a.bin", std::ios::binary) << base::RandomBytes(32 << 20);
  ASSERT_TRUE(base::testing::MakeChain(dir, 100, "bottom"));
  const pid_t pid = d->Pid();
  struct rlimit old {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);

  base::http::ClientRequest req{.method = "GET", .url = "http://" + addr + "/dovrel/api/fs/zip?path=demo/code/dev-1/deep"};
  req.headers.Set("Authorization", "Bearer " + seed.owner_token);
  bool limited = false;
  size_t got = 0;
  req.on_body = [&](std::string_view b) {
    got += b.size();
    if (!limited) {
      // No descriptor can be made from now on but in the places freed later.
      std::set<int> open;
      base::Result<std::vector<std::string>> fds = base::ReadDirNames("/proc/" + std::to_string(pid) + "/fd");
      EXPECT_TRUE(fds) << fds.error().message();
      if (!fds) return false;
      for (const std::string& n : *fds) open.insert(std::atoi(n.c_str()));
      int lowest = 0;
      while (open.contains(lowest)) ++lowest;
      struct rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(lowest);
      limited = ::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) == 0;
    }
    return true;
  };
  auto answered = client.Do(base::Context::Background(), req);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  ASSERT_TRUE(limited);
  EXPECT_GT(got, 0u);
  // The client sees a transfer that never ended, not a well-formed archive with folders missing.
  EXPECT_FALSE(answered) << "status " << answered->status << ", " << answered->body.size() << " bytes";
  ASSERT_TRUE(base::Eventually([&] { return !d->Lines("fs: zip download broken off").empty(); })) << d->Log();
  EXPECT_THAT(d->Lines("fs: zip download broken off")[0], HasSubstr("too many open files"));
}

TEST_F(Routes, AFileOverFourGigabytesIsZippedInTheLargeForm) {
  const std::string big = root + "/projects/demo/code/dev-1/big.bin";
  {
    base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // Just over 4 GiB, the most the short forms can count; sparse: no disk is used.
    ASSERT_EQ(::ftruncate(fd.get(), (4LL << 30) + 7), 0);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, (4LL << 30) + 3), 4);
  }
  const std::string file = tmp.path() + "/big.zip";
  ASSERT_EQ(download("/dovrel/api/fs/zip?path=demo/code/dev-1/big.bin", file), 200);
  std::string out = python(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.infolist()[0]
print(i.filename, i.file_size, z.testzip())
)", {file});
  EXPECT_EQ(out, "big.bin " + std::to_string((4LL << 30) + 7) + " None\n");
}

TEST_F(Routes, SearchStopsAtTwoHundredHitsAndFiftyThousandEntries) {
  const std::string hits = root + "/projects/demo/code/dev-1/hits";
  ASSERT_TRUE(base::MkdirAll(hits, 0755));
  for (int i = 0; i < 201; ++i) std::ofstream(hits + "/hit-" + std::to_string(1000 + i));
  json h = owner("/dovrel/api/fs/search?q=HIT&path=demo/code/dev-1/hits").value();
  ASSERT_EQ(h["results"].size(), 200u);
  EXPECT_EQ(h["results"][0]["path"], "demo/code/dev-1/hits/hit-1000");
  EXPECT_EQ(h["results"][0]["type"], "file");
  EXPECT_EQ(h["truncated"], true);

  // 49,999 names, then the match: the 50,000th entry is still visited.
  const std::string wide = root + "/projects/demo/code/dev-1/wide";
  ASSERT_TRUE(base::MkdirAll(wide, 0755));
  for (int i = 0; i < 49999; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%05d", i);
    base::UniqueFd fd(::open((wide + name).c_str(), O_WRONLY | O_CREAT, 0644));
  }
  std::ofstream(wide + "/zz-match");
  json all = owner("/dovrel/api/fs/search?q=match&path=demo/code/dev-1/wide").value();
  ASSERT_EQ(all["results"].size(), 1u);
  EXPECT_EQ(all["truncated"], false);
  std::ofstream(wide + "/zz-match2");
  json cut = owner("/dovrel/api/fs/search?q=match&path=demo/code/dev-1/wide").value();
  ASSERT_EQ(cut["results"].size(), 1u);
  EXPECT_EQ(cut["results"][0]["path"], "demo/code/dev-1/wide/zz-match");
  EXPECT_EQ(cut["truncated"], true);
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
