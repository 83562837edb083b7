// Files built into a program.
//
// A package names a folder of the source tree with `EMBED` in its `dovrel_package(...)` line; the
// build turns every file below it into bytes of a generated source file and a function that
// answers the list, so the program needs no files at run time. See cmake/Embed.cmake.
#pragma once

#include <string_view>

namespace base {

// One embedded file: its path relative to the embedded folder (slash-separated, in byte order
// of the paths) and its bytes. Both point into read-only data that lives as long as the program.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

}  // namespace base
