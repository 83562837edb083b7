/*
 * Turns one folder of the embedded template tree into finished file texts, filled from a record.
 * Fields() exposes a record as a JSON object keyed by the names templates use, with nested records
 * as nested objects. Render gathers the set's files, sorts them with walkOrder, copies plain files
 * and executes those ending in ".tmpl". Templates reach joinFunc and jsonFunc through the shared
 * table of Functions(). The first error ends the rendering, so a caller gets a whole set or none
 * of it.
 */
#include "research/internal/templates/templates.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace dovrel::templates {

Value HomeData::Fields() const { return {{"ProjectsDir", ProjectsDir}}; }

Value ProjectData::Fields() const {
  return {{"Name", Name}, {"TalvoraProject", TalvoraProject}};
}

Value RepoData::Fields() const {
  return {{"RepoName", RepoName}, {"Repo", Repo}, {"Project", Project}, {"DVCCache", DVCCache}};
}

Value UseInfo::Fields() const {
  return {{"Name", Name}, {"MainDir", MainDir}, {"EnvVar", EnvVar}, {"How", How}};
}

Value DocSpace::Fields() const { return {{"Path", Path}, {"IssueDir", IssueDir}}; }

Value SessionWorkCopy::Fields() const { return {{"Path", Path}, {"Branch", Branch}}; }

Value DevData::Fields() const { return {{"ToolDir", ToolDir}}; }

namespace {

Value usesFields(const std::vector<UseInfo>& uses) {
  // Starts as an explicit array, so a record without used projects gives an empty list rather than
  // null.
  Value list = Value::array();
  for (const UseInfo& u : uses) list.push_back(u.Fields());
  return list;
}

}  // namespace

// The keys are the contract with the templates: renaming one here but not there breaks rendering
// at run time, not at compile time.
Value SessionData::Fields() const {
  return {
      {"DisplayName", DisplayName}, {"Identifier", Identifier},   {"Title", Title},
      {"IssueURL", IssueURL},       {"Project", Project},         {"ProjectDir", ProjectDir},
      {"ProjectsDir", ProjectsDir}, {"WorkCopy", WorkCopy.Fields()}, {"MainDir", MainDir},
      {"CodeDir", CodeDir},         {"OutputsDir", OutputsDir},   {"Space", Space.Fields()},
      {"Datasets", Datasets},       {"Uses", usesFields(Uses)},   {"Dev", Dev.Fields()},
  };
}

Value AgentData::Fields() const {
  return {
      {"AgentName", AgentName},     {"Agent", Agent},           {"OwnerDisplay", OwnerDisplay},
      {"Identifier", Identifier},   {"Title", Title},           {"IssueURL", IssueURL},
      {"Project", Project},         {"ProjectDir", ProjectDir}, {"ProjectsDir", ProjectsDir},
      {"Dir", Dir},                 {"Branch", Branch},         {"OutputsDir", OutputsDir},
      {"MainDir", MainDir},         {"Space", Space.Fields()},  {"Datasets", Datasets},
      {"Uses", usesFields(Uses)},   {"Dev", Dev.Fields()},
  };
}

namespace {

base::Result<Value> joinFunc(const std::vector<Value>& args) {
  if (args.size() != 2) return base::Fail(fmt::format("join takes 2 arguments, got {}", args.size()));
  if (!args[0].is_array()) return base::Fail("join: the first argument must be a list of texts");
  if (!args[1].is_string()) return base::Fail("join: the separator must be a text");
  // The views point into args, which outlives the Join call, so no text is copied before the
  // joining. An empty list leaves parts empty and gives an empty text.
  std::vector<std::string_view> parts;
  for (const Value& v : args[0]) {
    if (!v.is_string()) return base::Fail("join: the first argument must be a list of texts");
    parts.push_back(v.get_ref<const std::string&>());
  }
  return base::Join(parts, args[1].get_ref<const std::string&>());
}

base::Result<Value> jsonFunc(const std::vector<Value>& args) {
  if (args.size() != 1) return base::Fail(fmt::format("json takes 1 argument, got {}", args.size()));
  if (!args[0].is_string()) return base::Fail("json: the argument must be a text");
  return base::QuoteJSON(args[0].get_ref<const std::string&>());
}

// Orders paths as a walk of the tree meets them: element by element, so a folder's files follow
// the folder at once ("a/x" before "a-b", which plain byte order would swap).
bool walkOrder(std::string_view a, std::string_view b) {
  // Each round compares one path element. "a/x" and "a-b" have the heads "a" and "a-b", and "a"
  // sorts first; equal heads move on to the rest.
  for (;;) {
    auto [ah, at, amore] = base::Cut(a, "/");
    auto [bh, bt, bmore] = base::Cut(b, "/");
    if (ah != bh) return ah < bh;
    // At least one path has ended. The shorter one comes first, and equal paths give false, as
    // std::sort requires.
    if (!amore || !bmore) return !amore && bmore;
    a = at;
    b = bt;
  }
}

}  // namespace

const FuncMap& Functions() {
  // Built once, on first use; the language makes this initialization thread-safe.
  static const FuncMap funcs{{"join", joinFunc}, {"json", jsonFunc}};
  return funcs;
}

base::Result<Files> Render(std::string_view set, const Value& data) {
  // A set is one folder at the top of the tree; any other name names no set.
  std::vector<const base::EmbeddedFile*> files;
  if (!set.empty() && set != "." && set != ".." && set.find('/') == std::string_view::npos) {
    // The slash keeps a set from matching a folder whose name merely begins the same, as "code"
    // would match "codecs/".
    std::string prefix = fmt::format("{}/", set);
    for (const base::EmbeddedFile& f : templateFiles()) {
      if (f.path.starts_with(prefix)) files.push_back(&f);
    }
  }
  // Rejected names and well-formed names without files both end here, with the same code.
  if (files.empty()) {
    return base::Fail(fmt::format("open {}: file does not exist", set), std::string(base::kNotExist));
  }
  std::sort(files.begin(), files.end(),
            [](const base::EmbeddedFile* a, const base::EmbeddedFile* b) { return walkOrder(a->path, b->path); });

  Files out;
  for (const base::EmbeddedFile* f : files) {
    // Cuts the set and its slash: for "datasets/.dvc/config.tmpl" the key starts at byte 9 and is
    // ".dvc/config.tmpl".
    std::string key(f->path.substr(set.size() + 1));
    if (!key.ends_with(".tmpl")) {
      out[key] = std::string(f->data);
      continue;
    }
    // The base name is what the engine quotes in its error messages, so the folder does not appear
    // there.
    std::string name(f->path.substr(f->path.rfind('/') + 1));
    auto t = Template::Parse(name, f->data, Functions());
    if (!t) return base::Fail(base::Error::Wrap(t.error(), fmt::format("render {}", set)));
    auto text = t->Execute(data);
    if (!text) return base::Fail(base::Error::Wrap(text.error(), fmt::format("render {}", set)));
    key.resize(key.size() - std::string_view(".tmpl").size());
    out[key] = std::move(*text);
  }
  return out;
}

}  // namespace dovrel::templates
