// Team files: the file page under <TeamRoot>/projects (listing, the member's files, search, raw
// and zip downloads, saving, moving, deleting, resumable uploads).
//
// The file-page service is built when work copies are on and the team file area opens
// (teamfs::FS::Open). Every route first establishes its caller (fsService::caller: the credential,
// the platform's whoami cached for 30 s, agents refused), then calls its handler with it. The
// handlers only read the request and call the service's typed functions (list, mine, search,
// openRaw, planZip), which tests call without HTTP; the raw file and the zip write their answer in
// one function each (writeRaw, writeZip).
//
// Every page read goes through the area, which never leaves the projects tree and the DVC cache
// and never shows .git. The service keeps four caches in memory under one mutex, each entry with
// its own lifetime (callers 30 s, issues 60 s, a work copy's Git status 5 s, a folder's authors
// 30 s); an expired entry is dropped when the next entry is stored in its cache. The mutex is
// never held across a platform call, a Git run or a walk; two requests that miss one entry both
// compute it and the later store wins. Stored records are shared read-only between requests.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/teamfs/fs.h"
#include "research/internal/teamfs/zip.h"

namespace dovrel::dovreld::teamfiles {

// The caller of a file-page route, as the route's gate established it: a member (never an agent)
// as the platform answered, shared read-only with the caller cache.
struct fsCaller {
  std::shared_ptr<const dovrelapi::Caller> caller;

  const dovrelapi::Caller& c() const { return *caller; }
};

// An issue shown beside a folder or a work copy.
struct fsIssue {
  std::string identifier;
  std::string title;
  std::string status;
  bool closed = false;

  JSON toJSON() const;
};

// One entry of a listed folder.
struct fsEntry {
  std::string name;
  std::string type;  // "file", "dir" or "link" (a link that leads nowhere inside the area)
  int64_t size = 0;
  std::optional<base::Time> mtime;   // none for a broken link
  std::optional<int64_t> items;      // a folder's entry count (capped at 1001); none otherwise
  std::string who;                   // the agent of a work copy, or the last author in a repository
  std::optional<fsIssue> issue;      // the issue of an issue folder or a work-copy folder
  std::string git;                   // "U", "M" or "" inside a work copy

  JSON toJSON() const;
};

// The answer of the listing.
struct fsListResponse {
  std::string path;
  bool writable = false;
  std::optional<fsIssue> issue;
  std::vector<fsEntry> entries;
  bool truncated = false;

  JSON toJSON() const;
};

// One work copy among the member's files.
struct fsCopy {
  std::string id;
  std::string project;
  std::string subproject;
  std::string dir;
  std::string path;  // <project>/code/<dir>
  std::string branch;
  std::string agent;
  std::optional<fsIssue> issue;
  std::string state;
  int64_t dirty_files = 0;
  int64_t ahead = 0;
  std::optional<base::ZonedTime> pushed_at;
  std::optional<base::Time> changed_at;

  JSON toJSON() const;
};

// One recent file.
struct fsRecent {
  std::string path;
  base::Time mtime = base::kZeroTime;
  std::string git;

  JSON toJSON() const;
};

// The answer of the member's files.
struct fsMineResponse {
  std::vector<fsCopy> copies;
  std::vector<fsRecent> recent;

  JSON toJSON() const;
};

// One search hit.
struct fsSearchHit {
  std::string path;
  std::string type;  // "file", "dir" or "link"
};

// The answer of the search.
struct fsSearchResponse {
  std::vector<fsSearchHit> results;
  bool truncated = false;

  JSON toJSON() const;
};

// One work copy's Git status.
struct copyStatus {
  std::unordered_map<std::string, std::string> files;  // path inside the copy -> "U" or "M"
  std::unordered_map<std::string, std::string> dirs;   // folder inside the copy -> "U" or "M"
  int64_t count = 0;                                   // paths Git reported
  base::Time at = base::kZeroTime;                     // when the status was taken

