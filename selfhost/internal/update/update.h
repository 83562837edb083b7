// Package update: replacing an install with a newer signed release.
//
// Latest asks the account site for the current release, Download fetches its package while
// hashing it, Unpack lays the archive down as a new install tree without letting any entry reach
// outside it, Lock keeps two updaters of one install apart, and Apply runs one replacement:
// signature check, download, unpack, check, carrying over the machine's own files, stop, swap of
// the trees, start, and rollback to the previous tree when the new one does not start.
//
// Everything runs on the caller's thread, except the download's stall watch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "selfhost/internal/update/state.h"

namespace base {
class Record;
}  // namespace base

namespace base::http {
class Client;
}  // namespace base::http

namespace lumbrant::update {

// Code of the update-failed mark: the new tree did not start and the previous one is back.
inline constexpr std::string_view kUpdateFailed = "update_failed";

// The account site's release record.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::string sig;
  std::string notes;

  bool operator==(const Release&) const = default;
};

const base::Record& recordOf(const Release*);

// Asks the site (its base URL) for the latest release: GET <base>/api/releases/latest, 30 s when
// client is null; the answer (1 MiB at most) must name a version, a url and a 64-character
// sha256, which comes back in lower case; a url that is a path is made absolute on the site.
// Like Download, it follows up to 10 redirects, each to an https address; these requests carry
// no credential, and would send none on to another host.
base::Result<Release> Latest(const base::Context& ctx, const base::http::Client* client, std::string_view site);

// The limits of a download; fields so that tests need not wait as long.
struct DownloadOptions {
  base::Duration stall = std::chrono::seconds(60);                 // no data for this long: given up
  base::Duration progress_every = std::chrono::milliseconds(300);  // between two progress calls
};

// Called with the bytes received so far and the length the server announced (-1: none).
using Progress = std::function<void(int64_t received, int64_t total)>;

// Fetches url into dest (mode 0600) and checks its SHA-256 against expected (any case). A
// download that receives nothing for options.stall fails with "下载停住了：…". A failed download
// leaves the partial file for the caller to remove.
base::Status Download(const base::Context& ctx, const base::http::Client* client, const std::string& url,
                      const std::string& dest, std::string_view expected, const Progress& progress,
                      const DownloadOptions& options = {});

// Unpacks the gzip-compressed tar archive into dest without its top-level folder. Every entry must
// stay inside dest: no absolute name, no "..", no link leading out (its target followed from its
// own folder through the links already unpacked), no device or other special file; at most
// 200,000 entries and 4 GiB of file content. Files keep their permission bits only.
// A failed unpack leaves what it wrote for the caller to remove.
base::Status Unpack(const std::string& archive, const std::string& dest);

// Copies source whole to destination, which ends as a regular file of mode 0600 (an existing one
// is truncated and made private). Neither path is followed through a link, and anything but a
// regular file at either is refused. A missing source is an error with base::kNotExist.
base::Status CopyFile(const std::string& source, const std::string& destination);

// Takes the updaters' lock <home>.update.lock without waiting; held until the FileLock goes.
// Another holder: "另一个更新正在进行（网页上点的，或另一个终端里的）".
base::Result<base::FileLock> Lock(std::string_view home);

// The inputs of one Apply.
struct Plan {
  std::string home;  // the install home to replace
  Release release;
  const base::http::Client* http = nullptr;  // for the download; null: Download's own
  std::function<void(const State&)> report;  // progress; may be empty
  std::function<base::Status()> stop;        // stops the running instance
  std::function<base::Status()> start;       // starts the instance on the current tree
  std::function<base::Status(const Release&)> verify;          // the signature check; required
  std::function<base::Status(const std::string& dir)> check;   // checks the unpacked tree; may be empty
  bool keep_old = false;  // keep the previous tree after a successful update
  DownloadOptions download;
};

// Replaces plan.home with the release (see the package comment). Every failure reports the state
// "error" first; the errors of a rollback that put the previous tree back carry kUpdateFailed.
base::Status Apply(const base::Context& ctx, const Plan& plan);

// Returns the check of an unpacked tree for version: bin/lumbrant and bin/lumbrantd executable,
// and `bin/lumbrant version` answering "lumbrant <version> …".
std::function<base::Status(const std::string& dir)> CheckPackage(std::string version);

}  // namespace lumbrant::update
