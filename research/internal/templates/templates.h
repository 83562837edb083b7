// The texts that dovreld writes for agents and people, built into the program.
//
// `templateFiles()` holds seven sets (folders of research/templates/): `agent` (the agent's brief),
// `session` (the system text of a terminal session), `home` (the Claude Code files of a member's
// home), `project` (the first project file and project notes), `code` and `datasets` (the first
// commit of a code repository, the second for the project `datasets`) and `plain` (the first
// commit of a doc-space repository). `Render` turns one set into a map from relative path to
// content: files ending in ".tmpl" are templates (template.h) filled from a record, every other
// file is copied as it is. The package decides nothing about where the results go.
//
// Each record exposes its fields by name through `Fields()`, so a template that names a field the
// record lacks fails instead of writing an empty text. Everything here may be called from any
// thread.
#pragma once

#include <concepts>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "research/internal/templates/template.h"

namespace dovrel::templates {

// Data of the `home` set.
struct HomeData {
  std::string ProjectsDir;  // the team root's `projects` directory

  Value Fields() const;
};

// Data of the `project` set.
struct ProjectData {
  std::string Name;            // the project's name
  std::string TalvoraProject;  // title or identifier of its platform project

  Value Fields() const;
};

// Data of the `code`, `datasets` and `plain` sets.
struct RepoData {
  std::string RepoName;  // the repository's name, `<project>-code` or `<project>-docs`
  std::string Repo;      // its role, "code" or "docs"
  std::string Project;   // the project's name
  std::string DVCCache;  // the shared DVC cache, `<root>/dvc`

  Value Fields() const;
};

// A project in the closure of used projects, as the briefs list it.
struct UseInfo {
  std::string Name;     // the used project
  std::string MainDir;  // its main-branch directory
  std::string EnvVar;   // the environment variable that points at it
  std::string How;      // "direct", "indirect" or "always"

  Value Fields() const;
};

// The member's doc space.
struct DocSpace {
  std::string Path;      // the doc space's worktree
  std::string IssueDir;  // the issue's folder in it

  Value Fields() const;
};

// The work copy of a terminal session.
struct SessionWorkCopy {
  std::string Path;
  std::string Branch;

  Value Fields() const;
};

// The optional development tool chain.
struct DevData {
  std::string ToolDir;  // empty when there is none

  Value Fields() const;
};

// Data of the `session` set.
struct SessionData {
  std::string DisplayName;  // the member's display name
  std::string Identifier;   // issue key
  std::string Title;        // issue title
  std::string IssueURL;
  std::string Project;
  std::string ProjectDir;
  std::string ProjectsDir;
  SessionWorkCopy WorkCopy;
  std::string MainDir;
  std::string CodeDir;     // the project's `code` directory
  std::string OutputsDir;  // the project's `outputs` directory
  DocSpace Space;
  bool Datasets = false;  // the project is `datasets`
  std::vector<UseInfo> Uses;
  DevData Dev;

  Value Fields() const;
};

// Data of the `agent` set.
struct AgentData {
  std::string AgentName;     // the agent's display name
  std::string Agent;         // its short name
  std::string OwnerDisplay;  // the member the agent works for
  std::string Identifier;
  std::string Title;
  std::string IssueURL;
  std::string Project;
  std::string ProjectDir;
  std::string ProjectsDir;
  std::string Dir;  // the agent's work copy
  std::string Branch;
  std::string OutputsDir;
  std::string MainDir;
  DocSpace Space;
  bool Datasets = false;
  std::vector<UseInfo> Uses;
  DevData Dev;

  Value Fields() const;
};

// Rendered files: relative path to content.
using Files = std::map<std::string, std::string>;

// Returns the embedded template tree, every file with its path below research/templates/.
std::span<const base::EmbeddedFile> templateFiles();

// Returns the functions offered to every template besides the engine's own:
// `join(list, separator)` and `json(text)`, the text as a JSON string literal with `<`, `>` and
// `&` written as \u003c, \u003e and \u0026.
const FuncMap& Functions();

// Renders every file of set: templates executed with data and stored without ".tmpl", other
// files copied. Files are handled in walk order (names in order, a folder's files right after
// the folder) and the first failure is the answer: a set that does not exist (code
// base::kNotExist), a template that does not parse, or one that fails, a missing field included.
base::Result<Files> Render(std::string_view set, const Value& data);

// Renders set with the fields of a record.
template <class Record>
  requires requires(const Record& r) {
    { r.Fields() } -> std::same_as<Value>;
  }
base::Result<Files> Render(std::string_view set, const Record& data) {
  return Render(set, data.Fields());
}

}  // namespace dovrel::templates
