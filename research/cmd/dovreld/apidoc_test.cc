// docs/API.md against the route table: each route's documented request names exactly what its
// input record reads, and marks as required what the route refuses to go without.
//
// The request cell of a route's row opens with its parameters, in one of these forms, and anything
// after " — " is prose the check leaves alone:
//
//   none                              the route reads nothing of the request but its caller
//   `issue`, `limit`?                 query parameters: required, and optional with "?"
//   {"issue", "label"?}               the fields of a JSON body, the same way
//   (`cwd` \| `issue` \| `work_copy`) a group of which the route needs one ("cwd" \| "issue" in a body)
//
// Path wildcards ({id}) are in the route itself and not listed again.
//
// The answer cell of a route that answers with a record names that record's fields as it writes
// them: in a shape such as `{"work_copy":WorkCopy, "created", "notes":[…]}` (the names of its
// members, quoted or not, with a nested shape for a member that is itself a record), and in prose
// (`received`). The errors cell names codes that dovreld's sources write, with their statuses.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/server.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld {
namespace {

// One parameter as a document or a record states it.
enum class need { optional, required, oneOf };

struct request {
  bool none = false;  // "none"
  bool body = false;  // the {…} form
  std::map<std::string, need> params;
  std::string error;  // why the cell does not read, or ""
};

// Reads the parameter part of a request cell.
request parseRequest(std::string_view text) {
  request out;
  if (size_t dash = text.find(" — "); dash != std::string_view::npos) text = text.substr(0, dash);
  // A bar inside a table cell is written \|.
  const std::string unescaped = base::ReplaceAll(base::TrimSpace(text), "\\|", "|");
  std::string_view cell = unescaped;
  if (cell == "none") {
    out.none = true;
    return out;
  }
  char quote = '`';
  if (cell.starts_with('{')) {
    if (!cell.ends_with('}')) return {.error = "a body's field list must end with }"};
    out.body = true;
    quote = '"';
    cell = cell.substr(1, cell.size() - 2);
  }
  // A name in quotes, then "?" for an optional one.
  auto name = [&](std::string_view& s, std::string* got) -> bool {
    s = base::TrimSpace(s);
    if (!s.starts_with(quote)) return false;
    size_t end = s.find(quote, 1);
    if (end == std::string_view::npos || end == 1) return false;
    *got = std::string(s.substr(1, end - 1));
    s = s.substr(end + 1);
    return true;
  };
  std::string_view s = cell;
  while (!base::TrimSpace(s).empty()) {
    s = base::TrimSpace(s);
    std::string n;
    if (s.starts_with('(')) {
      size_t close = s.find(')');
      if (close == std::string_view::npos) return {.error = "a group without )"};
      for (std::string_view part : base::Split(s.substr(1, close - 1), "|")) {
        if (!name(part, &n) || !base::TrimSpace(part).empty()) return {.error = "a group holds names only"};
        out.params[n] = need::oneOf;
      }
      s = s.substr(close + 1);
    } else {
      if (!name(s, &n)) return {.error = "not a parameter: " + std::string(s)};
      need nd = need::required;
      if (s.starts_with('?')) {
        nd = need::optional;
        s = s.substr(1);
      }
      out.params[n] = nd;
    }
    s = base::TrimSpace(s);
    if (s.starts_with(',')) {
      s = s.substr(1);
    } else if (!s.empty()) {
      return {.error = "parameters are separated by commas: " + std::string(s)};
    }
  }
  return out;
}

// One route's row of the document: its request, answer and errors cells.
struct row {
  std::string request, answer, errors;
};

// The documented row of each route, by its pattern ("GET /dovrel/api/runs").
std::map<std::string, row> documentedRows(const std::string& doc, std::vector<std::string>* twice) {
  std::map<std::string, row> out;
  for (std::string_view line : base::Split(doc, "\n")) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string_view> cells = base::Split(line, " | ");
    if (cells.size() < 4) continue;
    std::string_view route = base::TrimSpace(cells[0].substr(1));
    if (!route.starts_with('`') || !route.ends_with('`')) continue;
    route = route.substr(1, route.size() - 2);
    const size_t sp = route.find(' ');
    if (sp == std::string_view::npos || !route.substr(sp + 1).starts_with('/')) continue;  // not a route row
    std::string_view errors = base::TrimSpace(cells[3]);
    if (errors.ends_with('|')) errors = base::TrimSpace(errors.substr(0, errors.size() - 1));
    row r{std::string(base::TrimSpace(cells[1])), std::string(base::TrimSpace(cells[2])), std::string(errors)};
    auto [at, fresh] = out.emplace(std::string(route), std::move(r));
    if (!fresh) twice->push_back(at->first);
  }
  return out;
}

