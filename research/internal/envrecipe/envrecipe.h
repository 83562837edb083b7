// Environment recipes: how a code repository's Python environment is prepared on a GPU machine.
//
// A recipe lists a checkout's lock files and its environment script (the project's `env_setup`)
// with the SHA-256 of each, and names them with a short hash, so that a machine or a saved machine
// image that prepared the same inputs once is not prepared again. `Load` computes the recipe of a
// checkout, `Recipe::Command` gives the bash command that prepares the environment on a machine,
// and `ImageName` names the images saved after it.
//
// Recipes are plain values; the functions are pure or read files only, and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::envrecipe {

// Where the environment is prepared on a machine unless the caller says otherwise: the directory
// of the preparation logs, and the virtual environment.
inline constexpr std::string_view kDefaultEnvDir = "/root/.dovrel/env";
inline constexpr std::string_view kDefaultVenv = "/root/.dovrel/venv";

// The largest input that counts (8 MiB); a larger one is left out with a warning.
inline constexpr int64_t kMaxInputBytes = 8 << 20;

// The longest prefix ImageName takes.
inline constexpr size_t kMaxImagePrefix = 10;

// One input of a recipe.
struct File {
  std::string Path;    // relative to the code directory, with "/" separators
  std::string SHA256;  // SHA-256 of the content, 64 lower-case hex digits
  int64_t Size = 0;    // bytes read

  bool operator==(const File&) const = default;
};

// Returns {"path","sha256","size"}, the form stored beside a saved machine image.
nlohmann::ordered_json ToJSON(const File& f);
// Reads a File; keys match ignoring case, unknown keys are ignored, a wrong type is an error.
base::Result<File> FileFromJSON(const nlohmann::json& v);

// How the environment is prepared: by the project's script, by uv, by pip, or not at all (none:
// nothing to prepare; unsupported: lock files this system cannot install from).
enum class Kind { kNone = 0, kScript = 1, kUV = 2, kPip = 3, kUnsupported = 4 };

// Returns "none", "script", "uv", "pip" or "unsupported"; "kind(N)" for any other value.
std::string KindText(Kind k);

// Where and how Command prepares the environment on a machine.
struct CommandOptions {
  std::string CodeDir;   // the checkout on the machine
  std::string EnvDir;    // the log directory; empty: kDefaultEnvDir
  std::string Venv;      // the virtual environment; empty: kDefaultVenv
  std::string CacheDir;  // uv and pip caches go below it; empty: no cache settings
  std::string Extra;     // one more shell step, run as it stands before the install; may be empty
};

// The environment recipe of one checkout.
struct Recipe {
  std::vector<File> Files;  // the inputs, sorted by path (byte order), each path once
  std::string Script;       // the cleaned path of the environment script when it was read
  std::string Hash;         // first 16 hex digits of the SHA-256 of Text(); empty without files

  // Returns the canonical text the hash is taken of: per file "path\tsha256\n", in path order.
  std::string Text() const;

  // Returns how the environment is prepared: script when there is one, else by the lock files.
  envrecipe::Kind Kind() const;

  // Returns the bash command that prepares the environment, or "" when the kind has none. Every
  // value but o.Extra is single-quoted; the install's output also goes to <EnvDir>/<Hash>.log, and
  // the command ends with the install's own exit status (it reads bash's PIPESTATUS, so it must
  // run under bash, e.g. `bash -c`).
  std::string Command(const CommandOptions& o) const;

  bool operator==(const Recipe&) const = default;
};

// A recipe and the warnings for people that computing it gave (inputs left out, and why).
struct Loaded {
  Recipe recipe;
  std::vector<std::string> warnings;
};

// Computes the recipe of the checkout in code_dir: the lock files directly in it, and the
// environment script env_setup (a path relative to code_dir; empty for none). Missing and
// non-regular inputs are left out silently; a script outside the checkout and inputs over 8 MiB
// are left out with a warning. Failing to list the directory or to read an input is an error.
base::Result<Loaded> Load(std::string_view code_dir, std::string_view env_setup);

// Returns the name of a machine image saved after a recipe: prefix, "env-", the hash as a slug of
// at most 12 characters, "-", and the last 4 bytes of base_image as a slug of at most 4. A prefix
// longer than kMaxImagePrefix bytes is an error (configuration checks make it unreachable).
base::Result<std::string> ImageName(std::string_view prefix, std::string_view hash,
                                    std::string_view base_image);

}  // namespace dovrel::envrecipe
