#include "base/memory.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// What a finished thread freed stays resident in its arena (a block allocated last keeps the
// arena from shrinking at its top) until a trim hands the free pages back.
TEST(Memory, TrimGivesBackWhatAThreadFreed) {
  if (ReadMallocUsage().in_use == 0) GTEST_SKIP() << "not the C library's allocator (a sanitizer's own)";
  std::unique_ptr<char[]> pin;
  std::thread([&pin] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64 * 1024; ++i) {
      blocks.emplace_back(new char[1024]);
      blocks.back()[0] = 1;
    }
    pin.reset(new char[1024]);
  }).join();
  const MallocUsage usage = ReadMallocUsage();
  ASSERT_GT(usage.held_free, size_t{32} << 20);
  EXPECT_FALSE(TrimMalloc(usage.held_free));  // within the slack: nothing to do

  const size_t before = residentBytes();
  EXPECT_TRUE(TrimMalloc(size_t{8} << 20));
  EXPECT_LT(residentBytes() + (size_t{32} << 20), before);
}

// A large block freed stays with the allocator for the next one, instead of going back to the
// system and coming again, its pages faulted in anew.
TEST(Memory, HeldFreedMemoryServesTheNextLargeBlock) {
  if (ReadMallocUsage().in_use == 0) GTEST_SKIP() << "not the C library's allocator (a sanitizer's own)";
  HoldFreedMemory(size_t{32} << 20);
  const size_t block = size_t{8} << 20;
  {
    std::unique_ptr<char[]> b(new char[block]);
    for (size_t i = 0; i < block; i += 4096) b[i] = 1;
  }
  EXPECT_GE(ReadMallocUsage().held_free, block);
  const size_t resident = residentBytes();
  std::unique_ptr<char[]> again(new char[block]);
  for (size_t i = 0; i < block; i += 4096) again[i] = 1;
  EXPECT_LT(residentBytes(), resident + block / 2);
}

// True when a small block freed goes back to the arena at once rather than into the thread's cache,
// where it would still count as in use.
bool freedBlocksReachTheArena() {
  static void* volatile block;  // keeps the compiler from leaving out the allocations
  block = std::malloc(64);      // the thread's arena and cache exist before the measure
  std::free(block);
  block = std::malloc(64);
  const size_t before = ::mallinfo2().uordblks;
  std::free(block);
  return ::mallinfo2().uordblks < before;
}

// The second start of DropThreadCaches, run by the test below in a child: the caches are off, the
// setting is gone from the environment the program's children get, and was there at its start.
TEST(Memory, ChildOfDropThreadCaches) {
  if (std::getenv("MEMORY_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by DropThreadCachesStartsAgainWithout";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  DropThreadCaches(argv);  // as a program calls it first thing: this time it only tidies up
  EXPECT_TRUE(freedBlocksReachTheArena());
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);
  std::ifstream in("/proc/self/environ");
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(all.str().find(std::string("GLIBC_TUNABLES=glibc.malloc.tcache_count=0\0", 43)), std::string::npos);
}

TEST(Memory, DropThreadCachesStartsAgainWithout) {
  if (ReadMallocUsage().in_use == 0) GTEST_SKIP() << "not the C library's allocator (a sanitizer's own)";
  EXPECT_FALSE(freedBlocksReachTheArena()) << "the caches are on by default";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("GLIBC_TUNABLES");
    ::setenv("MEMORY_TEST_CHILD", "1", 1);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=Memory.ChildOfDropThreadCaches";
    char* argv[] = {self, filter, nullptr};
    DropThreadCaches(argv);
    ::_exit(3);  // not started again
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace base
