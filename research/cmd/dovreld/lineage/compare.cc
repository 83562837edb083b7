// Attempt comparison and fairness: what changed between an experiment and its parent, read from
// their method cards' detail rows, and whether their numbers may be compared. Also the memo of
// one notes computation (notesEval), which asks each question about an experiment once.
#include <array>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/cards.h"
#include "research/cmd/dovreld/lineage/notes.h"

namespace dovrel::dovreld::lineage {

namespace {

// Row keys that name what a fair comparison must keep (the whole key, or its part before the
// first _, . or -).
const std::map<std::string, std::string, std::less<>>& tagSynonyms() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"eval", "evaluation"}, {"evaluation", "evaluation"}, {"data", "data"},   {"dataset", "data"},
      {"datasets", "data"},   {"split", "data"},            {"splits", "data"}, {"seed", "seeds"},
      {"seeds", "seeds"},
  };
  return m;
}

struct fairnessRow {
  std::string_view tag;
  std::string_view label;
};
constexpr std::array<fairnessRow, 3> kFairness = {{
    {"evaluation", "评测协议变了"},
    {"data", "数据变了"},
    {"seeds", "随机种子设置变了"},
}};

bool isChange(const detailView& row) {
  return row.diff == "changed" || row.diff == "added" || row.diff == "removed";
}

}  // namespace

std::string clip(std::string_view text, size_t n) {
  std::string s = base::Join(base::Fields(text), " ");
  if (base::RuneCount(s) <= n) return s;
  return std::string(base::CutRunes(s, n)) + "…";
}

std::string tagOfKey(std::string_view key) {
  const std::string k = base::ToLower(base::TrimSpace(key));
  const auto& syn = tagSynonyms();
  if (auto it = syn.find(k); it != syn.end()) return it->second;
  const size_t cut = k.find_first_of("_.-");
  if (cut == std::string::npos || cut == 0) return "";
  auto it = syn.find(std::string_view(k).substr(0, cut));
  return it == syn.end() ? "" : it->second;
}

std::string rowChange(const detailView& row) {
  const std::string& name = row.label.empty() ? row.key : row.label;
  if (row.diff == "added") return "加 " + name + " " + clip(row.value, 16);
  if (row.diff == "removed") return "去掉 " + name;
  return name + " " + clip(row.before, 16) + "→" + clip(row.value, 16);
}

std::string cardDiff::changePhrase() const {
  std::vector<std::string> phrases;
  int count = 0;
  for (const detailView& row : rows) {
    // The parameter row restates the config; its values change with every other row.
    if (!isChange(row) || row.key == "params") continue;
    if (++count <= 3) phrases.push_back(rowChange(row));
  }
  if (count == 0) return "";
  std::string out = base::Join(phrases, "；");
  if (count > 3) out += " 等 " + std::to_string(count) + " 项";
  return out;
}

verdict fairness(const cardDiff* diff, int64_t seeds, int64_t parentSeeds) {
  verdict v;
  std::vector<std::string> reasons;
  if (diff != nullptr) {
    v.checked = true;
    for (const fairnessRow& f : kFairness) {
      for (const detailView& row : diff->rows) {
        auto tag = diff->tags.find(row.key);
        if (!isChange(row) || tag == diff->tags.end() || tag->second != f.tag) continue;
        reasons.push_back(std::string(f.label) + "（" + rowChange(row) + "）");
        break;
      }
    }
  }
  if (seeds > 0 && parentSeeds > 0 && seeds != parentSeeds) {
    v.seedNote = "种子数不同（" + std::to_string(seeds) + " 对 " + std::to_string(parentSeeds) + "）";
  }
  v.comparable = reasons.empty();
  v.whyNot = base::Join(reasons, "；");
  return v;
}

notesEval::notesEval(lineageService& svc, const base::Context& ctx, const caller& c, std::optional<lineageScope> sc,
                     std::optional<notesMetric> metric)
    : svc_(&svc), ctx_(ctx), c_(&c), sc_(std::move(sc)), metric_(std::move(metric)) {}

const std::vector<notesRun>& notesEval::runsOf(const dovrelapi::LineageNode& node) {
  if (auto it = runs_.find(node.issue_id); it != runs_.end()) return it->second;
  const notesRuns* source = svc_->runs();
  if (!projectRuns_ && sc_ && sc_->p && source != nullptr) projectRuns_ = source->projectRuns(sc_->p->Name);
  std::vector<notesRun> list;
  if (projectRuns_) {
    if (auto it = projectRuns_->find(base::ToUpper(node.identifier)); it != projectRuns_->end()) list = it->second;
  } else if (source != nullptr) {
    base::Result<std::vector<notesRun>> got = source->experimentRuns(ctx_, *c_, node.issue_id);
    if (got) {
      list = std::move(*got);
    } else {
      svc_->log().Warn("notes: cannot list runs", {{"issue", node.issue_id}, {"err", got.error()}});
    }
  }
  return runs_[node.issue_id] = std::move(list);
}

