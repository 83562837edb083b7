// The lineage export: a whole copy of a project's lineage (threads, experiments, edges and every
// experiment's method cards) as lineage.json at the top of its doc space, where it travels with
// the thread documents.
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace {

constexpr std::string_view kExportFile = "lineage.json";

// Returns the records of list as one JSON array, in order.
template <typename T>
nlohmann::ordered_json arrayOf(const std::vector<T>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : list) out.push_back(base::WriteRecord(item));
  return out;
}

}  // namespace

base::Result<exportAnswer> lineageService::handleLineageExport(const base::Context& ctx, const caller& c,
                                                               const scopeBody& in) {
  cancelOnExit op(core_->opContext(ctx));
  const dovrelapi::Credential& cred = c.Credential;
  auto sc = scope(op.ctx, cred, in.project, in.cwd, true);
  if (!sc) return base::Fail(sc.error());
  const lineageScope& s = **sc;
  auto tree = core_->api().LineageTreeOf(op.ctx, cred, s.talvoraID);
  if (!tree) return base::Fail(lineageServerErr(tree.error()));
  const std::string exportedAt = base::FormatRFC3339(core_->now(), base::Zone::kUTC);

  // Every card is read before anything is written: a file with some experiments' cards missing
  // would look whole.
  std::vector<dovrelapi::Card> cards;
  for (const dovrelapi::LineageNode& e : tree->experiments) {
    auto got = core_->api().IssueCardsOf(op.ctx, cred, e.issue_id);
    if (!got) return base::Fail(lineageServerErr(got.error()));
    for (dovrelapi::Card& card : got->cards) cards.push_back(std::move(card));
  }

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["format"] = "lumbrant-lineage/1";
  doc["exported_at"] = exportedAt;
  doc["project"] = nlohmann::ordered_json{{"name", s.p->Name}, {"talvora_project_id", s.talvoraID}};
  doc["threads"] = arrayOf(tree->threads);
  doc["experiments"] = arrayOf(tree->experiments);
  doc["edges"] = arrayOf(tree->edges);
  doc["cards"] = arrayOf(cards);
  base::Result<std::string> text = base::MarshalJSON(doc, base::kJSONFile);
  if (!text) return base::Fail(apiErr(500, "internal_error", "导出内容生成失败。").because(text.error()));

  const std::string path = base::Join(lineageDocsDir(op.ctx, *s.p), std::string(kExportFile));
  // Each export writes a temporary file of its own and renames it over the last one, so two at
  // once never mix and a reader only ever sees a whole document. The rename replaces a link
  // planted at the name rather than writing through it.
  if (base::Status st = base::WriteFileAtomic(path, *text, 0664); !st) {
    return base::Fail(apiErr(500, "internal_error", "写不了 {}。", path).because(st.error()));
  }
  return exportAnswer{.path = path,
                      .rel = std::string(kExportFile),
                      .threads = static_cast<int64_t>(tree->threads.size()),
                      .experiments = static_cast<int64_t>(tree->experiments.size()),
                      .edges = static_cast<int64_t>(tree->edges.size()),
                      .cards = static_cast<int64_t>(cards.size())};
}

}  // namespace dovrel::dovreld::lineage
