// The waiting list: what waits for a person, read source by source, each with its status, so that
// one source that cannot be read hides none of the others.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/results/home_internal.h"
#include "research/internal/dovrelapi/run_index.h"
#include "research/internal/metrics/log.h"

namespace dovrel::dovreld::results {

namespace {

// Counted in runes, not bytes. The ellipsis finishedRuns adds comes on top, so a crash line of 200
// runes is shown as 160 runes and "…".
constexpr size_t kCrashChars = 160;
constexpr size_t kUnpulledShown = 50;
// Caps the finished runs that attachResults looks at, not the results it finds: a run whose thread
// or result turns out missing has still used one of the ten places.
constexpr size_t kResultsAttached = 10;
// The three cache limits work alike: a map that has reached its limit is emptied whole before the
// next entry goes in. No entry is evicted by age, so the cost of passing a limit is a round of
// fresh reads.
constexpr size_t kCardCacheSize = 64;
constexpr size_t kThreadCacheSize = 256;
constexpr size_t kCrashCacheSize = 2000;

base::ZonedTime localTime(base::Time t) { return base::In(t, base::Zone::kLocal); }

// Whole units of d, cut toward zero.
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// Joins the live states with the platform's session rows: the state says whether and why a session
// is blocked, the row supplies its project and issue. An empty member means no filter by owner,
// which is how waiting asks when it has no caller. The status is set on each path out.
std::vector<waitingItem> homeService::blockedSessions(const base::Context& ctx, const std::string& member,
                                                      std::string& status) {
  // A part that was not supplied reports "off", which keeps it apart from "error", a source that
  // was asked and could not be read.
  if (!parts_.sessions) {
    status = "off";
    return {};
  }
  std::map<std::string, sessionState> states = parts_.sessions->states();
  base::Result<std::vector<dovrelapi::Session>> rows = core_->api().ListSessions(ctx, false);
  if (!rows) {
    log_.Warn("home: sessions unreadable", {{"err", rows.error()}});
    status = "error";
    return {};
  }
  std::vector<waitingItem> out;
  for (const dovrelapi::Session& s : *rows) {
    // The lookup uses the lower-cased id, so states must hold its keys in lower case to be found.
    // A row without a live state is passed over, whatever status the row itself has.
    auto st = states.find(base::ToLower(s.id));
    if (st == states.end() || st->second.State != "blocked") continue;
    if (!member.empty() && !base::EqualFold(st->second.OwnerID, member)) continue;
    waitingItem it{.key = "session:" + s.id, .kind = "session_blocked", .severity = "attention", .project = s.project};
    it.since = localTime(st->second.Since);
    // A zero Since means the live state has no start time. The row's last activity then stands in,
    // and if that is absent too, since stays at the zero time.
    if (base::IsZero(st->second.Since) && s.last_active_at) it.since = *s.last_active_at;
    it.issue = homeIssue{.id = s.issue_id, .identifier = s.issue_identifier, .title = s.issue_title};
    it.target = {.type = "session", .id = s.id, .issue = s.issue_identifier};
    it.workspaceID = s.workspace_id;
    it.extra["reason"] = st->second.Reason;
    if (auto msg = base::TrimSpace(st->second.Msg); !msg.empty()) it.extra["msg"] = std::string(msg);
    if (auto tool = base::TrimSpace(st->second.Tool); !tool.empty()) it.extra["tool"] = std::string(tool);
    out.push_back(std::move(it));
  }
  status = "ok";
  return out;
}

// Never returns null: a row that may not be listed gives an entry with an empty item, so
// finishedRuns can keep that verdict too and need not parse the row again. What depends on the
// clock or the caller (age, seen, the crash line) must stay out of here, because the entry is
// reused across answers.
std::shared_ptr<const waitingRun> makeWaitingRun(const dovrelapi::RunIndex& r) {
  // The item as listed, its crash line aside, when the row's state and kind let it be listed.
  auto e = std::make_shared<waitingRun>();
  e->dir = r.dir;
  if ((r.state != "finished" && r.state != "lost") || r.smoke) return e;
  // The end falls back from finished_at to updated_at to started_at, so a lost run without a
  // finish time still gets a place in time. With only a start known, the duration below comes out
  // as 0.
  base::ZonedTime end = r.finished_at ? *r.finished_at : r.updated_at ? *r.updated_at : r.started_at;
  e->end = end.time;
  waitingItem it{.key = "run:" + r.run_id, .since = end, .project = r.project};
  it.workspaceID = r.workspace_id;
  it.target = {.type = "run", .id = r.run_id, .issue = r.issue_identifier};
  // The title stays empty here, and that is what makes fillIssues look the issue up by its
  // identifier.
  if (!r.issue_identifier.empty()) it.issue = homeIssue{.id = r.issue_id.value_or(""), .identifier = r.issue_identifier};
  it.extra["name"] = r.name;
  it.extra["mode"] = r.mode;
  it.extra["run_id"] = r.run_id;
  // Without the zero check, an unset start would give a duration counted from the zero time.
  // Otherwise the seconds are cut: a run from 12:00:00 to 12:01:30.9 gives 90.
  it.extra["duration_seconds"] = base::IsZero(r.started_at.time) ? 0 : wholeSeconds(end.time - r.started_at.time);
  if (r.state == "lost") {
    it.kind = "run_failed";
    it.severity = "attention";
    it.extra["reason"] = "lost";
  } else if (!r.success || *r.success) {
    it.kind = "run_done";
    it.severity = "info";
  } else {
    it.kind = "run_failed";
    it.severity = "attention";
    it.extra["reason"] = "failed";
    if (r.exit_status) it.extra["exit_status"] = *r.exit_status;
    if (!r.signal.empty()) it.extra["signal"] = r.signal;
  }
  e->item = std::move(it);
  return e;
}

// Works in two passes: the first turns index rows into shared entries, reusing kept ones, and the
// second applies what changes between answers, which is what the caller has seen, the run's age
// and the crash line. A null seen filters nothing, and details false skips the log reads.
std::vector<waitingItem> homeService::finishedRuns(const base::Context& ctx, bool details, timeSet* seen,
                                                   std::string& status) {
  // A row whose text the last answer held as well (the same run id and hash of the text) is taken
  // as made then; only a new or changed row is parsed, decoded and made into an item.
  std::vector<std::shared_ptr<const waitingRun>> rows;
  // Built afresh for each read and swapped in at the end, so rows that have left the index drop
  // out of the cache by themselves. If the read fails, the previous map stays as it was.
  std::unordered_map<std::string, caches::runRow> kept;
  base::Status read = core_->api().EachRunIndexRow(
      ctx, {.States = {"finished", "lost"}, .Limit = 1000}, [&](std::string_view row) -> base::Status {
        std::string id(dovrelapi::RunIndexRowID(row));
        const uint64_t hash = std::hash<std::string_view>{}(row);
        {
          // The lock covers only the lookup and is released before a changed row is parsed, so
          // other requests don't wait on the decoding. The shared pointer keeps an entry alive
          // even if another request replaces the map meanwhile.
          std::lock_guard<std::mutex> l(caches_->mu);
          if (auto it = caches_->runRows.find(id); it != caches_->runRows.end() && it->second.hash == hash) {
            rows.push_back(it->second.run);
            kept.try_emplace(std::move(id), it->second);
            return base::Ok();
          }
        }
        base::Result<dovrelapi::RunIndex> r = dovrelapi::ReadRunIndex(row);
        // A row that cannot be parsed ends the callback with its error instead of being skipped.
        if (!r) return base::Fail(r.error());
        rows.push_back(makeWaitingRun(*r));
        kept.try_emplace(std::move(id), caches::runRow{hash, rows.back()});
        return base::Ok();
      });
  if (!read) {
    log_.Warn("home: run index unreadable", {{"err", read.error()}});
    status = "error";
    return {};
  }
  {
    std::lock_guard<std::mutex> l(caches_->mu);
    caches_->runRows = std::move(kept);
  }
  const base::Time now = core_->now();
  std::vector<waitingItem> out;
  for (const auto& e : rows) {
    if (!e->item || (seen != nullptr && seen->Has(e->item->target.id))) continue;
    // A run with no usable end time is dropped, since its age can't be told. The limit is
    // inclusive: with RunAge at 336 hours, a run that ended exactly 336 hours ago is still listed
    // and one a second older is not.
    if (base::IsZero(e->end) || now - e->end > cfg_->RunAge) continue;
    // A copy, because the entry is shared with the cache and with other requests; the error and
    // log path added below must not reach it.
    waitingItem it = *e->item;
    if (details && it.kind == "run_failed" && !e->dir.empty() && !it.project.empty()) {
      std::string line = crashLine(it.project, it.target.id, e->dir);
      if (!line.empty()) {
        if (base::RuneCount(line) > kCrashChars) line = std::string(base::CutRunes(line, kCrashChars)) + "…";
        it.extra["error"] = line;
        it.extra["log_path"] = it.project + "/outputs/" + it.target.id + "/output.log";
      }
    }
    out.push_back(std::move(it));
  }
  status = "ok";
  return out;
}

// Gives the last line of the run's output log, or an empty string when the log is missing or the
// folder is not usable. Those two outcomes are not cached, so they are tried again next time,
// while an empty line from a log that was read is kept under its stamp.
std::string homeService::crashLine(const std::string& project, const std::string& runID, const std::string& dir) {
  // The stamp is taken before the read, so a log that grows during the read is read again next
  // time. A log whose stamp is the one kept was read from a folder found usable then: a folder
  // swapped for a link since shows another file's stamp and is checked again.
  const std::string log = base::Join(dir, "output.log");
  base::Result<struct stat> st = base::Stat(log);
  if (!st) return "";
  const fileStamp stamp = stampOf(*st);
  {
    std::lock_guard<std::mutex> l(caches_->mu);
    auto it = caches_->crashLines.find(log);
    if (it != caches_->crashLines.end() && it->second.stamp == stamp) return it->second.line;
  }
  // Must come before the read, so that no log is opened in a folder that fails the check. It runs
  // outside the lock, as does the read, so slow file access holds up no other user of the caches.
  if (!runDirUsable(project, runID, dir)) return "";
  std::string line = lastLineOf(metrics::LogTail(log, 1));
  std::lock_guard<std::mutex> l(caches_->mu);
  if (caches_->crashLines.size() >= kCrashCacheSize) caches_->crashLines.clear();
  caches_->crashLines[log] = {stamp, line};
  return line;
}

// A machine is idle when it is ready, running, not in use, and the latest of three times (lease
// activity, last use, start of running) lies at least GPUIdle back. Details add the runs whose
// files are still on the machine.
std::vector<waitingItem> homeService::idleMachines(const base::Context& ctx, bool details, std::string& status) {
  if (!parts_.gpu) {
    status = "off";
    return {};
  }
  base::Result<std::vector<dovrelapi::GpuInstance>> insts = core_->api().ListGpuInstances(ctx, false);
  if (!insts) {
    log_.Warn("home: gpu instances unreadable", {{"err", insts.error()}});
    status = "error";
    return {};
  }
  // The leases carry activity that the machine's row may lack. Going on without them could list a
  // machine as idle that was active a moment ago, so a failed read ends the whole source.
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) {
    log_.Warn("home: gpu leases unreadable", {{"err", leases.error()}});
    status = "error";
    return {};
  }
  std::map<std::string, base::ZonedTime> activity;
  for (const dovrelapi::GpuLease& l : *leases) {
    if (!l.last_active_at) continue;
    // Keeps the latest activity for each machine: leases active at 10:00, 11:30 and 11:00 leave
    // 11:30. Leases that were never active are skipped and cannot hide one that was.
    auto [it, fresh] = activity.try_emplace(l.instance_id, *l.last_active_at);
    if (!fresh && l.last_active_at->time > it->second.time) it->second = *l.last_active_at;
  }
  const base::Time now = core_->now();
  // Left unset until the first idle machine needs it, then filled once for all the machines in
  // this answer. When none is idle, the remote runs are not read at all.
  std::optional<std::map<std::string, std::vector<nlohmann::ordered_json>>> unpulled;
  std::vector<waitingItem> out;
  for (const dovrelapi::GpuInstance& in : *insts) {
    if (in.state != "ready" || in.platform_status != "running" || parts_.gpu->instBusy(in.id)) continue;
    std::optional<base::ZonedTime> last;
    // Moves last forward only, so the order of the three calls below doesn't matter and absent
    // times are ignored.
    auto later = [&](const std::optional<base::ZonedTime>& t) {
      if (t && (!last || t->time > last->time)) last = t;
    };
    if (auto a = activity.find(in.id); a != activity.end()) later(a->second);
    later(in.last_used_at);
    later(in.running_since);
    // With none of the three times known, the machine is left out rather than given a guessed idle
    // time. The limit is inclusive: at 45 minutes, a machine idle for exactly 45 is listed.
    if (!last || now - last->time < cfg_->GPUIdle) continue;
    const base::Duration idle = now - last->time;
    // The price is stored in thousandths of a yuan per hour, so 2500 becomes 2.5.
    const double perHour = static_cast<double>(in.payg_price) / 1000;
    waitingItem it{.key = "gpu:" + in.id, .kind = "gpu_idle", .since = *last, .severity = "attention",
                   .project = in.project};
    it.workspaceID = in.workspace_id;
    it.target = {.type = "gpu", .id = in.id};
    it.extra["instance"] = in.name;
    it.extra["spec"] = in.spec_display;
    it.extra["gpu_amount"] = in.gpu_amount;
    it.extra["idle_minutes"] = std::chrono::duration_cast<std::chrono::minutes>(idle).count();
    it.extra["per_hour_yuan"] = perHour;
    // Uses fractional hours, unlike the whole minutes above: 90 minutes at 2.5 yuan an hour gives
    // 1.5 * 2.5 = 3.75.
    it.extra["wasted_yuan"] = std::chrono::duration<double, std::ratio<3600>>(idle).count() * perHour;
    if (details) {
      if (!unpulled) {
        unpulled.emplace();
        base::Result<std::vector<dovrelapi::RunIndex>> rows =
            core_->api().ListRunIndex(ctx, {.States = {"finished", "lost"}, .Mode = "remote", .Limit = 200});
        // A failed read counts as no rows: the machines are still listed and the status stays
        // "ok", only without their unpulled runs. As unpulled is already set by then, the read is
        // not repeated for the next machine.
        for (const dovrelapi::RunIndex& r : rows ? *rows : std::vector<dovrelapi::RunIndex>{}) {
          if (r.remote_only <= 0 || !r.instance_id || r.instance_id->empty() || r.smoke) continue;
          nlohmann::ordered_json u = nlohmann::ordered_json::object();
          u["run_id"] = r.run_id;
          u["name"] = r.name;
          u["issue"] = r.issue_identifier;
          u["files"] = r.remote_only;
          (*unpulled)[*r.instance_id].push_back(std::move(u));
        }
      }
      if (auto u = unpulled->find(in.id); u != unpulled->end() && !u->second.empty()) {
        // The count covers all the runs found while the list is capped, so 80 runs give a count of
        // 80 and 50 entries.
        it.extra["unpulled_runs"] = u->second.size();
        nlohmann::ordered_json shown = nlohmann::ordered_json::array();
        for (size_t i = 0; i < u->second.size() && i < kUnpulledShown; ++i) shown.push_back(u->second[i]);
        it.extra["unpulled"] = std::move(shown);
      }
    }
    out.push_back(std::move(it));
  }
  status = "ok";
  return out;
}

// Reads the projects with the caller's own credential, then one lineage tree for each. The result
// can be partial: a tree that cannot be read sets the status to "error", yet the cards of the
// other projects are still returned.
std::vector<waitingItem> homeService::readCards(const base::Context& ctx, const caller& c, std::string& status) {
  base::Result<std::vector<dovrelapi::TalvoraProject>> projects = core_->api().Projects(ctx, c.Credential);
  if (!projects) {
    log_.Warn("home: projects unreadable", {{"err", projects.error()}});
    status = "error";
    return {};
  }
  // Set before the loop, not after it, so that an "error" from one tree is not overwritten by the
  // trees that follow.
  status = "ok";
  std::vector<waitingItem> out;
  for (const dovrelapi::TalvoraProject& p : *projects) {
    base::Result<dovrelapi::LineageTree> tree = core_->api().LineageTreeOf(ctx, c.Credential, p.id);
    if (!tree) {
      log_.Warn("home: lineage tree unreadable", {{"project", p.id}, {"err", tree.error()}});
      status = "error";
      continue;
    }
    std::map<std::string, std::string> modes;
    // Keyed in lower case to match the lookup below, as the two ids may differ in case.
    for (const dovrelapi::LineageNode& t : tree->threads) modes[base::ToLower(t.issue_id)] = t.card_mode;
    for (const dovrelapi::LineageNode& e : tree->experiments) {
      if (!e.card || e.card->state != "ready" || e.card->verified) continue;
      if (e.state == "finalized" || e.state == "abandoned") continue;
      // Stays false when the experiment names no thread, or names one that this tree doesn't hold.
      bool hard = false;
      if (e.thread_issue_id && !e.thread_issue_id->empty()) {
        auto m = modes.find(base::ToLower(*e.thread_issue_id));
        hard = m != modes.end() && m->second == "hard";
      }
      waitingItem it{.key = "card:" + e.card->id, .kind = "card_review", .severity = "attention", .project = p.title};
      base::Result<base::ZonedTime> at = base::ParseRFC3339(e.updated_at);
      // An update time that cannot be parsed becomes the present, so such a card is still listed,
      // but its since moves on with every answer.
      it.since = at ? *at : localTime(core_->now());
      it.issue = homeIssue{.id = e.issue_id, .identifier = e.identifier, .title = e.title};
      it.target = {.type = "card", .id = e.card->id, .issue = e.identifier};
      it.extra["slug"] = e.slug;
      it.extra["hard"] = hard;
      it.extra["sha"] = e.card->sha;
      // When no comparison is available the changes key is left out, which differs from a count of
      // 0.
      if (std::optional<cardChanges> ch = cardChange(ctx, c, e.card->id, e.card->sha)) {
        nlohmann::ordered_json v = nlohmann::ordered_json::object();
        v["count"] = ch->count;
        v["items"] = nlohmann::ordered_json::array();
        for (const auto& [label, diff] : ch->items) v["items"].push_back({{"label", label}, {"diff", diff}});
        it.extra["changes"] = std::move(v);
      }
      out.push_back(std::move(it));
    }
  }
  return out;
}

std::vector<waitingItem> homeService::inboxItems(const base::Context& ctx, const caller& c, std::string& status) {
  base::Result<std::vector<dovrelapi::InboxItem>> items = core_->api().InboxItems(ctx, c.Credential);
  if (!items) {
    log_.Warn("home: inbox unreadable", {{"err", items.error()}});
    status = "error";
    return {};
  }
  std::vector<waitingItem> out;
  for (const dovrelapi::InboxItem& i : *items) {
    if (i.read || i.archived) continue;
    // Environment notices pass at any severity, GPU reports only with "attention", and card
    // messages only without it. Other types are left out, even when unread.
    const bool shown = i.type == "dovrel_env_notice" || (i.type == "dovrel_gpu_report" && i.severity == "attention") ||
                       (i.type == "dovrel_card" && i.severity != "attention");
    if (!shown) continue;
    waitingItem it{.key = "inbox:" + i.id, .kind = "inbox", .since = i.created_at, .severity = i.severity};
    it.target = {.type = "inbox", .id = i.id};
    // The inbox gives only the issue's id. fillIssues asks by identifier, so it makes no lookup
    // for this issue.
    if (i.issue_id && !i.issue_id->empty()) it.issue = homeIssue{.id = *i.issue_id};
    it.extra["type"] = i.type;
    it.extra["title"] = i.title;
    it.extra["body"] = i.body.value_or("");
    out.push_back(std::move(it));
  }
  status = "ok";
  return out;
}

// Returns the issues by the identifier the platform sends back. A failed lookup gives an empty map
// and no error, so the waiting list merely lacks some titles. No keys means no call.
std::map<std::string, dovrelapi::IssueRef> homeService::lookupIssues(const base::Context& ctx,
                                                                     const std::vector<std::string>& keys) const {
  std::map<std::string, dovrelapi::IssueRef> out;
  if (keys.empty()) return out;
  base::Result<std::vector<dovrelapi::IssueRef>> found =
      core_->api().LookupIssues(ctx, core_->settings().WorkspaceSlug, keys);
  if (!found) {
    log_.Warn("home: issue lookup failed", {{"err", found.error()}});
    return out;
  }
  // The key is copied before the row is moved from, because a pair builds its first member before
  // its second. If an identifier comes back twice, the first row is kept.
  for (dovrelapi::IssueRef& i : *found) out.emplace(i.identifier, std::move(i));
  return out;
}

// Gathers the identifiers that lack a title and looks them up in one call, each asked once however
// many items share it. Two runs of the same issue thus cost one key, and both get the title.
void homeService::fillIssues(const base::Context& ctx, std::vector<waitingItem>& items) const {
  std::vector<std::string> keys;
  std::set<std::string> asked;
  for (const waitingItem& it : items) {
    if (it.issue && it.issue->title.empty() && !it.issue->identifier.empty() && asked.insert(it.issue->identifier).second) {
      keys.push_back(it.issue->identifier);
    }
  }
  std::map<std::string, dovrelapi::IssueRef> found = lookupIssues(ctx, keys);
  for (waitingItem& it : items) {
    if (!it.issue || !it.issue->title.empty()) continue;
    auto f = found.find(it.issue->identifier);
    if (f == found.end()) continue;
    // The id is set along with the title because attachResults passes over runs without an issue
    // id; for a run row that lacked one, this is where it comes from.
    it.issue->id = f->second.id;
    it.issue->title = f->second.title;
  }
}

// Builds the whole list and a status for each source asked. Without a caller it is the shared
// view: no cards, inbox or results, no log reads or unpulled runs, and no filter on the owner of a
// session.
std::pair<std::vector<waitingItem>, nlohmann::ordered_json> homeService::waiting(const base::Context& ctx,
                                                                                 const caller* c) {
  nlohmann::ordered_json sources = nlohmann::ordered_json::object();
  std::vector<waitingItem> items;
  // The status must be taken by reference. In the calls below the source fills st while the
  // arguments are being evaluated, in no fixed order, so a copy could hold the status of the
  // source before it; the reference is read only once the source has returned.
  auto take = [&](const char* key, std::vector<waitingItem> got, const std::string& status) {
    sources[key] = status;
    std::move(got.begin(), got.end(), std::back_inserter(items));
  };
  std::string st;
  take("sessions", blockedSessions(ctx, c ? c->Caller.user.id : "", st), st);
  take("runs", finishedRuns(ctx, c != nullptr, seenOf(c), st), st);
  take("gpu", idleMachines(ctx, c != nullptr, st), st);
  if (c) {
    take("cards", readCards(ctx, *c, st), st);
    take("inbox", inboxItems(ctx, *c, st), st);
  }
  // The order of these steps matters: attachResults needs the issue ids filled in here, and it
  // takes the first finished runs in list order, so sorting must come before it.
  fillIssues(ctx, items);
  sortWaiting(items);
  if (c) attachResults(ctx, *c, items);
  return {std::move(items), std::move(sources)};
}

base::Result<waitingAnswer> homeService::handleWaiting(const base::Context& ctx, const caller& c, const noInput&) {
  auto [items, sources] = waiting(ctx, &c);
  // The items go into the answer as their encoded text: a list of a thousand items copied as JSON
  // values on its way to the wire cost a poll more than gathering them.
  std::string text = "[";
  for (waitingItem& it : items) {
    // A length above 1 means an item already follows the bracket, so two items give [a,b] and an
    // empty list gives [].
    if (text.size() > 1) text += ',';
    // One item that cannot be encoded fails the whole answer, which is why values that JSON cannot
    // hold are replaced earlier, in attachResults. The item is moved from and must not be used
    // afterwards.
    if (base::Status st = base::AppendJSON(&text, itemJSON(std::move(it))); !st) return base::Fail(st.error());
  }
  text += ']';
  waitingAnswer a{.items = base::RawJSON(text), .sources = std::move(sources)};
  a.generated_at = base::FormatRFC3339Nano(core_->now(), base::Zone::kUTC);
  return a;
}

// Finds the thread an issue belongs to, or an empty string, and remembers the answer for five
// minutes. The lock is not held during the platform call, so two requests may ask the same
// question at once; the later answer is then kept.
std::string homeService::threadIDOf(const base::Context& ctx, const dovrelapi::Credential& cred,
                                    const std::string& issueID) {
  const base::Time now = core_->now();
  {
    std::lock_guard<std::mutex> l(caches_->mu);
    auto it = caches_->threadOf.find(issueID);
    if (it != caches_->threadOf.end() && now - it->second.at < std::chrono::minutes(5)) return it->second.thread;
  }
  std::string thread;
  if (base::Result<dovrelapi::IssueLineage> l = core_->api().IssueLineageOf(ctx, cred, issueID, "");
      l && l->thread) {
    thread = l->thread->issue_id;
  }
  std::lock_guard<std::mutex> l(caches_->mu);
  if (caches_->threadOf.size() > kThreadCacheSize) caches_->threadOf.clear();
  // An empty thread is kept as well, whether the issue has none or the read failed, so the
  // question is not repeated on each poll within the five minutes.
  caches_->threadOf[issueID] = {now, thread};
  return thread;
}

// Adds the measured result to the first finished runs in the list. Runs are grouped by thread
// first, so ten runs of one thread cost a single attempts call.
void homeService::attachResults(const base::Context& ctx, const caller& c, std::vector<waitingItem>& items) {
  if (!parts_.results) return;
  // Holds pointers into items, so the vector must not grow, shrink or be reordered until the loops
  // below are done.
  std::map<std::string, std::vector<waitingItem*>> byThread;
  size_t taken = 0;
  for (waitingItem& it : items) {
    if (it.kind != "run_done" || !it.issue || it.issue->id.empty()) continue;
    if (++taken > kResultsAttached) break;
    std::string thread = threadIDOf(ctx, c.Credential, it.issue->id);
    if (!thread.empty()) byThread[thread].push_back(&it);
  }
  for (auto& [thread, group] : byThread) {
    base::Result<std::vector<attemptResult>> attempts = parts_.results->attempts(ctx, c, thread);
    // A thread whose results cannot be read leaves its own runs without a result and doesn't
    // affect the other groups.
    if (!attempts) continue;
    for (waitingItem* it : group) {
      for (const attemptResult& a : *attempts) {
        // The first attempt of the issue that has a value wins. Attempts without one are passed
        // over, so a later one can still match.
        if (a.hasValue && base::EqualFold(a.issueID, it->issue->id)) {
          // A copy, since several runs of the same issue can match this attempt and the
          // replacement of values below must not alter the original.
          nlohmann::ordered_json result = a.result;
          // A mean or spread can overflow; the answer says null rather than failing whole.
          for (auto& [_, v] : result.items()) {
            if (v.is_number_float() && !std::isfinite(v.get<double>())) v = nullptr;
          }
          it->extra["result"] = std::move(result);
          break;
        }
      }
    }
  }
}

// Asks for a card's changes at most once in about 60 seconds for each card and sha. The sha is
// part of the key, so a card that moves to a new commit is compared anew at once instead of
// showing the old differences.
std::optional<cardChanges> homeService::cardChange(const base::Context& ctx, const caller& c,
                                                   const std::string& cardID, const std::string& sha) {
  if (!parts_.cards) return std::nullopt;
  const std::string key = cardID + "@" + sha;
  const base::Time at = core_->now();
  {
    std::lock_guard<std::mutex> l(caches_->mu);
    auto it = caches_->cardChanges.find(key);
    if (it != caches_->cardChanges.end() && at - it->second.at < std::chrono::seconds(60)) return it->second.changes;
  }
  std::optional<cardChanges> got = parts_.cards->compareCard(ctx, c, cardID);
  std::lock_guard<std::mutex> l(caches_->mu);
  if (caches_->cardChanges.size() >= kCardCacheSize) caches_->cardChanges.clear();
  // A missing comparison is remembered too, so a card that cannot be compared is not asked about
  // again on each poll. The time kept is the one from before the comparison, so a slow one
  // shortens the entry's remaining life.
  caches_->cardChanges[key] = {at, got};
  return got;
}

}  // namespace dovrel::dovreld::results
