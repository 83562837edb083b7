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
#include <map>
#include <set>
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

// The documented request of each route, by its pattern ("GET /dovrel/api/runs").
std::map<std::string, std::string> documentedRequests(const std::string& doc, std::vector<std::string>* twice) {
  std::map<std::string, std::string> out;
  for (std::string_view line : base::Split(doc, "\n")) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string_view> cells = base::Split(line, " | ");
    if (cells.size() < 3) continue;
    std::string_view route = base::TrimSpace(cells[0].substr(1));
    if (!route.starts_with('`') || !route.ends_with('`')) continue;
    route = route.substr(1, route.size() - 2);
    const size_t sp = route.find(' ');
    if (sp == std::string_view::npos || !route.substr(sp + 1).starts_with('/')) continue;  // not a route row
    auto [at, fresh] = out.emplace(std::string(route), std::string(base::TrimSpace(cells[1])));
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
  const char q = rt.body ? '"' : '`';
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
  return rt.body ? "{" + out + "}" : out;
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
  } else if (!doc.params.empty() && doc.body != rt.body) {
    out.push_back(rt.body ? "the route reads a JSON body: list its fields in {…}" : "the route reads query parameters, not a body");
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
  std::map<std::string, std::string> cells = documentedRequests(*doc, &twice);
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
      request r = parseRequest(cell->second);
      EXPECT_EQ(r.error, "") << rt.pattern;
      continue;
    }
    ++checked;
    std::vector<std::string> wrong = mismatches(rt, cell->second);
    EXPECT_TRUE(wrong.empty()) << rt.pattern << ": " << base::Join(wrong, "; ") << "\n  documented: " << cell->second;
  }
  EXPECT_GT(checked, 80);
  for (const auto& [pattern, cell] : cells) {
    EXPECT_TRUE(routes.contains(pattern)) << "docs/API.md documents " << pattern << ", which no route serves";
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
