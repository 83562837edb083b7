/*
 * Finds a conversation's transcript below a home folder, reads it with its sub-agents and turns
 * the entries into one numbered message list with statistics. FindFile relies on ValidID and
 * ProjectFolder; LoadAgents lists files through agentPaths and reads them through ParseFile and
 * readMeta. Convert takes what Parse and LoadAgents returned: it converts the main transcript
 * first, splices in the agents one at a time, and numbers the messages last. One set of Counters
 * serves all the files of a Convert call.
 */
#include "research/internal/transcript/transcript.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/internal/transcript/convert.h"

namespace dovrel::transcript {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Converts one file's entries into *out, its unknown types into *counters.
void convertFile(const Transcript& t, int segment, bool main, const std::string& agent_id,
                 Counters* counters, std::vector<Message>* out) {
  converter c(counters, segment, main, agent_id);
  // Bad lines leave one mark per file among the unknown entry types, however many there were;
  // their number does not reach the Stats.
  if (t.bad_lines > 0) counters->entry_types.insert("<bad json>");
  for (const Entry& e : t.entries) c.entry(e, out);
}

std::string firstTimestamp(const Transcript& t) {
  for (const Entry& e : t.entries) {
    if (!e.timestamp.empty()) return e.timestamp;
  }
  return {};
}

// Writes the comma first, so the object must already have a member; AppendJSON opens with seq for
// that. The key goes out unescaped and must need no escaping.
void appendField(std::string* out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out->append(",\"").append(key).append("\":");
  base::AppendJSONString(out, value);
}

void appendFlag(std::string* out, std::string_view key, bool value) {
  if (value) out->append(",\"").append(key).append("\":true");
}

}  // namespace

// A file holding the JSON value null gives an AgentMeta with its defaults, depth 0, while one
// member of the wrong type discards the whole record. Convert sorts an agent without a record by
// kNoMetaDepth instead.
std::optional<AgentMeta> readMeta(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return std::nullopt;
  auto v = base::ParseJSON<json>(*text);
  if (!v) return std::nullopt;
  AgentMeta m;
  if (v->is_null()) return m;
  if (!v->is_object()) return std::nullopt;
  if (!base::GetString(*v, "agentType", &m.agent_type) ||
      !base::GetString(*v, "description", &m.description) ||
      !base::GetString(*v, "toolUseId", &m.tool_use_id) ||
      !base::GetInt(*v, "spawnDepth", &m.spawn_depth)) {
    return std::nullopt;
  }
  return m;
}

bool ValidID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23, which leaves 12
    // digits up to 36. An id that passes holds no slash or dot, so a file name built from it stays
    // a single path element.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

// Different directories can share a folder name: /srv/a-b and /srv/a/b both give -srv-a-b.
std::string ProjectFolder(std::string_view dir) {
  std::string folder = base::Clean(dir);
  for (char& c : folder) {
    if (!isAlnum(c)) c = '-';
  }
  return folder;
}

base::Result<HookPayload> HookPayloadFromJSON(const json& v) {
  HookPayload p;
  if (v.is_null()) return p;
  if (auto s = base::ExpectObject(v, "transcript.HookPayload"); !s) return base::Fail(s.error());
  for (auto [key, field] : {std::pair{"session_id", &p.session_id},
                            {"transcript_path", &p.transcript_path},
                            {"cwd", &p.cwd},
                            {"hook_event_name", &p.hook_event_name},
                            {"source", &p.source}}) {
    if (auto s = base::GetString(v, key, field); !s) return base::Fail(s.error());
  }
  return p;
}

