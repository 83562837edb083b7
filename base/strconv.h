// Number and boolean parsing with the accepted sets and error texts the peers use.
//
// Errors read `strconv.<Func>: parsing "<quoted input>": <reason>` and carry the code kErrSyntax
// or kErrRange, so callers can wrap them and still tell the two apart.
//
// All functions are pure and may be called from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Code of a parse error whose input is not a number (or word) of the expected form.
inline constexpr std::string_view kErrSyntax = "strconv_syntax";
// Code of a parse error whose input is out of range for the requested size.
inline constexpr std::string_view kErrRange = "strconv_range";

// Parses a decimal integer with an optional sign ("+5" is accepted; " 5", "1.5", "1e6", "0x10" are
// not) into a 64-bit integer.
Result<int64_t> Atoi(std::string_view s);

// Parses a signed integer in the given base (2-36, or 0 to take it from a 0b/0o/0x/0 prefix, which
// also allows "_" between digits) that must fit in bit_size bits (0 means 64).
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);

// Parses an unsigned integer like ParseInt, without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);

// Parses 1 t T TRUE true True as true and 0 f F FALSE false False as false.
Result<bool> ParseBool(std::string_view s);

// Returns "true" or "false".
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// Returns v in the given base (2-36), lower-case digits, "-" for negatives.
std::string FormatInt(int64_t v, int base = 10);

// Returns v in the given base (2-36), lower-case digits.
std::string FormatUint(uint64_t v, int base = 10);

// Returns a byte count for people: "<n> B" below 1024, else the count in the largest binary unit
// whose whole quotient is at least 1, with one decimal: 1536 is "1.5 KiB", 1048575 is
// "1024.0 KiB" (not yet a whole MiB). largest, one of "KMGTPE", is the last unit used; larger
// counts stay in it ("1024.0 PiB" for 2^60 with 'P').
std::string FormatSize(int64_t bytes, char largest = 'E');

}  // namespace base
