// The home service: its state files, the seen marks and the helpers its parts share.

#include <algorithm>

#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/results/home_internal.h"
#include "research/internal/metrics/log.h"

namespace dovrel::dovreld::results {

namespace {

constexpr size_t kMaxSeenIDs = 50;

}  // namespace

// cfg and core are kept as pointers and must outlive the service. If the root cannot be resolved
// now, realRoot_ stays empty and runDirUsable resolves it on each call.
homeService::homeService(const homeConfig& cfg, core::workService& core, homeParts parts, base::Logger log)
    : cfg_(&cfg),
      core_(&core),
      parts_(parts),
      log_(std::move(log)),
      seen_(std::make_unique<timeSet>(base::Join(core.layout().Root, "var/home/seen.json"), 2000)),
      notified_(std::make_unique<timeSet>(base::Join(core.layout().Root, "var/home/notified.json"), 500)),
      caches_(std::make_unique<caches>()),
      realRoot_(base::EvalSymlinks(core.layout().Root).value_or("")) {}

// Only waits for the loop and does not tell it to stop, so whoever started it must end it first or
// destruction blocks.
homeService::~homeService() {
  if (loop_.joinable()) loop_.join();
}

// Zero and negative values count as unset and give ten minutes.
base::Duration homeService::stallAfter() const {
  if (parts_.stallAfter.count() >= 1) return parts_.stallAfter;
  return std::chrono::minutes(10);
}

base::Result<seenAnswer> homeService::handleSeen(const base::Context&, const caller& c, const seenIn& in) {
  if (c.Caller.IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能使用这个功能，请由成员本人操作。"));
  }
  if (in.run_ids.empty() || in.run_ids.size() > kMaxSeenIDs) {
    return base::Fail(apiErr(400, "invalid_request", "run_ids 要给 1 到 {} 个运行编号。", kMaxSeenIDs));
  }
  // Every id is checked before anything is stored, so one bad id in a list leaves no marks at all.
  for (const std::string& id : in.run_ids) {
    if (!isRunID(id)) return base::Fail(apiErr(400, "invalid_request", "{} 不是运行编号。", base::Quote(id)));
  }
  timeSet* seen = seenOf(&c);
  if (seen == nullptr) return base::Fail(apiErr(500, "internal_error", "记不下“已看过”：用户编号不能作文件名。"));
  base::Result<int64_t> n = seen->Add(core_->now(), in.run_ids);
  if (!n) return base::Fail(apiErr(500, "internal_error", "记不下“已看过”。").because(n.error()));
  return seenAnswer{.marked = *n};
}

// Gives the set that holds a caller's marks; a null caller means the owner's. The result is null
// when the user id cannot serve as a file name, and the set remains owned by the service.
timeSet* homeService::seenOf(const caller* c) {
  // The owner's marks stay where the instance has always kept them.
  if (c == nullptr || core::workService::isOwner(c->Caller)) return seen_.get();
  const std::string& id = c->Caller.user.id;
  if (!RE2::FullMatch(id, uuidPattern())) return nullptr;
  // Two spellings of one id that differ in case must share a set and a file.
  const std::string key = base::ToLower(id);
  // Held over both lookup and creation, so simultaneous first requests of a member cannot make two
  // sets for one file.
  std::lock_guard<std::mutex> l(seenMu_);
  std::unique_ptr<timeSet>& set = memberSeen_[key];
  if (!set) set = std::make_unique<timeSet>(base::Join({core_->layout().Root, "var/home/seen", key + ".json"}), 2000);
  return set.get();
}

// Accepts eight digits, a dash, six digits, a dash and four lowercase hex digits, such as
// 20260102-030405-9f3a. Only the shape is checked: 99999999-999999-0000 passes too.
bool isRunID(std::string_view id) {
  if (id.size() != 20 || id[8] != '-' || id[15] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    if (i == 8 || i == 15) continue;
    if (i < 15 ? !(ch >= '0' && ch <= '9') : !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Checks the names first and the file system last. The path must equal the layout's own output
// folder for this project and run, and must still lie under the root once symlinks are followed.
bool homeService::runDirUsable(const std::string& project, const std::string& runID, const std::string& dir) const {
  // The platform names the folder; only the place where this run's files live is read.
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string::npos) return false;
  if (!isRunID(runID) || dir != base::Clean(dir)) return false;
  const workcopy::Layout& lay = core_->layout();
  if (dir != lay.OutputsDir(project, runID)) return false;
  // This fails for a folder that does not exist, which makes it unusable as well.
  base::Result<std::string> real = base::EvalSymlinks(dir);
  if (!real) return false;
  const std::string root = realRoot_.empty() ? base::EvalSymlinks(lay.Root).value_or(lay.Root) : realRoot_;
  // The added slash keeps a sibling out: with root /srv/lab, the path /srv/lab2/x does not match.
  return real->starts_with(root + "/");
}

nlohmann::ordered_json issueJSON(const std::optional<homeIssue>& i) {
  if (!i) return nullptr;
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = i->id;
  v["identifier"] = i->identifier;
  v["title"] = i->title;
  return v;
}

nlohmann::ordered_json targetJSON(const waitingTarget& t) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["type"] = t.type;
  v["id"] = t.id;
  if (!t.issue.empty()) v["issue"] = t.issue;
  return v;
}

// Takes the item by rvalue because extra is moved out; the caller must not use that field
// afterwards.
nlohmann::ordered_json itemJSON(waitingItem&& it) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["key"] = it.key;
  v["kind"] = it.kind;
  v["since"] = base::FormatRFC3339Nano(it.since);
  v["severity"] = it.severity;
  v["project"] = it.project;
  v["issue"] = issueJSON(it.issue);
  v["target"] = targetJSON(it.target);
  v["extra"] = std::move(it.extra);
  return v;
}

int waitingPriority(const std::string& kind) {
  static const std::map<std::string, int> rank = {{"session_blocked", 0}, {"run_failed", 1}, {"run_done", 2},
                                                  {"card_review", 3},     {"gpu_idle", 4},   {"inbox", 5}};
  auto it = rank.find(kind);
  // Unknown kinds rank 6, behind inbox at 5.
  return it == rank.end() ? 6 : it->second;
}

// Orders by rank, then by time within a rank; being stable, it keeps the incoming order of ties.
void sortWaiting(std::vector<waitingItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const waitingItem& a, const waitingItem& b) {
    const int ra = waitingPriority(a.kind), rb = waitingPriority(b.kind);
    if (ra != rb) return ra < rb;
    // Items marked hard come first. value() throws unless extra is a JSON object, so card_review
    // items must carry one.
    if (a.kind == "card_review") {
      const bool ha = a.extra.value("hard", false), hb = b.extra.value("hard", false);
      if (ha != hb) return ha;
    }
    // Blocked sessions and idle GPUs are listed longest-waiting first, the rest newest first.
    // Looking at a.kind is enough, since no other kind shares these two ranks.
    if (a.kind == "session_blocked" || a.kind == "gpu_idle") return a.since.time < b.since.time;
    return a.since.time > b.since.time;
  });
}

// Drops one leading ellipsis and the terminal codes. It trims again at the end because both
// removals can expose blanks: "… step 3 " becomes "step 3".
std::string lastLineOf(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("…")) s.remove_prefix(std::string_view("…").size());
  return std::string(base::TrimSpace(metrics::StripTerminal(s)));
}

}  // namespace dovrel::dovreld::results
