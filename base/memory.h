// The process's allocator, for long-running services.
//
// glibc's malloc gives threads arenas of their own (up to eight per CPU) and keeps what a thread
// frees in its arena. A service whose handlers move between threads then grows with every arena
// it touched, though little of it is in use: a footprint that climbs for weeks under a steady
// load. Capping the arenas makes threads share freed memory, and a trim now and then gives what
// stays free back to the system.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"

namespace base {

// Caps the allocator's arenas at n (at least 1). Call it before threads start allocating.
void LimitMallocArenas(int n);

// Lets the allocator keep up to `bytes` (at most 32 MiB) freed at the top of an arena, and serve
// blocks of up to half that from its arenas, rather than handing freed memory back to the system
// at once. Without it, work that allocates and frees a large block per step (a compressor's state
// per zip entry, a request body) asks the system for memory and faults its pages in every time;
// TrimMalloc gives what stays free back later. Call it before threads start allocating.
void HoldFreedMemory(size_t bytes);

// What the allocator holds: bytes in use by the program, and bytes held free.
struct MallocUsage {
  size_t in_use = 0;
  size_t held_free = 0;
};

// Returns the allocator's present figures, over every arena.
MallocUsage ReadMallocUsage();

// Gives memory the allocator holds free back to the system when more than `slack` bytes of it
// are held; returns true iff it trimmed.
bool TrimMalloc(size_t slack);

// Trims (TrimMalloc(slack)) every period until ctx ends, on the calling thread: a service that
// runs for months keeps the footprint of its load rather than of its busiest hour.
void TrimMallocUntil(const Context& ctx, std::chrono::milliseconds period, size_t slack);

}  // namespace base
