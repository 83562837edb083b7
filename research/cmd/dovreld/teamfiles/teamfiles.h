// Package teamfiles: the file page under <TeamRoot>/projects (listing, the member's files, search,
// raw and zip downloads, saving, moving, deleting, resumable uploads).
//
// The file-page service is built when work copies are on and the team file area opens
// (teamfs::FS::Open). Every route first establishes its caller through the service's own check
// (callerOf: the credential, the platform's whoami cached for 30 s, agents refused), then reads its
// input and calls its function. The functions call the service's reads (list, mine, search,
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

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <condition_variable>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/teamfs/fs.h"
#include "research/internal/teamfs/zip.h"

namespace dovrel::dovreld::teamfiles {

using core::caller;
using core::noInput;
using core::routeKit;
using core::routeList;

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

// Returns path ("" is the area's root) when Clean takes it; a bad path fails with fsError.
base::Result<std::string> checkedPath(const std::string& path);

// The inputs of the file routes, and the answers of those not built yet.
struct pathQuery {  // ?path=<area path>
  std::string path;
};
struct rawIn {  // GET /dovrel/api/fs/raw/{path...}
  std::string path;
  std::string download;  // "1": as an attachment
};
struct zipIn {  // GET /dovrel/api/fs/zip?path=...&path=...
  std::vector<std::string> path;
};
struct searchQuery {  // GET /dovrel/api/fs/search
  std::string q;
  std::string path;
};
struct moveIn {  // POST /dovrel/api/fs/move
  static constexpr bool kFromBody = true;
  std::string from;
  std::string to;
};
struct uploadIn {  // POST /dovrel/api/fs/uploads
  static constexpr bool kFromBody = true;
  std::string path;
  int64_t size = 0;
  bool overwrite = false;
};
struct uploadRef {  // /dovrel/api/fs/uploads/{id}
  std::string id;
};
// A file saved, or an upload finished.
struct fsWritten {
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::string etag;
  bool created = false;
};
struct fsUpload {
  std::string id;
  std::string path;
  int64_t size = 0;
  int64_t received = 0;
  int64_t chunk_size = 0;
};
struct fsUploadStatus {
  std::string id;
  std::string path;
  int64_t size = 0;
  int64_t received = 0;
  int64_t idle_seconds = 0;  // whole seconds since the part file was last written
};
struct fsUploads {
  std::vector<fsUploadStatus> uploads;
};
struct pathAnswer {  // {"path"}
  std::string path;
};
struct moveAnswer {  // {"from", "to"}
  std::string from;
  std::string to;
};
struct idAnswer {  // {"id"}
  std::string id;
};
const base::Record& recordOf(const pathQuery*);
const base::Record& recordOf(const rawIn*);
const base::Record& recordOf(const zipIn*);
const base::Record& recordOf(const searchQuery*);
const base::Record& recordOf(const moveIn*);
const base::Record& recordOf(const uploadIn*);
const base::Record& recordOf(const uploadRef*);
const base::Record& recordOf(const fsWritten*);
const base::Record& recordOf(const fsUpload*);
const base::Record& recordOf(const fsUploadStatus*);
const base::Record& recordOf(const fsUploads*);
const base::Record& recordOf(const pathAnswer*);
const base::Record& recordOf(const moveAnswer*);
const base::Record& recordOf(const idAnswer*);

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
// The largest body a save takes; larger files go up as uploads.
inline constexpr int64_t kSaveLimit = 10 * 1024 * 1024;
// The largest save body the server reads before the handler runs. A larger one is written to its
// temporary file as it arrives, so writing overlaps the transfer (a 1 MiB body read whole first,
// then written, saved a tenth slower): its handler (within its caller's share) waits for it, but
// no lock does (teamfs::FS::Save).
inline constexpr size_t kSaveReadAhead = 256 * 1024;
// The largest chunk of an upload.
inline constexpr int64_t kChunkSize = 32 * 1024 * 1024;
// The zip downloads one caller may have in progress at once.
inline constexpr size_t kZipShare = 3;
// The listings and searches one caller may have being built at once; more wait their turn. A
// listing of a large folder costs megabytes while it is built: without a bound, one member's
// requests in flight would cost that many times over.
inline constexpr size_t kReadShare = 8;
// How long a caller refused for being over a share is told to wait (Retry-After, seconds).
inline constexpr int kRetryAfter = 2;

// Returns how many seconds a caller refused a zip is told to wait (Retry-After): what the oldest
// of its running zips still needs at the pace it has kept (elapsed for done of planned entries),
// at least 1 s and at most an hour; kRetryAfter while it has added none yet and is young.
int zipRetryAfter(std::chrono::steady_clock::duration elapsed, size_t planned, size_t done);

// Returns the upload chunks one caller may be sending at once when no setting names it: a quarter
// of the HTTP server's handlers (64 per CPU the process may run on), so that a caller whose chunks
// stall holds at most that much of what everyone's requests need.
size_t defaultUploadShare();

// Counts what each caller has in progress of one kind (chunks arriving, zips being written)
// against a fixed share. Safe for use by many request threads.
class callerShare {
 public:
  // A place taken in a share; given back when destroyed.
  class ticket {
   public:
    ticket(ticket&& o) noexcept : share_(std::exchange(o.share_, nullptr)), key_(std::move(o.key_)) {}
    ticket& operator=(ticket&&) = delete;
    ticket(const ticket&) = delete;
    ~ticket();

