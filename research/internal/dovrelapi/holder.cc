/*
 * Turns holder records into JSON text and back. One field table per record type, returned by
 * recordOf, pairs each wire key with a struct member and serves both directions. Encoding goes
 * from ToJSON through base::MarshalJSON to compact or file text; decoding parses the text first
 * and then hands the value to the record's FromJSON function. The tables are static and read-only
 * once built, and no other state is shared.
 */
#include "research/internal/dovrelapi/holder.h"

#include "base/json.h"
#include "base/record.h"

namespace dovrel::dovrelapi {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// T appears only in the return type, so callers name it and let F be deduced. A syntax error is
// returned before fromJSON runs; an error of fromJSON itself passes through unchanged.
template <typename T, typename F>
base::Result<T> parseAndDecode(std::string_view text, F fromJSON) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return fromJSON(*j);
}

}  // namespace

// The pointer only selects the overload and is never read, so a null pointer of the right type
// will do. The table is built on the first call, which C++ makes safe between threads, and later
// calls return the same object.
const base::Record& recordOf(const SessionState*) {
  // The order of entries is the order on the wire, and the strings are the format itself: a C++
  // member can be renamed freely, a key cannot. Here state and since are written even when empty,
  // so a state with nothing else set gives just these two keys.
  static const base::Record r("SessionState", {
      {"state", &SessionState::state},
      {"kind", &SessionState::kind, base::kOmitEmpty},
      {"progress", &SessionState::progress, base::kOmitEmpty},
      {"title", &SessionState::title, base::kOmitEmpty},
      {"msg", &SessionState::msg, base::kOmitEmpty},
      {"since", &SessionState::since},
  });
  return r;
}

