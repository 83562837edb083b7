#include "research/cmd/dovreld/teamfiles/teamfiles.h"

#include <algorithm>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"

namespace dovrel::dovreld::teamfiles {

namespace {

constexpr auto kCallerTTL = std::chrono::seconds(30);

JSON timeJSON(const std::optional<base::Time>& t) {
  return t ? JSON(base::FormatRFC3339Nano(*t, base::Zone::kUTC)) : JSON(nullptr);
}

JSON issueJSON(const std::optional<fsIssue>& i) { return i ? i->toJSON() : JSON(nullptr); }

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

base::Error fsError(const base::Error& err, std::string_view path) {
  if (err.As<apiError>() != nullptr) return err;
  const std::string p(path);
  struct row {
    std::string_view code;
    int status;
    std::string_view api;
    std::string message;
  };
  const row rows[] = {
      {teamfs::kNotClean, 400, "invalid_request", "路径无效：" + base::Quote(p) + "。"},
      {teamfs::kGitPath, 400, "invalid_request", "不能访问 .git 目录。"},
      {teamfs::kOutside, 403, "forbidden", p + " 是指向文件区以外的链接，不能打开。"},
      {teamfs::kTooManyLinks, 400, "invalid_request", p + " 经过的链接太多（可能是循环链接）。"},
      {base::kNotExist, 404, "not_found", "没有 " + p + "。"},
      {teamfs::kIsDir, 400, "invalid_request", p + " 是文件夹。"},
      {teamfs::kNotDir, 400, "invalid_request", p + " 不是文件夹。"},
      {teamfs::kNotRegular, 400, "invalid_request", p + " 不是普通文件。"},
      {teamfs::kExists, 409, "exists", p + " 已经存在。"},
      {teamfs::kChanged, 409, "changed_on_disk", p + " 在你打开之后被改过（可能是会话改的）。"},
      {teamfs::kLinkInPath, 403, "read_only", p + " 的路径里有链接，不能通过链接写入。"},
      {teamfs::kIntoItself, 400, "invalid_request", "不能把文件夹移到它自己里面。"},
  };
  for (const row& r : rows) {
    if (err.Is(r.code)) return apiError{.Status = r.status, .Code = std::string(r.api), .Message = r.message};
  }
  // The rows below keep the error for the log.
  if (err.Is(teamfs::kOtherDevice)) {
    return apiErr(500, "internal_error", "上传暂存区和项目文件不在同一个磁盘上，请联系管理员。").because(err);
  }
  if (err.Is(base::kPermission)) return apiErr(403, "forbidden", "协作服务没有权限访问 {}。", p).because(err);
  return apiErr(500, "internal_error", "读写 {} 失败。", p).because(err);
}

base::Result<std::string> queryPath(const Request& r) {
  std::string p = r.Query("path");
  if (base::Status s = teamfs::Clean(p); !s) return base::Fail(fsError(s.error(), p));
  return p;
}

fsService::fsService(workcopies::workService& work, std::unique_ptr<teamfs::FS> area, base::Logger log)
    : work_(&work), log_(std::move(log)), area_(std::move(area)), now_([] { return base::Now(); }) {}

base::Result<fsCaller> fsService::caller(Request& r) {
  auto cred = work_->credential(r);
  if (!cred) return base::Fail(cred.error());
  return callerFor(r.context(), *cred);
}

base::Result<fsCaller> fsService::callerFor(const base::Context& ctx, const dovrelapi::Credential& cred) {
  // A cookie and a token with the same text give different keys: the zero byte sits between them.
  std::string key = base::Sha256(cred.Cookie + std::string(1, '\0') + cred.Bearer);
  const base::Time now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = callers_.find(key); it != callers_.end() && now < it->second.exp) return fsCaller{it->second.c};
  }
  auto who = work_->whoami(ctx, cred);
  if (!who) return base::Fail(who.error());
  if (who->IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能使用这个功能，请由成员本人操作。"));
  }
  auto shared = std::make_shared<const dovrelapi::Caller>(std::move(*who));
  std::lock_guard lock(mu_);
  std::erase_if(callers_, [&](const auto& kv) { return kv.second.exp <= now; });
  callers_[key] = cachedCaller{shared, now + kCallerTTL};
  return fsCaller{shared};
}

fsService::copyList::copyList(const base::Context& ctx, workcopies::workService& work) : ctx_(ctx), work_(&work) {}

const std::vector<dovrelapi::WorkCopy>* fsService::copyList::get() {
  if (!loaded_) {
    loaded_ = true;
    auto all = work_->api().ListWorkCopies(ctx_, false);
    if (all) {
      copies_ = work_->ours(*all);
    } else {
      err_ = all.error();
    }
  }
  return err_ ? nullptr : &copies_;
}

bool fsService::mayWrite(const fsCaller& c, std::string_view copyDir, copyList& copies) const {
  if (c.c().IsAdmin()) return true;
  const std::vector<dovrelapi::WorkCopy>* list = copies.get();
  if (list == nullptr) return false;
  const std::string want = base::Join(area_->projectsPath(), copyDir);
  return std::any_of(list->begin(), list->end(), [&](const dovrelapi::WorkCopy& w) {
    return base::Clean(w.path) == want && base::EqualFold(w.owner_user_id, c.c().user.id);
  });
}

base::Status fsService::requireWritable(const base::Context& ctx, const fsCaller& c, std::string_view path) {
  std::optional<std::string> copy = teamfs::CopyOf(path);
  if (!teamfs::Writable(path) || !copy) return base::Fail(apiErr(403, "read_only", "只能改你自己的工作副本。"));
  copyList copies(ctx, *work_);
  if (mayWrite(c, *copy, copies)) return base::Ok();
  if (copies.error()) return base::Fail(asAPIError(*copies.error()));
  return base::Fail(apiErr(403, "read_only", "只能改你自己的工作副本。"));
}

Answer fsService::handleList(Request& r, const fsCaller& c) {
  auto p = queryPath(r);
  if (!p) return base::Fail(p.error());
  auto out = list(r.context(), c, *p);
  if (!out) return base::Fail(out.error());
  return Reply{200, out->toJSON()};
}

Answer fsService::handleMine(Request& r, const fsCaller& c) {
  auto out = mine(r.context(), c);
  if (!out) return base::Fail(out.error());
  return Reply{200, out->toJSON()};
}

Answer fsService::handleSearch(Request& r, const fsCaller& c) {
  auto p = queryPath(r);
  if (!p) return base::Fail(p.error());
  auto out = search(r.context(), c, *p, r.Query("q"));
  if (!out) return base::Fail(out.error());
  return Reply{200, out->toJSON()};
}

base::Status fsService::serveRaw(ResponseWriter& w, Request& r, const fsCaller& c) {
  auto f = openRaw(c, r.PathValue("path"), r.Query("download") == "1");
  if (!f) return base::Fail(f.error());
  writeRaw(w, r, *f);
  return base::Ok();
}

base::Status fsService::serveZip(ResponseWriter& w, Request& r, const fsCaller& c) {
  auto plan = planZip(c, r.QueryValues("path"));
  if (!plan) return base::Fail(plan.error());
  writeZip(w, r, *plan);
  return base::Ok();
}

}  // namespace dovrel::dovreld::teamfiles