   private:
    friend class callerShare;
    ticket(callerShare* share, std::string key) : share_(share), key_(std::move(key)) {}
    callerShare* share_;
    std::string key_;
  };

  // A share of limit places per caller.
  explicit callerShare(size_t limit) : limit_(limit) {}
  callerShare(const callerShare&) = delete;
  callerShare& operator=(const callerShare&) = delete;

  // Takes a place for the caller key; none when key holds all of its places already.
  std::optional<ticket> take(const std::string& key);
  // Takes a place for the caller key, waiting while key holds all of its places, until one is
  // given back or ctx ends (its error then).
  base::Result<ticket> wait(const base::Context& ctx, const std::string& key);
  // Returns the places each caller has.
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable_any freed_;             // a place was given back
  std::unordered_map<std::string, size_t> held_;  // only keys holding places
};

// The locks of uploads in progress, one per upload id, so that what one upload waits for never
// holds up another. A lock exists only while it is held. Safe for use by many request threads.
class uploadLocks {
 public:
  // One upload's lock, held; released when destroyed.
  class held {
   public:
    held(held&& o) noexcept : locks_(std::exchange(o.locks_, nullptr)), id_(std::move(o.id_)) {}
    held& operator=(held&&) = delete;
    held(const held&) = delete;
    ~held();

   private:
    friend class uploadLocks;
    held(uploadLocks* locks, std::string id) : locks_(locks), id_(std::move(id)) {}
    uploadLocks* locks_;
    std::string id_;
  };

  uploadLocks() = default;
  uploadLocks(const uploadLocks&) = delete;
  uploadLocks& operator=(const uploadLocks&) = delete;

  // Waits until nobody holds id's lock and takes it; fails with ctx's error when ctx ends first.
  base::Result<held> lock(const base::Context& ctx, const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::unordered_set<std::string> busy_;
};

// Returns the plain ETag of an If-Match value: without a weak mark "W/" and without the marker a
// compressing proxy puts before the closing quote ("-gzip", "-br", "-zstd", "-deflate").
std::string plainETag(std::string_view v);

class fsService {
 public:
  // area is the opened team file area of the core's team root. Every cache and time limit reads
  // the core's clock.
  fsService(core::workService& core, std::unique_ptr<teamfs::FS> area, base::Logger log);
  fsService(const fsService&) = delete;
  fsService& operator=(const fsService&) = delete;

  // Establishes the caller of a file-page request, the caller check of every route: its
  // credential, then callerFor.
  base::Result<caller> callerOf(const Request& r);
  // Returns the member a credential belongs to, from the cache while its 30 s last, else from
  // the platform's whoami. Agents are refused (403 agent_not_supported) and never cached.
  base::Result<caller> callerFor(const base::Context& ctx, const dovrelapi::Credential& cred);
  // Removes staged uploads whose files nobody wrote for 24 hours; the work-copy cleanup job calls
  // it first in every run.
  void cleanupUploads();

