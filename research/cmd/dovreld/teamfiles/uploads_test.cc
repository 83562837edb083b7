// Resumable uploads: in the real program (chunks, resuming, placing, the list, the staging
// folder) and in process for the clean-up, whose clock the test sets.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/http/test_util.h"
#include "research/cmd/dovreld/teamfiles/teamfiles_testing.h"

namespace dovrel::dovreld::teamfiles {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::answer;
using testing::stalledPut;
using testing::json;

constexpr std::string_view kGone = "没有这个上传（可能已经完成、取消，或超过 24 小时被清理）。";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets a file's modification time to t.
void setTime(const std::string& path, base::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class Uploads : public testing::ProgramTest {
 protected:
  answer send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
              const std::string& token = "") {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + target};
    req.headers.Set("Authorization", "Bearer " + (token.empty() ? seed.owner_token : token));
    req.body = std::move(body);
    auto got = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << target << ": " << got.error().message();
    if (!got) return {};
    return {got->status, got->headers, got->body};
  }
  answer create(const std::string& path, const std::string& size, bool overwrite = false,
                const std::string& token = "") {
    return send("POST", "/dovrel/api/fs/uploads",
                "{\"path\":\"" + path + "\",\"size\":" + size + ",\"overwrite\":" + (overwrite ? "true" : "false") + "}",
                token);
  }
  answer chunk(const std::string& id, const std::string& offset, const std::string& bytes) {
    return send("PUT", "/dovrel/api/fs/uploads/" + id + (offset.empty() ? "" : "?offset=" + offset), bytes);
  }
  int64_t received(const std::string& id) { return send("GET", "/dovrel/api/fs/uploads/" + id).value()["received"]; }
  // Sends a chunk's head and the bytes given, then: "cut" closes the connection, "chunked" sends
  // the bytes as one chunk of a body without a declared length. Returns the answer's first line.
  std::string rawChunk(const std::string& id, int64_t offset, const std::string& head, const std::string& bytes,
                       const std::string& mode) {
    const std::string request = "PUT /dovrel/api/fs/uploads/" + id + "?offset=" + std::to_string(offset) +
                                " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + seed.owner_token +
                                "\r\n" + head + "\r\n";
    return python(R"(
import socket, sys
host, port = sys.argv[1].rsplit(':', 1)
s = socket.create_connection((host, int(port)), timeout=60)
data = sys.argv[3].encode()
s.sendall(sys.argv[2].encode())
if sys.argv[4] == 'cut':
    s.sendall(data)
    s.close()
    sys.exit(0)
s.sendall(b'%x\r\n' % len(data) + data + b'\r\n0\r\n\r\n')
got = b''
while b'\r\n\r\n' not in got:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(got.split(b'\r\n')[0].decode())
)",
                  {addr, request, bytes, mode});
  }
  std::string staging() const { return home + "/.cache/dovrel-uploads"; }
};

