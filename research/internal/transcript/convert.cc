/*
 * Converts transcript lines, one JSON object per line, into the messages shown to people. scan
 * reads the lines and hands over decoded entries; a converter turns user and assistant entries
 * into messages, redacting and limiting their texts. It remembers tool names by call id, so
 * entries must arrive in file order for a result to find its tool. Unknown entry and block types
 * do not stop the work: their names gather in the Counters that the caller supplied. In shape mode
 * the messages keep their structure but lose texts, inputs, outputs and times.
 */
#include "research/internal/transcript/convert.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/lines.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/internal/transcript/redact.h"

namespace dovrel::transcript {
namespace {

using json = nlohmann::json;

// The read buffer of transcript files.
constexpr size_t kReadBuffer = 64 << 10;

// What an image or an image placeholder shows.
constexpr std::string_view kImage = "[图片]";

// Entry types that carry nothing to show and are not reported either.
constexpr std::array<std::string_view, 13> kSkippedTypes = {
    "attachment",   "system",          "queue-operation", "file-history-snapshot",
    "file-history-delta", "custom-title", "agent-name", "mode",
    "permission-mode",    "atis-latch",   "last-prompt", "ai-title",
    "cost-state",
};

// Lists known types to be passed over in silence; a type missing from the list is reported by
// converter::entry.
bool skipped(std::string_view type) {
  return std::find(kSkippedTypes.begin(), kSkippedTypes.end(), type) != kSkippedTypes.end();
}

std::string typeName(const std::string& type) { return type.empty() ? "<no type>" : type; }

// Reads the string member key of obj into *out (pointing into obj). Absent and null leave *out
// alone; false when the member is not a string.
bool getString(const json& obj, std::string_view key, const std::string** out) {
  const json* v = base::FindKeyFold(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  *out = &v->get_ref<const std::string&>();
  return true;
}

bool getBool(const json& obj, std::string_view key, bool* out) {
  const json* v = base::FindKeyFold(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

// Shared target for unset strings, so the pointers in a block can be followed without a null check
// and toolOf can return a reference.
const std::string kEmpty;

// One content block. The strings point into the decoded line.
struct block {
  const std::string* type = &kEmpty;
  const std::string* text = &kEmpty;
  const std::string* thinking = &kEmpty;
  const std::string* id = &kEmpty;
  const std::string* name = &kEmpty;
  const std::string* tool_use_id = &kEmpty;
  const std::string* tool_name = &kEmpty;
  const json* input = nullptr;    // null when absent or null
  const json* content = nullptr;  // null when absent or null
  bool is_error = false;
};

// Decodes a list of blocks as a typed decoder would: every element an object (or null, a block
// with nothing set) whose known members have their types. False otherwise.
bool decodeBlocks(const json& list, std::vector<block>* out) {
  // After a false return *out may hold the blocks decoded so far, so callers must discard it. One
  // block with a wrongly typed member rejects the whole list.
  out->clear();
  out->reserve(list.size());
  for (const json& v : list) {
    block b;
    if (v.is_null()) {
      out->push_back(b);
      continue;
    }
    if (!v.is_object()) return false;
    bool ok = getString(v, "type", &b.type) && getString(v, "text", &b.text) &&
              getString(v, "thinking", &b.thinking) && getString(v, "id", &b.id) &&
              getString(v, "name", &b.name) && getString(v, "tool_use_id", &b.tool_use_id) &&
              getString(v, "tool_name", &b.tool_name) && getBool(v, "is_error", &b.is_error);
    if (!ok) return false;
    b.input = base::FindKeyFold(v, "input");
    b.content = base::FindKeyFold(v, "content");
    out->push_back(b);
  }
  return true;
}

// A decoded message content: a string or a list of blocks.
struct content {
  const std::string* text = nullptr;  // set for a string
  std::vector<block> blocks;
};

// Decodes a message content; false for anything but a string or a list of blocks.
bool decodeContent(const json& raw, content* out) {
  if (raw.is_string()) {
    out->text = &raw.get_ref<const std::string&>();
    return true;
  }
  if (raw.is_array()) return decodeBlocks(raw, &out->blocks);
  return false;
}

// Returns true for user texts that the agent's program adds itself: reminders and local command
// echoes.
bool hiddenUserText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // A reminder must span the whole text: one followed by the person's own words is still shown.
  // For the command forms the opening tag is enough.
  return (t.starts_with("<system-reminder>") && t.ends_with("</system-reminder>")) ||
         t.starts_with("<local-command-") || t.starts_with("<command-name>");
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Copies a tool input with bounded depth and string length. The root has depth 0; a value deeper
// than kMaxInputDepth, scalars included, is replaced by "…". Numbers, booleans and null are copied
// unchanged.
json limitValue(const json& v, int depth) {
  if (depth > kMaxInputDepth) return "…";
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, m] : v.items()) out[k] = limitValue(m, depth + 1);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& m : v) out.push_back(limitValue(m, depth + 1));
    return out;
  }
  if (v.is_string()) {
    // Redaction sees the complete string; after a cut, something that straddles the limit would be
    // seen in part.
    std::string s = Redact(v.get_ref<const std::string&>());
    if (s.size() > kMaxInputString) {
      s = base::ToValidUTF8(s);
      // Measured again because the UTF-8 repair can change the length. The mark is added after the
      // cut, so a shortened string may exceed the limit by the length of the mark.
      if (s.size() > kMaxInputString) {
        s = std::string(base::CutBytes(s, kMaxInputString));
        s += "…（已截断）";
      }
    }
    return s;
  }
  return v;
}

}  // namespace

