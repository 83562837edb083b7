// Pasted images: the type by content, the size limit, multipart bodies and the stored file.
#include "research/cmd/dovreld/sessions/paste.h"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace testing;

// Eight signature bytes and then plain text: the type is read from the first bytes alone, so what
// follows need not be a valid image.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJPEG = "\xff\xd8\xff\xe0 jfif";

// Builds a form body with the boundary XyZ. Each part declares image/jpeg whatever its data is, so
// an answer of image/png can only have come from the bytes. With close false the last delimiter is
// left off and the body ends as if it had been cut.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts, bool close = true) {
  std::string body;
  for (const auto& [disposition, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
  }
  if (close) body += "--XyZ--\r\n";
  return body;
}

TEST(Paste, TypesByContent) {
  struct Case {
    std::string data, type;
  };
  // The RIFF samples hold NUL bytes, so their length is passed (4 + 4 + 8 = 16); taken from the
  // bare literal they would end after "RIFF". The WAVE sample opens with the same four bytes as
  // WebP and must still give "", so the form name at offset 8 has to count as well.
  const Case cases[] = {
      {kPNG, "image/png"},
      {kJPEG, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {"BM\x36\0\0\0", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffImage(c.data), c.type) << c.data;
}

// A body that arrives in pieces of a fixed size; each read may run a check first.
class PieceBody : public base::http::BodySource {
 public:
  // A piece of 0 stands for the whole text. The size is read from text_, not from the moved-from
  // parameter, which works because text_ is declared, and so initialized, before piece_.
  PieceBody(std::string text, size_t piece, std::function<void(size_t served)> check = nullptr)
      : text_(std::move(text)), piece_(piece == 0 ? text_.size() : piece), check_(std::move(check)) {}
  // Serves the least of the room in buf, the piece size and the rest of the text: ten bytes in
  // pieces of 7 come as 7, 3 and then 0, which marks the end. The check runs before the copy and
  // gets the bytes served so far, so it sees what the reader did with the earlier pieces.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (check_) check_(pos_);
    const size_t k = std::min({n, piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t piece_;
  std::function<void(size_t)> check_;
};

class Upload : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    term.PasteMax = 1 << 20;  // the smallest limit with whole MiB: the 413 message says 1 MB
    ownerToken = fake.AddToken(owner.id);
    // The second user belongs to the same workspace, so a 403 for this token comes from the
    // session's ownership and not from missing membership.
    fp::User other = fake.AddUser("Mira Member", "mira@example.test");
    fake.AddMember(ws.id, other.id, "member", "mira", "mira");
    otherToken = fake.AddToken(other.id);
  }

  // Posts body to the upload route of session id, in pieces of piece bytes (0: whole).
  std::pair<int, nlohmann::json> upload(const std::string& id, const std::string& token, const std::string& body,
                                        const std::string& contentType, size_t piece = 0,
                                        std::function<void(size_t)> check = nullptr) {
    base::http::Request r("POST", "/dovrel/api/sessions/" + id + "/files");
    r.SetPathValue("id", id);
    r.headers().Set("Authorization", "Bearer " + token);
    r.headers().Set("Content-Type", contentType);
    r.SetBody(body);  // the length
    // The handler draws its bytes from this source, so piece decides where the reads break.
    r.set_body_source(std::make_shared<PieceBody>(body, piece, std::move(check)));
    return answered(Route(r));
  }

  std::string ownerToken, otherToken;
};

TEST_F(Upload, ImagesAreStoredWithTheirRealTypeWithinTheLimit) {
  launchRequest req = request("--echo\n");
  const std::string id = req.session.id;
  auto l = startLive(req);
  ASSERT_TRUE(l);
  const std::string folder = svc->sessionDir("zhang", id) + "/paste";

  // A PNG declared as a JPEG named .jpg is a PNG, whatever pieces the body arrives in (the type
  // and the delimiters may straddle them).
  std::string path;
  for (size_t piece : {0, 1, 7}) {
    // The first part has another name and must be passed over. The boundary is quoted here and
    // bare in the refusals below, so both spellings are covered.
    auto [status, got] =
        upload(id, ownerToken, multipart({{"form-data; name=\"other\"", "skip me"},
                                          {"form-data; name=\"file\"; filename=\"shot.jpg\"", kPNG}}),
               "multipart/form-data; boundary=\"XyZ\"", piece);
    ASSERT_EQ(status, 201) << got << " in pieces of " << piece;
    EXPECT_EQ(got["type"], "image/png");
    EXPECT_EQ(got["size"], kPNG.size());
    path = got["path"];
    // The extension follows the sniffed type, .png, although the upload was called shot.jpg.
    EXPECT_THAT(path, MatchesRegex(folder + "/[0-9]{8}-[0-9]{6}-[0-9a-f]{4}\\.png"));
    EXPECT_EQ(base::ReadFileLimited(path, 1 << 20).value(), kPNG) << piece;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits besides the permissions, so the check
  // on the folder below also proves its setgid bit, by which new files take the folder's group.
  EXPECT_EQ(st.st_mode & 07777, 0660);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770);

  // Exactly the limit is taken whole, twice in the same second under two names.
  const std::string full = kJPEG + std::string(term.PasteMax - kJPEG.size(), 'x');
  auto [s1, first] = upload(id, ownerToken, full, "image/png");
  auto [s2, second] = upload(id, ownerToken, full, "application/octet-stream");
  ASSERT_EQ(s1, 201) << first;
  ASSERT_EQ(s2, 201) << second;
  EXPECT_EQ(first["type"], "image/jpeg");
  EXPECT_EQ(first["size"], term.PasteMax);
  EXPECT_NE(first["path"], second["path"]);

  struct Refusal {
    std::string name, token, body, contentType;
    int status;
    std::string message;
  };
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // The limit is 1 MiB and the outer limit 2 MiB. A part of 1 MiB + 1 byte still passes the outer
  // one and is refused for its own size; the 3 MiB part is cut before its closing delimiter and
  // must be reported as too large, not as malformed.
  const Refusal refusals[] = {
      {"one byte over", ownerToken, full + "x", "image/png", 413, "图片超过 1 MB。"},
      {"multipart part over", ownerToken, multipart({{"form-data; name=\"file\"", full + "x"}}), mp, 413,
       "图片超过 1 MB。"},
      {"cut by the outer limit", ownerToken,
       multipart({{"form-data; name=\"file\"", kPNG + std::string(3 << 20, 'x')}}), mp, 413, "图片超过 1 MB。"},
      {"empty", ownerToken, "", "image/png", 400, "没有收到图片。"},
      {"no file part", ownerToken, multipart({{"form-data; name=\"image\"", kPNG}}), mp, 400,
       "缺少名为 file 的图片。"},
      {"malformed multipart", ownerToken, "garbage", mp, 400, "上传内容不是有效的 multipart/form-data。"},
      {"svg", ownerToken, "<svg/>", "image/svg+xml", 400, "只支持 PNG、JPEG、GIF、WebP 图片。"},
      {"another member", otherToken, kPNG, "image/png", 403, "只有会话所属成员（zhang）可以进行这个操作。"},
  };
  for (const Refusal& c : refusals) {
    for (size_t piece : {0, 1, 7, 4093}) {
      // Bodies above 64 KiB run only whole and in pieces of 4093; byte by byte, the 1 MiB ones
      // would take over a million reads each.
      if (piece != 0 && piece < 4093 && c.body.size() > 1 << 16) continue;
      auto [st2, body] = upload(id, c.token, c.body, c.contentType, piece);
      EXPECT_EQ(st2, c.status) << c.name << " in pieces of " << piece << " " << body;
      EXPECT_EQ(body["message"], c.message) << c.name << " in pieces of " << piece;
    }
  }
  // Five files are the accepted uploads so far: three PNGs from the loop over piece sizes and two
  // JPEGs of full size.
  EXPECT_EQ(base::ReadDirNames(folder).value().size(), 5u) << "a refused upload left a file";

  l->stop("manual", 100ms);
  // Waits for the end to be complete, so that the next upload cannot still meet a running session.
  l->awaitSettled(std::chrono::steady_clock::time_point::max());
  auto [st3, ended] = upload(id, ownerToken, kPNG, "image/png");
  EXPECT_EQ(st3, 409) << ended;
  EXPECT_EQ(ended["code"], "session_not_running");
}

TEST_F(Upload, AnImageGoesToDiskWhileItArrives) {
  launchRequest req = request("--echo\n");
  auto l = startLive(req);
  ASSERT_TRUE(l);
  const std::string folder = svc->sessionDir("zhang", req.session.id) + "/paste";
  // An image of exactly the limit; three quarters in, at least half of it must be in its file.
  const std::string image = kPNG + std::string(term.PasteMax - kPNG.size(), 'x');
  // -1 means not measured yet. The check sets it to 0 before adding up file sizes, so it measures
  // once, at the first read with three quarters served.
  int64_t onDiskMidway = -1;
  auto check = [&](size_t served) {
    if (served < image.size() * 3 / 4 || onDiskMidway >= 0) return;
    onDiskMidway = 0;
    // A folder that cannot be listed counts as empty, which leaves 0 and fails the expectation
    // below.
    for (const std::string& name : base::ReadDirNames(folder).value_or(std::vector<std::string>{})) {
      struct stat st {};
      if (::stat((folder + "/" + name).c_str(), &st) == 0) onDiskMidway += st.st_size;
    }
  };
  auto [status, got] = upload(req.session.id, ownerToken, image, "image/png", 4096, check);
  ASSERT_EQ(status, 201) << got;
  // At 786432 of 1048576 bytes served, 524288 must be on disk; the quarter between leaves room for
  // buffers on the way.
  EXPECT_GE(onDiskMidway, static_cast<int64_t>(image.size() / 2));
  EXPECT_EQ(base::ReadFileLimited(got["path"].get<std::string>(), 2 << 20).value(), image);

  // A type refused, or a size over the limit, only once the end is known, leaves nothing behind.
  auto [over, overBody] = upload(req.session.id, ownerToken, image + "x", "image/png", 4096);
  EXPECT_EQ(over, 413) << overBody;
  // The one file is the image accepted above.
  EXPECT_EQ(base::ReadDirNames(folder).value().size(), 1u);
  l->stop("manual", 100ms);
  l->awaitSettled(std::chrono::steady_clock::time_point::max());
}

TEST(Paste, AFailedWriteLeavesNoFile) {
  dovreld::testing::TempDir tmp;
  // No parent folder of the paste folder's parent: creation fails.
  auto r = writePaste(tmp.path() + "/missing/sessions/x/paste", "png", kPNG, base::Now());
  EXPECT_FALSE(r);
  // A file in the way of the paste folder.
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/s/x", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/s/x/paste", "", 0600));
  EXPECT_FALSE(writePaste(tmp.path() + "/s/x/paste", "png", kPNG, base::Now()));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