TEST_F(Uploads, ChunksResumeAfterABreakAndLandInPlace) {
  // 200,000 bytes that differ along the way, so that a chunk at a wrong offset would show.
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  content.resize(200000);
  answer made = create("demo/code/dev-1/a/big.bin", "200000");
  ASSERT_EQ(made.status, 201) << made.body;
  json u = made.value();
  const std::string id = u["id"];
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(u, json({{"id", id}, {"path", "demo/code/dev-1/a/big.bin"}, {"size", 200000}, {"received", 0},
                     {"chunk_size", 33554432}}));
  // The staging folder in the home: .cache private, the folder itself for the group.
  EXPECT_EQ(modeOf(home + "/.cache"), 0700u);
  EXPECT_EQ(modeOf(staging()), 02770u);
  EXPECT_EQ(modeOf(staging() + "/" + id + ".part"), 0600u);
  EXPECT_EQ(modeOf(staging() + "/" + id + ".json"), 0600u);
  EXPECT_THAT(readFile(staging() + "/" + id + ".json"),
              MatchesRegex(R"(\{"path":"demo/code/dev-1/a/big\.bin","size":200000,"overwrite":false,"created_at":"[0-9T:.-]+Z"\})"));

  answer first = chunk(id, "0", content.substr(0, 10));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.value()["received"], 10);
  for (std::string offset : {"0", "", "11", "ten"}) {
    answer wrong = chunk(id, offset, "x");
    EXPECT_EQ(wrong.status, 409) << offset;
    EXPECT_EQ(wrong.code(), "offset_mismatch");
    EXPECT_EQ(wrong.message(), "已经收到 10 字节，请从那里继续。");
    EXPECT_EQ(wrong.value()["error"]["details"], json({{"received", 10}}));
  }

  // The connection breaks in the middle of a chunk: what arrived stays, and the page goes on
  // from there.
  EXPECT_EQ(rawChunk(id, 10, "Content-Length: 150000\r\n", content.substr(10, 100000), "cut"), "");
  ASSERT_TRUE(base::Eventually([&] { return received(id) == 100010; })) << received(id);
  answer early = send("POST", "/dovrel/api/fs/uploads/" + id + "/finish");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.code(), "upload_incomplete");
  EXPECT_EQ(early.message(), "还没传完：100010 / 200000 字节。");
  EXPECT_EQ(early.value()["error"]["details"], json({{"received", 100010}}));
  EXPECT_EQ(chunk(id, "100010", content.substr(100010, 99980)).status, 200);

  // 10 bytes missing: a chunk that declares 11 is refused whole; one that does not declare its
  // length gives its first 10.
  answer declared = chunk(id, "199990", content.substr(199990) + "!");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.message(), "这一块最多 10 字节。");
  EXPECT_EQ(received(id), 199990);
  EXPECT_THAT(rawChunk(id, 199990, "Transfer-Encoding: chunked\r\n", content.substr(199990) + "!", "chunked"),
              StartsWith("HTTP/1.1 413"));
  answer listed = send("GET", "/dovrel/api/fs/uploads");
  ASSERT_EQ(listed.value()["uploads"].size(), 1u);
  EXPECT_EQ(listed.value()["uploads"][0]["received"], 200000);

  answer done = send("POST", "/dovrel/api/fs/uploads/" + id + "/finish");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.value()["size"], 200000);
  EXPECT_EQ(done.value()["created"], false);
  const std::string placed = root + "/projects/demo/code/dev-1/a/big.bin";
  EXPECT_TRUE(readFile(placed) == content);
  EXPECT_EQ(modeOf(placed), 0660u);
  EXPECT_EQ(base::ReadDirNames(staging())->size(), 0u);
  EXPECT_EQ(send("POST", "/dovrel/api/fs/uploads/" + id + "/finish").message(), kGone);
}

TEST_F(Uploads, CreateAndIdRefusals) {
  touch("demo/code/dev-1/exists.txt", "old");
  struct {
    std::string path, size;
    int status;
    std::string code, message;
  } cases[] = {
      {"demo/code/main/x", "1", 403, "read_only",
       "这里只能看不能改：只有工作副本（code/<副本>/）里的文件可以在页面上修改。"},
      {"demo/code/dev-1/exists.txt", "1", 409, "exists", "demo/code/dev-1/exists.txt 已经存在。"},
      {"demo/code/dev-1/a", "1", 400, "invalid_request", "demo/code/dev-1/a 是文件夹。"},
      {"demo/code/dev-1/x", "-1", 400, "invalid_request", "文件大小无效。"},
      {"demo/code/dev-1/x", "1.5", 400, "invalid_request", ""},
      {"demo/code/dev-1/x", "\"10\"", 400, "invalid_request", ""},
      {"demo/code/dev-1/x", "1e3", 400, "invalid_request", ""},
  };
  for (const auto& c : cases) {
    answer a = create(c.path, c.size);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.size << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.size;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message) << c.size;
    }
  }

  // An empty file needs no chunk; overwrite replaces and keeps the old file's mode.
  ASSERT_EQ(::chmod((root + "/projects/demo/code/dev-1/exists.txt").c_str(), 0640), 0);
  const std::string id = create("demo/code/dev-1/exists.txt", "0", true).value()["id"];
  EXPECT_EQ(send("POST", "/dovrel/api/fs/uploads/" + id + "/finish").status, 200);
  EXPECT_EQ(readFile(root + "/projects/demo/code/dev-1/exists.txt"), "");
  EXPECT_EQ(modeOf(root + "/projects/demo/code/dev-1/exists.txt"), 0640u);

  const std::string other = create("demo/code/dev-1/other.bin", "3").value()["id"];
  std::string upper = other;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/dovrel/api/fs/uploads/" + upper},
           {"PUT", "/dovrel/api/fs/uploads/" + upper + "?offset=0"},
           {"POST", "/dovrel/api/fs/uploads/" + upper + "/finish"},
           {"DELETE", "/dovrel/api/fs/uploads/" + upper},
           {"GET", "/dovrel/api/fs/uploads/" + other.substr(1)},
       }) {
    answer a = send(method, target, method == "PUT" ? std::optional<std::string>("abc") : std::nullopt);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.message(), kGone) << target;
  }
  EXPECT_EQ(send("DELETE", "/dovrel/api/fs/uploads/" + other).value(), json({{"id", other}}));
  EXPECT_EQ(send("GET", "/dovrel/api/fs/uploads/" + other).status, 404);
  EXPECT_EQ(base::ReadDirNames(staging())->size(), 0u);
}