// Adds the names that other collected and leaves other as it was.
void Counters::merge(const Counters& other) {
  entry_types.insert(other.entry_types.begin(), other.entry_types.end());
  block_types.insert(other.block_types.begin(), other.block_types.end());
}

Entry EntryFromJSON(json obj) {
  Entry e;
  // A member of the wrong type is left unset, as a lenient typed decoder leaves it.
  (void)base::GetString(obj, "type", &e.type);
  (void)base::GetString(obj, "timestamp", &e.timestamp);
  (void)base::GetString(obj, "version", &e.version);
  (void)base::GetBool(obj, "isSidechain", &e.is_sidechain);
  (void)base::GetBool(obj, "isMeta", &e.is_meta);
  (void)base::GetBool(obj, "isCompactSummary", &e.is_compact_summary);
  // obj is this function's own value, so casting away const below and moving the content out does
  // not touch the caller's data.
  const json* message = base::FindKeyFold(obj, "message");
  if (message != nullptr && message->is_object()) {
    // A raw content keeps an explicit null, which is then content of no known form.
    json* found = nullptr;
    // With several members that match "content", the last one wins. An explicit null is later
    // reported as bad content, whereas an absent member leaves the entry without content and is
    // passed over silently.
    for (auto& [k, v] : const_cast<json*>(message)->items()) {
      if (base::EqualFold(k, "content")) found = &v;
    }
    // The content is taken, not copied: it may be most of a long line.
    if (found != nullptr) e.content = std::move(*found);
  }
  return e;
}

std::optional<Entry> parseLine(std::string_view line) {
  line = base::TrimSpace(line);
  // The test for "{" turns away other lines before the cost of a full parse.
  if (line.empty() || line[0] != '{') return std::nullopt;
  auto v = base::ParseJSON<json>(line, {.keep_number_text = true});
  if (!v || !v->is_object()) return std::nullopt;
  return EntryFromJSON(std::move(*v));
}

// Returns the number of terminated, non-blank lines that are not JSON objects; a read error ends
// the scan, after earlier entries have already been delivered.
base::Result<int64_t> scan(int fd, const std::function<void(Entry&&, uint64_t)>& entry) {
  base::LineReader reader(fd, kReadBuffer);
  int64_t bad = 0;
  for (;;) {
    std::string_view line;
    bool terminated = false;
    auto more = reader.Next(&line, &terminated);
    if (!more) return base::Fail(more.error());
    if (!*more) return bad;
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    // An unterminated last line that already decodes is delivered like the others.
    if (auto e = parseLine(line)) {
      entry(std::move(*e), reader.offset());
      continue;
    }
    // A last line without its line feed is being written right now.
    if (terminated) ++bad;
  }
}

