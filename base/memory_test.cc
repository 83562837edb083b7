#include "base/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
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

}  // namespace
}  // namespace base
