// This binary links the stand-ins instead of OpenSSL: libcrypto must appear only with the first
// call that needs it, and the calls must answer as with OpenSSL linked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/random.h"

namespace base {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(OnDemandOpenSSL, LoadsLibcryptoWithTheFirstCallThatNeedsIt) {
  EXPECT_FALSE(mapped("libcrypto.so"));
  EXPECT_FALSE(mapped("libssl.so"));

  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(mapped("libcrypto.so"));
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(ConstantTimeEqual("same", "same"));
  EXPECT_FALSE(ConstantTimeEqual("same", "sane"));
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_FALSE(mapped("libssl.so")) << "nothing here speaks TLS";
}

}  // namespace
}  // namespace base
