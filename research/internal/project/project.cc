/*
 * Turns the text of a project.yaml into a checked Project and works out how projects use one
 * another. Parse loads the YAML, Decode copies it field by field, and Validate then judges the
 * values. Decoding stops at the first problem by throwing DecodeError, which Parse turns into a
 * failed result, while Validate gathers the problems it finds into one error. Closure and
 * CheckUses work on sets of projects, where names can be followed from one to the next.
 */
#include "research/internal/project/project.h"

#include <charconv>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "research/internal/autodl/catalog.h"
#include "base/files.h"
#include "base/strings.h"

namespace dovrel::project {
namespace {

using base::Quote;

constexpr int kVersion = 1;

const std::set<std::string, std::less<>>& GiteaReserved() {
  static const std::set<std::string, std::less<>> names = {
      "admin",  "api",      "assets",        "attachments", "avatar",       "avatars",
      "captcha", "commits", "debug",         "error",       "explore",      "ghost",
      "help",   "install",  "issues",        "less",        "login",        "metrics",
      "milestones", "new",  "notifications", "org",         "pulls",        "raw",
      "repo",   "repo-avatars", "robots",    "search",      "serviceworker", "stars",
      "template", "user",   "v2",            "gitea-actions",
  };
  return names;
}

// ---- Strict decoding of the YAML tree ----------------------------------------------------------

// A decoding problem: the text after "project.yaml: ".
struct DecodeError {
  std::string text;
};

// yaml-cpp counts lines from 0, so the first line of the file is reported as 1.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

[[noreturn]] void Bad(const YAML::Node& n, std::string_view what) {
  throw DecodeError{fmt::format("line {}: {}", Line(n), what)};
}

// Reads a text field: any scalar gives its text, null gives "".
std::string Text(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) Bad(n, fmt::format("{} must be a text", key));
  return n.Scalar();
}

// Reads a whole number written as a plain decimal scalar; null gives none.
std::optional<int64_t> Int(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::nullopt;
  // A quoted scalar is text, not a number.
  if (!n.IsScalar() || n.Tag() != "?") Bad(n, fmt::format("{} must be a whole number", key));
  std::string_view s = n.Scalar();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "3.5" stops at the dot and "0x10" after the 0, so both
  // are refused. ec catches values that do not fit in 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    Bad(n, fmt::format("{} must be a whole number", key));
  }
  return v;
}

// Reads a list of texts; null gives none.
std::optional<std::vector<std::string>> Texts(const YAML::Node& n, std::string_view key) {
  // None is not the same as an empty list: for pull_exclude none brings in the defaults, while []
  // excludes nothing.
  if (n.IsNull()) return std::nullopt;
  if (!n.IsSequence()) Bad(n, fmt::format("{} must be a list of texts", key));
  std::vector<std::string> out;
  for (const YAML::Node& item : n) {
    if (!item.IsNull() && !item.IsScalar()) Bad(item, fmt::format("{} entries must be texts", key));
    // A null entry is kept as "" so that later entries keep their index and validation can refuse
    // it.
    out.push_back(item.IsNull() ? "" : item.Scalar());
  }
  return out;
}

// Reads `spec`: one text or a list of texts; a null scalar gives no entries.
StringList Specs(const YAML::Node& n) {
  if (n.IsNull()) return {};
  if (n.IsScalar()) return {n.Scalar()};
  if (!n.IsSequence()) Bad(n, "spec must be a string or a list of strings");
  StringList out;
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) Bad(item, "spec entries must be strings");
    out.push_back(item.Scalar());
  }
  return out;
}

// Calls fn(key, value) for each entry of a mapping, refusing keys that are not texts or that
// come twice; unknown keys are left to fn.
template <typename Fn>
void EachKey(const YAML::Node& map, Fn fn) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) Bad(k, "keys must be texts");
    // The check comes before fn, so the second value of a repeated key never overwrites the first.
    if (!seen.insert(k.Scalar()).second) Bad(k, fmt::format("key {} given twice", Quote(k.Scalar())));
    fn(k, kv.second);
  }
}