// The converter keeps the pointer without owning it and uses it unchecked, so counters must be
// non-null and outlive it.
converter::converter(Counters* counters, int segment, bool main, std::string agent_id, bool shape)
    : counters_(counters), segment_(segment), agent_id_(std::move(agent_id)), main_(main),
      shape_(shape) {}

std::string converter::shown(std::string_view text) const {
  // Shape mode returns an empty text without running the redaction.
  return shape_ ? std::string() : Redact(text);
}

const std::string& converter::toolOf(const std::string& call_id) const {
  // find leaves the map as it is; a result whose call was not seen gets an empty tool name.
  auto it = tools_.find(call_id);
  return it == tools_.end() ? kEmpty : it->second;
}

void converter::entry(const Entry& e, std::vector<Message>* out) {
  if (e.type == "user" || e.type == "assistant") {
    // Sidechain entries in the main transcript give no message, but the fact is noted among the
    // entry types.
    if (main_ && e.is_sidechain) {
      counters_->entry_types.insert("sidechain_in_main");
      return;
    }
    if (!e.content) return;
    if (e.type == "user") {
      user(e, *e.content, out);
    } else {
      assistant(e, *e.content, out);
    }
    return;
  }
  if (skipped(e.type)) return;
  counters_->entry_types.insert(typeName(e.type));
}

void converter::user(const Entry& e, const json& raw, std::vector<Message>* out) {
  content c;
  // Decoding precedes the checks of the flags, so malformed content is reported even for meta
  // entries.
  if (!decodeContent(raw, &c)) {
    counters_->block_types.insert("<bad content>");
    return;
  }
  // Tested before is_meta, so a summary that also carries that flag is still shown.
  if (e.is_compact_summary) {
    std::string text;
    if (c.text != nullptr) {
      text = *c.text;
    } else {
      // A flag rather than a test for empty text, so an empty first block still counts: "" and "b"
      // join to a line feed and "b".
      bool first = true;
      for (const block& b : c.blocks) {
        if (*b.type != "text") continue;
        if (!first) text += '\n';
        text += *b.text;
        first = false;
      }
    }
    if (blank(text)) return;
    Message m;
    m.type = "text";
    m.content = shown(text);
    m.compact_summary = true;
    add(e, std::move(m), out);
    return;
  }
  if (e.is_meta) return;
  // Each visible text or image block becomes a prompt of its own, so one entry can give several
  // messages.
  auto prompt = [&](std::string text) {
    Message m;
    m.type = "prompt";
    m.content = std::move(text);
    add(e, std::move(m), out);
  };
  if (c.text != nullptr) {
    if (blank(*c.text) || hiddenUserText(*c.text)) return;
    prompt(shown(*c.text));
    return;
  }
  for (const block& b : c.blocks) {
    const std::string& type = *b.type;
    if (type == "text") {
      if (blank(*b.text) || hiddenUserText(*b.text)) continue;
      prompt(shown(*b.text));
    } else if (type == "image") {
      prompt(std::string(kImage));
    } else if (type == "tool_result") {
      Message m;
      m.type = "tool_result";
      m.call_id = *b.tool_use_id;
      m.tool = toolOf(m.call_id);
      // Holds a joined text while the view below refers to it, so it must live until the output
      // has been made.
      std::string storage;
      // Runs in shape mode too, because it also records unknown block types.
      std::string_view text = resultText(b.content, &storage);
      // Redacts the full text first and cuts afterwards, so the limit cannot split something
      // before it is recognized.
      if (!shape_) m.output = limitOutput(Redact(text), &m.output_truncated);
      m.is_error = b.is_error;
      add(e, std::move(m), out);
    } else {
      counters_->block_types.insert(typeName(type));
    }
  }
}