const expValue& notesEval::valueOf(const dovrelapi::LineageNode& node) {
  if (auto it = values_.find(node.issue_id); it != values_.end()) return it->second;
  expValue v = experimentValue(svc_->notes(), runsOf(node), metric_);
  return values_[node.issue_id] = v;
}

const std::optional<dovrelapi::Card>& notesEval::readyCard(const dovrelapi::LineageNode& node) {
  static const std::optional<dovrelapi::Card> none;
  if (!node.card) return none;
  if (auto it = cards_.find(node.issue_id); it != cards_.end()) return it->second;
  std::optional<dovrelapi::Card> ready;
  base::Result<dovrelapi::IssueCards> list = svc_->core().api().IssueCardsOf(ctx_, c_->Credential, node.issue_id);
  if (!list) {
    svc_->log().Warn("notes: cannot list cards", {{"issue", node.identifier}, {"err", list.error()}});
  } else {
    for (const dovrelapi::Card& card : list->cards) {
      if (card.state == "ready") {
        ready = card;
        break;
      }
    }
  }
  return cards_[node.issue_id] = std::move(ready);
}

const std::string& notesEval::docsDir() {
  if (docs_.empty() && sc_ && sc_->p) docs_ = svc_->lineageDocsDir(ctx_, *sc_->p);
  return docs_;
}

const std::optional<expRepo>& notesEval::repoOf(const dovrelapi::LineageNode& node) {
  if (auto it = repos_.find(node.issue_id); it != repos_.end()) return it->second;
  std::optional<expRepo> repo;
  core::workService& core = svc_->core();
  if (std::optional<dovrelapi::WorkCopy> copy = svc_->experimentWorkCopy(ctx_, c_->Credential, c_->Caller, node.issue_id)) {
    if (base::Result<std::string> path = core.checkedPath(*copy); path && base::IsDir(*path)) {
      repo = expRepo{.git = core.git(), .dir = *path, .head = "HEAD", .source = "work_copy", .node = node};
    }
  }
  if (!repo && sc_ && sc_->p) {
    if (std::string main = core.layout().MainDir(sc_->p->Name); base::IsDir(main)) {
      repo = expRepo{.git = core.git(), .dir = main, .head = "HEAD", .source = "main", .node = node};
    }
  }
  return repos_[node.issue_id] = std::move(repo);
}

std::shared_ptr<const cardDiff> notesEval::diff(const dovrelapi::LineageNode& node,
                                                const dovrelapi::LineageNode& parent) {
  const std::optional<dovrelapi::Card> mine = readyCard(node);
  const std::optional<dovrelapi::Card> theirs = readyCard(parent);
  if (!mine || !theirs) return nullptr;
  const std::string key = mine->id + "|" + mine->updated_at + "|" + theirs->id + "|" + theirs->updated_at;
  {
    std::lock_guard lock(svc_->notes().mu());
    auto& cmp = svc_->notes().tables().cmp;
    if (auto it = cmp.find(key); it != cmp.end()) return it->second;
  }
  const std::string& docs = docsDir();
  if (docs.empty()) return nullptr;
  // Card folders come back from the platform: only clean relative paths are read.
  auto mineDir = cardTarget{}.cardDir(*mine);
  auto theirDir = cardTarget{}.cardDir(*theirs);
  if (!mineDir || !theirDir) return nullptr;
  cardFiles a = readCardFiles(docs, *mineDir, mine->sha);
  cardFiles b = readCardFiles(docs, *theirDir, theirs->sha);
  if (a.details.empty() || b.details.empty()) return nullptr;

  auto out = std::make_shared<cardDiff>();
  const std::optional<expRepo>& repo = repoOf(node);
  if (repo) {
    gitCode mc(ctx_, *repo, mine->sha), tc(ctx_, *repo, theirs->sha);
    codeComparer cmp{
        .matches = [&](const std::string& x, const std::string& y) { return sameCode(mc, tc, x, y); },
        .holds = [&](const std::string& s, const std::string& v,
                     bool own) { return own ? holdsIn(mc, tc, s, v) : holdsIn(tc, mc, s, v); },
    };
    out->rows = detailViews(a.details, a.probes, b.details, &cmp);
  } else {
    out->rows = detailViews(a.details, a.probes, b.details, nullptr);
  }
  for (const std::vector<detailRow>* rows : {&a.details, &b.details}) {
    for (const detailRow& row : *rows) {
      if (!row.tag.empty()) {
        out->tags[row.key] = row.tag;
      } else if (std::string t = tagOfKey(row.key); !t.empty()) {
        out->tags[row.key] = t;
      }
    }
  }
  // A comparison made while reads were failing for lack of time is neither shown nor kept.
  if (ctx_.Done()) return nullptr;
  std::lock_guard lock(svc_->notes().mu());
  auto& cmp = svc_->notes().tables().cmp;
  if (cmp.size() > kNotesThreadsMax) cmp.clear();
  cmp[key] = out;
  return out;
}

}  // namespace dovrel::dovreld::lineage
