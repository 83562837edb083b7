/*
 * Draws random bytes, computes digests and converts between bytes and text, leaving the
 * cryptography to OpenSSL. Binary results travel in std::string and may hold NULs; RandomHex,
 * NewUUID and Sha256Hex pass such bytes through HexEncode. The public Base64 functions differ only
 * in the alphabet and padding flag they give Encode64 or Decode64. Bad text makes a decoder return
 * a failed Result, whereas a failing random generator ends the process.
 */
#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace base {
namespace {

const char kHexDigits[] = "0123456789abcdef";

const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns 0 to 15, or -1 for a character that is no hex digit; callers test the sign before they
// build a byte from it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Treats the byte as a code point of its own, so a multi-byte UTF-8 character is reported by a
// single byte, such as U+00C3. The step through unsigned char prevents sign extension where char
// is signed.
Error InvalidHexByte(char c) {
  auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = "encoding/hex: invalid byte: U+";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(r));
  text += buf;
  if (IsPrint(r)) text += " " + QuoteRune(r);
  return Error(std::move(text));
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "abc" is 0x616263, which
// gives 24, 22, 9, 35 and so "YWJj".
std::string Encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The one or two bytes left sit at the top of the 24 bits with zeros below: "a" gives 0x610000,
  // indexes 24 and 16, so "YQ", or "YQ==" with padding.
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error CorruptInput(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes text in quanta of four symbols. Line breaks are skipped anywhere; with padding, a
// quantum may end in "=" or "==" only at the end of the input.
Result<std::string> Decode64(std::string_view src, const char* alphabet, bool pad) {
  int8_t map[256];
  // -1 marks what is outside the alphabet, including "=" and line breaks, which is how these reach
  // the checks after the lookup.
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A single symbol carries 6 bits, too few for a byte, and padded input must come in whole
        // quanta. Without line breaks in the quantum the offset is its start: "YWJjY" reports 4.
        if (j == 1 || pad) return Fail(CorruptInput(si - j));
        dlen = j;
        last = true;
        break;
      }
      char in = src[si++];
      int8_t v = map[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment so that the break takes no place in the quantum. At j == 0
        // the unsigned value wraps around and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!pad || in != '=') return Fail(CorruptInput(si - 1));
      // Padding ends the input.
      if (j < 2) return Fail(CorruptInput(si - 1));
      // After two symbols a second "=" is required, possibly behind line breaks; after three, the
      // one just read is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Only line breaks may follow the padding, so two encodings joined as "YQ==YQ==" fail at
      // offset 4.
      if (si < src.size()) return Fail(CorruptInput(si));
      dlen = j;
      last = true;
      break;
    }
    // Places not filled are still zero. dlen symbols yield dlen - 1 bytes and the spare low bits
    // are dropped, so unpadded "YQ" and "YR" both decode to "a".
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<char>(val));
    if (last) return out;
  }
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes signals failure with 0 or -1, so the result is compared with 1 rather than tested
  // for truth.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("base: RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The two masks fix six bits and leave 122 random: the 13th hex digit is "4" and the 17th is one
  // of 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would shift to a negative index into the digit table.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // j is the second digit of a pair, so the loop stops short of a lone last digit and leaves j - 1
  // on it: for "abc", j ends at 3 and hex[2] is the "c".
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = HexValue(hex[j - 1]);
    int b = HexValue(hex[j]);
    if (a < 0) return Fail(InvalidHexByte(hex[j - 1]));
    if (b < 0) return Fail(InvalidHexByte(hex[j]));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (hex.size() % 2 == 1) {
    // A bad character is an earlier problem than the odd length.
    if (HexValue(hex[j - 1]) < 0) return Fail(InvalidHexByte(hex[j - 1]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL supports; HMAC stores the real length in len and the
  // resize cuts the rest off.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp goes through all the bytes, where memcmp may stop at the first difference and so
  // reveal by its timing how much matched.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view data) { return Encode64(data, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStdAlphabet, true); }
std::string Base64RawEncode(std::string_view data) { return Encode64(data, kStdAlphabet, false); }
Result<std::string> Base64RawDecode(std::string_view text) { return Decode64(text, kStdAlphabet, false); }
// The bytes FB FF show the difference in alphabet: "-_8" here, "+/8" from Base64RawEncode.
std::string Base64URLRawEncode(std::string_view data) { return Encode64(data, kURLAlphabet, false); }
Result<std::string> Base64URLRawDecode(std::string_view text) { return Decode64(text, kURLAlphabet, false); }

}  // namespace base
