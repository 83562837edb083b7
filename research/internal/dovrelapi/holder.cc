#include "research/internal/dovrelapi/holder.h"

#include "base/json.h"
#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

template <typename T, typename F>
base::Result<T> parseAndDecode(std::string_view text, F fromJSON) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return fromJSON(*j);
}

}  // namespace

const Record& recordOf(const SessionState*) {
  static const Record r("SessionState", {
      {"state", &SessionState::state},
      {"kind", &SessionState::kind, kOmitEmpty},
      {"progress", &SessionState::progress, kOmitEmpty},
      {"title", &SessionState::title, kOmitEmpty},
      {"msg", &SessionState::msg, kOmitEmpty},
      {"since", &SessionState::since},
  });
  return r;
}

const Record& recordOf(const HolderSpec*) {
  static const Record r("HolderSpec", {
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
  });
  return r;
}

const Record& recordOf(const HoldRequest*) {
  static const Record r("HoldRequest", {
      {"op", &HoldRequest::op},
      {"proto", &HoldRequest::proto, kOmitEmpty},
      {"reason", &HoldRequest::reason, kOmitEmpty},
      {"wait_ms", &HoldRequest::wait_ms, kOmitEmpty},
      {"claude_session_id", &HoldRequest::claude_session_id, kOmitEmpty},
      {"cols", &HoldRequest::cols, kOmitEmpty},
      {"rows", &HoldRequest::rows, kOmitEmpty},
      {"busy", &HoldRequest::busy, kOmitEmpty},
      {"event", &HoldRequest::event, kOmitEmpty},
      {"snapshot", &HoldRequest::snapshot, kOmitEmpty},
      {"since", &HoldRequest::since, kOmitEmpty},
      {"epoch", &HoldRequest::epoch, kOmitEmpty},
      {"lines", &HoldRequest::lines, kOmitEmpty},
      {"have", &HoldRequest::have, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const HolderExit*) {
  static const Record r("HolderExit", {
      {"reason", &HolderExit::reason},
      {"code", &HolderExit::code},
      {"tail", &HolderExit::tail},
  });
  return r;
}

const Record& recordOf(const HolderEvent*) {
  static const Record r("HolderEvent", {
      {"type", &HolderEvent::type},
      {"at", &HolderEvent::at, kOmitEmpty},
      {"reason", &HolderEvent::reason, kOmitEmpty},
      {"code", &HolderEvent::code, kOmitEmpty},
      {"tail", &HolderEvent::tail, kOmitEmpty},
      {"cols", &HolderEvent::cols, kOmitEmpty},
      {"rows", &HolderEvent::rows, kOmitEmpty},
      {"ok", &HolderEvent::ok, kOmitEmpty},
      {"message", &HolderEvent::message, kOmitEmpty},
      {"v", &HolderEvent::v, kOmitEmpty},
      {"seq", &HolderEvent::seq, kOmitEmpty},
      {"nonce", &HolderEvent::nonce, kOmitEmpty},
      {"delta", &HolderEvent::delta, kOmitEmpty},
      {"alt", &HolderEvent::alt, kOmitEmpty},
      {"reset", &HolderEvent::reset, kOmitEmpty},
      {"data", &HolderEvent::data, kOmitEmpty},
      {"count", &HolderEvent::count, kOmitEmpty},
      {"more", &HolderEvent::more, kOmitEmpty},
      {"text", &HolderEvent::text, kOmitEmpty},
      {"lines", &HolderEvent::lines, kOmitEmpty},
      {"state", &HolderEvent::state, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const HolderStatus*) {
  static const Record r("HolderStatus", {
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
      {"v", &HolderStatus::v, kOmitEmpty},
      {"state", &HolderStatus::state, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const HolderProcess*) {
  static const Record r("HolderProcess", {
      {"pid", &HolderProcess::pid},
      {"command", &HolderProcess::command},
      {"started_at", &HolderProcess::started_at},
  });
  return r;
}

const Record& recordOf(const HolderWork*) {
  static const Record r("HolderWork", {
      {"type", &HolderWork::type},
      {"busy", &HolderWork::busy},
      {"busy_since", &HolderWork::busy_since},
      {"last_hook_at", &HolderWork::last_hook_at},
      {"baseline_at", &HolderWork::baseline_at},
      {"processes", &HolderWork::processes},
  });
  return r;
}

const Record& recordOf(const HolderExitFile*) {
  static const Record r("HolderExitFile", {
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

ojson ToJSON(const SessionState& s) { return WriteRecord(s); }
ojson ToJSON(const HolderSpec& s) { return WriteRecord(s); }
ojson ToJSON(const HoldRequest& r) { return WriteRecord(r); }
ojson ToJSON(const HolderExit& e) { return WriteRecord(e); }
ojson ToJSON(const HolderEvent& e) { return WriteRecord(e); }
ojson ToJSON(const HolderStatus& s) { return WriteRecord(s); }
ojson ToJSON(const HolderProcess& p) { return WriteRecord(p); }
ojson ToJSON(const HolderWork& w) { return WriteRecord(w); }
ojson ToJSON(const HolderExitFile& f) { return WriteRecord(f); }

template <typename Record>
std::string EncodeRecord(const Record& r) {
  // Records hold no floats, so writing cannot fail.
  return base::MarshalJSON(ToJSON(r)).value_or("{}");
}

template <typename Record>
std::string EncodeRecordFile(const Record& r) {
  return base::MarshalJSON(ToJSON(r), base::kJSONFile).value_or("{}\n");
}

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

base::Result<SessionState> SessionStateFromJSON(const json& j) { return ReadRecord<SessionState>(j); }
base::Result<HolderSpec> HolderSpecFromJSON(const json& j) { return ReadRecord<HolderSpec>(j); }
base::Result<HoldRequest> HoldRequestFromJSON(const json& j) { return ReadRecord<HoldRequest>(j); }
base::Result<HolderExit> HolderExitFromJSON(const json& j) { return ReadRecord<HolderExit>(j); }
base::Result<HolderEvent> HolderEventFromJSON(const json& j) { return ReadRecord<HolderEvent>(j); }
base::Result<HolderStatus> HolderStatusFromJSON(const json& j) { return ReadRecord<HolderStatus>(j); }
base::Result<HolderProcess> HolderProcessFromJSON(const json& j) { return ReadRecord<HolderProcess>(j); }
base::Result<HolderWork> HolderWorkFromJSON(const json& j) { return ReadRecord<HolderWork>(j); }
base::Result<HolderExitFile> HolderExitFileFromJSON(const json& j) { return ReadRecord<HolderExitFile>(j); }

base::Result<HoldRequest> DecodeHoldRequest(std::string_view text) {
  return parseAndDecode<HoldRequest>(text, HoldRequestFromJSON);
}
base::Result<HolderSpec> DecodeHolderSpec(std::string_view text) {
  return parseAndDecode<HolderSpec>(text, HolderSpecFromJSON);
}
base::Result<HolderEvent> DecodeHolderEvent(std::string_view text) {
  return parseAndDecode<HolderEvent>(text, HolderEventFromJSON);
}
base::Result<HolderStatus> DecodeHolderStatus(std::string_view text) {
  return parseAndDecode<HolderStatus>(text, HolderStatusFromJSON);
}
base::Result<HolderWork> DecodeHolderWork(std::string_view text) {
  return parseAndDecode<HolderWork>(text, HolderWorkFromJSON);
}
base::Result<HolderExitFile> DecodeHolderExitFile(std::string_view text) {
  return parseAndDecode<HolderExitFile>(text, HolderExitFileFromJSON);
}

}  // namespace dovrel::dovrelapi
