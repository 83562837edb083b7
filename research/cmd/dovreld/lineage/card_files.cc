/*
 * Turns the texts of a method card into values a checker can compare: paragraphs and code links of
 * markdown, nodes and clicks of a flowchart, anchors of an SVG, detail rows, probe results and
 * single config values. Anchor texts go through parseAnchor and then resolveAnchor, which looks
 * them up in the repository. Values from details, probes and YAML are brought to one text form by
 * valueText and configValue, and sameValue then compares two such texts. The functions keep no
 * state between calls beyond compiled patterns and record tables, which are built once.
 */
#include "research/cmd/dovreld/lineage/card_files.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <algorithm>
#include <sstream>

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/internal.h"

namespace dovrel::dovreld::lineage {

namespace {

// Reads path:start and path:start-end, either of them with an optional @ and 7 to 64 lower-case
// hex digits, as in train.py:1-3@1a2b3c4. The path may hold no colon, @ or white space, so the
// split is unambiguous.
const RE2& anchorRE() {
  static const RE2 re(R"(^([^:@\s]+):(\d+)(?:-(\d+))?(?:@([0-9a-f]{7,64}))?$)", cardByteOptions());
  return re;
}

int64_t lineNumber(const std::string& digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for int64 becomes the largest one instead of 0, so the range check of
  // resolveAnchor refuses it as past the end of the file.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

// Returns whether path is already in lexical clean form: no empty or "." segment and no segment
// followed by "..". "." and ".." on their own are clean.
bool cleanPath(std::string_view path) {
  // Works on the text alone. a//b, a/, ./a and a/../b are refused, while /a and ../a count as
  // clean, which is why resolveAnchor tests for these itself.
  if (path == "." || path == "..") return true;
  std::vector<std::string_view> parts = base::Split(path, "/");
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view s = parts[i];
    if (s.empty() && !(i == 0 && parts.size() > 1)) return false;  // a leading "/" is rooted
    if (s == ".") return false;
    if (s == ".." && i > 0 && parts[i - 1] != "..") return false;
  }
  return true;
}

std::string_view trimASCII(std::string_view s) {
  // The trimmed forms of card lines follow the same white space as every other text.
  return base::TrimSpace(s);
}

// The opener's closer of a flowchart shape.
char closerOf(char c) {
  switch (c) {
    case '[': return ']';
    case '(': return ')';
    case '{': return '}';
    case '>': return ']';
    default: return 0;
  }
}

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdent(unsigned char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The text of a number, as every card reader writes it.
std::string numberText(double d) {
  // Writes the shortest digits that read back as the same double, in fixed form for exponents from
  // -4 to 5 and in scientific form otherwise: 512 gives 512, 0.10 gives 0.1, 0.00001 gives 1e-05
  // and 1000000 gives 1e+06. Zero is taken out first and keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  // to_chars writes no terminator: the exponent is read within what it wrote.
  std::string_view e = s.substr(s.find('e') + 1);
  if (e.starts_with('+')) e.remove_prefix(1);
  // Infinity and NaN are written without an exponent: find returns npos, adding 1 wraps to 0, and
  // parsing the whole word fails and leaves exp at 0, so they take the fixed branch.
  int exp = 0;
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp > 5) return std::string(s);
  char fixed[64];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, f.ptr - fixed);
}

// Returns the number that text reads as whole, decimal or exponent form, infinities and NaN too.
std::optional<double> readNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  // strtod also takes hexadecimal and nan(...) forms, which no card writes as a number.
  for (char c : s) {
    if (c == '(' || c == 'x' || c == 'X') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Too large a number, such as 1e999, is no number here; a written inf sets no ERANGE and passes,
  // and so does a value that underflows.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

// nlohmann::json keeps object keys sorted, so copying from the ordered kind at each level makes
// two objects that differ in key order come out alike.
nlohmann::json sorted(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json o = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = sorted(it.value());
    return o;
  }
  if (v.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(sorted(e));
    return a;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // is_number_integer also holds for unsigned numbers, so this test comes first; in the other
  // order a value above the int64 maximum would turn negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (auto raw = base::RawJSONText(v)) return base::RawJSON<nlohmann::json>(*raw);
  return nullptr;
}

// Limits on a repository's YAML: aliases can make a small file describe a huge tree, and deep
// nesting makes the reader recurse.
constexpr int kMaxAliases = 100;
constexpr int kMaxDepth = 64;

// Counts aliases and open collections from parser events, without building nodes. The flag stays
// set once a limit is passed: 64 nested collections are accepted, the 65th sets it, and so does
// the 101st alias.
class yamlLimits : public YAML::EventHandler {
 public:
  bool over = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    if (++aliases_ > kMaxAliases) over = true;
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open();
  }
  void OnSequenceEnd() override { depth_--; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open();
  }
  void OnMapEnd() override { depth_--; }

 private:
  void open() {
    if (++depth_ > kMaxDepth) over = true;
  }
  int aliases_ = 0;
  int depth_ = 0;
};

// The kinds a plain YAML scalar reads as.
bool yamlNull(const YAML::Node& n) { return n.IsNull(); }

// yaml-cpp tags a plain scalar ? and a quoted one !, so a bare 10 is a number while a quoted 10
// stays a text.
std::optional<std::string> yamlIntText(const YAML::Node& n) {
  if (n.Tag() != "?") return std::nullopt;  // quoted: a text
  int64_t i = 0;
  if (YAML::convert<int64_t>::decode(n, i)) return std::to_string(i);
  return std::nullopt;
}

std::optional<double> yamlFloat(const YAML::Node& n) {
  if (n.Tag() != "?") return std::nullopt;
  double d = 0;
  if (YAML::convert<double>::decode(n, d)) return d;
  return std::nullopt;
}

std::optional<bool> yamlBool(const YAML::Node& n) {
  if (n.Tag() != "?") return std::nullopt;
  bool b = false;
  if (YAML::convert<bool>::decode(n, b)) return b;
  return std::nullopt;
}

// A mapping's keys are texts when none reads as another kind.
bool textKeys(const YAML::Node& map) {
  // One unquoted key such as 1 or true makes the whole mapping unfit for lookup, even when the
  // wanted key is a plain word beside it. A null key fails too, since it is no scalar.
  for (const auto& kv : map) {
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) return false;
    if (k.Tag() == "?" && (yamlIntText(k) || yamlFloat(k) || yamlBool(k))) return false;
  }
  return true;
}

}  // namespace

