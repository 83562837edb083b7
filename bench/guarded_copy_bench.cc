// The guarded copy of the publish intake next to `cp -a` of the same tree on the same disk.
//
// A tree of 20,000 files holding 2 GiB together (100 folders of 200 files, each about 105 KiB of
// random bytes) is copied in each round by the guarded copy (the dry walk that checks everything
// first, then the copying walk, as the intake runs them) and by `cp -a`, in alternating order;
// the page cache is warm for both (the tree was just written or read). The table gives the median
// of each over the rounds and the ratio guarded / cp.
//
//   build/bench/guarded_copy_bench [--rounds=N] [--dir=DIR] [--files=N] [--mib=N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "bench/benchkit.h"
#include "research/internal/dvcstage/copier.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void buildTree(const std::string& dir, int files, long mib) {
  const int perFolder = 200;
  const size_t size = size_t(mib) * (1 << 20) / size_t(files);
  const std::string block = base::RandomBytes(size);
  for (int i = 0; i < files; ++i) {
    const std::string folder = dir + "/part-" + std::to_string(i / perFolder);
    if (i % perFolder == 0) (void)base::MkdirAll(folder, 0755);
    int fd = ::open((folder + "/shard-" + std::to_string(i) + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Each file differs in its first bytes, as real shards do.
    std::string head = std::to_string(i);
    (void)base::WriteAll(fd, head);
    (void)base::WriteAll(fd, std::string_view(block).substr(head.size()));
    ::close(fd);
  }
}

double guarded(const std::string& src, const std::string& dst) {
  dovrel::dvcstage::Copier copier;
  dovrel::dvcstage::counters count;
  std::vector<dovrel::dvcstage::fileID> chain;
  Clock::time_point start = Clock::now();
  if (!copier.walk(src, "data", "", 0, &count, chain) || !copier.walk(src, "data", dst, 0, &count, chain)) {
    std::fprintf(stderr, "guarded copy failed\n");
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

double cp(const std::string& src, const std::string& dst) {
  Clock::time_point start = Clock::now();
  if (std::system(("cp -a " + src + " " + dst).c_str()) != 0) {
    std::fprintf(stderr, "cp -a failed\n");
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, files = 20000;
  long mib = 2048;
  std::string dir = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--rounds=", &rounds) || benchkit::Flag(argv[i], "--dir=", &dir) ||
        benchkit::Flag(argv[i], "--files=", &files) || benchkit::Flag(argv[i], "--mib=", &mib)) {
      continue;
    }
    std::fprintf(stderr, "usage: guarded_copy_bench [--rounds=N] [--dir=DIR] [--files=N] [--mib=N]\n");
    return 2;
  }
  base::Result<std::string> work = base::MakeTempDir(dir, "guarded-copy-");
  if (!work) {
    std::fprintf(stderr, "%s\n", work.error().message().c_str());
    return 1;
  }
  const std::string src = *work + "/src";
  buildTree(src, files, mib);
  std::vector<double> g, c;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool guardedFirst = r % 2 == 0;
      const std::string dst = *work + "/dst";
      if ((k == 0) == guardedFirst) {
        g.push_back(guarded(src, dst));
      } else {
        c.push_back(cp(src, dst));
      }
      (void)base::RemoveAll(dst);
    }
  }
  (void)base::RemoveAll(*work);
  const double mg = benchkit::Median(g), mc = benchkit::Median(c);
  std::printf("tree: %d files, %ld MiB, in %s; %d rounds; load %s\n", files, mib, dir.c_str(), rounds,
              benchkit::LoadAverages().c_str());
  std::printf("%-28s %10s\n", "case", "median s");
  std::printf("%-28s %10.3f\n", "guarded copy (dry + copy)", mg);
  std::printf("%-28s %10.3f\n", "cp -a", mc);
  std::printf("ratio guarded / cp -a: %.2f\n", mg / mc);
  return 0;
}