project::GPU DecodeGPU(const YAML::Node& n) {
  if (!n.IsMap()) Bad(n, "gpu must be a mapping");
  project::GPU g;
  EachKey(n, [&](const YAML::Node& k, const YAML::Node& v) {
    const std::string& key = k.Scalar();
    if (key == "spec") g.Spec = Specs(v);
    else if (key == "amount") g.Amount = Int(v, "gpu.amount");
    else if (key == "image") g.Image = Text(v, "gpu.image");
    else if (key == "cuda_from") g.CUDAFrom = Int(v, "gpu.cuda_from");
    else if (key == "idle_minutes") g.IdleMinutes = Int(v, "gpu.idle_minutes");
    else if (key == "env_setup") g.EnvSetup = Text(v, "gpu.env_setup");
    else if (key == "pull_exclude") g.PullExclude = Texts(v, "gpu.pull_exclude");
    else Bad(k, fmt::format("unknown key {} in gpu", Quote(key)));
  });
  return g;
}

Project Decode(const YAML::Node& root) {
  Project p;
  if (root.IsNull()) return p;  // an explicit null document: every field at its zero value
  if (!root.IsMap()) Bad(root, "the top level must be a mapping");
  EachKey(root, [&](const YAML::Node& k, const YAML::Node& v) {
    const std::string& key = k.Scalar();
    // Null becomes 0, which Validate refuses because it is not kVersion.
    if (key == "version") p.Version = Int(v, "version").value_or(0);
    else if (key == "name") p.Name = Text(v, "name");
    else if (key == "talvora_project") p.TalvoraProject = Text(v, "talvora_project");
    else if (key == "gpu") {
      // A null gpu is the same as leaving it out, whereas "gpu: {}" sets a GPU with no spec.
      if (!v.IsNull()) p.GPU = DecodeGPU(v);
    } else if (key == "uses") p.Uses = Texts(v, "uses").value_or(std::vector<std::string>{});
    else Bad(k, fmt::format("unknown key {}", Quote(key)));
  });
  return p;
}

// ---- Validation -----------------------------------------------------------------------------


