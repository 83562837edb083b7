// Holder records: what the service and a session holder exchange.
//
// HolderSpec is the spec file holder.json the service writes before it starts a holder;
// HoldRequest is what a client sends in a 'J' frame; HolderEvent, HolderStatus and HolderWork are
// what the holder answers; HolderExitFile is exit.json, written by the holder when the session
// ends. Each record has one field list (recordOf, record.h) that drives its ToJSON (members in
// their wire order, the empty ones left out where the record says so) and its decoder that reads the peers' JSON with the usual rules: unknown keys are
// ignored, null leaves a member at its zero value, a value of the wrong type is an error.
//
// The holder's JSON escapes "<", ">" and "&" (EncodeRecord does). Times are written in UTC with up
// to nine fractional digits.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::dovrelapi {

// The protocol and file format version of holders.
inline constexpr int kHolderProto = 1;

// The agent's display state in a session.
struct SessionState {
  std::string state;              // working, idle, blocked, done or error
  std::string kind;               // for blocked: permission, question or auth
  std::optional<int64_t> progress;  // percent
  std::string title;
  std::string msg;
  base::Time since = base::kZeroTime;

  bool operator==(const SessionState&) const = default;
};

// holder.json.
struct HolderSpec {
  int64_t proto = 0;
  std::string session_id;
  std::string nonce;
  std::string unit;
  std::string socket;
  std::string exit_file;
  std::vector<std::string> argv;
  std::string dir;
  std::map<std::string, std::string> env;
  int64_t buffer = 0;
  int64_t client_queue = 0;
  int64_t idle_s = 0;
  int64_t start_grace_ms = 0;
  int64_t end_wait_ms = 0;
  int64_t shutdown_wait_ms = 0;
  int64_t group_wait_ms = 0;
  int64_t nudge_window_ms = 0;
  int64_t repaint_delay_ms = 0;
  std::string member;
  std::string owner_id;
  std::string workspace_id;
  std::string renderer;
  std::string claude_session_id;
};

// A request or attach control (a client's 'J' frame).
struct HoldRequest {
  std::string op;
  int64_t proto = 0;
  std::string reason;
  int64_t wait_ms = 0;
  std::string claude_session_id;
  int64_t cols = 0;
  int64_t rows = 0;
  std::optional<bool> busy;
  std::string event;
  bool snapshot = false;
  std::optional<uint64_t> since;
  std::string epoch;
  int64_t lines = 0;
  int64_t have = 0;
};

// How a session ended.
struct HolderExit {
  std::string reason;
  int64_t code = 0;
  std::string tail;

  bool operator==(const HolderExit&) const = default;
};

// An event or answer of the holder.
struct HolderEvent {
  std::string type;
  std::optional<base::Time> at;
  std::string reason;
  std::optional<int64_t> code;
  std::string tail;
  int64_t cols = 0;
  int64_t rows = 0;
  bool ok = false;
  std::string message;
  int64_t v = 0;
  uint64_t seq = 0;
  std::string nonce;
  bool delta = false;
  bool alt = false;
  bool reset = false;
  std::string data;
  int64_t count = 0;
  bool more = false;
  std::string text;
  std::vector<std::string> lines;
  std::optional<SessionState> state;
};

// The answer to status and the first frame of a watch.
struct HolderStatus {
  std::string type = "status";
  int64_t proto = 0;
  std::string session_id;
  std::string nonce;
  std::string unit;
  int64_t pid = 0;
  bool running = false;
  bool started = false;
  std::optional<HolderExit> exit;
  base::Time started_at = base::kZeroTime;
  base::Time last_active = base::kZeroTime;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string renderer;
  std::string member;
  std::string owner_id;
  std::string workspace_id;
  std::string claude_session_id;
  int64_t v = 0;
  std::optional<SessionState> state;
};

// A process of the session that runs in the background.
struct HolderProcess {
  int64_t pid = 0;
  std::string command;
  base::Time started_at = base::kZeroTime;
};

// The answer to work.
struct HolderWork {
  std::string type = "work";
  bool busy = false;
  std::optional<base::Time> busy_since;
  std::optional<base::Time> last_hook_at;
  std::optional<base::Time> baseline_at;
  std::vector<HolderProcess> processes;
};

// exit.json.
struct HolderExitFile {
  int64_t proto = 0;
  std::string session_id;
  std::string nonce;
  std::string reason;
  int64_t code = 0;
  bool started = false;
  std::string tail;
  base::Time ended_at = base::kZeroTime;
};

class Record;

// The field lists of the records (record.h).
const Record& recordOf(const SessionState*);
const Record& recordOf(const HolderSpec*);
const Record& recordOf(const HoldRequest*);
const Record& recordOf(const HolderExit*);
const Record& recordOf(const HolderEvent*);
const Record& recordOf(const HolderStatus*);
const Record& recordOf(const HolderProcess*);
const Record& recordOf(const HolderWork*);
const Record& recordOf(const HolderExitFile*);

// Returns the record as JSON, members in wire order.
nlohmann::ordered_json ToJSON(const SessionState& s);
nlohmann::ordered_json ToJSON(const HolderSpec& s);
nlohmann::ordered_json ToJSON(const HoldRequest& r);
nlohmann::ordered_json ToJSON(const HolderExit& e);
nlohmann::ordered_json ToJSON(const HolderEvent& e);
nlohmann::ordered_json ToJSON(const HolderStatus& s);
nlohmann::ordered_json ToJSON(const HolderProcess& p);
nlohmann::ordered_json ToJSON(const HolderWork& w);
nlohmann::ordered_json ToJSON(const HolderExitFile& f);

// Returns the compact JSON text of a record, "<", ">" and "&" escaped: a 'J' frame's payload.
template <typename Record>
std::string EncodeRecord(const Record& r);

// Returns the JSON text of a record as a file holds it: two-space indentation, final newline.
template <typename Record>
std::string EncodeRecordFile(const Record& r);

// Decode a record from a parsed JSON value. A value that is not an object fails, except null,
// which gives the zero record.
base::Result<SessionState> SessionStateFromJSON(const nlohmann::json& j);
base::Result<HolderSpec> HolderSpecFromJSON(const nlohmann::json& j);
base::Result<HoldRequest> HoldRequestFromJSON(const nlohmann::json& j);
base::Result<HolderExit> HolderExitFromJSON(const nlohmann::json& j);
base::Result<HolderEvent> HolderEventFromJSON(const nlohmann::json& j);
base::Result<HolderStatus> HolderStatusFromJSON(const nlohmann::json& j);
base::Result<HolderProcess> HolderProcessFromJSON(const nlohmann::json& j);
base::Result<HolderWork> HolderWorkFromJSON(const nlohmann::json& j);
base::Result<HolderExitFile> HolderExitFileFromJSON(const nlohmann::json& j);

// Parse text and decode a record from it (the text must hold exactly one JSON value).
base::Result<HoldRequest> DecodeHoldRequest(std::string_view text);
base::Result<HolderSpec> DecodeHolderSpec(std::string_view text);
base::Result<HolderEvent> DecodeHolderEvent(std::string_view text);
base::Result<HolderStatus> DecodeHolderStatus(std::string_view text);
base::Result<HolderWork> DecodeHolderWork(std::string_view text);
base::Result<HolderExitFile> DecodeHolderExitFile(std::string_view text);

}  // namespace dovrel::dovrelapi