void converter::assistant(const Entry& e, const json& raw, std::vector<Message>* out) {
  content c;
  if (!decodeContent(raw, &c)) {
    counters_->block_types.insert("<bad content>");
    return;
  }
  auto text = [&](std::string type, std::string_view t) {
    Message m;
    m.type = std::move(type);
    m.content = shown(t);
    add(e, std::move(m), out);
  };
  if (c.text != nullptr) {
    // Content given as one string is dropped when blank, unlike a text block of white space below.
    if (!blank(*c.text)) text("text", *c.text);
    return;
  }
  for (const block& b : c.blocks) {
    const std::string& type = *b.type;
    if (type == "text") {
      // White space alone is kept: it may be what the agent meant to show.
      if (!b.text->empty()) text("text", *b.text);
    } else if (type == "thinking") {
      if (!blank(*b.thinking)) text("thinking", *b.thinking);
    } else if (type == "tool_use") {
      // Stored before the result arrives in a later entry; user() looks the name up there. A
      // repeated id takes the newest name.
      tools_[*b.id] = *b.name;
      Message m;
      m.type = "tool_use";
      m.tool = *b.name;
      m.call_id = *b.id;
      if (b.input != nullptr && !shape_) m.input = limitInput(*b.input);
      add(e, std::move(m), out);
    } else {
      counters_->block_types.insert(typeName(type));
    }
  }
}

// Returns a view into raw or into *storage, so both must outlive it. storage must come in empty,
// because the parts are appended to it. Absent content, another type or a malformed block gives an
// empty text.
std::string_view converter::resultText(const json* raw, std::string* storage) {
  if (raw == nullptr) return {};
  if (raw->is_string()) return raw->get_ref<const std::string&>();
  std::vector<block> blocks;
  if (!raw->is_array() || !decodeBlocks(*raw, &blocks)) return {};
  std::string& text = *storage;
  bool first = true;
  for (const block& b : blocks) {
    const std::string& type = *b.type;
    std::string part;
    if (type == "text") {
      part = *b.text;
    } else if (type == "image") {
      part = kImage;
    } else if (type == "tool_reference") {
      // Takes the first non-empty of tool_name, id and name; when none is set the brackets hold an
      // empty name.
      const std::string& name = !b.tool_name->empty() ? *b.tool_name
                                : !b.id->empty()      ? *b.id
                                                      : *b.name;
      part = "[引用 " + name + "]";
    } else {
      counters_->block_types.insert(typeName(type));
      continue;
    }
    // The separator depends on the flag, so empty parts keep their line: "a", "" and "b" give "a",
    // an empty line and "b".
    if (!first) text += '\n';
    text += part;
    first = false;
  }
  return text;
}

// Fills in what the messages share. agent_id is left unset in the main transcript, and created_at
// is left unset when the timestamp is not valid RFC 3339.
void converter::add(const Entry& e, Message m, std::vector<Message>* out) const {
  m.segment = segment_;
  if (!main_) m.agent_id = agent_id_;
  if (!shape_ && !e.timestamp.empty() && base::ParseRFC3339(e.timestamp)) m.created_at = e.timestamp;
  out->push_back(std::move(m));
}

std::string limitOutput(std::string s, bool* truncated) {
  // Zero bytes go before the UTF-8 check, since removing them changes which bytes are neighbours.
  // The length is judged last, on the text as it will be kept.
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  if (!base::ValidUTF8(s)) s = base::ToValidUTF8(s);
  *truncated = s.size() > kMaxOutput;
  // No mark is added to the text; the caller learns of the cut through *truncated.
  if (*truncated) s.resize(base::CutBytes(s, kMaxOutput).size());
  return s;
}

json limitInput(const json& input) { return limitValue(input, 0); }

// Smaller depth comes first, then the smaller first_timestamp. The id breaks remaining ties, so
// agents that agree in both still have a fixed order.
bool agentKey::operator<(const agentKey& o) const {
  if (depth != o.depth) return depth < o.depth;
  if (first_timestamp != o.first_timestamp) return first_timestamp < o.first_timestamp;
  return agent_id < o.agent_id;
}

}  // namespace dovrel::transcript