// What a record reads: its fields, the members of embedded records in their place.
void fieldsOf(const base::Record& rec, std::map<std::string, need>* out) {
  for (const base::Field& f : rec.fields()) {
    if ((f.flags & base::kEmbed) && f.type->Nested() != nullptr) {
      fieldsOf(*f.type->Nested(), out);
      continue;
    }
    need nd = need::optional;
    if (f.flags & dovrelapi::kRequired) nd = need::required;
    if (f.flags & dovrelapi::kOneOf) nd = need::oneOf;
    (*out)[std::string(f.key)] = nd;
  }
}

std::string show(need n) {
  switch (n) {
    case need::optional:
      return "optional";
    case need::required:
      return "required";
    case need::oneOf:
      return "one of a group";
  }
  return "";
}

// The request cell the record calls for, as a hint in a failure.
std::string cellOf(const route& rt, const std::map<std::string, need>& fields) {
  if (fields.empty()) return "none";
  const char q = rt.json_body ? '"' : '`';
  std::string plain, group;
  for (const auto& [name, nd] : fields) {
    std::string item = q + name + q;
    if (nd == need::oneOf) {
      group += (group.empty() ? "" : " \\| ") + item;
      continue;
    }
    plain += (plain.empty() ? "" : ", ") + item + (nd == need::optional ? "?" : "");
  }
  std::string out = group.empty() ? plain : "(" + group + ")" + (plain.empty() ? "" : ", " + plain);
  return rt.json_body ? "{" + out + "}" : out;
}

// Returns what is wrong with the documented cell of a route that reads its input into a record.
std::vector<std::string> mismatches(const route& rt, const std::string& cell) {
  std::vector<std::string> out;
  std::map<std::string, need> fields;
  fieldsOf(*rt.input, &fields);
  for (const std::string& w : core::wildcardsOf(rt.pattern)) fields.erase(w);
  request doc = parseRequest(cell);
  if (!doc.error.empty()) return {"the request does not read: " + doc.error};
  if (!fields.empty() && doc.params.empty()) {
    out.push_back("documented as taking nothing");
  } else if (fields.empty() && !doc.none) {
    out.push_back("the route reads nothing of the request: write none");
  } else if (!doc.params.empty() && doc.body != rt.json_body) {
    out.push_back(rt.json_body ? "the route reads a JSON body: list its fields in {…}" : "the route reads query parameters, not a body");
  }
  for (const auto& [name, nd] : doc.params) {
    auto f = fields.find(name);
    if (f == fields.end()) {
      out.push_back("names " + name + ", which the route does not take");
    } else if (f->second != nd) {
      out.push_back(name + " is " + show(f->second) + ", documented as " + show(nd));
    }
  }
  for (const auto& [name, nd] : fields) {
    if (!doc.params.contains(name)) out.push_back("leaves out " + name + " (" + show(nd) + ")");
  }
  if (!out.empty()) out.push_back("the record calls for: " + cellOf(rt, fields));
  return out;
}

// A shape of an answer cell: the member names of one JSON object, each with the shape of its
// value when that is an object too.
struct shape {
  std::map<std::string, shape> members;
};

// Reads the object shape that opens text ("{" already taken): names quoted or not, each followed
// by ":" and a value, by "," or by "}"; "…" stands for the members left out. Returns what it
// stopped at ("" when it read to its "}"), the rest of text in *rest.
std::string readShape(std::string_view text, shape* out, std::string_view* rest) {
  std::string_view s = text;
  while (true) {
    s = base::TrimSpace(s);
    if (s.starts_with('}')) {
      *rest = s.substr(1);
      return "";
    }
    if (s.starts_with("…")) {
      s = s.substr(std::string_view("…").size());
    } else {
      const bool quoted = s.starts_with('"');
      if (quoted) s = s.substr(1);
      size_t end = 0;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
      if (end == 0 || (quoted && (end >= s.size() || s[end] != '"'))) return "not a member name: " + std::string(s);
      shape& member = out->members[std::string(s.substr(0, end))];
      s = base::TrimSpace(s.substr(end + (quoted ? 1 : 0)));
      if (s.starts_with(':')) {
        s = base::TrimSpace(s.substr(1));
        if (s.starts_with('{')) {
          if (std::string e = readShape(s.substr(1), &member, &s); !e.empty()) return e;
        } else {
          // Any other value (a record's name, a list, a literal): up to the next , or } outside brackets.
          int depth = 0;
          size_t i = 0;
          for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
              if (depth == 0) break;
              --depth;
            }
            if (c == ',' && depth == 0) break;
          }
          s = s.substr(i);
        }
      }
    }
    s = base::TrimSpace(s);
    if (s.starts_with(',')) {
      s = s.substr(1);
    } else if (!s.starts_with('}')) {
      return "members are separated by commas: " + std::string(s);
    }
  }
}

