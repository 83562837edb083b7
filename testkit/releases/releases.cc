/*
 * Makes signing keys, signatures and gzip-compressed tar archives in a form tests can bend at
 * will. Signer holds one key pair for its lifetime, and its text signature is built on its raw
 * one. Both archive writers take the same path: set up a Writer, write entries in the order given,
 * then close, stopping at the first error. Names, link targets and modes go to libarchive
 * unchecked, so hostile entries can be made.
 */
#include "testkit/releases/releases.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "base/random.h"

namespace testkit::releases {

Signer::Signer() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // With key null, keygen allocates a new EVP_PKEY, which this object then owns until its
  // destructor frees it.
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::PublicBase64() const {
  unsigned char raw[32];
  size_t n = sizeof(raw);
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &n);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
}

std::string Signer::SignRaw(std::string_view message) const {
  unsigned char sig[64];
  size_t n = sizeof(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest stays null and the message goes through in one
  // EVP_DigestSign call, not in updates.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), n);
}

// The signature covers payload alone; id is only written beside it as plain text.
std::string Signer::SigText(std::string_view id, std::string_view payload) const {
  return "lumbrant-sig-v1 " + std::string(id) + " " + base::Base64Encode(SignRaw(payload));
}

namespace {

// Frees the archive handle on every way out, early error returns included.
struct Writer {
  archive* a = archive_write_new();
  ~Writer() { archive_write_free(a); }
};

base::Status fail(archive* a, const std::string& what) {
  const char* e = archive_error_string(a);
  return base::Fail(what + ": " + (e != nullptr ? e : "archive error"));
}

// Format and filter must be chosen before the file is opened.
base::Status open(Writer& w, const std::string& path) {
  archive_write_set_format_pax_restricted(w.a);
  archive_write_add_filter_gzip(w.a);
  if (archive_write_open_filename(w.a, path.c_str()) != ARCHIVE_OK) return fail(w.a, path);
  return base::Ok();
}

base::Status write(Writer& w, const Entry& e) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> ae(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(ae.get(), e.name.c_str());
  // A fixed time, so that an entry's timestamp does not vary from run to run.
  archive_entry_set_mtime(ae.get(), 1700000000, 0);
  switch (e.type) {
    case Entry::Type::kFile:
      archive_entry_set_filetype(ae.get(), AE_IFREG);
      // The size goes into the tar header, ahead of the data, so it must be set before the header
      // is written.
      archive_entry_set_size(ae.get(), static_cast<la_int64_t>(e.content.size()));
      break;
    case Entry::Type::kDir:
      archive_entry_set_filetype(ae.get(), AE_IFDIR);
      break;
    case Entry::Type::kSymlink:
      archive_entry_set_filetype(ae.get(), AE_IFLNK);
      archive_entry_set_symlink(ae.get(), e.target.c_str());
      break;
    case Entry::Type::kHardlink:
      // A hard link is a regular entry that names its target; no content follows it.
      archive_entry_set_filetype(ae.get(), AE_IFREG);
      archive_entry_set_hardlink(ae.get(), e.target.c_str());
      break;
    case Entry::Type::kCharDevice:
      archive_entry_set_filetype(ae.get(), AE_IFCHR);
      archive_entry_set_rdev(ae.get(), makedev(1, 3));
      break;
    case Entry::Type::kFifo:
      archive_entry_set_filetype(ae.get(), AE_IFIFO);
      break;
  }
  archive_entry_set_perm(ae.get(), static_cast<mode_t>(e.mode));
  // Warnings are below ARCHIVE_OK too, so they also fail the write.
  if (archive_write_header(w.a, ae.get()) < ARCHIVE_OK) return fail(w.a, e.name);
  if (e.type == Entry::Type::kFile && !e.content.empty() &&
      archive_write_data(w.a, e.content.data(), e.content.size()) < 0) {
    return fail(w.a, e.name);
  }
  return base::Ok();
}

// Closing flushes what is still buffered; the destructor would drop an error from that.
base::Status close(Writer& w, const std::string& path) {
  if (archive_write_close(w.a) != ARCHIVE_OK) return fail(w.a, path);
  return base::Ok();
}

}  // namespace

base::Status WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  Writer w;
  if (auto s = open(w, path); !s) return s;
  for (const auto& e : entries) {
    if (auto s = write(w, e); !s) return s;
  }
  return close(w, path);
}

// One Entry is reused for each header, so memory does not grow with count; a count of 0 or less
// gives an archive without entries.
base::Status WriteRepeatedDir(const std::string& path, const std::string& name, int count) {
  Writer w;
  if (auto s = open(w, path); !s) return s;
  Entry dir = Entry::Dir(name);
  for (int i = 0; i < count; ++i) {
    if (auto s = write(w, dir); !s) return s;
  }
  return close(w, path);
}

// Both arguments are pasted into the shell text unescaped, so start_script may be any command that
// fits a case branch. No entry is made for top/share/, which leaves that folder to the extractor.
std::vector<Entry> InstallPackage(const std::string& version, const std::string& start_script) {
  std::string lumbrant = "#!/bin/sh\ncase \"$1\" in\n  version) echo \"lumbrant " + version +
                         " (test)\" ;;\n  start) " + start_script + " ;;\n  *) exit 2 ;;\nesac\n";
  return {
      Entry::Dir("top/"),
      Entry::Dir("top/bin/"),
      Entry::File("top/bin/lumbrant", lumbrant, 0755),
      Entry::File("top/bin/lumbrantd", "#!/bin/sh\nexit 0\n", 0755),
      Entry::File("top/share/readme", "release " + version + "\n"),
  };
}

}  // namespace testkit::releases