// Latin-1 makes RE2 match byte by byte, so Chinese text passes through unchanged and bytes that
// are no valid UTF-8 do not stop a match.
RE2::Options cardByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const base::Record& recordOf(const detailRow*) {
  static const base::Record r("detailRow", {
                                               {"key", &detailRow::key},
                                               {"label", &detailRow::label},
                                               {"value", &detailRow::value},
                                               {"source", &detailRow::source},
                                               {"tag", &detailRow::tag, base::kOmitEmpty},
                                           });
  return r;
}

const base::Record& recordOf(const detailsFile*) {
  static const base::Record r("detailsFile", {{"rows", &detailsFile::rows}});
  return r;
}

// The results record as read: seconds and values are checked by hand, since the record reader
// has no floating-point member.
struct probeResultIn {
  std::string name;
  std::string status;
  int64_t exit_code = 0;
  nlohmann::ordered_json seconds;
  std::string output;
  nlohmann::ordered_json values;
};
struct probeResultsIn {
  std::string sha;
  std::string ran_at;
  std::vector<probeResultIn> probes;
};

const base::Record& recordOf(const probeResultIn*) {
  static const base::Record r("probeResult", {
                                                 {"name", &probeResultIn::name},
                                                 {"status", &probeResultIn::status},
                                                 {"exit_code", &probeResultIn::exit_code},
                                                 {"seconds", &probeResultIn::seconds},
                                                 {"output", &probeResultIn::output},
                                                 {"values", &probeResultIn::values},
                                             });
  return r;
}

const base::Record& recordOf(const probeResultsIn*) {
  static const base::Record r("probeResults", {
                                                  {"sha", &probeResultsIn::sha},
                                                  {"ran_at", &probeResultsIn::ran_at},
                                                  {"probes", &probeResultsIn::probes},
                                              });
  return r;
}

std::string anchor::String() const {
  if (Start == End) return fmt::format("{}:{}", Path, Start);
  return fmt::format("{}:{}-{}", Path, Start, End);
}

