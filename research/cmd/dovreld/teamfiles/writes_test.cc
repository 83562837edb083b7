// The file page's writes in the real program: saving with ETags and the size limit, new folders,
// moves and deletions, and who may write where.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/http/test_util.h"
#include "research/internal/teamfs/fs.h"
#include "research/cmd/dovreld/teamfiles/teamfiles_testing.h"

namespace dovrel::dovreld::teamfiles {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::answer;
using testing::stalledPut;
using testing::json;

class Writes : public testing::ProgramTest {
 protected:
  answer send(const std::string& method, const std::string& target, std::optional<std::string> body,
              base::http::Headers headers = {}, const std::string& token = "") {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + target, .headers = std::move(headers)};
    req.headers.Set("Authorization", "Bearer " + (token.empty() ? seed.owner_token : token));
    req.body = std::move(body);
    auto got = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << target << ": " << got.error().message();
    if (!got) return {};
    return {got->status, got->headers, got->body};
  }
  answer save(const std::string& path, const std::string& body, base::http::Headers headers = {}) {
    return send("PUT", "/dovrel/api/fs/file?path=" + path, body, std::move(headers));
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root + "/projects/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sends a raw request to the program and returns the status line and headers it answered,
  // or "" when it closed without an answer.
  std::string rawExchange(const std::string& request, bool chunkedBody, size_t bodySize) {
    return python(R"(
import socket, sys
host, port = sys.argv[1].rsplit(':', 1)
s = socket.create_connection((host, int(port)), timeout=60)
s.sendall(sys.argv[2].encode())
if sys.argv[3] == '1':
    left = int(sys.argv[4])
    try:
        while left > 0:
            n = min(left, 65536)
            s.sendall(b'%x\r\n' % n + b'x' * n + b'\r\n')
            left -= n
        s.sendall(b'0\r\n\r\n')
    except OSError:
        pass
got = b''
try:
    while b'\r\n\r\n' not in got:
        b = s.recv(65536)
        if not b:
            break
        got += b
except OSError:
    pass
print(got.split(b'\r\n')[0].decode())
)",
                  {addr, request, chunkedBody ? "1" : "0", std::to_string(bodySize)});
  }
  // Returns the temporary files of saves in the projects folder dir.
  std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    auto names = base::ReadDirNames(root + "/projects/" + dir);
    EXPECT_TRUE(names) << dir;
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (name.ends_with(".dovrel-tmp")) out.push_back(name);
    }
    return out;
  }
  std::string putHead(const std::string& target, const std::string& length) {
    return "PUT " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + seed.owner_token + "\r\n" +
           length + "\r\n";
  }
};

