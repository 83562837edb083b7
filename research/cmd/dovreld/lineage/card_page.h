// The card page: one card as its reviewer needs it (prose, figure anchors, details with what no
// probe has measured, probe results, notes, the experiment's other cards) and its comparison with
// the parent experiment's card or another card of the same experiment. The comparison pieces
// (detail rows, figure nodes, code that moved) also serve the research notes and the home feed.
// All functions here are pure but for their codeAt reads; safe on any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "research/cmd/dovreld/lineage/card_files.h"

namespace dovrel::dovreld::lineage {

// One anchored node of a figure.
struct figureAnchor {
  std::string node;
  std::string label;   // may be empty
  std::string anchor;  // path:start-end as written, may be empty
};

// A card's figure as the page shows it.
struct figureView {
  std::string kind;  // mermaid, svg or empty
  std::string source;
  std::vector<figureAnchor> anchors;
};

// What one card folder holds; each part empty when its file is missing or unreadable.
struct cardFiles {
  std::string text;  // card.md
  figureView figure;
  std::vector<detailRow> details;
  std::optional<probeResults> probes;  // only results of the card's own commit
  std::vector<std::string> probeFiles;  // in name order
  std::string notes;                    // notes.md
};

// One short paragraph text to pin notes on.
struct cardParagraph {
  int n = 0;
  std::string text;
};

// One row of the details table as shown.
struct detailView {
  std::string key, label, value, source;
  bool unverified = false;
  std::string diff;    // empty when nothing is compared; same, changed, added, removed or unlisted
  std::string before;  // the compared card's value
};

// How detail rows compare through the code they anchor.
struct codeComparer {
  std::function<bool(const std::string& mine, const std::string& other)> matches;
  std::function<bool(const std::string& source, const std::string& value, bool mine)> holds;
};

// Reads the card folder rel below docs (through no link) of a card at sha. Never fails.
cardFiles readCardFiles(const std::string& docs, std::string_view rel, std::string_view sha);

// Reads the figure of a folder's figure.mmd, else its figure.svg.
figureView figureOf(std::optional<std::string> mmd, std::optional<std::string> svg);

// Returns node -> label of a flowchart; the first label of a node wins.
std::map<std::string, std::string> mermaidLabels(std::string_view text);

// Returns the paragraphs of card.md with links as their texts, white space collapsed, cut to 40
// characters.
std::vector<cardParagraph> paragraphsOf(std::string_view text);

// Returns the rows as shown; other (even empty) turns comparing on.
std::vector<detailView> detailViews(const std::vector<detailRow>& rows, const std::optional<probeResults>& probes,
                                    const std::optional<std::vector<detailRow>>& other, const codeComparer* cmp);

// Returns the node names (label, else id) that figure has and other lacks, and the reverse.
std::pair<std::vector<std::string>, std::vector<std::string>> figureNodeDiff(const figureView& figure,
                                                                             const figureView& other);

// The code behind a code: source at one commit, white space collapsed; empty when none.
std::string codeSnippet(codeAt& code, std::string_view source);
// The whole file an anchored source names, white space collapsed; empty when none.
std::string collapsedFile(codeAt& code, std::string_view source);
// Returns whether two code sources anchor the same code, also when it moved within its file.
bool sameCode(codeAt& a, codeAt& b, std::string_view sourceA, std::string_view sourceB);
// Returns whether what a row states at commit a (its source and value) holds at commit b too.
bool holdsIn(codeAt& a, codeAt& b, std::string_view source, std::string_view value);

nlohmann::ordered_json figureJSON(const figureView& f);
nlohmann::ordered_json detailJSON(const detailView& d);

}  // namespace dovrel::dovreld::lineage
