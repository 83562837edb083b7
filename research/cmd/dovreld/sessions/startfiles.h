// What a Claude Code session starts with besides its command line: where it is placed (work copy,
// start directory, extra directories, doc space), its system prompt `system.md` and its hook
// settings `settings.json`, both written afresh into the session's folder in the member's home on
// every create and continue.
//
// The hook settings make Claude Code run `lab hook …`, so whoever can change them runs commands
// as the member: the file is written 0600 and the program path is quoted for the shell. The
// functions here keep no state and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/dovrelapi/session.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/templates/templates.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {

// Where a session starts.
struct placement {
  std::optional<dovrelapi::WorkCopy> wc;  // the registered work copy, or none
  std::string startDir;                   // the directory Claude Code starts in
  std::vector<std::string> addDirs;       // further directories Claude Code may use
  std::string name;                       // the name Claude Code shows
  std::optional<workcopy::SpaceSpec> space;  // the issue project's doc space, or none
};

// The two files of a session start.
struct sessionFiles {
  std::string systemPrompt;  // <session dir>/system.md
  std::string settings;      // <session dir>/settings.json
};

// Returns text as one shell word: as it is when it holds only characters no shell treats
// specially (letters, digits and "@%+=:,./_-"), else in single quotes with each quote written '\''.
std::string shellWord(std::string_view text);

// Returns the hook settings of a session: {"hooks": {SessionStart, UserPromptSubmit, PreToolUse,
// PermissionRequest (only with permissionHook), Stop}}, each a list of one matcher without a tool
// pattern holding one command hook "<binDir>/lab hook <word>" (the program path quoted for the
// shell when it needs it), with a timeout of 15 s for SessionStart and 5 s for the others.
JSON hookSettings(std::string_view binDir, bool permissionHook);

// Returns the folder of a session's files in the member's home: <home>/.dovrel/sessions/<id>,
// the id lower-cased.
std::string sessionFolder(std::string_view home, std::string_view sessionID);

// Writes system.md (the `session` template rendered with data; private kind) and settings.json
// (hookSettings as compact JSON and a newline; 0600) into the session's folder, made when missing
// (private kind, no group change). A file that already holds the same bytes is left in place.
// Fails when the folder cannot be made (also when something else is at its path), the template
// does not render, or a file cannot be written; a file written before the failure stays.
base::Result<sessionFiles> writeSessionFiles(std::string_view home, std::string_view binDir,
                                             std::string_view sessionID, const templates::SessionData& data,
                                             bool permissionHook);

// Returns the data of the session's system prompt. Never fails: without a work copy in the
// placement the work copy is the start directory with no branch and no used projects, and the
// team's projects are read only when there is one.
templates::SessionData promptData(const workConfig& cfg, const workcopy::Layout& layout,
                                  const dovrelapi::Caller& caller, const core::resolved& res,
                                  const dovrelapi::Session& row, const placement& place);

}  // namespace dovrel::dovreld::sessions
