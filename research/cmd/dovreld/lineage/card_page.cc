/*
 * Turns the files of a card folder into the views a page shows and compares two cards. Reading is
 * lenient: a part that cannot be read or parsed stays empty, and the rest is still returned.
 * Figures become a list of nodes with labels and anchors, whichever format they came in, and
 * details become rows marked against the other card's rows. The code comparisons work on text with
 * its white space collapsed, so reindented or rewrapped code counts as unchanged; they reach the
 * rows through the callbacks in codeComparer.
 */
#include "research/cmd/dovreld/lineage/card_page.h"

#include <map>
#include <set>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/card_check.h"
#include "research/cmd/dovreld/lineage/cards.h"
#include "research/cmd/dovreld/lineage/internal.h"

namespace dovrel::dovreld::lineage {

namespace {

// Counted in runes, not bytes: 40 Chinese characters fit uncut although UTF-8 stores them in 120
// bytes.
constexpr size_t kParagraphRunes = 40;

// Turns "a\n  b" into "a b". Spacing within a line still matters where it separates words: "a+b"
// and "a + b" stay different.
std::string collapse(std::string_view s) { return base::Join(base::Fields(s), " "); }

// Every failure becomes nothing, so callers cannot tell a missing file from an unreadable one;
// readCardFiles relies on this to return a result in any case.
std::optional<std::string> readCard(const std::string& docs, std::string_view rel, std::string_view name) {
  base::Result<std::string> text = readBelow(docs, std::string(rel) + "/" + std::string(name), kCardFileMax);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Returns the value of attribute re in attrs, or "".
std::string attribute(const RE2& re, std::string_view attrs) {
  // The pattern needs a capture group for the value; the first match in attrs is the one returned.
  std::string v;
  if (RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), re, &v)) return v;
  return "";
}

// Figures are compared by this name, so renaming a node's identifier while keeping its label is no
// difference.
std::string nameOf(const figureAnchor& a) { return a.label.empty() ? a.node : a.label; }

// The anchor of a source of any kind: the text after its first ":".
std::optional<anchor> sourceAnchor(std::string_view source) {
  // Cuts at the first colon, so code:train.py:40 leaves train.py:40. A source like
  // config:run.yaml#lr leaves a text without a line number, which is no anchor.
  auto [kind, rest, found] = base::Cut(source, ":");
  if (!found) return std::nullopt;
  return parseAnchor(rest);
}

}  // namespace

