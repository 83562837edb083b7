#include "base/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace base {

void LimitMallocArenas(int n) { (void)::mallopt(M_ARENA_MAX, std::max(n, 1)); }

// The setting DropThreadCaches starts the program again with.
constexpr char kNoThreadCaches[] = "glibc.malloc.tcache_count=0";

void DropThreadCaches(char** argv) {
  const char* set = std::getenv("GLIBC_TUNABLES");
  if (set != nullptr) {
    // Ours: the second start, whose allocator has read it. Anyone else's stays.
    if (std::strcmp(set, kNoThreadCaches) == 0) (void)::unsetenv("GLIBC_TUNABLES");
    return;
  }
  // By the program's own path, not /proc/self/exe: the process keeps its name (ps, pgrep).
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (::setenv("GLIBC_TUNABLES", kNoThreadCaches, 1) != 0) return;
  (void)::execv(self, argv);
  (void)::unsetenv("GLIBC_TUNABLES");  // not started again: go on as we are
}

void HoldFreedMemory(size_t bytes) {
  // The allocator takes no larger mapping threshold than 32 MiB.
  const int trim = static_cast<int>(std::min(bytes, size_t{32} << 20));
  (void)::mallopt(M_MMAP_THRESHOLD, trim / 2);
  (void)::mallopt(M_TRIM_THRESHOLD, trim);
}

MallocUsage ReadMallocUsage() {
  struct mallinfo2 mi = ::mallinfo2();
  // Memory mapped by large allocations is in use until it is freed, and then returned at once.
  return MallocUsage{.in_use = mi.uordblks + mi.hblkhd, .held_free = mi.fordblks};
}

bool TrimMalloc(size_t slack) {
  if (ReadMallocUsage().held_free <= slack) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace base
