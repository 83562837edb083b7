// Random values, hashes and Base64.
//
// Random bytes come from the operating system's generator through OpenSSL and are fit for keys,
// tokens and nonces. Base64 follows the standard alphabets with the peers' decoding rules: line
// feeds and carriage returns are skipped, bits after the last full byte are ignored, and an error
// names the offset of the first bad input byte.
//
// All functions may be called from several threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Returns n cryptographically random bytes. Aborts when the generator fails, which leaves no
// safe way on.
std::string RandomBytes(size_t n);

// Returns 2*nbytes lower-case hex digits of nbytes random bytes.
std::string RandomHex(size_t nbytes);

// Returns a random (version 4) UUID as 36 lower-case characters, e.g.
// "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string NewUUID();

// Returns bytes as lower-case hex.
std::string HexEncode(std::string_view bytes);

// Decodes hex digits (either case); fails with "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view hex);

// Returns the SHA-256 digest of data (32 bytes).
std::string Sha256(std::string_view data);

// Returns the SHA-256 digest of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Returns the HMAC-SHA256 of data under key (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);

// Returns true iff a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Returns data in standard Base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string Base64Encode(std::string_view data);

// Decodes standard Base64 with "=" padding; fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Returns data in standard Base64 without padding.
std::string Base64RawEncode(std::string_view data);

// Decodes standard Base64 without padding (a "=" is an error).
Result<std::string> Base64RawDecode(std::string_view text);

// Returns data in URL-safe Base64 (- and _ for + and /) without padding.
std::string Base64URLRawEncode(std::string_view data);

// Decodes URL-safe Base64 without padding.
Result<std::string> Base64URLRawDecode(std::string_view text);

}  // namespace base