TEST_F(Writes, SaveComparesTheETagTheEditorOpenedWith) {
  const std::string path = "demo/code/dev-1/a/c.txt";
  const std::string etag = owner("/dovrel/api/fs/raw/" + path).headers.Get("ETag");
  ASSERT_THAT(etag, ::testing::MatchesRegex("\"[0-9]+-3\""));

  // What a compressing proxy hands the browser: the weak form with its marker.
  base::http::Headers weak;
  weak.Set("If-Match", "W/" + etag.substr(0, etag.size() - 1) + "-gzip\"");
  answer saved = save(path, "edited", weak);
  ASSERT_EQ(saved.status, 200) << saved.body;
  json w = saved.value();
  EXPECT_EQ(w["path"], path);
  EXPECT_EQ(w["size"], 6);
  EXPECT_EQ(w["created"], false);
  EXPECT_THAT(w["mtime"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  EXPECT_EQ(w["etag"], owner("/dovrel/api/fs/raw/" + path).headers.Get("ETag"));
  EXPECT_EQ(read(path), "edited");

  // The session changed the file since: the stale ETag is refused and its change stays.
  base::http::Headers stale;
  stale.Set("If-Match", etag);
  answer refused = save(path, "lost", stale);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "changed_on_disk");
  EXPECT_EQ(refused.message(), path + " 在你打开之后被改过（可能是会话改的）。");
  EXPECT_EQ(read(path), "edited");

  base::http::Headers createOnly;
  createOnly.Set("If-None-Match", "*");
  EXPECT_EQ(save(path, "x", createOnly).code(), "exists");
  base::http::Headers notStar;
  notStar.Set("If-None-Match", etag);
  EXPECT_EQ(save(path, "again", notStar).status, 200);
  answer fresh = save("demo/code/dev-1/a/fresh.txt", "new", createOnly);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.value()["created"], true);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/projects/demo/code/dev-1/a/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(Writes, SaveTakesTenMebibytesAndNotOneByteMore) {
  const std::string path = "demo/code/dev-1/top.txt";
  const std::string target = "/dovrel/api/fs/file?path=" + path;
  answer full = save(path, std::string(kSaveLimit, 'a'));
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.value()["size"], kSaveLimit);

  // Declared too long: answered without asking for the body.
  EXPECT_THAT(rawExchange(putHead(target, "Content-Length: 10485761\r\nExpect: 100-continue\r\n"), false, 0),
              StartsWith("HTTP/1.1 413"));
  // Counted: the body has no declared length.
  EXPECT_THAT(rawExchange(putHead(target, "Transfer-Encoding: chunked\r\n"), true, kSaveLimit + 1),
              StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(read(path), std::string(kSaveLimit, 'a'));
  answer over = save(path, std::string(kSaveLimit + 1, 'b'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.code(), "too_large");
  EXPECT_EQ(over.message(), "文件超过 10 MB，请用上传。");
  auto names = base::ReadDirNames(root + "/projects/demo/code/dev-1");
  ASSERT_TRUE(names) << names.error().message();
  for (const std::string& name : *names) {
    EXPECT_THAT(name, Not(HasSubstr("dovrel-tmp"))) << "no temporary file is left";
  }
}

TEST_F(Writes, AStalledLargeSaveHoldsNoLockOfItsPathOrOfPathsThatShareIt) {
  const std::string dir = "demo/code/dev-1";
  const std::string path = dir + "/big.txt";
  touch(path, "before");
  // A path whose lock is the same mutex as the stalled save's.
  std::string neighbour;
  for (int i = 0; neighbour.empty(); ++i) {
    std::string p = dir + "/n" + std::to_string(i) + ".txt";
    if (teamfs::lockOrder({p}) == teamfs::lockOrder({path})) neighbour = p;
  }

  // 2 MiB of a 5 MiB body arrive, then nothing: the save is copying its body.
  auto stalled = stalledPut(addr, "/dovrel/api/fs/file?path=" + path, seed.owner_token, 5 << 20, 2 << 20);
  ASSERT_TRUE(stalled->ok());
  ASSERT_TRUE(base::Eventually([&] { return temporaries(dir).size() == 1; }));

  // Saves of the same path and of the neighbour are served while it waits.
  answer same = save(path, "other");
  EXPECT_EQ(same.status, 200) << same.body;
  answer beside = save(neighbour, "beside");
  EXPECT_EQ(beside.status, 200) << beside.body;
  EXPECT_FALSE(stalled->Readable()) << "the stalled save is still waiting for its body";
  EXPECT_EQ(read(path), "other");
  EXPECT_EQ(read(neighbour), "beside");

  // The client goes away: its save ends without touching the file.
  stalled.reset();
  EXPECT_TRUE(base::Eventually([&] { return temporaries(dir).empty(); }));
  EXPECT_EQ(read(path), "other");
}

TEST_F(Writes, ASaveSeesWhatChangedOnDiskWhileItsBodyArrived) {
  const std::string path = "demo/code/dev-1/a/c.txt";
  const std::string etag = owner("/dovrel/api/fs/raw/" + path).headers.Get("ETag");
  ASSERT_FALSE(etag.empty());
  struct {
    std::string path, condition, code;
  } cases[] = {
      // The session edits the file the page opened.
      {path, "If-Match: " + etag, "changed_on_disk"},
      // The session makes the file the page creates.
      {"demo/code/dev-1/a/made.txt", "If-None-Match: *", "exists"},
  };
  for (const auto& c : cases) {
    base::http::testing::RawConn conn(addr);
    ASSERT_TRUE(conn.ok());
    const size_t size = 3 << 20;
    conn.Send("PUT /dovrel/api/fs/file?path=" + c.path + " HTTP/1.1\r\nHost: " + addr +
              "\r\nAuthorization: Bearer " + seed.owner_token + "\r\n" + c.condition +
              "\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
              std::string(2 << 20, 'p'));
    ASSERT_TRUE(base::Eventually([&] { return temporaries("demo/code/dev-1/a").size() == 1; })) << c.path;
    write("projects/" + c.path, "session");
    conn.Send(std::string(size - (2 << 20), 'p'));
    const std::string got = conn.ReadAll();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 409 ")) << c.path;
    EXPECT_THAT(got, HasSubstr("\"code\":\"" + c.code + "\"")) << c.path;
    const std::string after = read(c.path);
    EXPECT_EQ(after.substr(0, 16), "session") << c.path << ": " << after.size() << " bytes";
    EXPECT_THAT(temporaries("demo/code/dev-1/a"), ::testing::IsEmpty()) << c.path;
  }
}

TEST_F(Writes, StalledBodiesHoldNoHandlerNoLockAndOnlyTheirCallersShare) {
  // A member with a work copy of their own, allowed four bodies on the way at once.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/demo/code/mem-1", 0755));
  registerCopy("mem-1", seed.issues[1].id, seed.member.id, std::nullopt, "");
  extraEnv = {"DOVRELD_BODY_SHARE=4"};
  start(root);
  ASSERT_FALSE(HasFatalFailure());
  // The member has been vouched for: their bodies have a share of their own.
  ASSERT_EQ(get("/dovrel/api/whoami", seed.member_token).status, 200);

  // 600 saves into the member's copy (as many lock buckets as there are) stop after 70 KB of
  // their 200 KB, a body the server reads whole before the handler runs.
  std::vector<std::unique_ptr<base::http::testing::RawConn>> stalled;
  for (int i = 0; i < 600; ++i) {
    auto c = stalledPut(addr, "/dovrel/api/fs/file?path=demo/code/mem-1/f" + std::to_string(i) + ".txt",
                        seed.member_token, 200000, 70000);
    ASSERT_TRUE(c->ok());
    stalled.push_back(std::move(c));
  }

  // Everyone else is served at once: the health route, the owner's whoami and a save.
  EXPECT_EQ(get("/dovrel/healthz", "").status, 200);
  EXPECT_EQ(owner("/dovrel/api/whoami").status, 200);
  answer saved = save("demo/code/dev-1/top.txt", "saved");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read("demo/code/dev-1/top.txt"), "saved");

  // The member's four bodies wait without an answer; the rest were refused.
  auto answered = [&] {
    size_t n = 0;
    for (auto& c : stalled) n += c->Readable() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(base::Eventually([&] { return answered() >= 596; }));
  EXPECT_EQ(answered(), 596u);
  for (auto& c : stalled) {
    if (c->Readable()) {
      EXPECT_THAT(c->ReadAll(), StartsWith("HTTP/1.1 503 ")) << "refused at once";
    }
  }
  for (int i = 0; i < 600; ++i) {
    EXPECT_NE(::access((root + "/projects/demo/code/mem-1/f" + std::to_string(i) + ".txt").c_str(), F_OK), 0) << i;
  }
}

TEST_F(Writes, MadeUpCredentialsShareOnePoolAndCannotTakeTheOwnersSave) {
  start(root);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(owner("/dovrel/api/whoami").status, 200);

  // 300 saves of 10 MiB, each with a token of its own that no one vouched for, stop after 1 MiB:
  // as callers of their own they would fill all the memory bodies may hold.
  std::vector<std::unique_ptr<base::http::testing::RawConn>> stalled;
  for (int i = 0; i < 300; ++i) {
    auto c = stalledPut(addr, "/dovrel/api/fs/file?path=demo/code/dev-1/f" + std::to_string(i) + ".txt",
                        "made-up-" + std::to_string(i), 10485760, 1 << 20);
    ASSERT_TRUE(c->ok());
    stalled.push_back(std::move(c));
  }

  // The owner's 1 MiB save, the health route and whoami are served at once.
  const auto begin = std::chrono::steady_clock::now();
  answer saved = save("demo/code/dev-1/top.txt", std::string(1 << 20, 's'));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(get("/dovrel/healthz", "").status, 200);
  EXPECT_EQ(owner("/dovrel/api/whoami").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(read("demo/code/dev-1/top.txt"), std::string(1 << 20, 's'));
  // Most of the made-up callers were refused.
  size_t refused = 0;
  for (auto& c : stalled) refused += c->Readable() ? 1 : 0;
  EXPECT_GT(refused, 250u);
}

TEST_F(Writes, APeerHoldingEveryConnectionShutsNoOneOut) {
  extraEnv = {"DOVRELD_MAX_CONNECTIONS=100"};
  start(root);
  ASSERT_FALSE(HasFatalFailure());

  // One peer takes every connection and more: half asked the health route once and stay idle,
  // half never send a byte.
  std::vector<std::unique_ptr<base::http::testing::RawConn>> held;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<base::http::testing::RawConn>(addr);
    c->Send("GET /dovrel/healthz HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    EXPECT_THAT(c->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<base::http::testing::RawConn>(addr));

  // Everyone else is still served.
  for (int round = 0; round < 3; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/dovrel/healthz", "").status, 200);
    EXPECT_EQ(owner("/dovrel/api/whoami").status, 200);
    answer saved = save("demo/code/dev-1/top.txt", "saved " + std::to_string(round));
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<base::http::testing::RawConn>(addr));
  }
}

TEST_F(Writes, OnlyWorkCopiesAreWritableAndOnlyByTheirOwners) {
  const std::string copyDir = "工作副本目录本身不能在这里删除、改名或替换；删除工作副本请到 issue 页面。";
  const std::string elsewhere = "这里只能看不能改：只有工作副本（code/<副本>/）里的文件可以在页面上修改。";
  struct {
    std::string method, target, token;
    int status;
    std::string code, message;
  } cases[] = {
      {"PUT", "/dovrel/api/fs/file?path=demo/code/main/x", "", 403, "read_only", elsewhere},
      {"PUT", "/dovrel/api/fs/file?path=demo/docs/x", "", 403, "read_only", elsewhere},
      {"PUT", "/dovrel/api/fs/file?path=demo/project.yaml", "", 403, "read_only", elsewhere},
      {"PUT", "/dovrel/api/fs/file?path=demo/code/dev-1", "", 403, "read_only", copyDir},
      {"DELETE", "/dovrel/api/fs/entry?path=demo/code/dev-1", "", 403, "read_only", copyDir},
      {"PUT", "/dovrel/api/fs/file?path=demo/code/gone/x", "", 404, "not_found", "工作副本 demo/code/gone 不存在。"},
      {"PUT", "/dovrel/api/fs/file", "", 400, "invalid_request", "缺少路径。"},
      {"POST", "/dovrel/api/fs/mkdir?path=demo/code/dev-1/../main/x", "", 400, "invalid_request",
       "路径无效：\"demo/code/dev-1/../main/x\"。"},
      {"PUT", "/dovrel/api/fs/file?path=demo/code/dev-1/data/x", "", 403, "read_only",
       "demo/code/dev-1/data/x 的路径里有链接，不能通过链接写入。"},
      {"PUT", "/dovrel/api/fs/file?path=demo/code/dev-1/x", seed.member_token, 403, "read_only",
       "只能改你自己的工作副本。"},
      {"DELETE", "/dovrel/api/fs/entry?path=demo/code/dev-1/top.txt", seed.member_token, 403, "read_only",
       "只能改你自己的工作副本。"},
      {"PUT", "/dovrel/api/fs/file?path=demo/code/dev-1/a", "", 400, "invalid_request", "demo/code/dev-1/a 是文件夹。"},
      {"DELETE", "/dovrel/api/fs/entry?path=demo/code/dev-1/gone", "", 404, "not_found", "没有 demo/code/dev-1/gone。"},
      {"POST", "/dovrel/api/fs/mkdir?path=demo/code/dev-1/a", "", 409, "exists", "demo/code/dev-1/a 已经存在。"},
  };
  for (const auto& c : cases) {
    answer a = send(c.method, c.target, "x", {}, c.token);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.target;
    EXPECT_EQ(a.message(), c.message) << c.target;
  }
  EXPECT_EQ(read("demo/code/dev-1/top.txt"), "top");
}

TEST_F(Writes, FoldersMovesAndDeletionsStayInOneCopy) {
  answer made = send("POST", "/dovrel/api/fs/mkdir?path=demo/code/dev-1/new", std::nullopt);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.value(), json({{"path", "demo/code/dev-1/new"}}));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/projects/demo/code/dev-1/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  auto move = [&](const std::string& from, const std::string& to) {
    return send("POST", "/dovrel/api/fs/move", json({{"from", from}, {"to", to}}).dump());
  };
  struct {
    std::string from, to;
    int status;
    std::string code, message;
  } refused[] = {
      {"demo/code/dev-1/a", "demo/code/helper-dev-2/a", 400, "invalid_request", "只能在同一个工作副本里移动。"},
      {"demo/code/dev-1/a", "demo/code/dev-1/a", 400, "invalid_request", "新位置和原来一样。"},
      {"demo/code/dev-1/a/c.txt", "demo/code/dev-1/top.txt", 409, "exists", "demo/code/dev-1/top.txt 已经存在。"},
      {"demo/code/dev-1/a", "demo/code/dev-1/a/b/a", 400, "invalid_request", "不能把文件夹移到它自己里面。"},
      {"demo/code/dev-1/gone", "demo/code/dev-1/x", 404, "not_found", "没有 demo/code/dev-1/gone。"},
      {"demo/code/main/README.md", "demo/code/dev-1/x", 403, "read_only",
       "这里只能看不能改：只有工作副本（code/<副本>/）里的文件可以在页面上修改。"},
      {"demo/code/dev-1/a", "demo/code/dev-1", 403, "read_only",
       "工作副本目录本身不能在这里删除、改名或替换；删除工作副本请到 issue 页面。"},
  };
  for (const auto& c : refused) {
    answer a = move(c.from, c.to);
    EXPECT_EQ(a.status, c.status) << c.from << " -> " << c.to << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.from;
    EXPECT_EQ(a.message(), c.message) << c.from;
  }
  answer moved = move("demo/code/dev-1/a", "demo/code/dev-1/new/a");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.value(), json({{"from", "demo/code/dev-1/a"}, {"to", "demo/code/dev-1/new/a"}}));
  EXPECT_EQ(read("demo/code/dev-1/new/a/b/new.txt"), "new");

  answer gone = send("DELETE", "/dovrel/api/fs/entry?path=demo/code/dev-1/new", std::nullopt);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.value(), json({{"path", "demo/code/dev-1/new"}}));
  EXPECT_FALSE(base::Stat(root + "/projects/demo/code/dev-1/new"));
  // The link into the cache goes, what it leads to stays.
  EXPECT_EQ(send("DELETE", "/dovrel/api/fs/entry?path=demo/code/dev-1/data", std::nullopt).status, 200);
  EXPECT_TRUE(base::Stat(root + "/dvc/files/md5/ab/cdef"));
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
