// Agent transcripts: the conversations the coding agent writes into the member's home, read back
// as a flat list of display messages.
//
// The agent keeps each conversation as JSON Lines in
// <home>/.claude/projects/<project folder>/<conversation id>.jsonl, and the transcripts of the
// sub-agents it spawned beside it in <conversation id>/subagents/agent-<agent id>.jsonl (with an
// optional agent-<agent id>.meta.json). FindFile finds a conversation's file, Parse reads its
// lines, LoadAgents its sub-agents, and Convert turns them into Messages: prompts, agent texts,
// thinking, tool calls and tool results, the sub-agents' messages spliced in after the tool call
// that started them, every text redacted (redact.h) and long tool outputs and inputs cut.
// CheckPath checks the transcript path that the agent's session-start hook reports.
//
// Content never makes anything fail: lines that are not JSON objects, entry and block types that
// are not known and content that cannot be decoded are counted in the Stats. Only a projects
// folder that cannot be listed and a file that cannot be opened or read are errors.
//
// The conversation record of a session (record.h) reads the files through the same converter
// without keeping their entries, so its memory does not grow with the size of the files.
//
// Everything here is pure or reads files only; all functions may be called from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::transcript {

// Limits of tool outputs and tool inputs.
inline constexpr size_t kMaxOutput = 8192;       // bytes of a tool result's text
inline constexpr size_t kMaxInputString = 8192;  // bytes of one string inside a tool input
inline constexpr int kMaxInputDepth = 8;         // levels of nesting kept below the input's top

// Returns true iff id is a UUID: 8-4-4-4-12 hexadecimal digits of either case, the whole text.
bool ValidID(std::string_view id);

// Returns the project folder name of a working directory: the path cleaned lexically, every byte
// that is not an ASCII letter or digit replaced by "-" (/srv/team/x_y gives -srv-team-x-y).
std::string ProjectFolder(std::string_view dir);

// One line of a transcript. Keys match ignoring case; a value of the wrong type is left unset.
struct Entry {
  std::string type;
  std::string timestamp;
  std::string version;
  bool is_sidechain = false;
  bool is_meta = false;
  bool is_compact_summary = false;
  // message.content as written (a string or a list of content blocks); unset when there is no
  // message object or it has no content.
  std::optional<nlohmann::json> content;
};

// Returns the Entry of a JSON object (whose message content it takes over).
Entry EntryFromJSON(nlohmann::json obj);

// A parsed transcript file.
struct Transcript {
  std::vector<Entry> entries;  // the lines that were JSON objects, in file order
  int64_t bad_lines = 0;       // other non-empty lines (a cut last line is not counted)
};

// The meta file of a sub-agent.
struct AgentMeta {
  std::string agent_type;
  std::string description;
  std::string tool_use_id;  // the tool call that spawned the agent
  int64_t spawn_depth = 0;
};

// One sub-agent of a conversation.
struct AgentFile {
  std::string agent_id;
  std::optional<AgentMeta> meta;  // unset when the meta file is missing or not valid
  Transcript transcript;
};

// One display message of a conversation.
struct Message {
  int64_t seq = 0;
  std::string type;  // prompt, text, thinking, tool_use, tool_result (and error, from the record)
  std::string tool;
  std::string call_id;
  std::string content;
  nlohmann::json input;  // the tool call's input after limiting; null when absent
  std::string output;
  bool output_truncated = false;
  bool is_error = false;
  std::string created_at;
  int segment = 0;
  std::string agent_id;
  bool compact_summary = false;

  // Appends the message's JSON text (keys in record order, empty ones left out, `<`, `>` and `&`
  // escaped) to *out.
  void AppendJSON(std::string* out) const;
  // Returns the message's JSON text.
  std::string JSON() const;
};

// A sub-agent as the statistics report it.
struct AgentInfo {
  std::string agent_id;
  std::string agent_type;
  std::string description;
  std::string call_id;
};

// What converting one conversation found.
struct Stats {
  std::string version;     // the first non-empty version of the main transcript
  int64_t entries = 0;     // entries of the main transcript
  int64_t messages = 0;    // messages produced, sub-agents included
  std::string started_at;  // the first non-empty timestamp of the main transcript; "" is null
  std::vector<std::string> unknown_entry_types;  // sorted
  std::vector<std::string> unknown_block_types;  // sorted
  std::vector<AgentInfo> agents;

  // Adds the statistics' members to the object *obj, in record order.
  void AddJSON(nlohmann::ordered_json* obj) const;
};

// The input of the agent's session-start hook, forwarded by `lab hook session-start`.
struct HookPayload {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string hook_event_name;
  std::string source;
};

// Decodes a HookPayload; unknown keys are ignored, a member of the wrong type is an error.
base::Result<HookPayload> HookPayloadFromJSON(const nlohmann::json& v);

// Returns the path of conversation id's transcript below home, or "" when there is none: the file
// in the project folder of dir when there is one, else the newest <id>.jsonl of any project folder
// (the first in name order among equally new ones). An id that is not a UUID finds nothing. Fails
// only when <home>/.claude/projects exists but cannot be listed.
base::Result<std::string> FindFile(std::string_view home, std::string_view id, std::string_view dir);

// Returns true iff path is conversation id's transcript inside home as the hook must report it: a
// clean absolute path below <home>/.claude/projects/ whose last element is exactly "<id>.jsonl".
bool CheckPath(std::string_view home, std::string_view id, std::string_view path);

// Reads a transcript from a descriptor until its end.
base::Result<Transcript> Parse(int fd);
// Reads the transcript file at path (which must be a regular file).
base::Result<Transcript> ParseFile(std::string_view path);

// Returns the sub-agents of the transcript at path, in name order; an agent whose file cannot be
// read is left out. Never fails.
std::vector<AgentFile> LoadAgents(std::string_view transcript_path);

// The messages and statistics of one conversation.
struct Conversion {
  std::vector<Message> messages;
  Stats stats;
};

// Converts a conversation (main may be null) and its sub-agents into messages numbered from
// first_seq, each marked with segment.
Conversion Convert(const Transcript* main, const std::vector<AgentFile>& agents, int segment,
                   int64_t first_seq);

}  // namespace dovrel::transcript