// Checks the form only: x:5-2 and x:0 parse, and resolveAnchor refuses them by range. Without an
// end the anchor covers one line, so x:9 gives Start and End 9.
std::optional<anchor> parseAnchor(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string path, start, end, sha;
  if (!RE2::FullMatch(t, anchorRE(), &path, &start, &end, &sha)) return std::nullopt;
  anchor a{.Path = path, .Start = lineNumber(start), .End = 0, .Sha = sha};
  a.End = end.empty() ? a.Start : lineNumber(end);
  return a;
}

// Returns an empty text when the anchor holds and a message for the author when it does not; an
// error means that the repository could not be read. The sha and path are tested first, so a
// foreign commit or an unclean path costs no read.
base::Result<std::string> resolveAnchor(codeAt& code, std::string_view commit, const anchor& a) {
  std::string_view short8 = commit.substr(0, 8);
  if (!a.Sha.empty() && !commit.starts_with(a.Sha)) {
    return fmt::format("锚 {} 指向别的提交 {}，卡的所有锚都要指向 {}", a.String(), a.Sha, short8);
  }
  if (!cleanPath(a.Path) || a.Path.starts_with("../") || a.Path.starts_with("/")) {
    return fmt::format("锚 {} 的路径不规范", a.String());
  }
  base::Result<std::optional<std::string>> text = code.blob(a.Path);
  if (!text) return base::Fail(text.error());
  if (!text->has_value()) return fmt::format("锚 {}：提交 {} 里没有文件 {}", a.String(), short8, a.Path);
  int64_t n = lineCount(**text);
  // For train.py with 3 lines, 2-3 holds while 0, 3-2 and 9 fail. An empty file has 0 lines, so no
  // anchor into it can hold.
  if (1 <= a.Start && a.Start <= a.End && a.End <= n) return std::string();
  return fmt::format("锚 {}：行号超出范围（{} 有 {} 行）", a.String(), a.Path, n);
}

int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

// Walks the lines once with flags for front matter, comment, code fence and formula; lines inside
// these are dropped, and the remaining lines gather in open until a blank or structural line
// closes the paragraph. A fence or comment closes it too, so text before and after a code block
// forms two paragraphs.
std::vector<mdBlock> mdParagraphs(std::string_view text) {
  constexpr size_t kMaxLine = 1 << 20;
  std::vector<mdBlock> out;
  std::optional<mdBlock> open;
  auto close = [&] {
    if (open) {
      open->N = static_cast<int>(out.size()) + 1;
      out.push_back(std::move(*open));
      open.reset();
    }
  };
  bool front = false, comment = false, fence = false, math = false;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) break;
    lineNo++;
    std::string_view t = trimASCII(line);
    // Front matter can start on the first line alone; a later --- is ordinary text. Its lines
    // still raise lineNo, so paragraph positions match the file.
    if (lineNo == 1 && t == "---") {
      front = true;
      continue;
    }
    if (front) {
      if (t == "---") front = false;
      continue;
    }
    if (comment) {
      if (t.find("-->") != std::string_view::npos) comment = false;
      continue;
    }
    if (t.starts_with("<!--")) {
      close();
      // A comment closed on its own line must not set the flag, or the text after it would be
      // swallowed.
      if (t.find("-->") == std::string_view::npos) comment = true;
      continue;
    }
    if (t.starts_with("```")) {
      close();
      fence = !fence;
      continue;
    }
    if (fence) continue;
    if (t == "$$") {
      close();
      math = !math;
      continue;
    }
    if (math) continue;
    if (t.empty()) {
      close();
      continue;
    }
    // Headings, table rows and one-line formulas end a paragraph and join none. The length test
    // keeps a bare $$$$ from counting as a formula.
    if (t.starts_with('#') || t.starts_with('|') || (t.size() > 4 && t.starts_with("$$") && t.ends_with("$$"))) {
      close();
      continue;
    }
    if (open) {
      open->Text += '\n';
      open->Text += line;
    } else {
      open = mdBlock{.N = 0, .Line = lineNo, .Text = std::string(line)};
    }
  }
  close();
  return out;
}