  // Reads of the file page (typed; tests call them without HTTP).

  // Lists one folder with issues, who last worked on each entry and Git letters inside a copy.
  base::Result<fsListResponse> list(const base::Context& ctx, const caller& c, std::string_view path);
  // Returns the active work copies of this team root with their Git and push state, and the 20
  // newest files across them.
  base::Result<fsMineResponse> mine(const base::Context& ctx, const caller& c);
  // Finds entries below folder whose name holds q (ignoring case and surrounding space), in walk
  // order; stops at 200 hits, 50,000 visited entries or 2 s, and says so.
  base::Result<fsSearchResponse> search(const base::Context& ctx, const caller& c, std::string_view folder,
                                        std::string_view q);
  // Opens a file for the raw route; download asks for an attachment.
  base::Result<rawFile> openRaw(const caller& c, std::string_view path, bool download);
  // Checks the paths of a zip download before anything is written.
  base::Result<zipPlan> planZip(const caller& c, const std::vector<std::string>& paths);
  // Counts the planned archive's central directory by a walk of its trees, before anything is
  // written, so that an archive that could not finish is refused instead of broken off: 400
  // invalid_request for an entry name over teamfs::kMaxZipName bytes, or a directory (or a walk's
  // names) past teamfs::kMaxZipDirectory; a failed walk as fsError.
  // entries, when set, gets the entries the archive will hold at most.
  base::Status measureZip(const zipPlan& plan, size_t* entries = nullptr) const;

  // Writes a raw file's answer: type, no caching, no sniffing, its ETag, the sandbox policy for
  // active types, and the content with ranges and conditional requests.
  void writeRaw(ResponseWriter& w, const Request& r, const rawFile& f);
  // Streams the planned archive while it is built. A failure after the first byte only ends the
  // stream (logged); the connection is dropped so that the client sees a broken download. A tree
  // that grew past measureZip's bounds meanwhile is such a failure.
  // done, when set, counts the entries added so far.
  void writeZip(ResponseWriter& w, const Request& r, const zipPlan& plan, std::atomic<size_t>* done = nullptr);

  // Whether the caller may write at path: strictly below an existing work copy other than main
  // (else 400 for no path, 404 naming a missing copy, 403 read_only elsewhere), and there an
  // administrator anywhere, others only in copies registered to them (else 403 read_only).
  base::Status requireWritable(const base::Context& ctx, const caller& c, std::string_view path);

  // Writes.

  // Saves the body of r at its query's path: If-None-Match "*" creates only, If-Match names the
  // ETag the file must still have. A body over kSaveLimit is 413, declared or counted, and leaves
  // the old file as it was.
  base::Result<fsWritten> save(const base::Context& ctx, const caller& c, Request& r);
  // Appends the body of r to the upload named by its path's id at the query's offset, which must
  // be the bytes received so far; at most what is missing and kChunkSize. Only a caller who may
  // write at the upload's target may add to it (requireWritable).
  base::Result<fsUpload> chunk(const caller& c, Request& r);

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

