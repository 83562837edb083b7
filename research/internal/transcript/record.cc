#include "research/internal/transcript/record.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/internal/transcript/convert.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::transcript {
namespace {

// How much of a line the second pass reads at a time.
constexpr size_t kLineChunk = 64 << 10;
// How many files the second pass keeps open.
constexpr size_t kOpenFiles = 16;

enum class Kind : uint8_t { kOther, kToolUse, kToolResult, kUnreadable };

// One message of the record as the first pass leaves it: where it comes from, not its text.
struct slot {
  uint64_t offset = 0;  // where the line of its entry begins
  uint32_t file = 0;    // index into reader::files_
  uint32_t index = 0;   // its position among the messages of its entry
  uint32_t call = 0;    // pool index of its call id when a sub-agent may be spliced after it
  uint32_t tool = 0;    // pool index of a tool result's tool name
  Kind kind = Kind::kOther;
};

// A transcript file of the record.
struct source {
  std::string path;
  int segment = 0;
  bool main = false;
  std::string agent_id;
};

// Strings that many slots share, each stored once; index 0 is "".
class stringPool {
 public:
  stringPool() : strings_{""} {}
  uint32_t intern(const std::string& s) {
    auto [it, added] = index_.emplace(s, static_cast<uint32_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::string& operator[](uint32_t i) const { return strings_[i]; }

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, uint32_t> index_;
};

// Reads the line that begins at offset into *line (without its line feed). False when nothing
// could be read there.
bool readLineAt(int fd, uint64_t offset, std::string* line) {
  line->clear();
  size_t have = 0;
  for (;;) {
    line->resize(have + std::max(kLineChunk, have));
    ssize_t n = ::pread(fd, line->data() + have, line->size() - have, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      line->resize(have);
      return have > 0;
    }
    const void* nl = std::memchr(line->data() + have, '\n', static_cast<size_t>(n));
    if (nl != nullptr) {
      line->resize(static_cast<const char*>(nl) - line->data());
      return true;
    }
    have += static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// A sub-agent of one conversation while its segment is read.
struct agentRead {
  uint32_t file = 0;
  std::string agent_id;
  std::optional<AgentMeta> meta;
  std::string first_timestamp;
  std::vector<slot> slots;
  Counters counters;
};

class reader {
 public:
  reader(const RecordQuery& q, const base::Logger& log) : q_(q), log_(log) {}

  Record run() {
    Record r;
    r.segments = emptySegments();
    if (!workcopy::ValidShortName(q_.member)) {
      log_.Warn("session record: bad member name on the row",
                {{"session", q_.session_id}, {"member", q_.member}});
      return r;
    }
    std::vector<slot> all;
    for (size_t i = 0; i < q_.claude_session_ids.size(); ++i) {
      auto path = FindFile(q_.home, q_.claude_session_ids[i], q_.start_dir);
      if (!path) {
        log_.Warn("session record: cannot read the member's transcripts",
                  {{"session", q_.session_id}, {"member", q_.member}, {"err", path.error()}});
        r.segments = emptySegments();
        return r;
      }
      if (path->empty()) continue;
      r.segments[i].found = true;
      segment(static_cast<int>(i), *path, &r.segments[i].stats, &all);
    }
    page(all, &r);
    return r;
  }

 private:
  std::vector<Segment> emptySegments() const {
    std::vector<Segment> segs;
    for (const std::string& id : q_.claude_session_ids) segs.push_back(Segment{id, false, {}});
    return segs;
  }

  uint32_t addSource(std::string path, int seg, bool main, std::string agent_id) {
    files_.push_back(source{std::move(path), seg, main, std::move(agent_id)});
    return static_cast<uint32_t>(files_.size() - 1);
  }

  // Reads one conversation found at path: its slots go to *all, its statistics to *stats.
  void segment(int seg, const std::string& path, Stats* stats, std::vector<slot>* all) {
    // The sub-agents' meta files come first: they name the tool calls that splicing looks for.
    std::vector<agentRead> agents = listAgents(seg, path);
    for (const agentRead& a : agents) {
      if (a.meta && !a.meta->tool_use_id.empty()) wanted_.insert(a.meta->tool_use_id);
    }

    Counters counters;
    std::vector<slot> slots;
    Stats st;
    auto read = first(addSource(path, seg, true, ""), &counters, &slots, [&](const Entry& e) {
      ++st.entries;
      if (st.version.empty()) st.version = e.version;
      if (st.started_at.empty()) st.started_at = e.timestamp;
    });
    if (!read) {
      log_.Warn("session record: cannot read a transcript",
                {{"session", q_.session_id}, {"path", path}, {"err", read.error()}});
      unreadable_.emplace(all->size(), seg);
      slot s;
      s.kind = Kind::kUnreadable;
      all->push_back(s);
      *stats = Stats{};
      stats->messages = 1;
      return;
    }

    std::vector<size_t> loaded;
    for (size_t i = 0; i < agents.size(); ++i) {
      agentRead& a = agents[i];
      auto ok = first(a.file, &a.counters, &a.slots, [&](const Entry& e) {
        if (a.first_timestamp.empty()) a.first_timestamp = e.timestamp;
      });
      if (ok) loaded.push_back(i);
    }
    auto key = [&](size_t i) {
      const agentRead& a = agents[i];
      return agentKey{a.meta ? a.meta->spawn_depth : kNoMetaDepth, a.first_timestamp, a.agent_id};
    };
    std::stable_sort(loaded.begin(), loaded.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    for (size_t i : loaded) {
      agentRead& a = agents[i];
      AgentInfo info{a.agent_id, "", "", ""};
      if (a.meta) info = {a.agent_id, a.meta->agent_type, a.meta->description, a.meta->tool_use_id};
      st.agents.push_back(info);
      counters.merge(a.counters);
      size_t at = splicePoint(
          slots.size(), info.call_id, [&](size_t j) { return kindName(slots[j].kind); },
          [&](size_t j) -> const std::string& { return pool_[slots[j].call]; });
      slots.insert(slots.begin() + static_cast<ptrdiff_t>(at), a.slots.begin(), a.slots.end());
      a.slots = {};
    }
    st.messages = static_cast<int64_t>(slots.size());
    st.unknown_entry_types.assign(counters.entry_types.begin(), counters.entry_types.end());
    st.unknown_block_types.assign(counters.block_types.begin(), counters.block_types.end());
    *stats = std::move(st);
    all->insert(all->end(), slots.begin(), slots.end());
  }

  static std::string_view kindName(Kind k) {
    switch (k) {
      case Kind::kToolUse:
        return "tool_use";
      case Kind::kToolResult:
        return "tool_result";
      default:
        return "";
    }
  }

  // Returns the sub-agent files beside the transcript at path, in name order, with their meta.
  std::vector<agentRead> listAgents(int seg, const std::string& path) {
    std::vector<agentRead> agents;
    for (agentPath& p : agentPaths(path)) {
      agentRead a;
      a.agent_id = p.agent_id;
      a.meta = readMeta(p.meta);
      a.file = addSource(std::move(p.transcript), seg, false, p.agent_id);
      agents.push_back(std::move(a));
    }
    return agents;
  }

  // The first pass over one file: finds every entry's messages, in shape only, and keeps a slot
  // per message.
  base::Status first(uint32_t file, Counters* counters, std::vector<slot>* out,
                     const std::function<void(const Entry&)>& each) {
    const source& src = files_[file];
    auto fd = base::OpenRegular(src.path);
    if (!fd) return base::Fail(fd.error());
    converter c(counters, src.segment, src.main, src.agent_id, /*shape=*/true);
    std::vector<Message> msgs;
    auto bad = scan(fd->get(), [&](Entry&& e, uint64_t offset) {
      each(e);
      msgs.clear();
      c.entry(e, &msgs);
      for (size_t i = 0; i < msgs.size(); ++i) {
        const Message& m = msgs[i];
        slot s;
        s.offset = offset;
        s.file = file;
        s.index = static_cast<uint32_t>(i);
        if (m.type == "tool_use") s.kind = Kind::kToolUse;
        if (m.type == "tool_result") s.kind = Kind::kToolResult;
        if (!m.call_id.empty() && wanted_.contains(m.call_id)) s.call = pool_.intern(m.call_id);
        if (s.kind == Kind::kToolResult && !m.tool.empty()) s.tool = pool_.intern(m.tool);
        out->push_back(s);
      }
    });
    if (!bad) {
      out->clear();
      return base::Fail(readError(src.path, bad.error()));
    }
    if (*bad > 0) counters->entry_types.insert("<bad json>");
    return base::Ok();
  }

  static std::string unreadableMessage(int seg, int64_t seq) {
    Message m;
    m.seq = seq;
    m.type = "error";
    m.content = kUnreadable;
    m.segment = seg;
    return m.JSON();
  }

  // The second pass: from the newest message back to `since`, reads each message's line again,
  // converts it in full and keeps its text while the texts fit the budget.
  void page(const std::vector<slot>& all, Record* r) {
    const size_t n = all.size();
    const size_t start = q_.since <= 0 ? 0 : std::min(n, static_cast<size_t>(q_.since));
    const uint64_t budget = static_cast<uint64_t>(std::max<int64_t>(q_.budget, 0));
    std::vector<std::string> kept;  // newest first
    uint64_t sum = 0;
    size_t i = n;
    for (; i > start; --i) {
      std::string text = messageText(all, i - 1);
      // A message whose line changed since the first pass is left out.
      if (text.empty()) continue;
      if (sum + text.size() > budget) break;
      sum += text.size();
      kept.push_back(std::move(text));
    }
    r->truncated = i > start;
    r->messages.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  }

  // Returns the JSON text of the message at record position i, or "" when its line no longer
  // gives it.
  std::string messageText(const std::vector<slot>& all, size_t i) {
    const slot& s = all[i];
    const int64_t seq = static_cast<int64_t>(i + 1);
    if (s.kind == Kind::kUnreadable) return unreadableMessage(unreadable_.at(i), seq);
    if (!cached_ || cached_file_ != s.file || cached_offset_ != s.offset) {
      cached_ = true;
      cached_file_ = s.file;
      cached_offset_ = s.offset;
      cached_msgs_.clear();
      const source& src = files_[s.file];
      int fd = openFile(s.file);
      if (fd < 0 || !readLineAt(fd, s.offset, &line_)) return {};
      auto e = parseLine(line_);
      if (!e) return {};
      Counters ignored;
      converter c(&ignored, src.segment, src.main, src.agent_id);
      c.entry(*e, &cached_msgs_);
    }
    if (s.index >= cached_msgs_.size()) return {};
    Message m = cached_msgs_[s.index];
    m.seq = seq;
    // The tool name of a result comes from the call earlier in its file.
    if (s.kind == Kind::kToolResult) m.tool = pool_[s.tool];
    return m.JSON();
  }

  // Returns an open descriptor of a file of the record (kept open for the next messages), or -1.
  int openFile(uint32_t file) {
    auto it = open_.find(file);
    if (it != open_.end()) return it->second.get();
    // Sub-agents may be many; keep only a few files open at once.
    if (open_.size() >= kOpenFiles) open_.erase(open_.begin());
    auto fd = base::OpenRegular(files_[file].path);
    if (!fd) return -1;
    return open_.emplace(file, std::move(*fd)).first->second.get();
  }

  const RecordQuery& q_;
  const base::Logger& log_;
  std::vector<source> files_;
  stringPool pool_;
  std::unordered_set<std::string> wanted_;     // call ids that sub-agents were spawned by
  std::unordered_map<size_t, int> unreadable_;  // record position -> segment of an unreadable file
  std::map<uint32_t, base::UniqueFd> open_;      // files open for the second pass
  // The messages of the line last converted in the second pass.
  bool cached_ = false;
  uint32_t cached_file_ = 0;
  uint64_t cached_offset_ = 0;
  std::vector<Message> cached_msgs_;
  std::string line_;
};

}  // namespace

nlohmann::ordered_json Segment::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["claude_session_id"] = claude_session_id;
  j["found"] = found;
  stats.AddJSON(&j);
  return j;
}

Record ReadRecord(const RecordQuery& query, const base::Logger& log) {
  return reader(query, log).run();
}

base::Result<Paging> ParsePaging(std::string_view since, std::string_view limit,
                                 int64_t record_limit) {
  Paging p;
  since = base::TrimSpace(since);
  if (!since.empty()) {
    auto n = base::Atoi(since);
    if (!n || *n < 0) return base::Fail("since 必须是不小于 0 的整数。");
    p.since = *n;
  }
  limit = base::TrimSpace(limit);
  p.budget = record_limit;
  if (!limit.empty()) {
    auto n = base::Atoi(limit);
    if (!n || *n <= 0) return base::Fail("limit 必须是正整数（字节数）。");
    p.budget = std::min(*n, record_limit);
  }
  return p;
}

}  // namespace dovrel::transcript