// The texts in backquotes of a cell.
std::vector<std::string> backquoted(std::string_view cell) {
  std::vector<std::string> out;
  while (true) {
    size_t a = cell.find('`');
    if (a == std::string_view::npos) return out;
    size_t b = cell.find('`', a + 1);
    if (b == std::string_view::npos) return out;
    out.emplace_back(cell.substr(a + 1, b - a - 1));
    cell = cell.substr(b + 1);
  }
}

// Whether text is a lower-case member or code name.
bool plainName(std::string_view text) {
  if (text.empty() || !std::islower(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

// The members a record writes, by name, the members of embedded records in their place.
void membersOf(const base::Record& rec, std::map<std::string, const base::Field*>* out) {
  for (const base::Field& f : rec.fields()) {
    if ((f.flags & base::kEmbed) && f.type->Nested() != nullptr) {
      membersOf(*f.type->Nested(), out);
    } else {
      (*out)[std::string(f.key)] = &f;
    }
  }
}

// Whether rec, or a record within it, writes a member named name.
bool writesAnywhere(const base::Record& rec, const std::string& name) {
  std::map<std::string, const base::Field*> members;
  membersOf(rec, &members);
  if (members.contains(name)) return true;
  for (const auto& [_, f] : members) {
    if (f->type->Nested() != nullptr && writesAnywhere(*f->type->Nested(), name)) return true;
  }
  return false;
}

// Returns the names of sh that rec does not write, as paths ("caller.user").
void unwritten(const shape& sh, const base::Record& rec, const std::string& prefix, std::vector<std::string>* out) {
  std::map<std::string, const base::Field*> members;
  membersOf(rec, &members);
  for (const auto& [name, inner] : sh.members) {
    auto f = members.find(name);
    if (f == members.end()) {
      out->push_back(prefix + name);
    } else if (!inner.members.empty() && f->second->type->Nested() != nullptr) {
      unwritten(inner, *f->second->type->Nested(), prefix + name + ".", out);
    }
  }
}

// Returns what is wrong with the documented answer of a route that answers with a record: a
// shape that does not read, or names, in the shape or in prose, that the record does not write.
std::vector<std::string> answerMismatches(const base::Record& rec, const std::string& cell) {
  std::vector<std::string> out;
  for (const std::string& q : backquoted(cell)) {
    if (q.starts_with('{')) {
      shape sh;
      std::string_view rest;
      if (std::string e = readShape(std::string_view(q).substr(1), &sh, &rest); !e.empty()) {
        out.push_back("the shape " + q + " does not read: " + e);
        continue;
      }
      std::vector<std::string> names;
      unwritten(sh, rec, "", &names);
      for (const std::string& n : names) out.push_back("names " + n + ", which " + std::string(rec.name()) + " does not write");
    } else if (plainName(q) && !writesAnywhere(rec, q)) {
      out.push_back("names " + q + ", which " + std::string(rec.name()) + " does not write");
    }
  }
  return out;
}

// The error codes dovreld's sources write, each with the statuses it is written with: a status
// and a code side by side (apiErr(409, "exists", …), a table row {…, 403, "read_only", …}), or
// named as a record's Status and Code.
std::map<std::string, std::set<int>> writtenCodes() {
  std::map<std::string, std::set<int>> out;
  const std::regex pair(R"re(\b([1-5][0-9][0-9]),\s*"([a-z][a-z0-9_]*)")re");
  const std::regex fields(R"re(\.Status\s*=\s*([1-5][0-9][0-9]),\s*\.Code\s*=\s*"([a-z][a-z0-9_]*)")re");
  for (const char* dir : {"research", "base"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(DOVREL_SOURCE_DIR) + "/" + dir)) {
      const std::string path = e.path().string();
      if (!e.is_regular_file() || path.ends_with("_test.cc") || path.find("_testing") != std::string::npos ||
          (!path.ends_with(".cc") && !path.ends_with(".h"))) {
        continue;
      }
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string src = text.str();
      for (const std::regex* re : {&pair, &fields}) {
        for (auto m = std::sregex_iterator(src.begin(), src.end(), *re); m != std::sregex_iterator(); ++m) {
          out[(*m)[2]].insert(std::stoi((*m)[1]));
        }
      }
    }
  }
  return out;
}

// Returns the documented codes of an errors cell that the sources never write with their
// documented status. The cell is statuses and codes in groups split by ";" ("409 `exists`,
// `dir_exists`; 502/504 `pull_failed`"); text in parentheses is prose.
std::vector<std::string> errorMismatches(const std::string& cell, const std::map<std::string, std::set<int>>& written) {
  std::vector<std::string> out;
  std::string plain;
  int depth = 0;
  for (char c : cell) {
    if (c == '(') ++depth;
    if (depth == 0) plain += c;
    if (c == ')' && depth > 0) --depth;
  }
  for (std::string_view group : base::Split(plain, ";")) {
    group = base::TrimSpace(group);
    std::set<int> statuses;
    while (group.size() >= 3 && std::isdigit(static_cast<unsigned char>(group[0]))) {
      statuses.insert(std::stoi(std::string(group.substr(0, 3))));
      group = group.substr(3);
      if (group.starts_with('/')) group = group.substr(1);
    }
    for (const std::string& code : backquoted(group)) {
      if (!plainName(code)) continue;
      auto w = written.find(code);
      if (w == written.end()) {
        out.push_back(code + " is written nowhere");
        continue;
      }
      bool any = statuses.empty();
      for (int st : statuses) any = any || w->second.contains(st);
      if (!any) out.push_back(code + " is never written with the status documented for it");
    }
  }
  return out;
}

// The routes of a server built with every feature named, whose typed lines carry their inputs.
std::vector<route> routeTable() {
  auto cfg = loadConfig(testing::MapLookup(testing::Env{{"DOVRELD_ADDR", "127.0.0.1:8090"}, {"TALVORA_BACKEND", "127.0.0.1:8080"}}));
  EXPECT_TRUE(cfg.has_value());
  testing::CapturedLog log;
  return newServer(log.log(), cfg ? std::move(*cfg) : config{})->routeTable();
}

TEST(APIDoc, EveryRouteIsDocumentedWithTheRequestItsInputReads) {
  base::Result<std::string> doc = base::ReadRegularFile(std::string(DOVREL_SOURCE_DIR) + "/docs/API.md");
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> twice;
  std::map<std::string, row> cells = documentedRows(*doc, &twice);
  EXPECT_TRUE(twice.empty()) << "documented twice: " << base::Join(twice, ", ");

  std::set<std::string> routes;
  int checked = 0;
  for (const route& rt : routeTable()) {
    if (rt.pattern.find(' ') == std::string::npos) continue;  // the catch-all
    routes.insert(rt.pattern);
    auto cell = cells.find(rt.pattern);
    if (cell == cells.end()) {
      ADD_FAILURE() << rt.pattern << " is not in docs/API.md";
      continue;
    }
    if (rt.input == nullptr) {
      // A handler that reads the request itself: the cell must still read.
      request r = parseRequest(cell->second.request);
      EXPECT_EQ(r.error, "") << rt.pattern;
      continue;
    }
    ++checked;
    std::vector<std::string> wrong = mismatches(rt, cell->second.request);
    EXPECT_TRUE(wrong.empty()) << rt.pattern << ": " << base::Join(wrong, "; ") << "\n  documented: " << cell->second.request;
  }
  EXPECT_GT(checked, 80);
  for (const auto& [pattern, cell] : cells) {
    EXPECT_TRUE(routes.contains(pattern)) << "docs/API.md documents " << pattern << ", which no route serves";
  }
}

// An answer record for the cases below: an upload with a nested record.
struct sampleCaller {
  std::string user;
};
struct sampleUpload {
  std::string id;
  int64_t received = 0;
  sampleCaller caller;
};
const base::Record& recordOf(const sampleCaller*) {
  static const base::Record r("sampleCaller", {{"user", &sampleCaller::user}});
  return r;
}
const base::Record& recordOf(const sampleUpload*) {
  static const base::Record r("sampleUpload", {{"id", &sampleUpload::id},
                                               {"received", &sampleUpload::received},
                                               {"caller", &sampleUpload::caller}});
  return r;
}

TEST(APIDoc, EveryAnswerNamesTheFieldsItsRecordWritesAndTheCodesTheRouteWrites) {
  base::Result<std::string> doc = base::ReadRegularFile(std::string(DOVREL_SOURCE_DIR) + "/docs/API.md");
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> twice;
  std::map<std::string, row> rows = documentedRows(*doc, &twice);
  const std::map<std::string, std::set<int>> written = writtenCodes();
  int answers = 0;
  for (const route& rt : routeTable()) {
    auto r = rows.find(rt.pattern);
    if (r == rows.end()) continue;  // the test above names it
    if (rt.output != nullptr) {
      ++answers;
      std::vector<std::string> wrong = answerMismatches(*rt.output, r->second.answer);
      EXPECT_TRUE(wrong.empty()) << rt.pattern << ": " << base::Join(wrong, "; ") << "\n  documented: " << r->second.answer;
    }
    std::vector<std::string> codes = errorMismatches(r->second.errors, written);
    EXPECT_TRUE(codes.empty()) << rt.pattern << ": " << base::Join(codes, "; ") << "\n  documented: " << r->second.errors;
  }
  EXPECT_GT(answers, 40);
}

TEST(APIDoc, AnAnswerIsHeldToItsRecordAndAnErrorToTheWrittenCodes) {
  const base::Record& rec = recordOf(static_cast<const sampleUpload*>(nullptr));
  const std::pair<std::string, bool> answers[] = {
      {"201 `{\"id\", \"received\"}`", true},
      {"200 the upload with its `received`", true},
      {"200 `{id, \"caller\":{user}, …}`", true},
      {"201 the upload: `id`, `offset`", false},
      {"201 `{\"id\", \"offset\"}`", false},
      {"200 `{\"caller\":{name}}`", false},
      {"200 `{\"id\" \"received\"}`", false},
      {"200 `Upload`, with `created:false`", true},
  };
  for (const auto& [cell, good] : answers) {
    std::vector<std::string> wrong = answerMismatches(rec, cell);
    EXPECT_EQ(wrong.empty(), good) << cell << ": " << base::Join(wrong, "; ");
  }
  const std::map<std::string, std::set<int>> written{{"read_only", {403}}, {"pull_failed", {502, 504}}};
  const std::pair<std::string, bool> errors[] = {
      {"403 `read_only`; 404", true},
      {"502/504 `pull_failed` (without `force`)", true},
      {"`read_only`", true},
      {"409 `read_only`", false},
      {"403 `readonly`", false},
  };
  for (const auto& [cell, good] : errors) {
    std::vector<std::string> wrong = errorMismatches(cell, written);
    EXPECT_EQ(wrong.empty(), good) << cell << ": " << base::Join(wrong, "; ");
  }
}

TEST(APIDoc, ARequestCellReads) {
  struct Case {
    std::string cell;
    bool body;
    std::map<std::string, need> params;
    bool fails = false;
  };
  const Case cases[] = {
      {"`issue`, `include_removed`? — prose with `code`", false,
       {{"issue", need::required}, {"include_removed", need::optional}}},
      {R"({"issue", "cwd"?})", true, {{"issue", need::required}, {"cwd", need::optional}}},
      {"(`cwd` \\| `issue`), `pull`?", false, {{"cwd", need::oneOf}, {"issue", need::oneOf}, {"pull", need::optional}}},
      {"none", false, {}},
      {"`issue` (key or id)", false, {}, true},
      {R"({"issue")", false, {}, true},
      {"the new project", false, {}, true},
  };
  for (const Case& c : cases) {
    request r = parseRequest(c.cell);
    EXPECT_EQ(!r.error.empty(), c.fails) << c.cell << ": " << r.error;
    if (c.fails) continue;
    EXPECT_EQ(r.body, c.body) << c.cell;
    EXPECT_EQ(r.params, c.params) << c.cell;
  }
}

}  // namespace
}  // namespace dovrel::dovreld
