// The commands that Claude Code's hooks run inside a session: `lab hook session-start`, `busy`
// and `idle`. They tell dovreld which conversation runs in the terminal session, whether the
// agent works or waits, which tool it uses and which file it is about to write; at a start they
// print the research notes of the session's issue for the agent to read.
//
// A hook must never disturb the agent: it always exits 0, prints nothing on standard output but
// the notes, and says what went wrong in one "lab hook: " line on standard error. Each request has
// a short budget of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "research/cmd/lab/client.h"

namespace dovrel::lab {

// The largest hook input read.
inline constexpr size_t kHookInputMax = 65536;

// The budgets of the hook requests (connect, send and answer together).
inline constexpr std::chrono::seconds kClaudeSessionBudget{10};
inline constexpr std::chrono::seconds kContextBudget{12};  // together with the report before it
inline constexpr std::chrono::seconds kContextAtLeast{1};
inline constexpr std::chrono::seconds kActivityBudget{3};

// The hook input: its bytes as read and the object they hold.
struct hookInput {
  std::string raw;
  nlohmann::json object;
};

// Reads standard input: at most kHookInputMax bytes holding one JSON object.
base::Result<hookInput> readHookStdin(const env& e);

// Sends one request to <base>/dovrel/api/sessions/<session>/<suffix> within budget and returns
// the answer of a 2xx status.
base::Result<std::string> hookCall(const env& e, std::chrono::milliseconds budget, std::string_view method,
                                   const std::string& session, std::string_view suffix,
                                   const std::optional<std::string>& body);

// Reports the start of a conversation and prints the session's research notes.
base::Status sessionStartHook(const env& e);

// Reports that the agent works ("busy") or waits ("idle"), with the tool it is about to use.
base::Status activityHook(const env& e, std::string_view state);

// Returns the absolute, clean path of the file that a writing tool is about to write, or "".
std::string writtenPath(const env& e, const nlohmann::json& input, std::string_view tool);

// Returns a one-line description of a tool call (secrets masked), or "".
std::string toolSummary(std::string_view tool, const nlohmann::json* toolInput);

}  // namespace dovrel::lab
