/*
 * Drives ZipWriter through its public calls and judges the result with a reader that shares no
 * code with it, Python's zipfile. The fixture collects the archive in a file of a temporary
 * folder; tests about failures or memory use sinks of their own. Archives meant to be whole go
 * through adding, Close and closing the stream before Python reads them. The other tests check
 * that a failed sink, an overlong name or a full directory ends the archive.
 */
#include "research/internal/teamfs/zip.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/random.h"
#include "base/sanitizer.h"

namespace dovrel::teamfs {
namespace {

// Checks an archive with Python's zipfile and reports its entries as JSON.
nlohmann::json inspect(const std::string& path) {
  // Python sees path as sys.argv[1]. testzip reads every entry and names the first with a bad
  // checksum, so "bad" is null when all hold. Details cover the first eight entries and data under
  // 64 bytes, which keeps the output small for an archive of many thousands; "count" still covers
  // all.
  base::ProcessSpec spec;
  spec.argv = {"python3", "-c", R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print(json.dumps({"bad": bad, "entries": [
    {"name": i.filename, "stored": i.compress_type == zipfile.ZIP_STORED, "utf8": bool(i.flag_bits & 0x800),
     "time": list(i.date_time), "size": i.file_size, "data": z.read(i).decode("latin-1") if i.file_size < 64 else ""}
    for i in z.infolist()[:8]], "count": len(z.infolist())}))
)", path};
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto run = base::Run(base::Context::Background(), spec);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  // A null value, which the callers' is_object check catches before they index into it.
  if (!run) return nullptr;
  return nlohmann::json::parse(run->stdout_text);
}

// Returns whether Python's zipfile takes path for an archive.
bool opens(const std::string& path) {
  base::ProcessSpec spec;
  spec.argv = {"python3", "-c", "import sys, zipfile; print(zipfile.is_zipfile(sys.argv[1]))", path};
  spec.stdout_to = base::Output::Capture();
  auto run = base::Run(base::Context::Background(), spec);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  // is_zipfile looks for the record that ends the central directory, so an archive whose end was
  // never written gives False even when its entries are good.
  return run && run->stdout_text == "True\n";
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the service: a compressor's state per entry would otherwise go back to the system
    // and come again for every entry.
    base::HoldFreedMemory(size_t{32} << 20);
    dir = *base::MakeTempDir("", "teamfs-zip-*");
    out.open(dir + "/out.zip", std::ios::binary);
  }
  void TearDown() override { (void)base::RemoveAll(dir); }

  std::unique_ptr<ZipWriter> writer(size_t maxDirectory = kMaxZipDirectory) {
    auto w = ZipWriter::Open(
        [this](std::string_view b) {
          out.write(b.data(), static_cast<std::streamsize>(b.size()));
          return base::Ok();
        },
        maxDirectory);
    EXPECT_TRUE(w);
    return std::move(*w);
  }
  // Writes data to a scratch file and adds it. A declared size of 0 or more replaces the one fstat
  // read, which imitates a file that changed between being measured and being copied.
  base::Status addFile(ZipWriter& w, const std::string& name, const std::string& data, off_t declared = -1) {
    std::string path = dir + "/src";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    auto fd = base::Open(path, O_RDONLY);
    struct stat st {};
    ::fstat(fd->get(), &st);
    if (declared >= 0) st.st_size = declared;
    return w.AddFile(base::Context::Background(), name, fd->get(), st);
  }

  std::string dir;
  std::ofstream out;
};

TEST_F(ZipTest, FoldersAreStoredFilesDeflatedNamesUTF8) {
  auto w = writer();
  ASSERT_TRUE(w->AddDir("b/"));
  ASSERT_TRUE(addFile(*w, "b/x.csv", "a,b\n1,2\n"));
  ASSERT_TRUE(addFile(*w, "数据 v1.txt", "数据"));
  // A file that shrank after its size was read holds its real bytes; one that grew, the bytes up
  // to the size read.
  ASSERT_TRUE(addFile(*w, "short", "abc", 5));
  ASSERT_TRUE(addFile(*w, "long", "abcdefgh", 5));
  ASSERT_TRUE(w->Close());
  // The stream buffers, so Python could miss the tail of the archive if it were still open.
  out.close();

  EXPECT_TRUE(opens(dir + "/out.zip"));
  nlohmann::json z = inspect(dir + "/out.zip");
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["bad"].is_null());
  ASSERT_EQ(z["count"], 5);
  auto e = z["entries"];
  EXPECT_EQ(e[0]["name"], "b/");
  EXPECT_TRUE(e[0]["stored"]);
  EXPECT_EQ(e[0]["time"], nlohmann::json({1980, 1, 1, 0, 0, 0}));  // the format's earliest: no time
  EXPECT_EQ(e[1]["name"], "b/x.csv");
  EXPECT_FALSE(e[1]["stored"]);
  EXPECT_EQ(e[1]["data"], "a,b\n1,2\n");
  // The source file was written just now; a year of 1980 would mean its time got lost.
  EXPECT_GT(e[1]["time"][0].get<int>(), 2000);
  EXPECT_EQ(e[2]["name"], "数据 v1.txt");
  EXPECT_TRUE(e[2]["utf8"]);
  EXPECT_EQ(e[3]["size"], 3);
  EXPECT_EQ(e[3]["data"], "abc");
  EXPECT_EQ(e[4]["size"], 5);
  EXPECT_EQ(e[4]["data"], "abcde");
}

