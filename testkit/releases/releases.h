// Package testkit::releases: what tests of the updater make of releases: a signing key made at
// test time (thrown away with the test) and install packages, gzip-compressed tar archives with
// whatever entries a test needs, the broken and hostile ones included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testkit::releases {

// An Ed25519 key pair made at construction.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Returns the public key as standard base64 of its 32 raw bytes.
  std::string PublicBase64() const;
  // Returns the raw signature (64 bytes) over message.
  std::string SignRaw(std::string_view message) const;
  // Returns the signature text "lumbrant-sig-v1 <id> <base64>" over payload, with the key id id.
  std::string SigText(std::string_view id, std::string_view payload) const;

 private:
  void* key_;  // EVP_PKEY
};

// One archive entry.
struct Entry {
  enum class Type { kFile, kDir, kSymlink, kHardlink, kCharDevice, kFifo };
  std::string name;
  Type type = Type::kFile;
  std::string content;  // of a file
  int mode = 0644;      // of a file (set-id bits included)
  std::string target;   // of a link, as written

  static Entry File(std::string name, std::string content, int mode = 0644) {
    return {.name = std::move(name), .type = Type::kFile, .content = std::move(content), .mode = mode};
  }
  static Entry Dir(std::string name) { return {.name = std::move(name), .type = Type::kDir, .mode = 0755}; }
  static Entry Symlink(std::string name, std::string target) {
    return {.name = std::move(name), .type = Type::kSymlink, .mode = 0777, .target = std::move(target)};
  }
  static Entry Hardlink(std::string name, std::string target) {
    return {.name = std::move(name), .type = Type::kHardlink, .target = std::move(target)};
  }
};

// Writes a gzip-compressed tar archive (pax format) of entries to path.
base::Status WriteArchive(const std::string& path, const std::vector<Entry>& entries);

// Writes an archive whose entry is the same directory entry name, count times over (a cheap way
// to an archive with very many entries).
base::Status WriteRepeatedDir(const std::string& path, const std::string& name, int count);

// Returns the entries of an install package of version under the top-level folder "top":
// bin/lumbrant (a shell script that prints "lumbrant <version> (test)" for `version` and runs
// start_script for `start`), bin/lumbrantd and share/readme.
std::vector<Entry> InstallPackage(const std::string& version, const std::string& start_script = "exit 0");

}  // namespace testkit::releases