base::Result<std::string> FindFile(std::string_view home, std::string_view id,
                                   std::string_view dir) {
  if (!ValidID(id)) return std::string();
  std::string projects = base::Join(home, ".claude/projects");
  auto names = base::ReadDirNames(projects);
  if (!names) {
    if (names.error().Is(base::kNotExist)) return std::string();
    return base::Fail(names.error());
  }
  std::string own = dir.empty() ? std::string() : ProjectFolder(dir);
  std::string file = std::string(id) + ".jsonl";
  std::string best;
  struct timespec bestTime {};
  for (const std::string& name : *names) {
    std::string folder = projects + "/" + name;
    // Only real folders count, as a directory listing tells them; a link to one does not.
    auto l = base::Lstat(folder);
    if (!l || !S_ISDIR(l->st_mode)) continue;
    std::string candidate = folder + "/" + file;
    // Stat follows links, unlike the Lstat of the folder, so a link to a regular file is accepted
    // as a transcript.
    auto st = base::Stat(candidate);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // The project folder of dir wins at once, even when another folder holds a newer copy.
    if (!own.empty() && name == own) return candidate;
    const struct timespec& t = st->st_mtim;
    // best.empty() admits the first candidate even if its time is not after the zeroed bestTime.
    // The strict comparisons keep the earlier name among files of equal time, down to the
    // nanosecond.
    if (best.empty() || t.tv_sec > bestTime.tv_sec ||
        (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec)) {
      best = candidate;
      bestTime = t;
    }
  }
  return best;
}

// Compares text only and looks at no file. The path must equal its cleaned form, or one that goes
// on with "../x/" after the projects folder would pass the prefix test though it points outside.
// Folders between the prefix and the file name may be nested.
bool CheckPath(std::string_view home, std::string_view id, std::string_view path) {
  if (!ValidID(id) || !base::IsAbs(path) || base::Clean(path) != path) return false;
  std::string prefix = base::Clean(home) + "/.claude/projects/";
  if (!path.starts_with(prefix)) return false;
  return base::Base(path) == std::string(id) + ".jsonl";
}

base::Result<Transcript> Parse(int fd) {
  Transcript t;
  auto bad = scan(fd, [&](Entry&& e, uint64_t) { t.entries.push_back(std::move(e)); });
  if (!bad) return base::Fail(bad.error());
  t.bad_lines = *bad;
  return t;
}

base::Result<Transcript> ParseFile(std::string_view path) {
  auto fd = base::OpenRegular(path);
  if (!fd) return base::Fail(fd.error());
  auto t = Parse(fd->get());
  if (!t) return base::Fail(readError(path, t.error()));
  return t;
}

base::Error readError(std::string_view path, const base::Error& err) {
  if (const base::Errno* e = err.As<base::Errno>()) return base::PathError("read", path, e->value);
  return base::Error::Wrap(err, "read " + std::string(path));
}

std::vector<agentPath> agentPaths(std::string_view transcript_path) {
  std::vector<agentPath> out;
  std::string dir = std::string(base::TrimSuffix(transcript_path, ".jsonl")) + "/subagents";
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    // The prefix and the suffix take 6 bytes each, so 12 is the least size for which the
    // subtraction below holds; agent-b.jsonl has 13 and gives the id "b".
    if (name.size() < 12 || !name.starts_with("agent-") || !name.ends_with(".jsonl")) continue;
    auto l = base::Lstat(dir + "/" + name);
    // Drops folders only. A FIFO named like a transcript gets through here and is refused later by
    // ParseFile.
    if (!l || S_ISDIR(l->st_mode)) continue;
    std::string id = name.substr(6, name.size() - 12);
    out.push_back({id, dir + "/" + name, dir + "/agent-" + id + ".meta.json"});
  }
  return out;
}

std::vector<AgentFile> LoadAgents(std::string_view transcript_path) {
  std::vector<AgentFile> agents;
  for (const agentPath& p : agentPaths(transcript_path)) {
    auto t = ParseFile(p.transcript);
    if (!t) continue;
    agents.push_back(AgentFile{p.agent_id, readMeta(p.meta), std::move(*t)});
  }
  return agents;
}

