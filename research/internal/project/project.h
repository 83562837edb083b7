// The project file `project.yaml`.
//
// Each project of the team root is described by one YAML file that names the project, ties it to
// a project of the Talvora platform, sets the GPU machines its remote work uses and lists the
// projects whose code it calls. `Parse` reads one file strictly (unknown keys and wrong types are
// errors with line numbers) and validates it; `Closure` gives the projects a project uses, and
// `CheckUses` finds used names that are no project and cycles over a whole set.
//
// Records are plain values; functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrel::project {

// One text or a list of texts in the file; always a list here.
using StringList = std::vector<std::string>;

// The `gpu` section: GPU machines for remote commands and runs.
struct GPU {
  StringList Spec;                     // spec names of the rental catalogue, in order of preference
  std::optional<int64_t> Amount;       // number of GPUs, 1 to 4; none leaves it to the machines
  std::string Image;                   // machine image; empty means the default image
  std::optional<int64_t> CUDAFrom;     // lowest CUDA version times ten (118 = CUDA 11.8)
  std::optional<int64_t> IdleMinutes;  // minutes without use before the machine is powered off
  std::string EnvSetup;                // environment script inside the code repository
  // rsync patterns not pulled back; none means the defaults, an empty list excludes nothing.
  std::optional<std::vector<std::string>> PullExclude;

  // Returns a copy of PullExclude when the file gave one (even empty), else the defaults.
  std::vector<std::string> PullExcludes() const;

  bool operator==(const GPU&) const = default;
};

// The file's top level.
struct Project {
  int64_t Version = 0;             // format version; must be 1
  std::string Name;                // directory, Gitea organisation and repository prefix
  std::string TalvoraProject;      // title or id of the platform project; required
  std::optional<project::GPU> GPU; // none when the file has no (or a null) gpu section
  std::vector<std::string> Uses;   // projects whose code this one calls directly, as written

  // Returns every problem of the record as a ValidationError, or Ok.
  base::Status Validate() const;
  // Returns the name of the project's code repository, "<name>-code".
  std::string CodeRepo() const;
  // Returns the name of the project's doc-space repository, "<name>-docs".
  std::string SpaceRepo() const;
  // Returns a copy of the GPU section and whether the project can use GPU machines (at least
  // one spec). Without a section: an empty one and false.
  std::pair<project::GPU, bool> GPUFor() const;
};

// One project in the closure of used projects, with how it is used: "direct" (listed in
// `uses`), "indirect" (used by a used project) or "always" (the project `datasets`).
struct Use {
  std::string Name;
  std::string How;

  bool operator==(const Use&) const = default;
};

// The problems of a project file that decoded but did not validate. Carried as the payload of
// the error that Validate and Parse return; the error's text lists every problem.
struct ValidationError {
  std::vector<std::string> Problems;

  // Returns "project.yaml is invalid:" and one "\n  - <problem>" per problem.
  std::string Text() const;
};

// The name of the project that holds the data of all projects.
inline constexpr std::string_view kDatasets = "datasets";

// The default rsync patterns not pulled back from a GPU machine, in order.
const std::vector<std::string>& DefaultPullExcludes();

// Returns true iff name is a lowercase letter, then lowercase runs joined by single hyphens,
// at most 40 bytes.
bool IsSlug(std::string_view name);

// Returns true iff name passes IsSlug and is not one of the names Gitea reserves.
bool ValidName(std::string_view name);

// Returns the validated project of one file's bytes, or the error: "project.yaml is empty",
// "project.yaml: <decoding problem with its line>", or the ValidationError.
base::Result<Project> Parse(std::string_view data);

// Finds a project by name; returns nullptr when there is none.
using Lookup = std::function<const Project*(std::string_view)>;

// Returns the projects that name uses, breadth first: its own uses as "direct", theirs as
// "indirect", and `datasets` as "always" when it exists and was not listed already.
std::vector<Use> Closure(const Lookup& byName, std::string_view name);

// Returns the problems of a set of loaded projects: used names that are no project, then the
// first cycle of used projects (at most one).
std::vector<std::string> CheckUses(const std::vector<const Project*>& projects);

}  // namespace dovrel::project
