/*
 * Turns a checkout into a recipe, and a recipe into shell text and image names. Load lists the
 * code directory, passes the matching names and then the environment script through readInput,
 * sorts the files it got and hashes the lines Recipe::Text makes of them. Recipe::Kind picks an
 * installer from the script and the paths, and Recipe::Command builds one bash line around it,
 * with the hash in the log's name. No state is kept between calls.
 */
#include "research/internal/envrecipe/envrecipe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/internal/autodl/catalog.h"

namespace dovrel::envrecipe {
namespace {

// Names of lock files directly in the code directory that make up a recipe.
constexpr std::array<std::string_view, 12> kLockPatterns = {
    "uv.lock",        "poetry.lock",    "Pipfile.lock",  "requirements*.txt",
    "environment.yml", "environment.yaml", "conda-lock.yml", "pyproject.toml",
    "package-lock.json", "pnpm-lock.yaml", "Cargo.lock",  "go.sum",
};

// A pattern that can't be evaluated counts as no match. requirements-dev.txt fits
// requirements*.txt, while requirements.txt.bak fits nothing.
bool IsLockFile(std::string_view name) {
  for (std::string_view p : kLockPatterns) {
    auto m = base::Match(p, name);
    if (m && *m) return true;
  }
  return false;
}

// What reading one input gave: a file, a warning, or neither (missing, not a regular file).
struct Input {
  std::optional<File> file;
  std::optional<std::string> warning;
};

base::Result<Input> readInput(std::string_view code_dir, const std::string& rel) {
  std::string full = base::Join(code_dir, rel);
  auto st = base::Stat(full);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return Input{};
    return base::Fail(base::Error::Wrap(st.error(), "envrecipe: stat " + full));
  }
  // Checked before the read, because opening a FIFO that has no writer can block.
  if (!S_ISREG(st->st_mode)) return Input{};
  if (st->st_size > kMaxInputBytes) {
    return Input{.warning = fmt::format("{} 超过 8 MiB，没有计入环境配方。", rel)};
  }
  // Read through the regular-file check again: what is there now may no longer be what stat saw.
  auto data = base::ReadRegularFile(full, static_cast<size_t>(kMaxInputBytes));
  // A file that grew past the limit after the stat gets the same warning as one that was too large
  // from the start.
  if (!data && data.error().Is(base::kTooLarge)) {
    return Input{.warning = fmt::format("{} 超过 8 MiB，没有计入环境配方。", rel)};
  }
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "envrecipe: read " + full));
  // The size comes from the bytes read, not from stat, so it belongs to the same content as the
  // hash.
  return Input{.file = File{rel, base::Sha256Hex(*data), static_cast<int64_t>(data->size())}};
}

// Returns s in single quotes for the shell; a quote inside becomes '\''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// True when a cleaned env_setup leaves the code directory (or names the directory itself).
bool OutsideCode(std::string_view clean) {
  // Expects a path already folded by base::Clean: a/../../x.sh arrives as ../x.sh. Testing for
  // "../" and not just ".." lets a file named ..env through.
  return clean.starts_with('/') || clean == ".." || clean.starts_with("../") || clean == ".";
}

}  // namespace

nlohmann::ordered_json ToJSON(const File& f) {
  nlohmann::ordered_json j;
  j["path"] = f.Path;
  j["sha256"] = f.SHA256;
  j["size"] = f.Size;
  return j;
}

base::Result<File> FileFromJSON(const nlohmann::json& v) {
  File f;
  // JSON null gives an empty File, not an error.
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail(base::Error("envrecipe: file record is not an object"));
  // The three reads run while the list is built, before the first status is looked at; on an error
  // f is dropped.
  for (auto st : {base::GetString(v, "path", &f.Path), base::GetString(v, "sha256", &f.SHA256),
                  base::GetInt(v, "size", &f.Size)}) {
    if (!st) return base::Fail(st.error());
  }
  return f;
}

std::string KindText(Kind k) {
  switch (k) {
    case Kind::kNone: return "none";
    case Kind::kScript: return "script";
    case Kind::kUV: return "uv";
    case Kind::kPip: return "pip";
    case Kind::kUnsupported: return "unsupported";
  }
  return fmt::format("kind({})", static_cast<int>(k));
}

// Takes Files as they stand, so they must be sorted already. Size is left out. A change to this
// format changes the hashes, and environments prepared under the old ones are no longer
// recognised.
std::string Recipe::Text() const {
  std::string out;
  for (const File& f : Files) {
    out += f.Path;
    out += '\t';
    out += f.SHA256;
    out += '\n';
  }
  return out;
}

// Inside Recipe this method hides the enum of the same name, hence the envrecipe:: in front of the
// values.
Kind Recipe::Kind() const {
  if (!Script.empty()) return envrecipe::Kind::kScript;
  if (Files.empty()) return envrecipe::Kind::kNone;
  auto has = [&](std::string_view path) {
    return std::any_of(Files.begin(), Files.end(), [&](const File& f) { return f.Path == path; });
  };
  // uv is asked first, so a checkout with both files uses uv. The paths are compared whole:
  // requirements-dev.txt alone ends as unsupported.
  if (has("uv.lock")) return envrecipe::Kind::kUV;
  if (has("requirements.txt")) return envrecipe::Kind::kPip;
  return envrecipe::Kind::kUnsupported;
}

