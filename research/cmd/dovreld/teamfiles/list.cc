// The listing of one folder and the issue lookup it shares with the member's files.
#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"

namespace dovrel::dovreld::teamfiles {

namespace {

// How long an answer in issues_ holds, including the answer that an identifier has no issue.
constexpr auto kIssueTTL = std::chrono::seconds(60);
constexpr size_t kIssueBatch = 1000;

}  // namespace

// Accepts the prefix, a dash and a decimal number without leading zero: with prefix "AB", "AB-12"
// passes, while "AB-012", "AB-0", "AB-" and "AB-1-2" do not. An empty prefix matches nothing.
bool isIdentifier(std::string_view prefix, std::string_view name) {
  base::CutResult parts = base::Cut(name, "-");
  if (prefix.empty() || !parts.found || parts.before != prefix || parts.after.empty() || parts.after.front() == '0') {
    return false;
  }
  return std::all_of(parts.after.begin(), parts.after.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns what is known; identifiers without an issue are simply absent, so callers must look up
// with find. Fresh cache entries are used first and only the rest go to the API, with mu_ released
// during the calls.
std::unordered_map<std::string, fsIssue> fsService::issueRefs(const base::Context& ctx,
                                                             const std::vector<std::string>& ids) {
  std::unordered_map<std::string, fsIssue> out;
  if (ids.empty()) return out;
  const base::Time now = now_();
  std::vector<std::string> missing;
  {
    std::lock_guard lock(mu_);
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
      // seen holds views into ids, which outlives it; empty and repeated identifiers are passed
      // over, so callers need not filter.
      if (id.empty() || !seen.insert(id).second) continue;
      if (auto it = issues_.find(id); it != issues_.end() && now < it->second.exp) {
        // A fresh entry without an issue is a remembered miss: nothing is returned for it, and it
        // is not asked for again.
        if (it->second.issue) out.emplace(id, *it->second.issue);
        continue;
      }
      missing.push_back(id);
    }
  }
  if (missing.empty()) return out;

  std::unordered_map<std::string, fsIssue> answered;
  // 2500 missing identifiers go out as batches of 1000, 1000 and 500.
  for (size_t from = 0; from < missing.size(); from += kIssueBatch) {
    std::vector<std::string> batch(missing.begin() + static_cast<ptrdiff_t>(from),
                                   missing.begin() + static_cast<ptrdiff_t>(std::min(missing.size(), from + kIssueBatch)));
    auto refs = work_->api().LookupIssues(ctx, work_->settings().WorkspaceSlug, batch);
    if (!refs) {
      log_.Warn("fs: issue lookup failed", {{"count", static_cast<int64_t>(batch.size())}, {"err", refs.error()}});
      // One failed batch gives up the whole lookup: only cached issues are returned and nothing is
      // stored, so a failure is never remembered as a miss and the next call asks again.
      return out;
    }
    for (const dovrelapi::IssueRef& r : *refs) {
      answered[r.identifier] = fsIssue{r.identifier, r.title, r.status, r.closed};
    }
  }
  std::lock_guard lock(mu_);
  std::erase_if(issues_, [&](const auto& kv) { return kv.second.exp <= now; });
  for (const std::string& id : missing) {
    // Identifiers the API did not answer are stored with an empty issue, which makes them misses
    // until exp.
    cachedIssue entry{.exp = now + kIssueTTL};
    if (auto it = answered.find(id); it != answered.end()) {
      entry.issue = it->second;
      out.emplace(id, it->second);
    }
    issues_[id] = std::move(entry);
  }
  return out;
}

base::Result<fsListResponse> fsService::list(const base::Context& ctx, const fsCaller& c, std::string_view path) {
  if (base::Status s = teamfs::Clean(path); !s) return base::Fail(fsError(s.error(), path));
  auto listing = area_->ReadDir(path, kListMax);
  if (!listing) return base::Fail(fsError(listing.error(), path));
  const teamfs::PathPlace place = teamfs::PlaceOf(path);
  const std::string here = base::Join(area_->projectsPath(), path);
  copyList copies(ctx, *work_);

  fsListResponse out;
  out.path = std::string(path);
  out.truncated = listing->truncated;
  // Asks about a made-up child "x", since what counts is whether something may be created inside
  // the folder, not whether the folder itself may be written. The dereference below relies on
  // Writable accepting only paths for which CopyOf has a value.
  if (!path.empty() && teamfs::Writable(std::string(path) + "/x")) {
    out.writable = mayWrite(c, *teamfs::CopyOf(std::string(path) + "/x"), copies);
  }

  // Issues and agents by entry name, then the folder's own issue.
  const std::string& prefix = c.c().workspace.issue_prefix;
  // idents maps an entry's name to its issue identifier, agents maps it to the agent shown as who.
  std::unordered_map<std::string, std::string> idents, agents;
  if (place.AtDocs) {
    for (const teamfs::Entry& e : listing->entries) {
      if (e.Type == "dir" && isIdentifier(prefix, e.Name)) idents[e.Name] = e.Name;
    }
  } else if (place.AtCode) {
    // A failed copy list only leaves issues and agents blank; the listing itself still goes out.
    if (const auto* list = copies.get()) {
      for (const dovrelapi::WorkCopy& w : *list) {
        // Keeps the copies lying directly in this folder. One without an issue is skipped before
        // agents is filled, so it shows no agent either.
        if (base::Dir(base::Clean(w.path)) != here || w.issue_identifier.empty()) continue;
        idents[w.dir_name] = w.issue_identifier;
        agents[w.dir_name] = w.agent_name;
      }
    }
  }
  std::string own;
  if (place.AtDocsChild && isIdentifier(prefix, base::Base(path))) {
    // Here an empty CopyRel means that the listed folder is the root of a work copy, whose issue
    // comes from the copy list.
    own = base::Base(path);
  } else if (!place.CopyDir.empty() && place.CopyRel.empty()) {
    if (const auto* list = copies.get()) {
      for (const dovrelapi::WorkCopy& w : *list) {
        if (base::Clean(w.path) == here && !w.issue_identifier.empty()) {
          own = w.issue_identifier;
          break;
        }
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& [name, id] : idents) ids.push_back(id);
  // The folder's own issue joins the entries' so that one issueRefs() call serves both.
  if (!own.empty()) ids.push_back(own);
  std::unordered_map<std::string, fsIssue> issues = issueRefs(ctx, ids);
  if (auto it = issues.find(own); !own.empty() && it != issues.end()) out.issue = it->second;

  std::shared_ptr<const authorMap> authors;
  if (!place.HistoryRepo.empty()) authors = repoAuthors(ctx, place.HistoryRepo, place.HistoryRel);
  copyStatusPtr status;
  if (!place.CopyDir.empty()) status = copyStatus(ctx, place.CopyDir);

  for (teamfs::Entry& e : listing->entries) {
    // The name is moved out of e here, so the lookups below must use f.name.
    fsEntry f{.name = std::move(e.Name), .type = std::move(e.Type), .size = e.Size};
    if (!base::IsZero(e.ModTime)) f.mtime = e.ModTime;
    // A negative Items leaves the field unset, which keeps it apart from a folder with 0 items.
    if (f.type == "dir" && e.Items >= 0) f.items = e.Items;
    if (place.AtCode) {
      if (auto it = agents.find(f.name); it != agents.end()) f.who = it->second;
    } else if (authors) {
      if (auto it = authors->find(f.name); it != authors->end()) f.who = it->second;
    }
    if (auto id = idents.find(f.name); id != idents.end()) {
      if (auto it = issues.find(id->second); it != issues.end()) f.issue = it->second;
    }
    if (status) {
      // Status keys are relative to the copy's root: with CopyRel "src", the entry "net" is looked
      // up as "src/net".
      const auto& letters = f.type == "dir" ? status->dirs : status->files;
      if (auto it = letters.find(teamfs::Join({place.CopyRel, f.name})); it != letters.end()) f.git = it->second;
    }
    out.entries.push_back(std::move(f));
  }
  return out;
}

}  // namespace dovrel::dovreld::teamfiles
