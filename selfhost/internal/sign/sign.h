// Package sign: the release keys lumbrant trusts and the check of a release's signature.
//
// A release is signed with Ed25519 over a short text, the payload, that names the kind of
// artefact, its version and the SHA-256 of its file. The signature text the account site hands
// out is "lumbrant-sig-v1 <key id> <base64 signature>". The package keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumbrant::sign {

// Codes of the four fixed refusals; every refusal's chain holds exactly one of them.
inline constexpr std::string_view kNoKey = "sign_no_key";
inline constexpr std::string_view kUnsigned = "sign_unsigned";
inline constexpr std::string_view kBadSignature = "sign_bad_signature";
inline constexpr std::string_view kUnknownKey = "sign_unknown_key";

// One trusted public key.
struct Key {
  std::string ID;   // 16 lowercase hex digits: the first 8 bytes of the SHA-256 of Pub
  std::string Pub;  // the 32 raw bytes of the Ed25519 public key

  bool operator==(const Key&) const = default;
};

// Returns the key id of raw key bytes.
std::string KeyID(std::string_view raw);

// Parses the standard base64 text (surrounding white space allowed) of a 32-byte key; else
// "not an ed25519 public key: <quoted text>".
base::Result<Key> ParseKey(std::string_view text);

// Returns the key as an X.509 SubjectPublicKeyInfo (DER) in standard base64; "" when the
// encoding fails.
std::string SPKIBase64(const Key& key);

// Returns the keys of texts in order, skipping blank ones and those that are no key.
std::vector<Key> KeysOf(const std::vector<std::string>& texts);

// Returns the keys this build trusts: the release key, then the extra key of a test build.
std::vector<Key> Keys();

// Returns the signed payload for kind ("package" or "entry"), version and sha256 (any case), or
// why it cannot be built.
base::Result<std::string> Payload(std::string_view kind, std::string_view version, std::string_view sha256);

// Checks a signature text against keys; answers the key that made it.
base::Result<Key> Verify(const std::vector<Key>& keys, std::string_view kind, std::string_view version,
                         std::string_view sha256, std::string_view signature);

// Verify with Keys().
base::Result<Key> VerifyRelease(std::string_view kind, std::string_view version, std::string_view sha256,
                                std::string_view signature);

}  // namespace lumbrant::sign