Conversion Convert(const Transcript* main, const std::vector<AgentFile>& agents, int segment,
                   int64_t first_seq) {
  Conversion c;
  Counters counters;
  if (main != nullptr) {
    c.stats.entries = static_cast<int64_t>(main->entries.size());
    for (const Entry& e : main->entries) {
      if (c.stats.version.empty()) c.stats.version = e.version;
      if (c.stats.started_at.empty()) c.stats.started_at = e.timestamp;
    }
    convertFile(*main, segment, true, "", &counters, &c.messages);
  }
  std::vector<agentKey> keys;
  for (const AgentFile& a : agents) {
    keys.push_back({a.meta ? a.meta->spawn_depth : kNoMetaDepth, firstTimestamp(a.transcript),
                    a.agent_id});
  }
  // Sorts indexes, as agents is const and would otherwise have to be copied. The order matters:
  // the call that started a nested agent is in c.messages only after its parent's messages have
  // been spliced in.
  std::vector<size_t> order(agents.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  for (size_t i : order) {
    const AgentFile& a = agents[i];
    AgentInfo info{a.agent_id, "", "", ""};
    if (a.meta) info = {a.agent_id, a.meta->agent_type, a.meta->description, a.meta->tool_use_id};
    c.stats.agents.push_back(info);
    std::vector<Message> msgs;
    convertFile(a.transcript, segment, false, a.agent_id, &counters, &msgs);
    // The position is looked up anew for each agent, since every insertion shifts the messages
    // behind it. An agent without meta asks with an empty call id.
    size_t at = splicePoint(
        c.messages.size(), info.call_id, [&](size_t j) -> const std::string& { return c.messages[j].type; },
        [&](size_t j) -> const std::string& { return c.messages[j].call_id; });
    c.messages.insert(c.messages.begin() + static_cast<ptrdiff_t>(at),
                      std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
  }
  // Numbers come last because splicing moves messages: with first_seq 10, three messages get 10,
  // 11 and 12 in their final order.
  for (size_t i = 0; i < c.messages.size(); ++i) {
    c.messages[i].seq = first_seq + static_cast<int64_t>(i);
  }
  c.stats.messages = static_cast<int64_t>(c.messages.size());
  c.stats.unknown_entry_types.assign(counters.entry_types.begin(), counters.entry_types.end());
  c.stats.unknown_block_types.assign(counters.block_types.begin(), counters.block_types.end());
  return c;
}

// seq, type and segment are always written, the other members only when they hold something: a
// text "hi" gives {"seq":1,"type":"text","content":"hi","segment":0}.
void Message::AppendJSON(std::string* out) const {
  out->append("{\"seq\":").append(std::to_string(seq));
  out->append(",\"type\":");
  base::AppendJSONString(out, type);
  appendField(out, "tool", tool);
  appendField(out, "call_id", call_id);
  appendField(out, "content", content);
  if (!input.is_null()) {
    out->append(",\"input\":");
    // Only a malformed kept number could fail, and the reader never keeps one.
    (void)base::AppendJSON(out, input);
  }
  appendField(out, "output", output);
  appendFlag(out, "output_truncated", output_truncated);
  appendFlag(out, "is_error", is_error);
  appendField(out, "created_at", created_at);
  out->append(",\"segment\":").append(std::to_string(segment));
  appendField(out, "agent_id", agent_id);
  appendFlag(out, "compact_summary", compact_summary);
  out->push_back('}');
}

std::string Message::JSON() const {
  std::string out;
  AppendJSON(&out);
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. Unlike in AppendJSON, empty values stay: an empty version is written as "", an empty
// started_at as null.
void Stats::AddJSON(ojson* obj) const {
  ojson& o = *obj;
  o["version"] = version;
  o["entries"] = entries;
  o["messages"] = messages;
  o["started_at"] = started_at.empty() ? ojson(nullptr) : ojson(started_at);
  o["unknown_entry_types"] = unknown_entry_types;
  o["unknown_block_types"] = unknown_block_types;
  ojson list = ojson::array();
  for (const AgentInfo& a : agents) {
    ojson j = ojson::object();
    j["agent_id"] = a.agent_id;
    j["agent_type"] = a.agent_type;
    j["description"] = a.description;
    j["call_id"] = a.call_id;
    list.push_back(std::move(j));
  }
  o["agents"] = std::move(list);
}

}  // namespace dovrel::transcript
