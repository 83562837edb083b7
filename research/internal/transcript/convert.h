// Inside the transcript package: reading lines and converting entries, shared by Convert and by
// the conversation record, which streams files through the same steps without keeping entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "research/internal/transcript/transcript.h"

namespace dovrel::transcript {

// The unknown entry and block types met while converting one conversation (sets: each name once,
// listed in byte order).
struct Counters {
  std::set<std::string> entry_types;
  std::set<std::string> block_types;

  // Adds every name of other.
  void merge(const Counters& other);
};

// Reads the lines of a transcript from fd through a 64 KiB buffer and calls entry for every line
// that is a JSON object, with the offset at which the line begins. Returns the number of bad
// lines, or the read error (after which nothing else counts).
base::Result<int64_t> scan(int fd, const std::function<void(Entry&&, uint64_t)>& entry);

// Returns the entry of one line (white space around it allowed), or nullopt when the line is not
// a JSON object.
std::optional<Entry> parseLine(std::string_view line);

// Converts the entries of one transcript file, one at a time.
class converter {
 public:
  // A converter for the main transcript (main) or the sub-agent agent_id of conversation
  // segment; unknown types go to *counters. With shape, messages come out with their types, call
  // ids and tool names only: no text, input or time, nothing redacted (as many messages, in the
  // same order, at a fraction of the cost).
  converter(Counters* counters, int segment, bool main, std::string agent_id, bool shape = false);

  // Appends the messages of e to *out.
  void entry(const Entry& e, std::vector<Message>* out);

  // Returns the tool name recorded for a call id of this file ("" when unknown).
  const std::string& toolOf(const std::string& call_id) const;

 private:
  void user(const Entry& e, const nlohmann::json& content, std::vector<Message>* out);
  void assistant(const Entry& e, const nlohmann::json& content, std::vector<Message>* out);
  // Returns the text of a tool result's content (pointing into it, or into *storage).
  std::string_view resultText(const nlohmann::json* content, std::string* storage);
  // Returns a text as shown: redacted, or nothing in shape mode.
  std::string shown(std::string_view text) const;
  void add(const Entry& e, Message m, std::vector<Message>* out) const;

  Counters* counters_;
  int segment_;
  std::string agent_id_;
  bool main_;
  bool shape_;
  std::unordered_map<std::string, std::string> tools_;  // call id -> tool name, this file only
};

// Returns the error of a failed read of path ("read <path>: <text>").
base::Error readError(std::string_view path, const base::Error& err);

// A sub-agent file beside a transcript.
struct agentPath {
  std::string agent_id;
  std::string transcript;  // <dir>/agent-<id>.jsonl
  std::string meta;        // <dir>/agent-<id>.meta.json
};

// Returns the sub-agent files of the transcript at path (<path less .jsonl>/subagents/agent-*.jsonl
// that are not folders), in name order; none when the folder cannot be listed.
std::vector<agentPath> agentPaths(std::string_view transcript_path);

// Returns a sub-agent's meta file as a record, or nullopt when it is missing or not valid.
std::optional<AgentMeta> readMeta(const std::string& path);

// Returns a tool result's text without NUL bytes, invalid UTF-8 replaced, cut to kMaxOutput bytes
// at a character boundary; *truncated tells whether it was cut.
std::string limitOutput(std::string text, bool* truncated);

// Returns a tool input limited in depth and string length, its strings redacted; null stays null.
nlohmann::json limitInput(const nlohmann::json& input);

// The order in which sub-agents are spliced: spawn depth (none: last), first timestamp of the
// transcript as text, agent id.
struct agentKey {
  int64_t depth;
  std::string first_timestamp;
  std::string agent_id;
  bool operator<(const agentKey& o) const;
};

// Returns the depth that orders an agent without meta after every other.
inline constexpr int64_t kNoMetaDepth = 1073741824;

// Returns where an agent spawned by call_id is spliced into a list of n messages: right after the
// first tool result carrying call_id, else after the first tool call carrying it, else at the end.
// type(i) and call(i) give the i-th message's type and call id.
template <typename TypeOf, typename CallOf>
size_t splicePoint(size_t n, const std::string& call_id, TypeOf type, CallOf call) {
  if (call_id.empty()) return n;
  std::optional<size_t> use;
  for (size_t i = 0; i < n; ++i) {
    if (call(i) != call_id) continue;
    if (type(i) == "tool_result") return i + 1;
    if (!use && type(i) == "tool_use") use = i + 1;
  }
  return use.value_or(n);
}

}  // namespace dovrel::transcript