// True when env_setup names a relative, clean, slash-separated path without "..".
bool GoodEnvSetup(std::string_view s) {
  if (s.starts_with('/') || s.find('\\') != std::string_view::npos) return false;
  if (s == "." || base::Clean(s) != s) return false;
  size_t i = 0;
  // Compares whole segments between slashes, so "../x" is refused while "a..b" passes. After the
  // last segment j is the size, i becomes size + 1 and the loop ends.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (s.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

bool GoodPullExclude(std::string_view s) {
  std::string_view trimmed = base::TrimSpace(s);
  if (trimmed.empty() || trimmed.size() != s.size()) return false;
  // The length 3 is needed because the literal starts with a zero byte; read as a C string it
  // would be empty and nothing would be refused.
  if (s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  // To rsync a lone "!" clears the rules given before it, and "+ " or "- " turns the entry into an
  // include or exclude rule, so none of these is a plain pattern.
  return s != "!" && !s.starts_with("+ ") && !s.starts_with("- ");
}

// Appends to out and goes on, so one run reports all the problems here. Optional numbers are
// checked only when given: an unset amount passes, 0 does not.
void ValidateGPU(const project::GPU& g, std::vector<std::string>& out) {
  const std::string_view pre = "gpu";
  for (const std::string& s : g.Spec) {
    if (!autodl::ResolveSpec(s).second) out.push_back(fmt::format("{}.spec: {} is not a known GPU spec", pre, Quote(s)));
  }
  if (g.Amount && (*g.Amount < 1 || *g.Amount > 4)) {
    out.push_back(fmt::format("{}.amount: must be between 1 and 4 (got {})", pre, *g.Amount));
  }
  static const RE2 image_re("^[a-z0-9-]{3,64}$");
  if (!g.Image.empty() && !RE2::FullMatch(g.Image, image_re)) {
    out.push_back(fmt::format("{}.image: {} must be 3 to 64 lowercase letters, digits or '-'", pre, Quote(g.Image)));
  }
  if (g.CUDAFrom && (*g.CUDAFrom < 90 || *g.CUDAFrom > 140)) {
    out.push_back(fmt::format("{}.cuda_from: must be between 90 and 140 (got {}; 118 = CUDA 11.8)", pre, *g.CUDAFrom));
  }
  if (g.IdleMinutes && *g.IdleMinutes < 1) {
    out.push_back(fmt::format("{}.idle_minutes: must be at least 1 (got {})", pre, *g.IdleMinutes));
  }
  if (!g.EnvSetup.empty() && !GoodEnvSetup(g.EnvSetup)) {
    out.push_back(fmt::format(
        "{}.env_setup: {} must be a relative, slash-separated path inside the code repo without '..'", pre,
        Quote(g.EnvSetup)));
  }
  if (g.PullExclude) {
    for (size_t i = 0; i < g.PullExclude->size(); ++i) {
      const std::string& e = (*g.PullExclude)[i];
      if (GoodPullExclude(e)) continue;
      out.push_back(fmt::format(
          "{}.pull_exclude[{}]: {} must be a plain rsync pattern (non-empty, no surrounding spaces, no "
          "\"+ \"/\"- \" rule prefix)",
          pre, i, Quote(e)));
    }
  }
}

}  // namespace

std::string ValidationError::Text() const {
  std::string out = "project.yaml is invalid:";
  for (const std::string& p : Problems) out += "\n  - " + p;
  return out;
}

const std::vector<std::string>& DefaultPullExcludes() {
  static const std::vector<std::string> patterns = {
      "*.pt",          "*.pth",        "*.ckpt",       "*.safetensors",         "*.bin",
      "*.npy",         "*.npz",        "*.h5",         "*.hdf5",                "*.pkl",
      "checkpoints/",  "checkpoint-*/", "tensorboard/", "events.out.tfevents.*", "wandb/",
      ".lightning_logs/", "__pycache__/", "*.pyc",
  };
  return patterns;
}

std::vector<std::string> GPU::PullExcludes() const {
  return PullExclude ? *PullExclude : DefaultPullExcludes();
}

bool IsSlug(std::string_view name) {
  // Each hyphen must stand between letters or digits: "a-1b" fits, while "a--b", "a-" and "1a" do
  // not.
  static const RE2 re("^[a-z][a-z0-9]*(-[a-z0-9]+)*$");
  return name.size() <= 40 && RE2::FullMatch(name, re);
}

bool ValidName(std::string_view name) { return IsSlug(name) && !GiteaReserved().contains(name); }

std::string Project::CodeRepo() const { return Name + "-code"; }

std::string Project::SpaceRepo() const { return Name + "-docs"; }

// The bool says whether a GPU spec is set. A gpu section without one still gives its other values,
// but with false.
std::pair<project::GPU, bool> Project::GPUFor() const {
  if (!GPU) return {project::GPU{}, false};
  return {*GPU, !GPU->Spec.empty()};
}

base::Status Project::Validate() const {
  std::vector<std::string> out;
  if (Version != kVersion) out.push_back(fmt::format("version: must be {} (got {})", kVersion, Version));
  if (!IsSlug(Name)) {
    out.push_back(fmt::format(
        "name: {} must be lowercase letters, digits and single hyphens, start with a letter, at most 40 characters",
        Quote(Name)));
  } else if (GiteaReserved().contains(Name)) {
    out.push_back(fmt::format("name: {} is reserved by Gitea; choose another", Quote(Name)));
  }
  if (base::TrimSpace(TalvoraProject).empty()) {
    out.push_back("talvora_project: required (title or id of the Talvora project)");
  }
  if (GPU) ValidateGPU(*GPU, out);
  if (Name == kDatasets && !Uses.empty()) out.push_back("uses: datasets cannot use other projects");
  std::set<std::string, std::less<>> seen;
  for (const std::string& u : Uses) {
    // An entry gets only the first complaint that fits, so a bad name listed twice is reported as
    // a bad name both times and not as a repeat.
    if (!IsSlug(u)) out.push_back(fmt::format("uses: {} is not a project name", Quote(u)));
    else if (u == Name) out.push_back("uses: a project cannot use itself");
    else if (seen.contains(u)) out.push_back(fmt::format("uses: {} listed twice", Quote(u)));
    seen.insert(u);
  }
  if (out.empty()) return base::Ok();
  ValidationError v{std::move(out)};
  // The payload carries the separate Problems for callers that want more than the joined text.
  return base::Fail(base::Error(v.Text()).WithPayload(v));
}

base::Result<Project> Parse(std::string_view data) {
  Project p;
  try {
    YAML::Node root = YAML::Load(std::string(data));
    // Load gives a node without a position when the input holds no document at all.
    if (root.IsNull() && root.Mark().is_null()) return base::Fail("project.yaml is empty");
    // An explicit null document gets this far and becomes an empty Project, which Validate then
    // refuses.
    p = Decode(root);
  } catch (const DecodeError& e) {
    return base::Fail("project.yaml: " + e.text);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("project.yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (auto ok = p.Validate(); !ok) return base::Fail(ok.error());
  return p;
}

// Lists what a project uses, directly or through others, breadth-first, so nearer projects come
// first. With a using b and c, and b using c and d, the result is b direct, c direct, d indirect:
// c is already seen when b is visited. The pointers byName returns must stay valid during the
// call.
std::vector<Use> Closure(const Lookup& byName, std::string_view name) {
  if (name == kDatasets) return {};
  // Starting with the name itself keeps a cycle from listing the project among its own uses.
  std::set<std::string, std::less<>> seen = {std::string(name)};
  std::vector<Use> out;
  std::deque<const Project*> queue;
  auto visit = [&](const Project* p, const char* how) {
    for (const std::string& u : p->Uses) {
      if (seen.contains(u)) continue;
      const Project* used = byName(u);
      // An unknown name is passed over silently; CheckUses is where it is reported.
      if (used == nullptr) continue;
      seen.insert(u);
      out.push_back({u, how});
      queue.push_back(used);
    }
  };
  if (const Project* p = byName(name)) visit(p, "direct");
  while (!queue.empty()) {
    const Project* p = queue.front();
    queue.pop_front();
    visit(p, "indirect");
  }
  if (!seen.contains(kDatasets) && byName(kDatasets) != nullptr) out.push_back({std::string(kDatasets), "always"});
  return out;
}

std::vector<std::string> CheckUses(const std::vector<const Project*>& projects) {
  // The keys are views into the projects' names, so the projects must stay unchanged during the
  // call. When a name occurs twice, emplace keeps the first project.
  std::map<std::string_view, const Project*> by_name;
  for (const Project* p : projects) by_name.emplace(p->Name, p);
  std::vector<std::string> out;
  for (const Project* p : projects) {
    for (const std::string& u : p->Uses) {
      if (!by_name.contains(u)) out.push_back(fmt::format("{}: uses: {} is not a project", p->Name, Quote(u)));
    }
  }

  enum State { kNew, kVisiting, kDone };
  std::map<std::string_view, State> state;
  std::vector<std::string_view> path;
  std::vector<std::string_view> cycle;
  // Depth-first; returns true once a cycle is found, which ends the whole search.
  std::function<bool(const Project*)> visit = [&](const Project* p) {
    state[p->Name] = kVisiting;
    path.push_back(p->Name);
    for (const std::string& u : p->Uses) {
      auto it = by_name.find(u);
      if (it == by_name.end()) continue;
      // A name met for the first time gets the value 0, which is kNew, so kNew has to stay first
      // in the enum.
      State s = state[it->first];
      // The name is still on the current path, so the way from it to here is a cycle. With path a,
      // b, c and c using b, the slice is b, c and the report reads "b -> c -> b".
      if (s == kVisiting) {
        auto from = std::find(path.begin(), path.end(), it->first);
        cycle.assign(from, path.end());
        cycle.push_back(it->first);
        return true;
      }
      // A kDone project is skipped, since its uses were searched to the end without a cycle.
      if (s == kNew && visit(it->second)) return true;
    }
    state[p->Name] = kDone;
    path.pop_back();
    return false;
  };
  // One start may not reach all projects, so each one still new gets its own search. The first
  // cycle ends the loop, so at most one is reported.
  for (const Project* p : projects) {
    if (state[p->Name] == kNew && visit(p)) break;
  }
  if (!cycle.empty()) out.push_back(fmt::format("uses: cycle {}", fmt::join(cycle, " -> ")));
  return out;
}

}  // namespace dovrel::project
