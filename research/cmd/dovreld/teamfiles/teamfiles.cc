/*
 * Turns requests about the file area into answers: it finds out who calls, checks the path, limits
 * what one caller runs at once and hands over to the methods that list, search, stream and write.
 * The route table binds addresses to handlers; for typed routes the caller comes from callerOf,
 * which keeps the platform's answers for a short time, while streamed routes write the response
 * themselves. Errors of the file area go through fsError to become a status, a code and a message.
 * The recordOf functions name the fields of requests and answers. One mutex guards the cached
 * callers, another the running zips.
 */
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::teamfiles {

namespace {

// This is also how long a changed role or a withdrawn token can go unnoticed here, since callerFor
// does not ask the platform in between.
constexpr auto kCallerTTL = std::chrono::seconds(30);

// Times go out in UTC whatever zone they came in, and a missing one becomes null.
JSON timeJSON(const std::optional<base::Time>& t) {
  return t ? JSON(base::FormatRFC3339Nano(*t, base::Zone::kUTC)) : JSON(nullptr);
}

JSON issueJSON(const std::optional<fsIssue>& i) { return i ? i->toJSON() : JSON(nullptr); }

// Starting from an array matters for an empty list, which must reach the page as an empty array.
template <typename T>
JSON listJSON(const std::vector<T>& list) {
  JSON out = JSON::array();
  for (const T& v : list) out.push_back(v.toJSON());
  return out;
}

}  // namespace

JSON fsIssue::toJSON() const {
  return JSON{{"identifier", identifier}, {"title", title}, {"status", status}, {"closed", closed}};
}

// For items, null means that there is no count, while 0 is a real count of an empty folder.
JSON fsEntry::toJSON() const {
  return JSON{{"name", name},
              {"type", type},
              {"size", size},
              {"mtime", timeJSON(mtime)},
              {"items", items ? JSON(*items) : JSON(nullptr)},
              {"who", who},
              {"issue", issueJSON(issue)},
              {"git", git}};
}

JSON fsListResponse::toJSON() const {
  return JSON{{"path", path},
              {"writable", writable},
              {"issue", issueJSON(issue)},
              {"entries", listJSON(entries)},
              {"truncated", truncated}};
}

// The two times differ in form: pushed_at keeps its own offset, such as +08:00, while changed_at
// goes through timeJSON and comes out in UTC.
JSON fsCopy::toJSON() const {
  return JSON{{"id", id},
              {"project", project},
              {"subproject", subproject},
              {"dir", dir},
              {"path", path},
              {"branch", branch},
              {"agent", agent},
              {"issue", issueJSON(issue)},
              {"state", state},
              {"dirty_files", dirty_files},
              {"ahead", ahead},
              {"pushed_at", pushed_at ? JSON(base::FormatRFC3339Nano(*pushed_at)) : JSON(nullptr)},
              {"changed_at", timeJSON(changed_at)}};
}

JSON fsRecent::toJSON() const {
  return JSON{{"path", path}, {"mtime", base::FormatRFC3339Nano(mtime, base::Zone::kUTC)}, {"git", git}};
}

JSON fsMineResponse::toJSON() const { return JSON{{"copies", listJSON(copies)}, {"recent", listJSON(recent)}}; }

JSON fsSearchResponse::toJSON() const {
  JSON list = JSON::array();
  for (const fsSearchHit& h : results) list.push_back(JSON{{"path", h.path}, {"type", h.type}});
  return JSON{{"results", std::move(list)}, {"truncated", truncated}};
}

// Looks for the first code that err carries, also inside wrapped errors, and builds the answer
// from its row. A missing "docs/x" gives 404, not_found and a message naming docs/x. What no row
// knows becomes a 500. The path is shown to the user, so pass the one from the request and not a
// full path on the disk.
base::Error fsError(const base::Error& err, std::string_view path) {
  if (err.As<apiError>() != nullptr) return err;
  const std::string p(path);
  struct row {
    std::string_view code;
    int status;
    std::string_view api;
    std::string message;
  };
  // The rows are built anew for each call because their messages contain the path. Only the
  // unclean path is quoted, as it may hold characters that would not show in a message.
  const row rows[] = {
      {teamfs::kNotClean, 400, "invalid_request", "路径无效：" + base::Quote(p) + "。"},
      {teamfs::kGitPath, 400, "invalid_request", "不能访问 .git 目录。"},
      {teamfs::kOutside, 403, "forbidden", p + " 是指向文件区以外的链接，不能打开。"},
      {teamfs::kTooManyLinks, 400, "invalid_request", p + " 经过的链接太多（可能是循环链接）。"},
      {base::kNotExist, 404, "not_found", "没有 " + p + "。"},
      {teamfs::kIsDir, 400, "invalid_request", p + " 是文件夹。"},
      {teamfs::kNotDir, 400, "invalid_request", p + " 不是文件夹。"},
      {teamfs::kNotRegular, 400, "invalid_request", p + " 不是普通文件。"},
      {teamfs::kHardLinked, 403, "forbidden", p + " 还有别的硬链接（可能指向文件区以外），不能打开。"},
      {teamfs::kExists, 409, "exists", p + " 已经存在。"},
      {teamfs::kChanged, 409, "changed_on_disk", p + " 在你打开之后被改过（可能是会话改的）。"},
      {teamfs::kLinkInPath, 403, "read_only", p + " 的路径里有链接，不能通过链接写入。"},
      {teamfs::kIntoItself, 400, "invalid_request", "不能把文件夹移到它自己里面。"},
  };
  for (const row& r : rows) {
    // No cause is set here: these are ordinary refusals that the message explains in full.
    if (err.Is(r.code)) return apiError{.Status = r.status, .Code = std::string(r.api), .Message = r.message};
  }
  // The rows below keep the error for the log.
  if (err.Is(teamfs::kOtherDevice)) {
    return apiErr(500, "internal_error", "上传暂存区和项目文件不在同一个磁盘上，请联系管理员。").because(err);
  }
  // Access denied by the operating system is a matter of how the service is set up, so unlike the
  // other 403 answers it keeps its cause.
  if (err.Is(base::kPermission)) return apiErr(403, "forbidden", "协作服务没有权限访问 {}。", p).because(err);
  return apiErr(500, "internal_error", "读写 {} 失败。", p).because(err);
}

// An unclean path is refused and not tidied up, so what comes back is the text that was passed in.
base::Result<std::string> checkedPath(const std::string& path) {
  if (base::Status s = teamfs::Clean(path); !s) return base::Fail(fsError(s.error(), path));
  return path;
}

// The configured upload share counts only when it is above zero. The sign is checked before the
// cast because a negative number would turn into a huge unsigned one and lift the limit.
fsService::fsService(core::workService& core, std::unique_ptr<teamfs::FS> area, base::Logger log)
    : core_(&core),
      log_(std::move(log)),
      area_(std::move(area)),
      chunks_(core.settings().UploadShare > 0 ? static_cast<size_t>(core.settings().UploadShare)
                                              : defaultUploadShare()),
      zips_(kZipShare),
      reads_(kReadShare) {}

base::Result<caller> fsService::callerOf(const Request& r) {
  auto cred = core_->credential(r);
  if (!cred) return base::Fail(cred.error());
  return callerFor(r.context(), *cred);
}

// Answers from the cache while the entry is fresh and otherwise asks the platform. The mutex is
// not held during that request, so one slow answer does not stop other callers; two requests
// missing the same key may both ask, and the later one to finish overwrites the entry.
base::Result<caller> fsService::callerFor(const base::Context& ctx, const dovrelapi::Credential& cred) {
  // A cookie and a token with the same text give different keys: the zero byte sits between them.
  std::string key = base::Sha256(cred.Cookie + std::string(1, '\0') + cred.Bearer);
  // Read before the platform is asked, so the 30 s include the time the answer takes and an entry
  // does not live longer because of a slow reply.
  const base::Time at = now();
  {
    std::lock_guard lock(mu_);
    if (auto it = callers_.find(key); it != callers_.end() && at < it->second.exp) {
      // The caller is copied under the lock, because another request may erase the entry as soon
      // as it is released.
      return caller{.Credential = cred, .Caller = *it->second.c};
    }
  }
  auto who = core_->whoami(ctx, cred);
  if (!who) return base::Fail(who.error());
  // This has to come before the entry is stored: a cache hit returns without looking at the kind
  // of caller again.
  if (who->IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能使用这个功能，请由成员本人操作。"));
  }
  auto shared = std::make_shared<const dovrelapi::Caller>(std::move(*who));
  std::lock_guard lock(mu_);
  // Expired entries are swept whenever a new one is stored, which keeps the map down to callers
  // confirmed in the last 30 s without a timer.
  std::erase_if(callers_, [&](const auto& kv) { return kv.second.exp <= at; });
  callers_[key] = cachedCaller{shared, at + kCallerTTL};
  return caller{.Credential = cred, .Caller = *shared};
}

fsService::copyList::copyList(const base::Context& ctx, core::workService& core) : ctx_(ctx), core_(&core) {}

// Asks the platform on the first call and gives the same result afterwards. The flag is set before
// the request, so a failure is kept as well and not tried again. Null means failure, while an
// empty list is a valid answer. The pointer leads into this object and must not outlive it.
const std::vector<dovrelapi::WorkCopy>* fsService::copyList::get() {
  if (!loaded_) {
    loaded_ = true;
    auto all = core_->api().ListWorkCopies(ctx_, false);
    if (all) {
      copies_ = core_->ours(*all);
    } else {
      err_ = all.error();
    }
  }
  return err_ ? nullptr : &copies_;
}

// Tells whether the caller may write in the work copy at copyDir, a path below the projects
// folder. An administrator passes before copyDir is looked at, so the place itself must be judged
// elsewhere. For others the platform's list decides, and if it cannot be had the answer is no.
bool fsService::mayWrite(const caller& c, std::string_view copyDir, copyList& copies) const {
  if (c.Caller.IsAdmin()) return true;
  const std::vector<dovrelapi::WorkCopy>* list = copies.get();
  if (list == nullptr) return false;
  const std::string want = base::Join(area_->projectsPath(), copyDir);
  return std::any_of(list->begin(), list->end(), [&](const dovrelapi::WorkCopy& w) {
    // The registered path is cleaned first, so a trailing slash does not hide a match. The whole
    // path is compared, so dev-1 does not match dev-10.
    return base::Clean(w.path) == want && base::EqualFold(w.owner_user_id, c.Caller.user.id);
  });
}

base::Result<core::reply> fsService::handleList(const base::Context& ctx, const caller& c, const pathQuery& in) {
  // The path is checked before waiting for a place, so a bad request is answered at once however
  // many reads its caller has running.
  auto p = checkedPath(in.path);
  if (!p) return base::Fail(p.error());
  // Waits while the caller already has its full share of reads running, and fails if the request's
  // context ends first. The place is held until the function returns, so turn must stay a named
  // variable although nothing below uses it.
  auto turn = reads_.wait(ctx, c.Caller.user.id);
  if (!turn) return base::Fail(turn.error());
  auto out = list(ctx, c, *p);
  if (!out) return base::Fail(out.error());
  return core::reply{200, out->toJSON()};
}

base::Result<core::reply> fsService::handleMine(const base::Context& ctx, const caller& c, const noInput&) {
  auto out = mine(ctx, c);
  if (!out) return base::Fail(out.error());
  return core::reply{200, out->toJSON()};
}

// Searches and listings draw on the same share in reads_, so a caller's slow searches also hold up
// its listings. The query is passed on untouched; search trims it and refuses a blank one.
base::Result<core::reply> fsService::handleSearch(const base::Context& ctx, const caller& c, const searchQuery& in) {
  auto p = checkedPath(in.path);
  if (!p) return base::Fail(p.error());
  auto turn = reads_.wait(ctx, c.Caller.user.id);
  if (!turn) return base::Fail(turn.error());
  auto out = search(ctx, c, *p, in.q);
  if (!out) return base::Fail(out.error());
  return core::reply{200, out->toJSON()};
}

base::Status fsService::serveRaw(const Request& r, const caller& c, const rawIn& in, ResponseWriter& w) {
  // Opening comes first because it can still fail with a proper status. Once writeRaw has begun,
  // the response is on its way, so Ok is returned whatever happens to the transfer. The value "1"
  // alone asks for a download.
  auto f = openRaw(c, in.path, in.download == "1");
  if (!f) return base::Fail(f.error());
  writeRaw(w, r, *f);
  return base::Ok();
}

base::Status fsService::serveZip(const Request& r, const caller& c, const zipIn& in, ResponseWriter& w) {
  auto plan = planZip(c, in.path);
  if (!plan) return base::Fail(plan.error());
  // A zip holds a handler, a walk and its archive's directory while it runs; counting the
  // directory first is a walk too, so it runs within the share.
  const std::string& who = c.Caller.user.id;
  // A zip can run for long, so a caller over its share is refused at once instead of being kept
  // waiting as for a read.
  auto place = zips_.take(who);
  if (!place) {
    // When to come back: when the oldest running zip should be done, at the pace it has kept.
    int retry = kRetryAfter;
    {
      std::lock_guard lock(zipRunsMu_);
      // Runs are appended at the back, so the front one started first. The list can be empty
      // although the places are taken, because a zip is not listed until it has been measured; the
      // default delay then stands.
      if (auto it = zipRuns_.find(who); it != zipRuns_.end() && !it->second.empty()) {
        const zipRun& oldest = *it->second.front();
        retry = zipRetryAfter(std::chrono::steady_clock::now() - oldest.start, oldest.planned, oldest.done.load());
      }
    }
    base::Error refused = overShare(w, "同时进行的打包下载");
    // Must follow overShare, which sets the same header to the fixed default; this call puts the
    // estimate in its place.
    w.header().Set("Retry-After", std::to_string(retry));
    return base::Fail(std::move(refused));
  }
  auto run = std::make_shared<zipRun>();
  // The start is taken before measuring, so the pace worked out from it includes the time spent
  // counting.
  run->start = std::chrono::steady_clock::now();
  // The total is filled in before the run is listed. Other requests read planned once they can see
  // the run, and from then on only done changes, which is read through load. If measuring fails,
  // nothing has been listed and the place is given back on return.
  if (base::Status fits = measureZip(*plan, &run->planned); !fits) return fits;
  {
    std::lock_guard lock(zipRunsMu_);
    zipRuns_[who].push_back(run);
  }
  // The archive is written without zipRunsMu_, so refused requests can look up the delay while it
  // runs.
  writeZip(w, r, *plan, &run->done);
  std::lock_guard lock(zipRunsMu_);
  if (auto it = zipRuns_.find(who); it != zipRuns_.end()) {
    // Removal goes by pointer, so it takes out this run even when the same caller has others. It
    // happens before place is released at the end of the function.
    it->second.remove(run);
    if (it->second.empty()) zipRuns_.erase(it);
  }
  return base::Ok();
}

// Estimates the seconds left from the pace so far. With 100 planned and 25 done after 10 s it
// gives 10 * 75 / 25 = 30. With nothing done there is no pace, so the time already spent is used,
// but at least kRetryAfter. The result stays within one hour.
int zipRetryAfter(std::chrono::steady_clock::duration elapsed, size_t planned, size_t done) {
  const double spent = std::chrono::duration<double>(elapsed).count();
  if (done == 0) return std::clamp(static_cast<int>(std::ceil(spent)), kRetryAfter, 3600);
  // The comparison guards the unsigned subtraction: if more was written than planned, the rest
  // counts as 0 and the result becomes 1 s instead of a huge number.
  const double left = spent * static_cast<double>(planned > done ? planned - done : 0) / static_cast<double>(done);
  return static_cast<int>(std::clamp(std::ceil(left), 1.0, 3600.0));
}

// The routes keep the bare pointer s, so the service must outlive the list returned here.
routeList routes(const routeKit& k, fsService* s) {
  using F = fsService;
  const core::gate& g = k.gates().fs;
  // Every route of the page asks who calls first.
  core::callerCheck pageCaller = [s](core::workService&, const Request& r) { return s->callerOf(r); };
  return {
      k.typed("GET /dovrel/api/fs/list", g, pageCaller, s, &F::handleList),
      k.typed("GET /dovrel/api/fs/mine", g, pageCaller, s, &F::handleMine),
      k.stream("GET /dovrel/api/fs/raw/{path...}", g, pageCaller, s, &F::serveRaw),
      k.stream("GET /dovrel/api/fs/zip", g, pageCaller, s, &F::serveZip),
      k.typed("GET /dovrel/api/fs/search", g, pageCaller, s, &F::handleSearch),
      // Up to 1 MiB arrives before the handler runs; a larger body streams into its temporary
      // file, so that writing overlaps the transfer and the body never sits whole in memory.
      k.gated("PUT /dovrel/api/fs/file", g, s, &F::handleSave).reads(kSaveReadAhead),
      k.typed("POST /dovrel/api/fs/mkdir", g, pageCaller, s, &F::handleMkdir, 201),
      k.typed("POST /dovrel/api/fs/move", g, pageCaller, s, &F::handleMove),
      k.typed("DELETE /dovrel/api/fs/entry", g, pageCaller, s, &F::handleDelete),
      k.typed("POST /dovrel/api/fs/uploads", g, pageCaller, s, &F::handleUploadCreate, 201),
      k.typed("GET /dovrel/api/fs/uploads", g, pageCaller, s, &F::handleUploadList),
      k.typed("GET /dovrel/api/fs/uploads/{id}", g, pageCaller, s, &F::handleUploadGet),
      // A chunk is written as it arrives, so that what came before a broken connection stays
      // and the upload resumes from there: only its first 64 KiB are read ahead, and while it
      // reads the rest it holds a handler (within its caller's share) and its own upload's lock.
      k.gatedRaw("PUT /dovrel/api/fs/uploads/{id}", g, s, &F::handleUploadChunk),
      k.typed("POST /dovrel/api/fs/uploads/{id}/finish", g, pageCaller, s, &F::handleUploadFinish),
      k.typed("DELETE /dovrel/api/fs/uploads/{id}", g, pageCaller, s, &F::handleUploadDelete),
  };
}

// In this and the functions below, the pointer serves to choose the overload by type and is never
// read. The record is a local static, built once on first use, which the language makes safe with
// several threads.
const base::Record& recordOf(const pathQuery*) {
  static const base::Record r("path query", {{"path", &pathQuery::path}});
  return r;
}

const base::Record& recordOf(const rawIn*) {
  static const base::Record r("raw file", {{"path", &rawIn::path}, {"download", &rawIn::download}});
  return r;
}

// Here path is marked as required, unlike in the path query, where it may be left out.
const base::Record& recordOf(const zipIn*) {
  static const base::Record r("zip query", {{"path", &zipIn::path, dovrelapi::kRequired}});
  return r;
}

// A query made of blanks is still refused later, by search itself.
const base::Record& recordOf(const searchQuery*) {
  static const base::Record r("search query", {{"q", &searchQuery::q, dovrelapi::kRequired}, {"path", &searchQuery::path}});
  return r;
}

const base::Record& recordOf(const moveIn*) {
  static const base::Record r("move request", {{"from", &moveIn::from, dovrelapi::kRequired}, {"to", &moveIn::to, dovrelapi::kRequired}});
  return r;
}

const base::Record& recordOf(const uploadIn*) {
  static const base::Record r("upload request",
                              {{"path", &uploadIn::path}, {"size", &uploadIn::size}, {"overwrite", &uploadIn::overwrite}});
  return r;
}

const base::Record& recordOf(const uploadRef*) {
  static const base::Record r("upload", {{"id", &uploadRef::id}});
  return r;
}

// The quoted names are what clients see, so renaming a member is harmless while changing its
// string is not.
const base::Record& recordOf(const fsWritten*) {
  static const base::Record r("fsWritten", {
      {"path", &fsWritten::path},
      {"size", &fsWritten::size},
      {"mtime", &fsWritten::mtime},
      {"etag", &fsWritten::etag},
      {"created", &fsWritten::created},
  });
  return r;
}

const base::Record& recordOf(const fsUpload*) {
  static const base::Record r("fsUpload", {
      {"id", &fsUpload::id},
      {"path", &fsUpload::path},
      {"size", &fsUpload::size},
      {"received", &fsUpload::received},
      {"chunk_size", &fsUpload::chunk_size},
  });
  return r;
}

// Differs from fsUpload in the last field: idle_seconds in place of chunk_size.
const base::Record& recordOf(const fsUploadStatus*) {
  static const base::Record r("fsUploadStatus", {
      {"id", &fsUploadStatus::id},
      {"path", &fsUploadStatus::path},
      {"size", &fsUploadStatus::size},
      {"received", &fsUploadStatus::received},
      {"idle_seconds", &fsUploadStatus::idle_seconds},
  });
  return r;
}

// The list is wrapped in an object with one field, so further fields can be added without changing
// the shape of the answer.
const base::Record& recordOf(const fsUploads*) {
  static const base::Record r("uploads", {{"uploads", &fsUploads::uploads}});
  return r;
}

const base::Record& recordOf(const pathAnswer*) {
  static const base::Record r("path answer", {{"path", &pathAnswer::path}});
  return r;
}

const base::Record& recordOf(const moveAnswer*) {
  static const base::Record r("move answer", {{"from", &moveAnswer::from}, {"to", &moveAnswer::to}});
  return r;
}

const base::Record& recordOf(const idAnswer*) {
  static const base::Record r("id answer", {{"id", &idAnswer::id}});
  return r;
}

}  // namespace dovrel::dovreld::teamfiles
