// The run index: its row, built from a manifest, and its platform calls.
#include "research/internal/dovrelapi/run_index.h"

#include "base/json.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

namespace {

// An id as the platform stores it: trimmed and lower-cased, and only when it has the length of a
// UUID's text; anything else is no id.
std::optional<std::string> optUUID(std::string_view id) {
  std::string s = base::ToLower(base::TrimSpace(id));
  // The length is tested after trimming, so surrounding blanks do not count. 32 hex digits and 4
  // hyphens make 36; the same id without hyphens has 32 and gives nullopt. The characters
  // themselves are not checked.
  if (s.size() != 36) return std::nullopt;
  return s;
}

// A time text of a manifest; empty or unparsable text is no time.
std::optional<base::ZonedTime> parseRunTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The parse error is dropped on purpose of the return type: callers get nullopt and can still
  // build the rest of the row.
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<base::ZonedTime> parseOptRunTime(const std::optional<std::string>& text) {
  return text ? parseRunTime(std::string_view(*text)) : std::nullopt;
}

}  // namespace

// Cannot report an error: ids and times that do not parse become absent or default values. As in
// RunFromManifest, the state is the caller's and m.state is not read. created_at and updated_at
// are not set here.
RunIndex RunIndexFromManifest(const Manifest& m, const std::string& workspaceID, const std::string& dir,
                              const std::string& state) {
  RunIndex r;
  r.run_id = m.run_id;
  r.workspace_id = workspaceID;
  r.project = m.project;
  r.subproject = m.subproject;
  r.issue_id = optUUID(m.issue.id);
  r.issue_identifier = m.issue.identifier;
  // Copied as it stands, unlike the ids around it, which go through optUUID and may become null.
  r.member_user_id = m.initiator.user_id;
  r.member_name = m.initiator.member;
  r.agent_id = optUUID(m.initiator.agent_id);
  r.agent_name = m.initiator.agent_name;
  r.work_copy_id = optUUID(m.work_copy.id);
  r.session_id = optUUID(m.session_id);
  r.task_id = optUUID(m.task_id);
  r.name = m.name;
  r.mode = m.mode.empty() ? "local" : m.mode;
  r.state = state;
  r.exit_status = m.exit_status;
  r.signal = m.signal;
  r.success = m.success;
  // The first operand guards the access, so a run without a watch part counts as not stalled.
  r.stalled = m.watch && m.watch->stalled_suspect;
  if (m.instance) {
    r.instance_id = optUUID(m.instance->id);
    r.instance_name = m.instance->name;
    r.spec_display = m.instance->spec;
    r.gpu_amount = m.instance->gpu_amount;
    r.gpus = m.instance->gpus;
    r.lease_id = optUUID(m.instance->lease_id);
    r.holder = m.instance->holder;
  }
  r.dir = dir;
  if (m.remote) r.remote_dir = m.remote->dir;
  r.command = m.command;
  // started_at is not optional in the row, so an empty or unparsable text becomes a default
  // ZonedTime; finished_at just below can stay null instead.
  r.started_at = parseRunTime(std::string_view(m.started_at)).value_or(base::ZonedTime{});
  r.finished_at = parseOptRunTime(m.finished_at);
  if (m.pull) {
    r.pull_state = m.pull->state;
    r.pulled_at = parseOptRunTime(m.pull->last_at);
    r.remote_only = static_cast<int64_t>(m.pull->remote_only.size());
  }
  r.notes = m.notes;
  // Only the first repository's snapshot is recorded, so the order of repos in the manifest
  // decides which commit the row shows. Without repositories code_sha keeps its default.
  if (!m.repos.empty()) r.code_sha = m.repos.front().snapshot;
  r.smoke = m.smoke;
  return r;
}

// The two timestamps at the end are omitted when empty, so a row fresh from RunIndexFromManifest
// is sent without them.
const base::Record& recordOf(const RunIndex*) {
  using T = RunIndex;
  static const base::Record r("RunIndex", {
      {"run_id", &T::run_id},
      {"workspace_id", &T::workspace_id},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"issue_id", &T::issue_id},
      {"issue_identifier", &T::issue_identifier},
      {"member_user_id", &T::member_user_id},
      {"member_name", &T::member_name},
      {"agent_id", &T::agent_id},
      {"agent_name", &T::agent_name},
      {"work_copy_id", &T::work_copy_id},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"name", &T::name},
      {"mode", &T::mode},
      {"state", &T::state},
      {"exit_status", &T::exit_status},
      {"signal", &T::signal},
      {"success", &T::success},
      {"stalled", &T::stalled},
      {"instance_id", &T::instance_id},
      {"instance_name", &T::instance_name},
      {"spec_display", &T::spec_display},
      {"gpu_amount", &T::gpu_amount},
      {"gpus", &T::gpus},
      {"lease_id", &T::lease_id},
      {"holder", &T::holder},
      {"dir", &T::dir},
      {"remote_dir", &T::remote_dir},
      {"command", &T::command},
      {"started_at", &T::started_at},
      {"finished_at", &T::finished_at},
      {"pull_state", &T::pull_state},
      {"pulled_at", &T::pulled_at},
      {"remote_only", &T::remote_only},
      {"notes", &T::notes},
      {"code_sha", &T::code_sha},
      {"smoke", &T::smoke},
      {"created_at", &T::created_at, base::kOmitEmpty},
      {"updated_at", &T::updated_at, base::kOmitEmpty},
  });
  return r;
}