TEST_F(ZipTest, ManyEntriesUseTheLargeForms) {
  // More entries than the downloads' bound lets in: the writer itself takes any number.
  auto w = writer(size_t{16} << 20);
  // Above 65,535, the most the 16-bit entry count of a plain zip can tell. Each entry counts at
  // most 100 + 6 bytes, under 7 million in all: past the default bound of 4 MiB but within the 16
  // MiB given here.
  const int n = 65600;
  struct stat st {};
  // With a size of 0 AddFile never reads, so the descriptor only has to exist.
  int fd = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w->AddFile(base::Context::Background(), "f" + std::to_string(i), fd, st));
  ::close(fd);
  ASSERT_TRUE(w->Close());
  out.close();
  nlohmann::json z = inspect(dir + "/out.zip");
  ASSERT_TRUE(z.is_object());
  EXPECT_EQ(z["count"], n);
  EXPECT_TRUE(z["bad"].is_null());
}

TEST_F(ZipTest, ASinkFailureEndsTheArchive) {
  // The first block is taken and each later one refused, so the failure comes when the archive is
  // already under way.
  int writes = 0;
  auto w = ZipWriter::Open([&](std::string_view) {
    return ++writes > 1 ? base::Status(base::Fail("client gone")) : base::Ok();
  });
  ASSERT_TRUE(w);
  base::Status s = base::Ok();
  // Random bytes do not compress, so the first block fills at once.
  for (int i = 0; i < 100 && s; ++i) s = addFile(**w, "f" + std::to_string(i), base::RandomBytes(100000));
  if (s) s = (*w)->Close();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("client gone"), std::string::npos) << s.error().message();
}

TEST_F(ZipTest, NamesPastThePathLimitEndTheArchiveUnfinished) {
  auto w = writer();
  // With the "/" this makes exactly 4096 bytes, the longest name allowed; the extra "x" below
  // makes 4097.
  const std::string longest(kMaxZipName - 1, 'd');
  ASSERT_TRUE(w->AddDir(longest + "/"));
  ASSERT_TRUE(addFile(*w, std::string(kMaxZipName, 'f'), "kept"));
  base::Status over = w->AddDir(longest + "x/");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kZipNameTooLong));
  EXPECT_NE(over.error().message().find("longer than 4096"), std::string::npos) << over.error().message();
  // Nothing more goes in, and the archive never gets the end that would make it look whole.
  EXPECT_FALSE(addFile(*w, "later", "x"));
  EXPECT_FALSE(w->Close());
  out.close();
  EXPECT_FALSE(opens(dir + "/out.zip"));
}

TEST_F(ZipTest, TheCentralDirectoryHasABound) {
  // Bytes go nowhere: only what the writer keeps counts.
  auto w = ZipWriter::Open([](std::string_view) { return base::Ok(); });
  ASSERT_TRUE(w);
  // Leaves room for the number and "/", so the name limit is not what stops the loop. Entries
  // count 4190 to 4192 bytes up to number 999, together 4,191,890 of 4,194,304; number 1000 no
  // longer fits.
  const std::string name(kMaxZipName - 8, 'n');
  base::Status s = base::Ok();
  size_t added = 0;
  for (; s && added < kMaxZipDirectory / name.size() + 2; ++added) {
    s = (*w)->AddDir(name + std::to_string(added) + "/");
  }
  ASSERT_FALSE(s) << "the directory grew without end";
  EXPECT_TRUE(s.error().Is(kZipTooLarge)) << s.error().message();
  EXPECT_LE((*w)->directoryBytes(), kMaxZipDirectory);
  EXPECT_GT((*w)->directoryBytes(), kMaxZipDirectory - name.size() - 2 * ZipDirectory::kEntryRecord);
  EXPECT_FALSE((*w)->Close());
}

TEST_F(ZipTest, TheCountCoversWhatLibarchiveHolds) {
  if (base::kAddressSanitizer || base::kThreadSanitizer) GTEST_SKIP() << "the sanitizers keep their own heap";
  auto w = ZipWriter::Open([](std::string_view) { return base::Ok(); });
  ASSERT_TRUE(w);
  int fd = ::open("/dev/null", O_RDONLY);
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  // Taken after Open, so the writer's fixed state stays out of the difference.
  const size_t before = ::mallinfo2().uordblks;
  // Folders and files, names short and long.
  for (int i = 0; i < 20000; ++i) {
    // Names run to 204 bytes with number and slash. The 20,000 entries count 4,082,890 bytes, just
    // within the default bound, so none is refused.
    std::string name = std::string(static_cast<size_t>(i % 200), 'n') + std::to_string(i);
    ASSERT_TRUE(i % 5 == 0 ? (*w)->AddDir(name + "/") : (*w)->AddFile(base::Context::Background(), name, fd, st));
  }
  const size_t held = ::mallinfo2().uordblks - before;
  ::close(fd);
  EXPECT_LE(held, (*w)->directoryBytes()) << "libarchive holds more than the writer counts";
  EXPECT_GE(held, (*w)->directoryBytes() / 2) << "the count is far above what libarchive holds";
}

}  // namespace
}  // namespace dovrel::teamfs