std::map<std::string, std::string> mermaidLabels(std::string_view text) {
  // Longer openers stand before their prefixes because the first alternative that fits wins: with
  // "(" tried first, A((x)) would get the label "(x".
  static const RE2 re(R"re(([A-Za-z][\w]*)\s*(?:\[\[|\(\(|\(\[|\[\(|\[|\(|\{\{|\{|>)"?([^"\]\)\}]*)"?)re", cardByteOptions());
  std::map<std::string, std::string> labels;
  for (std::string_view raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // A click line can call a function, as in click A call show(), whose name and parenthesis
    // would look like a node.
    if (line.starts_with("click ") || line.starts_with("%%")) continue;
    // The pattern alone is too loose. In A-->|to B[x]|C[y] it also matches B inside the edge
    // label, so its matches count only for identifiers that labelledNodes reports, here C.
    std::vector<std::string> ids = labelledNodes(line);
    if (ids.empty()) continue;
    std::set<std::string> onLine(ids.begin(), ids.end());
    re2::StringPiece in(line.data(), line.size());
    std::string id, label;
    while (RE2::FindAndConsume(&in, re, &id, &label)) {
      // Tests for the key, not the text, so an empty first label also keeps later ones out.
      if (onLine.contains(id) && !labels.contains(id)) labels[id] = std::string(base::TrimSpace(label));
    }
  }
  return labels;
}

figureView figureOf(std::optional<std::string> mmd, std::optional<std::string> svg) {
  figureView f;
  // Presence decides, not content: an empty figure.mmd still gives a mermaid figure, without
  // nodes, and the SVG is ignored.
  if (mmd) {
    f.kind = "mermaid";
    f.source = std::move(*mmd);
    mermaidFigure fig = mermaidNodes(f.source);
    std::map<std::string, std::string> labels = mermaidLabels(f.source);
    // Goes by the defined nodes, so a click or a label for anything else, such as a subgraph
    // title, does not reach the view.
    for (const std::string& node : fig.nodes) {
      auto click = fig.clicks.find(node);
      auto label = labels.find(node);
      f.anchors.push_back({node, label == labels.end() ? "" : label->second,
                           click == fig.clicks.end() ? "" : click->second});
    }
    return f;
  }
  if (svg) {
    static const RE2 tag(R"re(<(\w+)([^>]*?)data-anchor\s*=\s*"([^"]+)"([^>]*)>)re", cardByteOptions());
    static const RE2 id(R"re(\bid\s*=\s*"([^"]+)")re", cardByteOptions());
    static const RE2 label(R"re(\bdata-label\s*=\s*"([^"]+)")re", cardByteOptions());
    f.kind = "svg";
    f.source = std::move(*svg);
    // This is a view into f.source, which must stay unchanged until the loop ends.
    re2::StringPiece in(f.source);
    std::string name, before, value, after;
    int count = 0;
    while (RE2::FindAndConsume(&in, tag, &name, &before, &value, &after)) {
      count++;
      // Attributes may stand on either side of data-anchor, so both remainders of the tag are
      // searched.
      std::string node = attribute(id, before);
      if (node.empty()) node = attribute(id, after);
      // The number counts anchored tags of any name, including those with an id: a <g id="enc">
      // followed by a <rect> without one gives enc and rect#2.
      if (node.empty()) node = fmt::format("{}#{}", name, count);
      std::string text = attribute(label, before);
      if (text.empty()) text = attribute(label, after);
      f.anchors.push_back({std::move(node), std::move(text), value});
    }
  }
  return f;
}

cardFiles readCardFiles(const std::string& docs, std::string_view rel, std::string_view sha) {
  cardFiles out;
  out.text = readCard(docs, rel, "card.md").value_or("");
  std::optional<std::string> mmd = readCard(docs, rel, "figure.mmd");
  out.figure = figureOf(mmd, mmd ? std::nullopt : readCard(docs, rel, "figure.svg"));
  if (std::optional<std::string> d = readCard(docs, rel, "details.json")) {
    if (base::Result<detailsFile> f = parseDetails(*d)) out.details = std::move(f->rows);
  }
  if (std::optional<std::string> r = readCard(docs, rel, "probes/results.json")) {
    // The ids must be equal in full, so a shortened sha matches no record of a full one. Results
    // of another commit are dropped, which leaves the rows that cite probes unverified.
    if (base::Result<probeResults> p = parseProbeResults(*r); p && p->sha == sha) out.probes = std::move(*p);
  }
  std::set<std::string> probes = probeSet(docs, rel);
  out.probeFiles.assign(probes.begin(), probes.end());
  out.notes = readCard(docs, rel, "notes.md").value_or("");
  return out;
}

std::vector<cardParagraph> paragraphsOf(std::string_view text) {
  static const RE2 link(R"re(\[([^\]]*)\]\(code:[^)\s]+\))re", cardByteOptions());
  std::vector<cardParagraph> out;
  for (const mdBlock& b : mdParagraphs(text)) {
    std::string t = b.Text;
    // Links go before the cut so that their targets do not use up the 40 characters:
    // "[loss](code:train.py:40-72) is" counts as "loss is". Links without code: stay as written.
    RE2::GlobalReplace(&t, link, "\\1");
    t = collapse(t);
    if (base::RuneCount(t) > kParagraphRunes) t = std::string(base::CutRunes(t, kParagraphRunes)) + "…";
    // Keeps the number from mdParagraphs, since review notes address paragraphs by it.
    out.push_back({b.N, std::move(t)});
  }
  return out;
}

std::vector<detailView> detailViews(const std::vector<detailRow>& rows, const std::optional<probeResults>& probes,
                                    const std::optional<std::vector<detailRow>>& other, const codeComparer* cmp) {
  // Holds pointers into other, which outlives the map. If a key repeats there, the last row wins.
  std::map<std::string, const detailRow*> others;
  if (other) {
    for (const detailRow& r : *other) others[r.key] = &r;
  }
  std::set<std::string> mine;
  std::vector<detailView> out;
  for (const detailRow& r : rows) {
    mine.insert(r.key);
    detailView v{.key = r.key, .label = r.label, .value = valueText(r.value), .source = r.source};
    auto [kind, rest, found] = base::Cut(r.source, ":");
    if (found && kind == "probe") {
      auto [file, name, _] = base::Cut(rest, "#");
      // Asks just whether a probe has recorded this name; the measured value is not compared with
      // the stated one here.
      v.unverified = !(probes && probes->value(file, name));
    }
    if (other) {
      auto it = others.find(r.key);
      if (it != others.end()) {
        v.before = valueText(it->second->value);
        v.diff = "same";
        // Differing texts still count as the same when both rows anchor matching code, as when one
        // card words the same lines differently. Without cmp the texts alone decide.
        if (!sameValue(v.value, v.before) && !(cmp && cmp->matches(r.source, it->second->source))) v.diff = "changed";
      } else {
        // The other card lacks this row. If the statement holds at its commit too, the method did
        // not change and the card merely does not list it.
        v.diff = cmp && cmp->holds(r.source, v.value, true) ? "unlisted" : "added";
      }
    }
    out.push_back(std::move(v));
  }
  if (other) {
    for (const detailRow& r : *other) {
      if (mine.contains(r.key)) continue;
      detailView v{.key = r.key, .label = r.label, .value = "", .source = r.source, .unverified = false,
                   .diff = "", .before = valueText(r.value)};
      // The mirrored case, so the flag is false: a row of the other card is checked against this
      // card's commit, with the value it had there.
      v.diff = cmp && cmp->holds(r.source, v.before, false) ? "unlisted" : "removed";
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> figureNodeDiff(const figureView& figure,
                                                                             const figureView& other) {
  auto names = [](const figureView& f) {
    std::set<std::string> s;
    for (const figureAnchor& a : f.anchors) s.insert(nameOf(a));
    return s;
  };
  std::set<std::string> mine = names(figure), theirs = names(other);
  std::vector<std::string> added, removed;
  // The sets answer membership, while walking the anchors keeps the figure's order; a name borne
  // by two nodes is listed twice.
  for (const figureAnchor& a : figure.anchors) {
    if (!theirs.contains(nameOf(a))) added.push_back(nameOf(a));
  }
  for (const figureAnchor& a : other.anchors) {
    if (!mine.contains(nameOf(a))) removed.push_back(nameOf(a));
  }
  return {added, removed};
}

std::string codeSnippet(codeAt& code, std::string_view source) {
  auto [kind, rest, found] = base::Cut(source, ":");
  if (!found || kind != "code") return "";
  std::optional<anchor> a = parseAnchor(rest);
  if (!a) return "";
  base::Result<std::optional<std::string>> text = code.blob(a->Path);
  if (!text || !text->has_value()) return "";
  std::vector<std::string_view> lines = base::Split(**text, "\n");
  // Anchors arrive here unresolved, so this check keeps the index below in range; a clamped, huge
  // line number ends here as well. Range 2-3 of "a\nb\nc" gives "b c".
  if (a->Start < 1 || a->Start > a->End || a->End > static_cast<int64_t>(lines.size())) return "";
  std::string joined;
  for (int64_t i = a->Start; i <= a->End; i++) {
    if (i > a->Start) joined += '\n';
    joined += lines[i - 1];
  }
  return collapse(joined);
}

std::string collapsedFile(codeAt& code, std::string_view source) {
  std::optional<anchor> a = sourceAnchor(source);
  if (!a) return "";
  base::Result<std::optional<std::string>> text = code.blob(a->Path);
  if (!text || !text->has_value()) return "";
  return collapse(**text);
}

bool sameCode(codeAt& a, codeAt& b, std::string_view sourceA, std::string_view sourceB) {
  std::string snipA = codeSnippet(a, sourceA), snipB = codeSnippet(b, sourceB);
  // Code that cannot be read must not match, or two missing files would count as the same code.
  if (snipA.empty() || snipB.empty()) return false;
  if (snipA == snipB) return true;
  // Both directions are needed. If the other commit adds a line inside its range, the old lines
  // may still be found there, but the longer snippet is missing from the old file. Ranges 10-12
  // and 10-13 of an unchanged file pass both ways.
  return collapsedFile(b, sourceA).find(snipA) != std::string::npos &&
         collapsedFile(a, sourceB).find(snipB) != std::string::npos;
}

bool holdsIn(codeAt& a, codeAt& b, std::string_view source, std::string_view value) {
  auto [kind, rest, found] = base::Cut(source, ":");
  if (!found) return false;
  if (kind == "code") {
    std::string snip = codeSnippet(a, source);
    // An empty snippet would be found in any text, hence the first test. The value is not
    // consulted for code.
    return !snip.empty() && collapsedFile(b, source).find(snip) != std::string::npos;
  }
  if (kind == "config") {
    auto [file, path, hash] = base::Cut(rest, "#");
    if (!hash) return false;
    // Reads only commit b, since value already says what held at a. Other kinds, probes among
    // them, fall through to false.
    base::Result<std::optional<std::string>> text = b.blob(std::string(file));
    if (!text || !text->has_value()) return false;
    std::optional<std::string> v = configValue(**text, path);
    return v && sameValue(*v, value);
  }
  return false;
}

nlohmann::ordered_json figureJSON(const figureView& f) {
  // Starts as an array because a default value is null; a figure without anchors thus gives [].
  nlohmann::ordered_json anchors = nlohmann::ordered_json::array();
  for (const figureAnchor& a : f.anchors) anchors.push_back({{"node", a.node}, {"label", a.label}, {"anchor", a.anchor}});
  return {{"kind", f.kind}, {"source", f.source}, {"anchors", std::move(anchors)}};
}

nlohmann::ordered_json detailJSON(const detailView& d) {
  return {{"key", d.key},   {"label", d.label}, {"value", d.value}, {"source", d.source}, {"unverified", d.unverified},
          {"diff", d.diff}, {"before", d.before}};
}

}  // namespace dovrel::dovreld::lineage