  // The routes (typed: see core/routes.h). The listing, the member's files and the search answer
  // their reads' JSON.
  base::Result<core::reply> handleList(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<core::reply> handleMine(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<core::reply> handleSearch(const base::Context& ctx, const caller& c, const searchQuery& in);
  base::Result<pathAnswer> handleMkdir(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<moveAnswer> handleMove(const base::Context& ctx, const caller& c, const moveIn& in);
  base::Result<pathAnswer> handleDelete(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<fsUpload> handleUploadCreate(const base::Context& ctx, const caller& c, const uploadIn& in);
  base::Result<fsUploads> handleUploadList(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<fsUpload> handleUploadGet(const base::Context& ctx, const caller& c, const uploadRef& in);
  base::Result<fsWritten> handleUploadFinish(const base::Context& ctx, const caller& c, const uploadRef& in);
  base::Result<idAnswer> handleUploadDelete(const base::Context& ctx, const caller& c, const uploadRef& in);
  // A save and an upload's chunk take their body as bytes, not JSON: they check the caller
  // themselves. A chunk holds a handler while it arrives, so each caller may send at most the
  // upload share of them at once (the work settings' UploadShare); one more is answered 429.
  Answer handleSave(Request& r);
  void handleUploadChunk(Request& r, ResponseWriter& w);

  // File streams: they write their answer; a returned error is written by their route, so they
  // return one only while nothing has been written.
  base::Status serveRaw(const Request& r, const caller& c, const rawIn& in, ResponseWriter& w);
  // Each caller may have kZipShare zips in progress; one more is answered 429. An archive too
  // large to finish is refused before its first byte (measureZip).
  base::Status serveZip(const Request& r, const caller& c, const zipIn& in, ResponseWriter& w);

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
  bool mayWrite(const caller& c, std::string_view copyDir, copyList& copies) const;
  // Whether the caller may see a staged upload for path: an administrator every one, others
  // only those whose target lies in a copy registered to them. Staging is shared by everyone the
  // service serves, so the list and the look-up pass each upload through this.
  bool ownsUpload(const caller& c, std::string_view path, copyList& copies) const;
  // Adds one file to an archive, opened through the walk's entry when given (else by its path); a
  // file that vanished, is no regular file or may not be read is left out, any other failure to
  // open it is returned.
  base::Status zipFile(const base::Context& ctx, teamfs::ZipWriter& zw, const std::string& path,
                       const std::string& name, const teamfs::DirEntry* entry = nullptr);
  // The member's home and the upload staging folder inside it, both open.
  struct stageDirs {
    base::UniqueFd home;
    base::UniqueFd dir;
  };
  // An upload opened for a route (upload.cc).
  struct openedUpload;
  // Takes the lock of an upload id that chunk, finish and delete hold, waiting while another
  // request holds it; 404 for a malformed id, ctx's error when ctx ends first.
  base::Result<uploadLocks::held> lockUpload(const base::Context& ctx, const std::string& id);
  // Opens the member's home with the staging folder made ready (422 home_missing without a home).
  base::Result<stageDirs> stage(const caller& c);
  // Opens a staged upload; 404 when its id is malformed or its files are missing or unreadable.
  base::Result<openedUpload> openUpload(const caller& c, const std::string& id);
  // Returns the answer of a file a write put at path.
  static fsWritten written(std::string_view path, const struct stat& info, bool created);
  // Logs a broken-off archive and drops the connection.
  void zipAbort(ResponseWriter& w, const Request& r, const base::Error& err);

  base::Time now() const { return core_->now(); }

  core::workService* core_;
  base::Logger log_;
  std::unique_ptr<teamfs::FS> area_;

  std::mutex mu_;  // guards the four caches
  std::unordered_map<std::string, cachedCaller> callers_;     // SHA-256 of cookie, NUL, bearer
  std::unordered_map<std::string, cachedIssue> issues_;       // by identifier
  std::unordered_map<std::string, copyStatusPtr> status_;     // by the copy's area path
  struct cachedAuthors {
    std::shared_ptr<const authorMap> names;
    base::Time at;
  };
  std::unordered_map<std::string, cachedAuthors> authors_;    // repository, NUL, folder
  uploadLocks uploads_;
  callerShare chunks_;  // chunks arriving, by member
  callerShare zips_;    // zips being written, by member
  // The progress of each member's running zips, oldest first (the 429's Retry-After).
  struct zipRun {
    std::chrono::steady_clock::time_point start;
    size_t planned = 0;
    std::atomic<size_t> done{0};
  };
  std::mutex zipRunsMu_;
  std::unordered_map<std::string, std::list<std::shared_ptr<zipRun>>> zipRuns_;
  callerShare reads_;   // listings and searches being built, by member
};

// Returns the routes of the file page; s is null while the file page is off.
routeList routes(const routeKit& k, fsService* s);

}  // namespace dovrel::dovreld::teamfiles