const base::Record& recordOf(const HolderSpec*) {
  // The entries from proto to claude_session_id carry no flag, so the spec file names each of them
  // even when its value is zero or empty.
  static const base::Record r("HolderSpec", {
      {"proto", &HolderSpec::proto},
      {"session_id", &HolderSpec::session_id},
      {"nonce", &HolderSpec::nonce},
      {"unit", &HolderSpec::unit},
      {"socket", &HolderSpec::socket},
      {"exit_file", &HolderSpec::exit_file},
      {"argv", &HolderSpec::argv},
      {"dir", &HolderSpec::dir},
      {"env", &HolderSpec::env},
      {"buffer", &HolderSpec::buffer},
      {"client_queue", &HolderSpec::client_queue},
      {"idle_s", &HolderSpec::idle_s},
      {"start_grace_ms", &HolderSpec::start_grace_ms},
      {"end_wait_ms", &HolderSpec::end_wait_ms},
      {"shutdown_wait_ms", &HolderSpec::shutdown_wait_ms},
      {"group_wait_ms", &HolderSpec::group_wait_ms},
      {"nudge_window_ms", &HolderSpec::nudge_window_ms},
      {"repaint_delay_ms", &HolderSpec::repaint_delay_ms},
      {"member", &HolderSpec::member},
      {"owner_id", &HolderSpec::owner_id},
      {"workspace_id", &HolderSpec::workspace_id},
      {"renderer", &HolderSpec::renderer},
      {"claude_session_id", &HolderSpec::claude_session_id},
      {"frame_read_ms", &HolderSpec::frame_read_ms, base::kOmitEmpty},
      {"frame_write_ms", &HolderSpec::frame_write_ms, base::kOmitEmpty},
      {"finish_wait_ms", &HolderSpec::finish_wait_ms, base::kOmitEmpty},
      {"drain_wait_ms", &HolderSpec::drain_wait_ms, base::kOmitEmpty},
      {"active_every_ms", &HolderSpec::active_every_ms, base::kOmitEmpty},
      {"max_conns", &HolderSpec::max_conns, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const HoldRequest*) {
  // Only op is unconditional, so a plain status request shrinks to {"op":"status"}. A wait_ms of 0
  // is left out, so the receiver cannot tell it from one that was never set; the same holds for
  // the other plain numbers.
  static const base::Record r("HoldRequest", {
      {"op", &HoldRequest::op},
      {"proto", &HoldRequest::proto, base::kOmitEmpty},
      {"reason", &HoldRequest::reason, base::kOmitEmpty},
      {"wait_ms", &HoldRequest::wait_ms, base::kOmitEmpty},
      {"claude_session_id", &HoldRequest::claude_session_id, base::kOmitEmpty},
      {"cols", &HoldRequest::cols, base::kOmitEmpty},
      {"rows", &HoldRequest::rows, base::kOmitEmpty},
      {"busy", &HoldRequest::busy, base::kOmitEmpty},
      {"event", &HoldRequest::event, base::kOmitEmpty},
      {"snapshot", &HoldRequest::snapshot, base::kOmitEmpty},
      {"since", &HoldRequest::since, base::kOmitEmpty},
      {"epoch", &HoldRequest::epoch, base::kOmitEmpty},
      {"lines", &HoldRequest::lines, base::kOmitEmpty},
      {"have", &HoldRequest::have, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const HolderExit*) {
  // No entry may be left out, so an exit code of 0 is written and stays visible to the reader.
  static const base::Record r("HolderExit", {
      {"reason", &HolderExit::reason},
      {"code", &HolderExit::code},
      {"tail", &HolderExit::tail},
  });
  return r;
}

const base::Record& recordOf(const HolderEvent*) {
  // One table serves every kind of event, with type as the only key that is certain to be there. A
  // false ok is left out, so a reader has to take a missing ok as false, not as unknown.
  static const base::Record r("HolderEvent", {
      {"type", &HolderEvent::type},
      {"at", &HolderEvent::at, base::kOmitEmpty},
      {"reason", &HolderEvent::reason, base::kOmitEmpty},
      {"code", &HolderEvent::code, base::kOmitEmpty},
      {"tail", &HolderEvent::tail, base::kOmitEmpty},
      {"cols", &HolderEvent::cols, base::kOmitEmpty},
      {"rows", &HolderEvent::rows, base::kOmitEmpty},
      {"ok", &HolderEvent::ok, base::kOmitEmpty},
      {"message", &HolderEvent::message, base::kOmitEmpty},
      {"v", &HolderEvent::v, base::kOmitEmpty},
      {"seq", &HolderEvent::seq, base::kOmitEmpty},
      {"nonce", &HolderEvent::nonce, base::kOmitEmpty},
      {"delta", &HolderEvent::delta, base::kOmitEmpty},
      {"alt", &HolderEvent::alt, base::kOmitEmpty},
      {"reset", &HolderEvent::reset, base::kOmitEmpty},
      {"data", &HolderEvent::data, base::kOmitEmpty},
      {"count", &HolderEvent::count, base::kOmitEmpty},
      {"more", &HolderEvent::more, base::kOmitEmpty},
      {"text", &HolderEvent::text, base::kOmitEmpty},
      {"lines", &HolderEvent::lines, base::kOmitEmpty},
      {"state", &HolderEvent::state, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const HolderStatus*) {
  // Only v and state may be missing. The exit entry has no flag, so its key is present even while
  // the session has not ended.
  static const base::Record r("HolderStatus", {
      {"type", &HolderStatus::type},
      {"proto", &HolderStatus::proto},
      {"session_id", &HolderStatus::session_id},
      {"nonce", &HolderStatus::nonce},
      {"unit", &HolderStatus::unit},
      {"pid", &HolderStatus::pid},
      {"running", &HolderStatus::running},
      {"started", &HolderStatus::started},
      {"exit", &HolderStatus::exit},
      {"started_at", &HolderStatus::started_at},
      {"last_active", &HolderStatus::last_active},
      {"cols", &HolderStatus::cols},
      {"rows", &HolderStatus::rows},
      {"renderer", &HolderStatus::renderer},
      {"member", &HolderStatus::member},
      {"owner_id", &HolderStatus::owner_id},
      {"workspace_id", &HolderStatus::workspace_id},
      {"claude_session_id", &HolderStatus::claude_session_id},
      {"v", &HolderStatus::v, base::kOmitEmpty},
      {"state", &HolderStatus::state, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const HolderProcess*) {
  // Describes one element of HolderWork::processes.
  static const base::Record r("HolderProcess", {
      {"pid", &HolderProcess::pid},
      {"command", &HolderProcess::command},
      {"started_at", &HolderProcess::started_at},
  });
  return r;
}

const base::Record& recordOf(const HolderWork*) {
  // Nothing is omitted here: the keys of the three optional times and of an empty process list are
  // written too.
  static const base::Record r("HolderWork", {
      {"type", &HolderWork::type},
      {"busy", &HolderWork::busy},
      {"busy_since", &HolderWork::busy_since},
      {"last_hook_at", &HolderWork::last_hook_at},
      {"baseline_at", &HolderWork::baseline_at},
      {"processes", &HolderWork::processes},
  });
  return r;
}

const base::Record& recordOf(const HolderExitFile*) {
  // Carries reason, code and tail at the top level, unlike HolderStatus, which nests them under
  // exit. A change to one of these three in HolderExit does not reach this table.
  static const base::Record r("HolderExitFile", {
      {"proto", &HolderExitFile::proto},
      {"session_id", &HolderExitFile::session_id},
      {"nonce", &HolderExitFile::nonce},
      {"reason", &HolderExitFile::reason},
      {"code", &HolderExitFile::code},
      {"started", &HolderExitFile::started},
      {"tail", &HolderExitFile::tail},
      {"ended_at", &HolderExitFile::ended_at},
  });
  return r;
}

// The return type is ordered_json because plain nlohmann::json sorts its keys and would lose the
// order of the table.
ojson ToJSON(const SessionState& s) { return base::WriteRecord(s); }
ojson ToJSON(const HolderSpec& s) { return base::WriteRecord(s); }
ojson ToJSON(const HoldRequest& r) { return base::WriteRecord(r); }
ojson ToJSON(const HolderExit& e) { return base::WriteRecord(e); }
ojson ToJSON(const HolderEvent& e) { return base::WriteRecord(e); }
ojson ToJSON(const HolderStatus& s) { return base::WriteRecord(s); }
ojson ToJSON(const HolderProcess& p) { return base::WriteRecord(p); }
ojson ToJSON(const HolderWork& w) { return base::WriteRecord(w); }
ojson ToJSON(const HolderExitFile& f) { return base::WriteRecord(f); }

// Overload resolution on R finds the matching ToJSON, so a type without one fails to compile.
template <typename R>
std::string EncodeRecord(const R& r) {
  // Records hold no floats, so writing cannot fail.
  return base::MarshalJSON(ToJSON(r)).value_or("{}");
}

template <typename R>
std::string EncodeRecordFile(const R& r) {
  // The fallback ends in a newline as well, so the text keeps the form of a file in either case.
  return base::MarshalJSON(ToJSON(r), base::kJSONFile).value_or("{}\n");
}

// The header only declares the two templates, so their code exists just for the types instantiated
// here. A new record type needs its own line below, or callers in other files fail to link. The
// expansion ends in its own semicolon, so the uses have none.
#define DOVREL_HOLDER_RECORD(R)                   \
  template std::string EncodeRecord<R>(const R&); \
  template std::string EncodeRecordFile<R>(const R&);
DOVREL_HOLDER_RECORD(SessionState)
DOVREL_HOLDER_RECORD(HolderSpec)
DOVREL_HOLDER_RECORD(HoldRequest)
DOVREL_HOLDER_RECORD(HolderExit)
DOVREL_HOLDER_RECORD(HolderEvent)
DOVREL_HOLDER_RECORD(HolderStatus)
DOVREL_HOLDER_RECORD(HolderProcess)
DOVREL_HOLDER_RECORD(HolderWork)
DOVREL_HOLDER_RECORD(HolderExitFile)
#undef DOVREL_HOLDER_RECORD

base::Result<SessionState> SessionStateFromJSON(const json& j) { return base::ReadRecord<SessionState>(j); }
// The input type is plain json, not ordered_json: members are looked up by key, so the order a
// peer wrote them in does not matter.
base::Result<HolderSpec> HolderSpecFromJSON(const json& j) { return base::ReadRecord<HolderSpec>(j); }
base::Result<HoldRequest> HoldRequestFromJSON(const json& j) { return base::ReadRecord<HoldRequest>(j); }
// HolderExit, like SessionState and HolderProcess, is carried inside other records and has no
// Decode function for text.
base::Result<HolderExit> HolderExitFromJSON(const json& j) { return base::ReadRecord<HolderExit>(j); }
base::Result<HolderEvent> HolderEventFromJSON(const json& j) { return base::ReadRecord<HolderEvent>(j); }
base::Result<HolderStatus> HolderStatusFromJSON(const json& j) { return base::ReadRecord<HolderStatus>(j); }
base::Result<HolderProcess> HolderProcessFromJSON(const json& j) { return base::ReadRecord<HolderProcess>(j); }
base::Result<HolderWork> HolderWorkFromJSON(const json& j) { return base::ReadRecord<HolderWork>(j); }
base::Result<HolderExitFile> HolderExitFileFromJSON(const json& j) { return base::ReadRecord<HolderExitFile>(j); }

// The text "null" decodes without error to a request with an empty op, so success alone does not
// mean that an operation was named.
base::Result<HoldRequest> DecodeHoldRequest(std::string_view text) {
  return parseAndDecode<HoldRequest>(text, HoldRequestFromJSON);
}
// Indentation and the final newline from EncodeRecordFile are plain JSON whitespace, so file text
// and frame text go through the same parser.
base::Result<HolderSpec> DecodeHolderSpec(std::string_view text) {
  return parseAndDecode<HolderSpec>(text, HolderSpecFromJSON);
}
// Unknown keys are ignored and the keys shared with HolderStatus have the same types, so a status
// also decodes as an event. The caller has to look at type to tell them apart.
base::Result<HolderEvent> DecodeHolderEvent(std::string_view text) {
  return parseAndDecode<HolderEvent>(text, HolderEventFromJSON);
}
base::Result<HolderStatus> DecodeHolderStatus(std::string_view text) {
  return parseAndDecode<HolderStatus>(text, HolderStatusFromJSON);
}
base::Result<HolderWork> DecodeHolderWork(std::string_view text) {
  return parseAndDecode<HolderWork>(text, HolderWorkFromJSON);
}
// A file cut off in the middle of its object fails in the parser, so the caller gets an error and
// not a half-filled record. Empty text fails the same way.
base::Result<HolderExitFile> DecodeHolderExitFile(std::string_view text) {
  return parseAndDecode<HolderExitFile>(text, HolderExitFileFromJSON);
}

}  // namespace dovrel::dovrelapi