std::string Recipe::Command(const CommandOptions& o) const {
  std::string install;
  switch (Kind()) {
    case envrecipe::Kind::kScript:
      install = "bash " + shellQuote(Script);
      break;
    case envrecipe::Kind::kUV:
      // pip installs uv just when the machine has none; --frozen takes the lock file as it is
      // instead of updating it.
      install = "command -v uv >/dev/null 2>&1 || python -m pip install -q uv; uv sync --frozen";
      break;
    case envrecipe::Kind::kPip:
      install = "python -m pip install -r requirements.txt";
      break;
    default:
      return "";
  }
  // "/data/env//" becomes "/data/env", but "/" is trimmed to nothing and so gives the default. For
  // CacheDir below, "/" likewise means no cache settings.
  std::string env(base::TrimRight(o.EnvDir, "/"));
  if (env.empty()) env = kDefaultEnvDir;
  std::string venv = o.Venv.empty() ? std::string(kDefaultVenv) : o.Venv;
  std::string cache(base::TrimRight(o.CacheDir, "/"));

  std::vector<std::string> steps;
  steps.push_back("mkdir -p " + shellQuote(env));
  // Runs before the cd and outside the pipe to tee, so it starts in the shell's own directory and
  // its output stays out of the log.
  if (!o.Extra.empty()) steps.push_back(o.Extra);
  steps.push_back("cd " + shellQuote(o.CodeDir));
  std::string exports = "export DOVREL_ENV_HASH=" + shellQuote(Hash) +
                        " UV_PROJECT_ENVIRONMENT=" + shellQuote(venv);
  if (!cache.empty()) {
    exports += " UV_CACHE_DIR=" + shellQuote(cache + "/uv") +
               " PIP_CACHE_DIR=" + shellQuote(cache + "/pip");
  }
  steps.push_back(exports);
  // The braces make the install one group, so that the redirection and the pipe cover both uv
  // commands and not just the last.
  steps.push_back("{ " + install + "; } 2>&1 | tee " + shellQuote(env + "/" + Hash + ".log"));
  // A plain $? would be tee's status; PIPESTATUS[0] is the install's. When an earlier step such as
  // cd fails, && skips the pipeline and the status is that step's.
  return base::Join(steps, " && ") + "; exit ${PIPESTATUS[0]}";
}

base::Result<Loaded> Load(std::string_view code_dir, std::string_view env_setup) {
  auto names = base::ReadDirNames(code_dir);
  if (!names) {
    return base::Fail(base::Error::Wrap(names.error(), "envrecipe: list " + std::string(code_dir)));
  }
  Loaded out;
  Recipe& r = out.recipe;
  // Holds the lock files that were really read, so Script is set just to a path that is also in
  // Files.
  std::set<std::string> listed;
  auto add = [&](const std::string& rel) -> base::Result<bool> {
    auto in = readInput(code_dir, rel);
    if (!in) return base::Fail(in.error());
    if (in->warning) out.warnings.push_back(*in->warning);
    if (!in->file) return false;
    r.Files.push_back(*in->file);
    return true;
  };
  for (const std::string& name : *names) {
    if (!IsLockFile(name)) continue;
    auto added = add(name);
    if (!added) return base::Fail(added.error());
    if (*added) listed.insert(name);
  }
  if (!env_setup.empty()) {
    // Cleaning makes ./env.sh and env.sh the same path, and so the same hash.
    std::string clean = base::Clean(env_setup);
    if (OutsideCode(clean)) {
      out.warnings.push_back(fmt::format("env_setup {} 不在代码仓库目录里，忽略。", env_setup));
    } else if (listed.contains(clean)) {
      // A lock file named as the script was read above; it counts once.
      r.Script = clean;
    } else {
      auto added = add(clean);
      if (!added) return base::Fail(added.error());
      if (*added) r.Script = clean;
    }
  }
  // Sorted after the script has joined, so the hash doesn't depend on the directory's order.
  // Capitals come first: Cargo.lock before conda-lock.yml.
  std::sort(r.Files.begin(), r.Files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  if (!r.Files.empty()) r.Hash = base::Sha256Hex(r.Text()).substr(0, 16);
  return out;
}

base::Result<std::string> ImageName(std::string_view prefix, std::string_view hash,
                                    std::string_view base_image) {
  if (prefix.size() > kMaxImagePrefix) {
    return base::Fail(base::Error(fmt::format("envrecipe.ImageName: prefix {} longer than {}",
                                              base::Quote(prefix), kMaxImagePrefix)));
  }
  // Without the size test a name shorter than four bytes would wrap the subtraction and make
  // substr throw. "cuda-11.8" gives "11.8", which the slug turns into "11-8".
  std::string_view tail = base_image.size() > 4 ? base_image.substr(base_image.size() - 4) : base_image;
  auto head = autodl::Slug(hash, 12);
  if (!head) return base::Fail(head.error());
  auto end = autodl::Slug(tail, 4);
  if (!end) return base::Fail(end.error());
  return fmt::format("{}env-{}-{}", prefix, *head, *end);
}

}  // namespace dovrel::envrecipe