TEST_F(Uploads, AMemberSeesAndTouchesOnlyUploadsIntoTheirOwnCopies) {
  // The member has a copy of their own beside the owner's.
  touch("demo/code/mem-3/keep.txt");
  registerCopy("mem-3", seed.issues[1].id, seed.member.id, std::nullopt, "");
  const std::string& member = seed.member_token;
  answer o = create("demo/code/dev-1/owners.bin", "3");
  answer m = create("demo/code/mem-3/mine.bin", "3", false, member);
  ASSERT_EQ(o.status, 201) << o.body;
  ASSERT_EQ(m.status, 201) << m.body;
  const std::string ownerID = o.value()["id"], memberID = m.value()["id"];

  // The owner's upload, as the member: no bytes added, nothing deleted, nothing shown.
  struct {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string code, message;
  } refused[] = {
      {"PUT", "/dovrel/api/fs/uploads/" + ownerID + "?offset=0", "abc", 403, "read_only", "只能改你自己的工作副本。"},
      {"DELETE", "/dovrel/api/fs/uploads/" + ownerID, std::nullopt, 403, "read_only", "只能改你自己的工作副本。"},
      // Refused before anything of the upload is told.
      {"POST", "/dovrel/api/fs/uploads/" + ownerID + "/finish", std::nullopt, 403, "read_only", "只能改你自己的工作副本。"},
      {"GET", "/dovrel/api/fs/uploads/" + ownerID, std::nullopt, 404, "not_found", std::string(kGone)},
  };
  for (const auto& c : refused) {
    answer a = send(c.method, c.target, c.body, member);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.method;
    EXPECT_EQ(a.message(), c.message) << c.method;
  }
  EXPECT_EQ(readFile(staging() + "/" + ownerID + ".part"), "");
  EXPECT_TRUE(base::Stat(staging() + "/" + ownerID + ".json"));

  // The member's own upload works for the member; the list shows each caller what is theirs,
  // and the owner everything.
  EXPECT_EQ(send("PUT", "/dovrel/api/fs/uploads/" + memberID + "?offset=0", "abc", member).status, 200);
  EXPECT_EQ(send("GET", "/dovrel/api/fs/uploads/" + memberID, std::nullopt, member).value()["received"], 3);
  auto listed = [&](const std::string& token) {
    std::set<std::string> ids;
    const json list = send("GET", "/dovrel/api/fs/uploads", std::nullopt, token).value()["uploads"];
    for (const json& u : list) ids.insert(u["id"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(listed(member), std::set<std::string>{memberID});
  EXPECT_EQ(listed(seed.owner_token), (std::set<std::string>{ownerID, memberID}));
  EXPECT_EQ(send("DELETE", "/dovrel/api/fs/uploads/" + memberID, std::nullopt, member).status, 200);
  EXPECT_EQ(send("DELETE", "/dovrel/api/fs/uploads/" + ownerID).status, 200);
}

// Returns the number of CPUs this process may run on, as the program under test has them.
int usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

TEST_F(Uploads, AMembersStalledChunksTakeOnlyTheirShareOfTheHandlers) {
  // A member with a copy of their own; bodies on the way are not what is limited here.
  touch("demo/code/mem-3/keep.txt");
  registerCopy("mem-3", seed.issues[1].id, seed.member.id, std::nullopt, "");
  extraEnv = {"DOVRELD_BODY_SHARE=100000"};
  start(root);
  ASSERT_FALSE(HasFatalFailure());
  answer m = create("demo/code/mem-3/big.bin", "1000000000", false, seed.member_token);
  ASSERT_EQ(m.status, 201) << m.body;
  const std::string id = m.value()["id"];
  // The member is a caller the service knows (so the server's own shares count them as one).
  ASSERT_EQ(get("/dovrel/api/whoami", seed.member_token).status, 200);

  // More chunks than the server has handlers (64 per CPU), each past what is read ahead of its
  // handler and then silent.
  const size_t handlers = 64 * static_cast<size_t>(usableCpus());
  const size_t sent = handlers + 50, share = defaultUploadShare();
  ASSERT_EQ(share, handlers / 4);
  std::vector<std::unique_ptr<base::http::testing::RawConn>> stalled;
  for (size_t i = 0; i < sent; ++i) {
    auto c = stalledPut(addr, "/dovrel/api/fs/uploads/" + id + "?offset=0", seed.member_token, 1000000, 70000);
    ASSERT_TRUE(c->ok());
    stalled.push_back(std::move(c));
  }

  // Everyone else is served: the health route, whoami, the owner's own chunk and a JSON POST.
  EXPECT_EQ(get("/dovrel/healthz", "").status, 200);
  EXPECT_EQ(owner("/dovrel/api/whoami").status, 200);
  answer mine = create("demo/code/dev-1/mine.bin", "3");
  ASSERT_EQ(mine.status, 201) << mine.body;
  EXPECT_EQ(chunk(mine.value()["id"], "0", "abc").status, 200);

  // The member's share of chunks waits without an answer; the rest are told to come back.
  auto answered = [&] {
    size_t n = 0;
    for (auto& c : stalled) n += c->Readable() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(base::Eventually([&] { return answered() >= sent - share; })) << answered();
  EXPECT_EQ(answered(), sent - share);
  for (auto& c : stalled) {
    if (!c->Readable()) continue;
    const std::string a = c->ReadUntil("\r\n\r\n");
    EXPECT_THAT(a, StartsWith("HTTP/1.1 429 ")) << a;
    EXPECT_THAT(a, HasSubstr("Retry-After: 2\r\n")) << a;
  }
  // Its answer in the one error shape, for a client that reads on.
  answer refused = send("PUT", "/dovrel/api/fs/uploads/" + id + "?offset=0", "x", seed.member_token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code(), "too_many_requests");
  EXPECT_EQ(refused.message(), "同时在传的上传块太多，请稍后再试。");
}

TEST_F(Uploads, ASlowChunkHoldsUpOnlyItsOwnUpload) {
  touch("demo/code/mem-3/keep.txt");
  registerCopy("mem-3", seed.issues[1].id, seed.member.id, std::nullopt, "");
  answer m = create("demo/code/mem-3/slow.bin", "1000000", false, seed.member_token);
  ASSERT_EQ(m.status, 201) << m.body;
  const std::string slow = m.value()["id"];
  // The owner's uploads whose ids fell where the member's did when locks were shared by 64
  // (by the id's first byte): one to add to, one to finish, one to delete.
  auto bucket = [](const std::string& id) { return std::stoi(id.substr(0, 2), nullptr, 16) & 63; };
  std::vector<std::string> near;
  for (int i = 0; i < 2000 && near.size() < 3; ++i) {
    answer o = create("demo/code/dev-1/o" + std::to_string(i) + ".bin", "3");
    ASSERT_EQ(o.status, 201) << o.body;
    const std::string id = o.value()["id"];
    if (bucket(id) == bucket(slow)) near.push_back(id);
    else ASSERT_EQ(send("DELETE", "/dovrel/api/fs/uploads/" + id).status, 200);
  }
  ASSERT_EQ(near.size(), 3u);
  ASSERT_EQ(chunk(near[1], "0", "abc").status, 200);

  // The member's chunk stops after 70,000 of its bytes, holding its upload.
  base::http::testing::RawConn c(addr);
  ASSERT_TRUE(c.ok());
  c.Send("PUT /dovrel/api/fs/uploads/" + slow + "?offset=0 HTTP/1.1\r\nHost: " + addr +
         "\r\nAuthorization: Bearer " + seed.member_token + "\r\nContent-Length: 1000000\r\n\r\n" +
         std::string(70000, 'x'));
  ASSERT_TRUE(base::Eventually([&] { return readFile(staging() + "/" + slow + ".part").size() == 70000; }));

  // Every other upload goes on meanwhile.
  EXPECT_EQ(chunk(near[0], "0", "abc").status, 200);
  EXPECT_EQ(send("POST", "/dovrel/api/fs/uploads/" + near[1] + "/finish").status, 200);
  EXPECT_EQ(send("DELETE", "/dovrel/api/fs/uploads/" + near[2]).status, 200);
  EXPECT_FALSE(c.Readable()) << "the slow chunk was still on its way";
}

TEST_F(Uploads, TheListShowsTheHundredMostRecentlyWritten) {
  std::vector<std::string> old;
  std::set<std::string> recent;
  for (int i = 0; i < 150; ++i) {
    answer a = create("demo/code/dev-1/f" + std::to_string(i), "5");
    ASSERT_EQ(a.status, 201) << a.body;
    (i % 3 == 0 ? old.push_back(a.value()["id"]) : (void)recent.insert(a.value()["id"].get<std::string>()));
  }
  for (size_t i = 0; i < old.size(); ++i) {
    setTime(staging() + "/" + old[i] + ".part", base::Now() - std::chrono::hours(2) - std::chrono::seconds(i));
  }
  const std::string hourOld = *recent.begin();
  setTime(staging() + "/" + hourOld + ".part", base::Now() - std::chrono::hours(1));
  // Names of another form are no uploads.
  std::ofstream(staging() + "/notes.txt") << "x";
  std::ofstream(staging() + "/" + std::string(32, 'A') + ".json") << "{}";

  json list = send("GET", "/dovrel/api/fs/uploads").value()["uploads"];
  ASSERT_EQ(list.size(), 100u);
  std::set<std::string> shown;
  for (const json& u : list) shown.insert(u["id"].get<std::string>());
  EXPECT_EQ(shown, recent);
  EXPECT_EQ(list[0]["received"], 0);
  EXPECT_EQ(list[0]["size"], 5);
  // Least idle first: the one written an hour ago comes last.
  EXPECT_EQ(list[99]["id"], hourOld);
  EXPECT_GE(list[99]["idle_seconds"].get<int64_t>(), 3600);
  EXPECT_LT(list[99]["idle_seconds"].get<int64_t>(), 7200);
}

TEST_F(Uploads, AHomeOnAnotherDiskKeepsTheStagedFiles) {
  auto shm = base::MakeTempDir("/dev/shm", "fswrite-home-*");
  ASSERT_TRUE(shm);
  home = *shm;
  start(root);
  const std::string id = create("demo/code/dev-1/far.bin", "3").value()["id"];
  EXPECT_EQ(chunk(id, "0", "abc").status, 200);
  answer far = send("POST", "/dovrel/api/fs/uploads/" + id + "/finish");
  EXPECT_EQ(far.status, 500);
  EXPECT_EQ(far.code(), "internal_error");
  EXPECT_EQ(far.message(), "上传暂存区和项目文件不在同一个磁盘上，请联系管理员。");
  EXPECT_EQ(readFile(staging() + "/" + id + ".part"), "abc");
  EXPECT_TRUE(base::Stat(staging() + "/" + id + ".json"));
  EXPECT_FALSE(base::Stat(root + "/projects/demo/code/dev-1/far.bin"));
  (void)base::RemoveAll(*shm);
}

using Cleanup = testing::ServiceTest;

TEST_F(Cleanup, RemovesUploadsUntouchedForADay) {
  const std::string dir = home + "/.cache/dovrel-uploads";
  fs->cleanupUploads();  // nothing staged yet, and the folder is not made for it
  EXPECT_FALSE(base::Stat(home + "/.cache"));
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  const base::Time day = clock.at - std::chrono::hours(24);
  struct {
    std::string id;
    base::Time part, meta;
    bool stays;
  } cases[] = {
      {std::string(32, '1'), day - std::chrono::seconds(1), day - std::chrono::seconds(1), false},
      {std::string(32, '2'), day + std::chrono::seconds(1), day - std::chrono::hours(1), true},
      {std::string(32, '3'), day - std::chrono::hours(5), day + std::chrono::seconds(1), true},
      {std::string(32, '4'), clock.at - std::chrono::hours(23), clock.at - std::chrono::hours(23), true},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/" + c.id + ".part") << "x";
    std::ofstream(dir + "/" + c.id + ".json") << "{}";
    setTime(dir + "/" + c.id + ".part", c.part);
    setTime(dir + "/" + c.id + ".json", c.meta);
  }
  std::ofstream(dir + "/keep.txt") << "x";
  setTime(dir + "/keep.txt", day - std::chrono::hours(100));
  fs->cleanupUploads();
  for (const auto& c : cases) {
    EXPECT_EQ(base::Stat(dir + "/" + c.id + ".part").has_value(), c.stays) << c.id;
    EXPECT_EQ(base::Stat(dir + "/" + c.id + ".json").has_value(), c.stays) << c.id;
  }
  EXPECT_TRUE(base::Stat(dir + "/keep.txt"));
  ASSERT_EQ(Lines("fs: removed stale uploads").size(), 1u);
  EXPECT_THAT(Lines("fs: removed stale uploads")[0], ::testing::HasSubstr("count=1"));
}

}  // namespace
}  // namespace dovrel::dovreld::teamfiles
