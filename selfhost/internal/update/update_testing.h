// Helpers of the update package's tests: a temporary folder, and releases published on the
// account site's stand-in, signed with a key made for the test.
#pragma once

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "selfhost/internal/product/product_testing.h"
#include "selfhost/internal/sign/sign.h"
#include "selfhost/internal/update/update.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/releases/releases.h"

namespace lumbrant::update::testing {

using product::testing::TempDir;

inline std::string Read(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

inline void Put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode));
}

// The account site's stand-in serving releases signed with a throw-away key.
struct Releases {
  testkit::accountsite::Site site;
  testkit::releases::Signer signer;
  sign::Key key = sign::ParseKey(signer.PublicBase64()).value();
  TempDir dir;

  Releases() { EXPECT_TRUE(site.Start()); }

  // Packs entries, serves the archive as name and returns its signed release record.
  Release Publish(const std::string& version, const std::vector<testkit::releases::Entry>& entries,
                  testkit::accountsite::Site::PackageServing serving = {}) {
    const std::string path = dir / (version + ".tar.gz");
    EXPECT_TRUE(testkit::releases::WriteArchive(path, entries));
    std::string bytes = Read(path);
    Release r{.version = version, .url = site.URL() + "/packages/" + version + ".tar.gz", .sha256 = base::Sha256Hex(bytes)};
    r.sig = signer.SigText(key.ID, sign::Payload("package", version, r.sha256).value());
    site.AddPackage(version + ".tar.gz", std::move(bytes), serving);
    return r;
  }

  // Returns the signature check with the test key as the only trusted one.
  std::function<base::Status(const Release&)> Verify() const {
    return [keys = std::vector<sign::Key>{key}](const Release& r) -> base::Status {
      auto k = sign::Verify(keys, "package", r.version, r.sha256, r.sig);
      if (!k) return base::Fail(k.error());
      return base::Ok();
    };
  }

  // Returns how many times the package of version was asked for.
  size_t Fetches(const std::string& version) {
    size_t n = 0;
    for (const auto& r : site.Requests()) n += r.path == "/packages/" + version + ".tar.gz";
    return n;
  }
};

}  // namespace lumbrant::update::testing