  // Reads `git status --porcelain=v1 -z` output: "??" is "U", "!!" is passed over, anything else
  // is "M"; a folder holding an "M" is "M", else "U" when it holds reported paths.
  void parse(std::string_view output);
};
using copyStatusPtr = std::shared_ptr<const copyStatus>;

// The authors of a folder's children: child name -> the author of the newest commit touching it.
using authorMap = std::unordered_map<std::string, std::string>;

// Reads `git log --name-only --format=%x1e%an` output for a folder (path inside the repository,
// "" for its root) into names; each child keeps the first (newest) non-empty author met.
void parseAuthors(std::string_view output, std::string_view folder, authorMap& names);

// Returns list sorted by mtime, newest first, cut to its first n; equal times in no fixed order.
std::vector<fsRecent> newest(std::vector<fsRecent> list, size_t n);

// Returns true iff name is <prefix>-<digits> with a non-empty prefix (compared with case) and a
// number that does not begin with 0.
bool isIdentifier(std::string_view prefix, std::string_view name);

// Returns the API error for an error of the area or the file system under it, naming path as the
// request gave it. An error that already carries an apiError is returned unchanged.
base::Error fsError(const base::Error& err, std::string_view path);

// Returns the first `path` query value ("" when absent: the area's root), checked with Clean and
// returned as given; a bad path fails with fsError.
base::Result<std::string> queryPath(const Request& r);

// A file opened for the raw route, with what its answer says of it.
struct rawFile {
  teamfs::OpenFile file;
  std::string name;         // the path's last segment
  std::string contentType;  // by extension, else sniffed
  bool download = false;    // sent as an attachment
};

// A zip download checked before its first byte: the requested paths in order with whether each
// is a folder, and the archive's name.
struct zipPlan {
  std::vector<std::pair<std::string, bool>> paths;
  std::string name;
};

// The most entries a listing shows, hits a search keeps, entries a search visits, paths a zip
// takes, and entries of one work copy walked for the member's files.
inline constexpr size_t kListMax = 5000;
inline constexpr size_t kSearchHits = 200;
inline constexpr int64_t kSearchVisits = 50000;
inline constexpr size_t kZipPaths = 200;
inline constexpr int64_t kMineWalk = 20000;

class fsService {
 public:
  // area is the opened team file area of the work service's team root.
  fsService(workcopies::workService& work, std::unique_ptr<teamfs::FS> area, base::Logger log);
  fsService(const fsService&) = delete;
  fsService& operator=(const fsService&) = delete;

  // Establishes the caller of a file-page request: its credential, then callerFor.
  base::Result<fsCaller> caller(Request& r);
  // Returns the member a credential belongs to, from the cache while its 30 s last, else from
  // the platform's whoami. Agents are refused (403 agent_not_supported) and never cached.
  base::Result<fsCaller> callerFor(const base::Context& ctx, const dovrelapi::Credential& cred);
  // Removes unfinished uploads older than a day; the work-copy cleanup job calls it.
  void cleanupUploads();

  // Reads of the file page (typed; tests call them without HTTP).

  // Lists one folder with issues, who last worked on each entry and Git letters inside a copy.
  base::Result<fsListResponse> list(const base::Context& ctx, const fsCaller& c, std::string_view path);
  // Returns the active work copies of this team root with their Git and push state, and the 20
  // newest files across them.
  base::Result<fsMineResponse> mine(const base::Context& ctx, const fsCaller& c);
  // Finds entries below folder whose name holds q (ignoring case and surrounding space), in walk
  // order; stops at 200 hits, 50,000 visited entries or 2 s, and says so.
  base::Result<fsSearchResponse> search(const base::Context& ctx, const fsCaller& c, std::string_view folder,
                                        std::string_view q);
  // Opens a file for the raw route; download asks for an attachment.
  base::Result<rawFile> openRaw(const fsCaller& c, std::string_view path, bool download);
  // Checks the paths of a zip download before anything is written.
  base::Result<zipPlan> planZip(const fsCaller& c, const std::vector<std::string>& paths);

  // Writes a raw file's answer: type, no caching, no sniffing, its ETag, the sandbox policy for
  // active types, and the content with ranges and conditional requests.
  void writeRaw(ResponseWriter& w, const Request& r, const rawFile& f);
  // Streams the planned archive while it is built. A failure after the first byte only ends the
  // stream (logged); the connection is dropped so that the client sees a broken download.
  void writeZip(ResponseWriter& w, const Request& r, const zipPlan& plan);

