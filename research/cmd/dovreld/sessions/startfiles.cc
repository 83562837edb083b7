/*
 * Prepares what a session reads when it starts: a system prompt rendered from a template, and a
 * JSON settings file whose hooks call the `lab` program. promptData gathers the template's values
 * from the configuration, the caller, the issue, the session row and the placement, and
 * writeSessionFiles takes such data and puts both files into the session's folder. It works in a
 * fixed order, folder, prompt, settings, and returns at the first error. The hook commands are
 * shell text, so the program path in them passes through shellWord.
 */
#include "research/cmd/dovreld/sessions/startfiles.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/frame/uses.h"
#include "research/internal/fsperm/fsperm.h"

namespace dovrel::dovreld::sessions {

namespace {

// An allow list: a byte not named here, such as one of a UTF-8 character, makes shellWord quote
// the whole text. `~` is left out because a shell expands it at the start of a word.
bool plainShellChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Returns one hook list: a matcher without a tool pattern, holding one command hook.
JSON hookEntry(const std::string& command, int timeout) {
  JSON hook = JSON::object();
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = timeout;
  JSON matcher = JSON::object();
  matcher["hooks"] = JSON::array({std::move(hook)});
  return JSON::array({std::move(matcher)});
}

}  // namespace

std::string shellWord(std::string_view text) {
  // Empty text counts as not plain: unquoted it would vanish from the command line, so it becomes
  // ''.
  bool plain = !text.empty();
  for (char c : text) plain = plain && plainShellChar(c);
  if (plain) return std::string(text);
  // A shell knows no escape inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(text, "'", "'\\''") + "'";
}

JSON hookSettings(std::string_view binDir, bool permissionHook) {
  // Only the path is quoted. The words appended below stay outside the quotes, so the shell still
  // splits them into arguments.
  const std::string lab = shellWord(base::Join(binDir, "lab"));
  // The keys keep the order of these assignments in the written file, so reordering them changes
  // its bytes.
  JSON hooks = JSON::object();
  hooks["SessionStart"] = hookEntry(lab + " hook session-start", 15);
  hooks["UserPromptSubmit"] = hookEntry(lab + " hook busy", 5);
  hooks["PreToolUse"] = hookEntry(lab + " hook busy", 5);
  if (permissionHook) hooks["PermissionRequest"] = hookEntry(lab + " hook busy", 5);
  hooks["Stop"] = hookEntry(lab + " hook idle", 5);
  JSON settings = JSON::object();
  settings["hooks"] = std::move(hooks);
  return settings;
}

std::string sessionFolder(std::string_view home, std::string_view sessionID) {
  // An id given in upper case on one call and lower case on the next leads to the same folder.
  return base::Join({home, ".dovrel", "sessions", base::ToLower(sessionID)});
}

base::Result<sessionFiles> writeSessionFiles(std::string_view home, std::string_view binDir,
                                             std::string_view sessionID, const templates::SessionData& data,
                                             bool permissionHook) {
  const fsperm::Applier applier;
  const std::string dir = sessionFolder(home, sessionID);
  // Makes the last folder only: without <home>/.dovrel/sessions this fails.
  if (auto made = applier.CreateDir(dir, fsperm::Kind::Private); !made) return std::unexpected(made.error());

  auto rendered = templates::Render("session", data);
  if (!rendered) return std::unexpected(rendered.error());
  auto text = rendered->find("system.md");
  if (text == rendered->end()) return std::unexpected(base::Error("the session templates have no system.md"));
  sessionFiles files{.systemPrompt = base::Join(dir, "system.md"), .settings = base::Join(dir, "settings.json")};
  if (auto w = applier.WriteFile(files.systemPrompt, text->second, fsperm::Kind::Private); !w) {
    return std::unexpected(w.error());
  }

  auto settings = base::MarshalJSON(hookSettings(binDir, permissionHook), base::kJSONLine);
  if (!settings) return std::unexpected(settings.error());
  // The hooks run as the member: nobody else may change them, whatever the home's group.
  if (auto w = applier.WriteFile(files.settings, *settings, fsperm::Kind::AdminOnly); !w) {
    return std::unexpected(w.error());
  }
  return files;
}

templates::SessionData promptData(const workConfig& cfg, const workcopy::Layout& layout,
                                  const dovrelapi::Caller& caller, const core::resolved& res,
                                  const dovrelapi::Session& row, const placement& place) {
  templates::SessionData d;
  d.DisplayName = std::string(base::TrimSpace(caller.user.name));
  if (d.DisplayName.empty()) d.DisplayName = caller.short_name;
  d.Identifier = res.Issue.identifier;
  d.Title = res.Issue.title;
  // The caller's workspace wins and the configured slug is the fallback.
  const std::string& slug = caller.workspace.slug.empty() ? cfg.WorkspaceSlug : caller.workspace.slug;
  d.IssueURL = cfg.PublicURL + "/" + slug + "/issues/" + res.Issue.id;
  d.Project = row.project;
  d.ProjectDir = layout.ProjectDir(row.project);
  d.ProjectsDir = layout.ProjectsDir();
  if (place.wc) {
    // With a work copy the path comes from its project and folder name; place.startDir is not
    // consulted.
    d.WorkCopy = {.Path = layout.ExpDir(place.wc->project, place.wc->dir_name), .Branch = place.wc->branch};
  } else {
    d.WorkCopy = {.Path = place.startDir, .Branch = ""};
  }
  d.MainDir = layout.MainDir(row.project);
  d.CodeDir = layout.CodeRoot(row.project);
  d.OutputsDir = layout.OutputsRoot(row.project);
  // Needs d.Identifier from above: space /projects/alpha/docs and issue DEV-12 give
  // /projects/alpha/docs/DEV-12.
  if (place.space) d.Space = {.Path = place.space->Path, .IssueDir = base::Join(place.space->Path, d.Identifier)};
  d.Datasets = row.project == project::kDatasets;
  if (place.wc) {
    const workcopy::Projects projects = layout.LoadProjects();
    d.Uses = useInfos(layout.Root, projects, projects.ByName(place.wc->project));
  }
  d.Dev = devData(layout.Root);
  return d;
}

}  // namespace dovrel::dovreld::sessions