namespace {

// Exists only to give the list answer a record type, so that Call and ReadRecord can decode it.
struct runList {
  std::vector<RunIndex> runs;
};

const base::Record& recordOf(const runList*) {
  static const base::Record r("list answer", {{"runs", &runList::runs}});
  return r;
}

// The path and query of a listing of the run index.
std::string runIndexPath(const RunIndexFilter& filter) {
  base::Values q;
  if (!filter.WorkspaceID.empty()) q.Set("workspace_id", filter.WorkspaceID);
  // Several states share one parameter: running and finished become the single value
  // "running,finished".
  if (!filter.States.empty()) q.Set("state", base::Join(filter.States, ","));
  if (!filter.Mode.empty()) q.Set("mode", filter.Mode);
  // Zero or a negative limit sends no limit parameter at all.
  if (filter.Limit > 0) q.Set("limit", std::to_string(filter.Limit));
  return WithQuery("/api/dovrel/internal/runs", q);
}

// As the largest size_t, this must be tested for before any arithmetic on a returned index.
constexpr size_t kNone = std::string_view::npos;

// Returns s.size() when only blanks remain, so callers check the bound before they index.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the end of the string that opens at s[i], or kNone.
size_t skipString(std::string_view s, size_t i) {
  // Starts behind the opening quote. A backslash also skips the character after it, so an escaped
  // quote does not end the string: in "a\"b" the quotes are at 0, 3 and 5, the one at 3 is passed
  // over, and the result is 6.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// Returns the end of the object that opens at s[i], following strings and nesting only (the
// object's text is parsed where it is used), or kNone.
size_t skipObject(std::string_view s, size_t i) {
  // Braces and brackets share one counter and are not matched by kind. For {"a":[1]} the depth
  // goes 1, 2, back to 1 at index 7 and to 0 at index 8, so the result is 9.
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      if (i == kNone) return kNone;
      // skipString returns the index after the closing quote; stepping back makes up for the
      // loop's own ++i, which would otherwise skip a character, possibly a closing brace.
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return kNone;
}

// Returns the texts of the rows of an answer written as the platform writes it, {"runs":[{…},…]},
// or nullopt for any other shape.
std::optional<std::vector<std::string_view>> splitRows(std::string_view body) {
  // The returned views point into body and are valid only as long as its memory is. Runs must be
  // the first and only member; anything else gives nullopt, which sends EachRunIndexRow to the
  // full parser.
  constexpr std::string_view kHead = "\"runs\"";
  std::vector<std::string_view> rows;
  size_t i = skipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  i = skipSpace(body, i + 1);
  if (body.substr(i, kHead.size()) != kHead) return std::nullopt;
  i = skipSpace(body, i + kHead.size());
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  i = skipSpace(body, i + 1);
  if (i >= body.size() || body[i] != '[') return std::nullopt;
  i = skipSpace(body, i + 1);
  // An empty array yields an empty vector, not nullopt, so it counts as a recognized answer with
  // no rows.
  if (i < body.size() && body[i] == ']') {
    i = skipSpace(body, i + 1);
  } else {
    for (;;) {
      if (i >= body.size() || body[i] != '{') return std::nullopt;
      const size_t end = skipObject(body, i);
      if (end == kNone) return std::nullopt;
      rows.push_back(body.substr(i, end - i));
      i = skipSpace(body, end);
      if (i < body.size() && body[i] == ',') {
        // The next round demands another opening brace, so a trailing comma as in [{},] gives
        // nullopt.
        i = skipSpace(body, i + 1);
        continue;
      }
      if (i >= body.size() || body[i] != ']') return std::nullopt;
      i = skipSpace(body, i + 1);
      break;
    }
  }
  if (i >= body.size() || body[i] != '}') return std::nullopt;
  // Nothing but blanks may follow the closing brace.
  if (skipSpace(body, i + 1) != body.size()) return std::nullopt;
  return rows;
}

}  // namespace

// The run id appears both in the escaped path and in the body. The result is the row decoded from
// the answer, not the one passed in.
base::Result<RunIndex> Client::UpsertRunIndex(const base::Context& ctx, const RunIndex& row) const {
  return Call<RunIndex>(*this, ctx, "PUT", "/api/dovrel/internal/runs/" + base::PathEscape(row.run_id), nullptr,
                        &row);
}

base::Result<std::vector<RunIndex>> Client::ListRunIndex(const base::Context& ctx,
                                                         const RunIndexFilter& filter) const {
  auto got = Call<runList>(*this, ctx, "GET", runIndexPath(filter), nullptr);
  if (!got) return base::Fail(got.error());
  return std::move(got->runs);
}

// Hands each row on as JSON text without decoding it into a RunIndex. The callback must copy what
// it wants to keep: on the slower path the text is a local string that is gone after the call.
base::Status Client::EachRunIndexRow(const base::Context& ctx, const RunIndexFilter& filter,
                                     const std::function<base::Status(std::string_view row)>& row) const {
  TextDecoder each = [&](std::string_view body) -> base::Status {
    // The whole body is split before the first row is handed on. A mismatch near the end therefore
    // cannot cause the fallback to deliver earlier rows a second time.
    if (std::optional<std::vector<std::string_view>> rows = splitRows(body)) {
      for (std::string_view r : *rows) {
        // The first failing status stops the loop, and later rows are not visited.
        if (base::Status st = row(r); !st) return st;
      }
      return base::Ok();
    }
    // Any other shape is read as ListRunIndex reads it, and each row handed on as its text.
    base::Result<nlohmann::json> j = base::ParseJSON(body);
    if (!j) return base::Fail(j.error());
    const nlohmann::json* runs = j->is_object() ? base::FindKeyFold(*j, "runs") : nullptr;
    // Catches a body that is neither null nor an object, and a runs value that is neither null nor
    // an array.
    if (!j->is_null() && (!j->is_object() || (runs != nullptr && !runs->is_null() && !runs->is_array()))) {
      base::Result<runList> typed = base::ReadRecord<runList>(*j);  // ListRunIndex's error for that shape
      return typed ? base::Ok() : base::Fail(typed.error());
    }
    // A null body, a missing runs and a null runs all count as an empty list.
    if (runs == nullptr || runs->is_null()) return base::Ok();
    for (const nlohmann::json& r : *runs) {
      // The row is serialized again, so its spacing may differ from the text in the body.
      base::Result<std::string> text = base::MarshalJSON(r);
      if (!text) return base::Fail(text.error());
      if (base::Status st = row(*text); !st) return st;
    }
    return base::Ok();
  };
  auto st = DoText(ctx, "GET", runIndexPath(filter), nullptr, nullptr, each);
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

// Decodes in full one row text such as EachRunIndexRow hands out, and fails if it is not JSON or
// does not fit the record.
base::Result<RunIndex> ReadRunIndex(std::string_view row) {
  base::Result<nlohmann::json> j = base::ParseJSON(row);
  if (!j) return base::Fail(j.error());
  return base::ReadRecord<RunIndex>(*j);
}

// Finds the id by scanning, without building a JSON tree. The result points into row, and is empty
// when the id is missing, is not a string, or the scan meets malformed text before reaching it.
std::string_view RunIndexRowID(std::string_view row) {
  // The quotes are part of the key because skipString's range includes them, which lets the raw
  // texts be compared directly.
  constexpr std::string_view kKey = "\"run_id\"";
  size_t i = skipSpace(row, 0);
  if (i >= row.size() || row[i] != '{') return {};
  i = skipSpace(row, i + 1);
  // Each round passes one member of the outer object. Nested values are skipped whole, so a run_id
  // inside one of them is not taken for the row's own.
  while (i < row.size() && row[i] == '"') {
    const size_t keyEnd = skipString(row, i);
    if (keyEnd == kNone) return {};
    const bool wanted = row.substr(i, keyEnd - i) == kKey;
    i = skipSpace(row, keyEnd);
    if (i >= row.size() || row[i] != ':') return {};
    i = skipSpace(row, i + 1);
    if (i >= row.size()) return {};
    // Marks the first character of the value. For a string "ab" starting at 10 the scan ends at
    // 14, so the id is the 14 - 10 - 2 = 2 characters from 11. Escapes in it stay undecoded.
    const size_t start = i;
    if (row[i] == '"') {
      i = skipString(row, i);
    } else if (row[i] == '{' || row[i] == '[') {
      i = skipObject(row, i);
    } else {
      while (i < row.size() && row[i] != ',' && row[i] != '}') ++i;  // a number, true, false or null
    }
    // Must come before i is used as an end, since an unterminated string or object has none.
    if (i == kNone) return {};
    // Only the text of a string is an id; the row is decoded where it is used.
    if (wanted) return row[start] == '"' ? row.substr(start + 1, i - start - 2) : std::string_view();
    i = skipSpace(row, i);
    // A closing brace also ends up here: the members are used up without a match, so the result is
    // empty.
    if (i >= row.size() || row[i] != ',') return {};
    i = skipSpace(row, i + 1);
  }
  return {};
}

}  // namespace dovrel::dovrelapi