// Finds identifiers followed by a shape opener. A[x] --> B[y] gives A and B, while A --> B[y]
// gives B alone, since the bare A has no label there.
std::vector<std::string> labelledNodes(std::string_view line) {
  std::vector<std::string> out;
  size_t p = 0;
  const size_t n = line.size();
  while (p < n) {
    unsigned char c = line[p];
    // Quoted text and edge labels between bars are skipped whole, so a word with a bracket inside
    // them is no node; an unclosed one ends the scan of the line.
    if (c == '"' || c == '|') {
      size_t q = line.find(static_cast<char>(c), p + 1);
      if (q == std::string_view::npos) break;
      p = q + 1;
      continue;
    }
    // An id starts at a letter that does not continue a word, so 1a[x] gives nothing.
    if (!isLetter(c) || (p > 0 && isIdent(line[p - 1]))) {
      p++;
      continue;
    }
    size_t e = p;
    while (e < n && isIdent(line[e])) e++;
    std::string id(line.substr(p, e - p));
    size_t s = e;
    while (s < n && line[s] == ' ') s++;
    char closer = s < n ? closerOf(line[s]) : 0;
    if (closer == 0) {
      p = e;
      continue;
    }
    out.push_back(std::move(id));
    // Jumps behind the label so that its words are not read as nodes. The id is already counted
    // even when the label never closes.
    size_t q = line.find(closer, s + 1);
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return out;
}

mermaidFigure mermaidNodes(std::string_view text) {
  static const RE2 click(R"re(^\s*click\s+([A-Za-z][\w]*)\s+(?:href\s+)?"code:([^"]+)")re", cardByteOptions());
  mermaidFigure fig;
  bool header = false;
  for (std::string_view raw : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.starts_with("%%")) continue;
    if (!header) {
      header = true;
      std::vector<std::string_view> words = base::Fields(t);
      fig.type = words.empty() ? "" : std::string(words[0]);
      continue;
    }
    std::string node, target;
    if (RE2::PartialMatch(t, click, &node, &target)) {
      fig.clicks[node] = target;
      continue;
    }
    // A subgraph line can look like a labelled node, as in subgraph one[Title], so these lines are
    // passed over before the node scan.
    if (t.starts_with("classDef") || t.starts_with("class ") || t.starts_with("style ") ||
        t.starts_with("linkStyle") || t.starts_with("subgraph") || t == "end") {
      continue;
    }
    for (std::string& id : labelledNodes(t)) {
      if (std::find(fig.nodes.begin(), fig.nodes.end(), id) == fig.nodes.end()) fig.nodes.push_back(std::move(id));
    }
  }
  return fig;
}

// Searches the text without parsing the XML, so markup that is not well formed can still yield
// anchors. Values need double quotes and at least one character; repeats are kept.
std::vector<std::string> svgAnchors(std::string_view text) {
  static const RE2 re(R"re(data-anchor\s*=\s*"([^"]+)")re", cardByteOptions());
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string v;
  while (RE2::FindAndConsume(&in, re, &v)) out.push_back(v);
  return out;
}

std::vector<std::string> codeLinks(std::string_view text) {
  static const RE2 re(R"re(\]\(code:([^)\s]+)\))re", cardByteOptions());
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string v;
  while (RE2::FindAndConsume(&in, re, &v)) out.push_back(v);
  return out;
}

base::Result<detailsFile> parseDetails(std::string_view text) {
  base::Result<nlohmann::json> v = base::ParseJSON<nlohmann::json>(text);
  if (!v) return base::Fail(v.error());
  return base::ReadRecord<detailsFile>(*v);
}

// An entry without the wanted name does not end the search, so with repeated file names the first
// that measured it wins. nullopt means not measured, while a measured null gives an empty text.
std::optional<std::string> probeResults::value(std::string_view file, std::string_view name) const {
  for (const probeResult& p : probes) {
    if (p.name != file || !p.values.is_object()) continue;
    auto it = p.values.find(std::string(name));
    if (it != p.values.end()) return valueText(*it);
  }
  return std::nullopt;
}

base::Result<probeResults> parseProbeResults(std::string_view text) {
  base::Result<nlohmann::json> v = base::ParseJSON<nlohmann::json>(text);
  if (!v) return base::Fail(v.error());
  base::Result<probeResultsIn> in = base::ReadRecord<probeResultsIn>(*v);
  if (!in) return base::Fail(in.error());
  probeResults out{.sha = in->sha, .ran_at = in->ran_at, .probes = {}};
  for (probeResultIn& p : in->probes) {
    probeResult r{.name = p.name, .status = p.status, .exit_code = p.exit_code, .seconds = 0, .output = p.output,
                  .values = nullptr};
    // A null time becomes 0 and null values stay null, which the lookup in value skips; another
    // wrong type fails the whole record.
    if (p.seconds.is_number()) {
      r.seconds = p.seconds.get<double>();
    } else if (!p.seconds.is_null()) {
      return base::Fail(base::Error("json: cannot unmarshal " + std::string(p.seconds.type_name()) +
                                    " into field seconds of type float64"));
    }
    if (p.values.is_object()) {
      r.values = sorted(p.values);
    } else if (!p.values.is_null()) {
      return base::Fail(base::Error("json: cannot unmarshal " + std::string(p.values.type_name()) +
                                    " into field values of type map[string]interface {}"));
    }
    out.probes.push_back(std::move(r));
  }
  return out;
}

std::string encodeProbeResults(const probeResults& r) {
  nlohmann::ordered_json probes = nlohmann::ordered_json::array();
  for (const probeResult& p : r.probes) {
    nlohmann::ordered_json o;
    o["name"] = p.name;
    o["status"] = p.status;
    o["exit_code"] = p.exit_code;
    // JSON has no form for infinity or NaN, so such a time is written as 0.
    o["seconds"] = std::isfinite(p.seconds) ? p.seconds : 0.0;
    o["output"] = p.output;
    o["values"] = p.values.is_object() ? base::RawJSON(base::MarshalJSON(p.values).value_or("null")) : nullptr;
    probes.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["sha"] = r.sha;
  doc["ran_at"] = r.ran_at;
  doc["probes"] = std::move(probes);
  return base::MarshalJSON(doc, base::kJSONFile).value_or("");
}

std::string valueText(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return numberText(v.get<double>());
  if (auto raw = base::RawJSONText(v)) {
    if (std::optional<double> d = readNumber(*raw)) return numberText(*d);
  }
  return base::MarshalJSON(v).value_or("");
}

std::string valueText(const nlohmann::ordered_json& v) {
  // Sorting first makes the text of an object independent of the order in which its keys were
  // written.
  if (v.is_array() || v.is_object()) return valueText(sorted(v));
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return numberText(v.get<double>());
  return valueText(sorted(v));
}

bool sameValue(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  std::optional<double> x = readNumber(a), y = readNumber(b);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y)) return false;
    if (*x == *y) return true;
    // The tolerance is relative: for values near 512 it is about 5e-10, and among finite values
    // zero matches only zero.
    return std::fabs(*x - *y) <= 1e-12 * std::max(std::fabs(*x), std::fabs(*y));
  }
  return a == b;
}

std::optional<std::string> configValue(std::string_view text, std::string_view keyPath) {
  try {
    std::string src(text);
    {
      std::istringstream in(src);
      YAML::Parser parser(in);
      yamlLimits limits;
      // One document is read; the first one's events decide the limits.
      parser.HandleNextDocument(limits);
      if (limits.over) return std::nullopt;
    }
    YAML::Node node = YAML::Load(src);
    for (std::string_view part : base::Split(keyPath, ".")) {
      if (node.IsMap()) {
        if (!textKeys(node)) return std::nullopt;
        YAML::Node next;
        bool found = false;
        for (const auto& kv : node) {
          if (kv.first.Scalar() == part) {
            next = kv.second;
            found = true;
            break;
          }
        }
        if (!found) return std::nullopt;
        // Assigning to a yaml-cpp Node writes through to the node it refers to and would change
        // the tree; reset only moves the handle.
        node.reset(next);
      } else if (node.IsSequence()) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        size_t i = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), i);
        if (ec != std::errc() || i >= node.size()) return std::nullopt;
        YAML::Node next = node[i];
        node.reset(next);
      } else {
        return std::nullopt;
      }
    }
    if (node.IsMap() || node.IsSequence()) return std::nullopt;
    if (!node.IsDefined() || yamlNull(node)) return std::string();
    // Integer comes before float so that 10000000 keeps its digits and does not become 1e+07.
    // Quoted scalars fall through all three readers and stay texts.
    if (std::optional<std::string> i = yamlIntText(node)) return *i;
    if (std::optional<double> d = yamlFloat(node)) return numberText(*d);
    if (std::optional<bool> b = yamlBool(node)) return *b ? "true" : "false";
    return std::string(base::TrimSpace(node.Scalar()));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace dovrel::dovreld::lineage