  // Whether the caller may write below path (inside a work copy other than main): an
  // administrator anywhere there, others only in copies registered to them. Else 403 read_only.
  base::Status requireWritable(const base::Context& ctx, const fsCaller& c, std::string_view path);

  // Caches.

  // Returns the issues of identifiers that the platform knows, through the 60 s cache; unknown
  // identifiers are remembered as unknown. A failed lookup caches nothing and answers what the
  // cache held.
  std::unordered_map<std::string, fsIssue> issueRefs(const base::Context& ctx, const std::vector<std::string>& ids);
  // Returns the Git status of the work copy at copyPath (<project>/code/<dir>), cached 5 s;
  // empty when Git fails.
  copyStatusPtr copyStatus(const base::Context& ctx, const std::string& copyPath);
  // Drops the cached status of the copy that holds path, if any.
  void forgetStatus(std::string_view path);
  // Returns the authors of a folder's children in a repository (its area path; folder inside it,
  // "" for the root), cached 30 s; empty when Git fails.
  std::shared_ptr<const authorMap> repoAuthors(const base::Context& ctx, const std::string& repo,
                                              const std::string& folder);

  // The area the page reads.
  const teamfs::FS& area() const { return *area_; }
  // Replaces the clock every cache and time limit reads; tests move it by hand.
  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }

  // Route handlers.
  Answer handleList(Request& r, const fsCaller& c);
  Answer handleMine(Request& r, const fsCaller& c);
  Answer handleSearch(Request& r, const fsCaller& c);
  Answer handleSave(Request& r, const fsCaller& c);
  Answer handleMkdir(Request& r, const fsCaller& c);
  Answer handleMove(Request& r, const fsCaller& c);
  Answer handleDelete(Request& r, const fsCaller& c);
  Answer handleUploadCreate(Request& r, const fsCaller& c);
  Answer handleUploadList(Request& r, const fsCaller& c);
  Answer handleUploadGet(Request& r, const fsCaller& c);
  Answer handleUploadChunk(Request& r, const fsCaller& c);
  Answer handleUploadFinish(Request& r, const fsCaller& c);
  Answer handleUploadDelete(Request& r, const fsCaller& c);

  // File streams: they write their answer; a returned error is written by their route, so they
  // return one only while nothing has been written.
  base::Status serveRaw(ResponseWriter& w, Request& r, const fsCaller& c);
  base::Status serveZip(ResponseWriter& w, Request& r, const fsCaller& c);

 private:
  struct cachedCaller {
    std::shared_ptr<const dovrelapi::Caller> c;
    base::Time exp;
  };
  struct cachedIssue {
    std::optional<fsIssue> issue;  // none: the platform does not know the identifier
    base::Time exp;
  };
  // The active copies of this team root, listed at most once per request.
  class copyList;

  // Whether the caller may write in the copy copyDir.
  bool mayWrite(const fsCaller& c, std::string_view copyDir, copyList& copies) const;
  // Adds one file to an archive; a file that cannot be opened is left out.
  base::Status zipFile(const base::Context& ctx, teamfs::ZipWriter& zw, const std::string& path,
                       const std::string& name);
  // Logs a broken-off archive and drops the connection.
  void zipAbort(ResponseWriter& w, const Request& r, const base::Error& err);

  workcopies::workService* work_;
  base::Logger log_;
  std::unique_ptr<teamfs::FS> area_;
  std::function<base::Time()> now_;

  std::mutex mu_;  // guards the four caches
  std::unordered_map<std::string, cachedCaller> callers_;     // SHA-256 of cookie, NUL, bearer
  std::unordered_map<std::string, cachedIssue> issues_;       // by identifier
  std::unordered_map<std::string, copyStatusPtr> status_;     // by the copy's area path
  struct cachedAuthors {
    std::shared_ptr<const authorMap> names;
    base::Time at;
  };
  std::unordered_map<std::string, cachedAuthors> authors_;    // repository, NUL, folder
};

// Returns the routes of the file page; s is null while the file page is off.
routeList routes(const routeKit& k, fsService* s);

}  // namespace dovrel::dovreld::teamfiles
