// Internal to sshx: the big-endian integers and length-prefixed strings of SSH's wire formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrel::sshx::internal {

// Appends v as four bytes, most significant first.
inline void putU32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Appends s with its length in front.
inline void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

}  // namespace dovrel::sshx::internal
