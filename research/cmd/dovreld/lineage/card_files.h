// The files of a method card and how they are read. A card describes what the code of one
// commit of an experiment does; every statement in it is pinned to that commit: prose and figure
// nodes by anchors (line ranges of files), detail values by a configuration file, a line range
// or a value that a probe script measured.
//
// Card folder, below the project's doc space: exp/<experiment slug>/card/<sha8>/ with
//   card.md              the method in Markdown; each body paragraph carries a [text](code:<anchor>)
//   figure.mmd           the method figure as a flowchart (preferred), nodes anchored by click lines
//   figure.svg           the figure as SVG, read only without figure.mmd; data-anchor="<anchor>"
//   details.json         {"rows": [detailRow…]}
//   probes/*.py          probe scripts, run by `lab probe` in a clean checkout of the commit
//   probes/results.json  what the probes last gave (written by the service)
//   notes.md             review notes, one line each (written by the service)
//
// Anchor: <path>:<start>[-<end>][@<commit prefix>], a line range of a file at the card's commit.
//
// Everything here is a pure function of its inputs (codeAt aside) and safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::dovreld::lineage {

// One anchor as written.
struct anchor {
  std::string Path;  // slash-separated, relative to the repository root
  int64_t Start = 0;  // first line, from 1
  int64_t End = 0;    // last line; Start for a single line
  std::string Sha;    // the commit prefix it claims, may be empty

  // Returns "path:start" or "path:start-end"; the commit prefix is never shown.
  std::string String() const;
};

// Returns the anchor that text (trimmed) spells, or nothing when it is no anchor. A line number
// too large for int64 is taken as the largest one, so it lies beyond every file.
std::optional<anchor> parseAnchor(std::string_view text);

// Reads files of the repository at a card's commit.
class codeAt {
 public:
  virtual ~codeAt() = default;
  // Returns the text of the file at path without its trailing newlines, or nothing when the
  // commit has no file there. The error is for any other failure; the caller then stops.
  virtual base::Result<std::optional<std::string>> blob(const std::string& path) = 0;
};

// Returns why the anchor does not hold at commit (the full id; its first 8 characters are the
// card's short commit), or an empty text when it holds. Fails only when code fails.
base::Result<std::string> resolveAnchor(codeAt& code, std::string_view commit, const anchor& a);

// Returns the number of lines of text: 0 when empty, else the line feeds, plus one when the text
// does not end in one.
int64_t lineCount(std::string_view text);

// One body paragraph of card.md.
struct mdBlock {
  int N = 0;     // from 1, in order; review notes address paragraphs by it
  int Line = 0;  // its first line in the file, from 1, front matter included
  std::string Text;  // its lines as they stand, joined with "\n"
};

// Returns the body paragraphs of card.md: front matter, HTML comments, code fences, display
// math, headings and table rows are no body. A line over 1 MiB ends the reading.
std::vector<mdBlock> mdParagraphs(std::string_view text);

// Returns the node identifiers defined on one trimmed flowchart line (an identifier followed by
// a shape opener), in order, repeats kept.
std::vector<std::string> labelledNodes(std::string_view line);

// What the service reads of a flowchart.
struct mermaidFigure {
  std::vector<std::string> nodes;             // in order of first definition
  std::map<std::string, std::string> clicks;  // node -> anchor text of its last click line
  std::string type;                           // first word of the header; empty without one
};

// Reads figure.mmd.
mermaidFigure mermaidNodes(std::string_view text);

// The anchors of figure.svg, as written, in order.
std::vector<std::string> svgAnchors(std::string_view text);

// The code-link targets of a card.md text, in order.
std::vector<std::string> codeLinks(std::string_view text);

// One row of the experiment-details table.
struct detailRow {
  std::string key;    // ^[a-z0-9][a-z0-9_.-]{0,63}$, unique in the file
  std::string label;  // shown to people
  nlohmann::ordered_json value;  // the stated value (null when missing)
  std::string source;  // config:<file>#<key path>, code:<anchor> or probe:<file>#<name>
  std::string tag;     // evaluation, data, seeds or empty
};

// details.json.
struct detailsFile {
  std::vector<detailRow> rows;
};

// Reads details.json; the error text is the reader's (syntax, or a member of the wrong type).
base::Result<detailsFile> parseDetails(std::string_view text);

// What one probe script gave.
struct probeResult {
  std::string name;    // its file name in probes/
  std::string status;  // pass, fail, unknown or error
  int64_t exit_code = 0;
  double seconds = 0;
  std::string output;  // the end of its combined output
  nlohmann::json values;  // the object of its last output line, or null
};

// probes/results.json: the probes of one commit.
struct probeResults {
  std::string sha;
  std::string ran_at;
  std::vector<probeResult> probes;

  // Returns the text of the value name that probe file measured: the first probe of that name
  // holding it.
  std::optional<std::string> value(std::string_view file, std::string_view name) const;
};

// Reads a results record; unknown members are ignored, a member of the wrong type fails.
base::Result<probeResults> parseProbeResults(std::string_view text);

// Returns the record as the results file holds it: members in declared order, two-space
// indentation and a final line feed.
std::string encodeProbeResults(const probeResults& r);

// Returns the text of a JSON value: empty for null, a string trimmed, numbers in their shortest
// form (exponent form outside 1e-4 ≤ |x| < 1e6), lists and objects as compact JSON.
std::string valueText(const nlohmann::ordered_json& v);
std::string valueText(const nlohmann::json& v);

// Returns whether two value texts denote the same value: numbers within a relative 1e-12, other
// texts byte for byte (both trimmed).
bool sameValue(std::string_view a, std::string_view b);

// Returns the value text at a dot-separated key path of a YAML or JSON document, or nothing when
// the text does not parse, the path is missing or names a section. A document with more than 100
// aliases or deeper than 64 levels has no values: a repository's file must not make the reading
// costly.
std::optional<std::string> configValue(std::string_view text, std::string_view keyPath);

}  // namespace dovrel::dovreld::lineage
