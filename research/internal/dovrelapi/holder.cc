#include "research/internal/dovrelapi/holder.h"

#include "base/json.h"

namespace dovrel::dovrelapi {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }

ojson timeOrNull(const std::optional<base::Time>& t) { return t ? ojson(timeText(*t)) : ojson(nullptr); }

// Collects the first failure of a series of member reads.
class decoder {
 public:
  explicit decoder(const json& obj) : obj_(obj) {}

  void operator()(base::Status s) {
    if (st_ && !s) st_ = std::move(s);
  }

  // Reads an RFC 3339 time; absent and null leave *out unchanged.
  void time(std::string_view key, base::Time* out) {
    const json* v = base::FindKeyFold(obj_, key);
    if (v == nullptr || !st_) return;
    auto t = parseTime(*v, key);
    if (!t) {
      st_ = base::Fail(t.error());
      return;
    }
    *out = *t;
  }

  // Reads an RFC 3339 time into an optional, which null resets.
  void time(std::string_view key, std::optional<base::Time>* out) {
    const json* v = base::json_internal::FindLastFold(obj_, key, false);
    if (v == nullptr || !st_) return;
    if (v->is_null()) {
      out->reset();
      return;
    }
    auto t = parseTime(*v, key);
    if (!t) {
      st_ = base::Fail(t.error());
      return;
    }
    *out = *t;
  }

  // Reads a nested record with its decoder; null resets the optional.
  template <typename T, typename F>
  void record(std::string_view key, std::optional<T>* out, F fromJSON) {
    const json* v = base::json_internal::FindLastFold(obj_, key, false);
    if (v == nullptr || !st_) return;
    if (v->is_null()) {
      out->reset();
      return;
    }
    auto r = fromJSON(*v);
    if (!r) {
      st_ = base::Fail(r.error());
      return;
    }
    *out = std::move(*r);
  }

  const base::Status& status() const { return st_; }

 private:
  static base::Result<base::Time> parseTime(const json& v, std::string_view key) {
    if (!v.is_string()) {
      return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                            std::string(key) + " of type time",
                        std::string(base::kJSONType));
    }
    auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) return base::Fail(t.error());
    return t->time;
  }

  const json& obj_;
  base::Status st_;
};

// Fails unless j is an object or null.
base::Status objectOrNull(const json& j, std::string_view what) {
  if (j.is_null()) return base::Ok();
  return base::ExpectObject(j, what);
}

template <typename T, typename F>
base::Result<T> parseAndDecode(std::string_view text, F fromJSON) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return fromJSON(*j);
}

}  // namespace

ojson ToJSON(const SessionState& s) {
  ojson j = ojson::object();
  j["state"] = s.state;
  base::SetOmitEmpty(j, "kind", s.kind);
  base::SetOmitEmpty(j, "progress", s.progress);
  base::SetOmitEmpty(j, "title", s.title);
  base::SetOmitEmpty(j, "msg", s.msg);
  j["since"] = timeText(s.since);
  return j;
}

ojson ToJSON(const HolderSpec& s) {
  ojson j = ojson::object();
  j["proto"] = s.proto;
  j["session_id"] = s.session_id;
  j["nonce"] = s.nonce;
  j["unit"] = s.unit;
  j["socket"] = s.socket;
  j["exit_file"] = s.exit_file;
  j["argv"] = s.argv;
  j["dir"] = s.dir;
  ojson env = ojson::object();
  for (const auto& [k, v] : s.env) env[k] = v;  // std::map: ascending byte order
  j["env"] = std::move(env);
  j["buffer"] = s.buffer;
  j["client_queue"] = s.client_queue;
  j["idle_s"] = s.idle_s;
  j["start_grace_ms"] = s.start_grace_ms;
  j["end_wait_ms"] = s.end_wait_ms;
  j["shutdown_wait_ms"] = s.shutdown_wait_ms;
  j["group_wait_ms"] = s.group_wait_ms;
  j["nudge_window_ms"] = s.nudge_window_ms;
  j["repaint_delay_ms"] = s.repaint_delay_ms;
  j["member"] = s.member;
  j["owner_id"] = s.owner_id;
  j["workspace_id"] = s.workspace_id;
  j["renderer"] = s.renderer;
  j["claude_session_id"] = s.claude_session_id;
  base::SetOmitEmpty(j, "frame_read_ms", s.frame_read_ms);
  base::SetOmitEmpty(j, "frame_write_ms", s.frame_write_ms);
  base::SetOmitEmpty(j, "finish_wait_ms", s.finish_wait_ms);
  base::SetOmitEmpty(j, "drain_wait_ms", s.drain_wait_ms);
  base::SetOmitEmpty(j, "active_every_ms", s.active_every_ms);
  base::SetOmitEmpty(j, "max_conns", s.max_conns);
  return j;
}

ojson ToJSON(const HoldRequest& r) {
  ojson j = ojson::object();
  j["op"] = r.op;
  base::SetOmitEmpty(j, "proto", r.proto);
  base::SetOmitEmpty(j, "reason", r.reason);
  base::SetOmitEmpty(j, "wait_ms", r.wait_ms);
  base::SetOmitEmpty(j, "claude_session_id", r.claude_session_id);
  base::SetOmitEmpty(j, "cols", r.cols);
  base::SetOmitEmpty(j, "rows", r.rows);
  base::SetOmitEmpty(j, "busy", r.busy);
  base::SetOmitEmpty(j, "event", r.event);
  base::SetOmitEmpty(j, "snapshot", r.snapshot);
  base::SetOmitEmpty(j, "since", r.since);
  base::SetOmitEmpty(j, "epoch", r.epoch);
  base::SetOmitEmpty(j, "lines", r.lines);
  base::SetOmitEmpty(j, "have", r.have);
  return j;
}

ojson ToJSON(const HolderExit& e) {
  ojson j = ojson::object();
  j["reason"] = e.reason;
  j["code"] = e.code;
  j["tail"] = e.tail;
  return j;
}

ojson ToJSON(const HolderEvent& e) {
  ojson j = ojson::object();
  j["type"] = e.type;
  if (e.at) j["at"] = timeText(*e.at);
  base::SetOmitEmpty(j, "reason", e.reason);
  base::SetOmitEmpty(j, "code", e.code);
  base::SetOmitEmpty(j, "tail", e.tail);
  base::SetOmitEmpty(j, "cols", e.cols);
  base::SetOmitEmpty(j, "rows", e.rows);
  base::SetOmitEmpty(j, "ok", e.ok);
  base::SetOmitEmpty(j, "message", e.message);
  base::SetOmitEmpty(j, "v", e.v);
  base::SetOmitEmpty(j, "seq", e.seq);
  base::SetOmitEmpty(j, "nonce", e.nonce);
  base::SetOmitEmpty(j, "delta", e.delta);
  base::SetOmitEmpty(j, "alt", e.alt);
  base::SetOmitEmpty(j, "reset", e.reset);
  base::SetOmitEmpty(j, "data", e.data);
  base::SetOmitEmpty(j, "count", e.count);
  base::SetOmitEmpty(j, "more", e.more);
  base::SetOmitEmpty(j, "text", e.text);
  base::SetOmitEmpty(j, "lines", e.lines);
  if (e.state) j["state"] = ToJSON(*e.state);
  return j;
}

ojson ToJSON(const HolderStatus& s) {
  ojson j = ojson::object();
  j["type"] = s.type;
  j["proto"] = s.proto;
  j["session_id"] = s.session_id;
  j["nonce"] = s.nonce;
  j["unit"] = s.unit;
  j["pid"] = s.pid;
  j["running"] = s.running;
  j["started"] = s.started;
  j["exit"] = s.exit ? ToJSON(*s.exit) : ojson(nullptr);
  j["started_at"] = timeText(s.started_at);
  j["last_active"] = timeText(s.last_active);
  j["cols"] = s.cols;
  j["rows"] = s.rows;
  j["renderer"] = s.renderer;
  j["member"] = s.member;
  j["owner_id"] = s.owner_id;
  j["workspace_id"] = s.workspace_id;
  j["claude_session_id"] = s.claude_session_id;
  base::SetOmitEmpty(j, "v", s.v);
  if (s.state) j["state"] = ToJSON(*s.state);
  return j;
}

ojson ToJSON(const HolderProcess& p) {
  ojson j = ojson::object();
  j["pid"] = p.pid;
  j["command"] = p.command;
  j["started_at"] = timeText(p.started_at);
  return j;
}

ojson ToJSON(const HolderWork& w) {
  ojson j = ojson::object();
  j["type"] = w.type;
  j["busy"] = w.busy;
  j["busy_since"] = timeOrNull(w.busy_since);
  j["last_hook_at"] = timeOrNull(w.last_hook_at);
  j["baseline_at"] = timeOrNull(w.baseline_at);
  ojson procs = ojson::array();
  for (const auto& p : w.processes) procs.push_back(ToJSON(p));
  j["processes"] = std::move(procs);
  return j;
}

ojson ToJSON(const HolderExitFile& f) {
  ojson j = ojson::object();
  j["proto"] = f.proto;
  j["session_id"] = f.session_id;
  j["nonce"] = f.nonce;
  j["reason"] = f.reason;
  j["code"] = f.code;
  j["started"] = f.started;
  j["tail"] = f.tail;
  j["ended_at"] = timeText(f.ended_at);
  return j;
}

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

base::Result<SessionState> SessionStateFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "SessionState"); !s) return base::Fail(s.error());
  SessionState r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "state", &r.state));
  d(base::GetString(j, "kind", &r.kind));
  d(base::GetInt(j, "progress", &r.progress));
  d(base::GetString(j, "title", &r.title));
  d(base::GetString(j, "msg", &r.msg));
  d.time("since", &r.since);
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderSpec> HolderSpecFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderSpec"); !s) return base::Fail(s.error());
  HolderSpec r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetInt(j, "proto", &r.proto));
  d(base::GetString(j, "session_id", &r.session_id));
  d(base::GetString(j, "nonce", &r.nonce));
  d(base::GetString(j, "unit", &r.unit));
  d(base::GetString(j, "socket", &r.socket));
  d(base::GetString(j, "exit_file", &r.exit_file));
  d(base::GetStrings(j, "argv", &r.argv));
  d(base::GetString(j, "dir", &r.dir));
  if (const json* env = base::FindKeyFold(j, "env"); env != nullptr && d.status()) {
    if (!env->is_object()) {
      d(base::Fail("json: cannot unmarshal " + std::string(env->type_name()) +
                       " into field env of type map[string]string",
                   std::string(base::kJSONType)));
    } else {
      for (const auto& [k, v] : env->items()) {
        if (v.is_null()) {
          r.env[k] = "";
        } else if (v.is_string()) {
          r.env[k] = v.get<std::string>();
        } else {
          d(base::Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                           " into field env of type string",
                       std::string(base::kJSONType)));
          break;
        }
      }
    }
  }
  d(base::GetInt(j, "buffer", &r.buffer));
  d(base::GetInt(j, "client_queue", &r.client_queue));
  d(base::GetInt(j, "idle_s", &r.idle_s));
  d(base::GetInt(j, "start_grace_ms", &r.start_grace_ms));
  d(base::GetInt(j, "end_wait_ms", &r.end_wait_ms));
  d(base::GetInt(j, "shutdown_wait_ms", &r.shutdown_wait_ms));
  d(base::GetInt(j, "group_wait_ms", &r.group_wait_ms));
  d(base::GetInt(j, "nudge_window_ms", &r.nudge_window_ms));
  d(base::GetInt(j, "repaint_delay_ms", &r.repaint_delay_ms));
  d(base::GetString(j, "member", &r.member));
  d(base::GetString(j, "owner_id", &r.owner_id));
  d(base::GetString(j, "workspace_id", &r.workspace_id));
  d(base::GetString(j, "renderer", &r.renderer));
  d(base::GetString(j, "claude_session_id", &r.claude_session_id));
  d(base::GetInt(j, "frame_read_ms", &r.frame_read_ms));
  d(base::GetInt(j, "frame_write_ms", &r.frame_write_ms));
  d(base::GetInt(j, "finish_wait_ms", &r.finish_wait_ms));
  d(base::GetInt(j, "drain_wait_ms", &r.drain_wait_ms));
  d(base::GetInt(j, "active_every_ms", &r.active_every_ms));
  d(base::GetInt(j, "max_conns", &r.max_conns));
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HoldRequest> HoldRequestFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HoldRequest"); !s) return base::Fail(s.error());
  HoldRequest r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "op", &r.op));
  d(base::GetInt(j, "proto", &r.proto));
  d(base::GetString(j, "reason", &r.reason));
  d(base::GetInt(j, "wait_ms", &r.wait_ms));
  d(base::GetString(j, "claude_session_id", &r.claude_session_id));
  d(base::GetInt(j, "cols", &r.cols));
  d(base::GetInt(j, "rows", &r.rows));
  d(base::GetBool(j, "busy", &r.busy));
  d(base::GetString(j, "event", &r.event));
  d(base::GetBool(j, "snapshot", &r.snapshot));
  d(base::GetInt(j, "since", &r.since));
  d(base::GetString(j, "epoch", &r.epoch));
  d(base::GetInt(j, "lines", &r.lines));
  d(base::GetInt(j, "have", &r.have));
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderExit> HolderExitFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderExit"); !s) return base::Fail(s.error());
  HolderExit r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "reason", &r.reason));
  d(base::GetInt(j, "code", &r.code));
  d(base::GetString(j, "tail", &r.tail));
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderEvent> HolderEventFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderEvent"); !s) return base::Fail(s.error());
  HolderEvent r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "type", &r.type));
  d.time("at", &r.at);
  d(base::GetString(j, "reason", &r.reason));
  d(base::GetInt(j, "code", &r.code));
  d(base::GetString(j, "tail", &r.tail));
  d(base::GetInt(j, "cols", &r.cols));
  d(base::GetInt(j, "rows", &r.rows));
  d(base::GetBool(j, "ok", &r.ok));
  d(base::GetString(j, "message", &r.message));
  d(base::GetInt(j, "v", &r.v));
  d(base::GetInt(j, "seq", &r.seq));
  d(base::GetString(j, "nonce", &r.nonce));
  d(base::GetBool(j, "delta", &r.delta));
  d(base::GetBool(j, "alt", &r.alt));
  d(base::GetBool(j, "reset", &r.reset));
  d(base::GetString(j, "data", &r.data));
  d(base::GetInt(j, "count", &r.count));
  d(base::GetBool(j, "more", &r.more));
  d(base::GetString(j, "text", &r.text));
  d(base::GetStrings(j, "lines", &r.lines));
  d.record("state", &r.state, SessionStateFromJSON);
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderStatus> HolderStatusFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderStatus"); !s) return base::Fail(s.error());
  HolderStatus r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "type", &r.type));
  d(base::GetInt(j, "proto", &r.proto));
  d(base::GetString(j, "session_id", &r.session_id));
  d(base::GetString(j, "nonce", &r.nonce));
  d(base::GetString(j, "unit", &r.unit));
  d(base::GetInt(j, "pid", &r.pid));
  d(base::GetBool(j, "running", &r.running));
  d(base::GetBool(j, "started", &r.started));
  d.record("exit", &r.exit, HolderExitFromJSON);
  d.time("started_at", &r.started_at);
  d.time("last_active", &r.last_active);
  d(base::GetInt(j, "cols", &r.cols));
  d(base::GetInt(j, "rows", &r.rows));
  d(base::GetString(j, "renderer", &r.renderer));
  d(base::GetString(j, "member", &r.member));
  d(base::GetString(j, "owner_id", &r.owner_id));
  d(base::GetString(j, "workspace_id", &r.workspace_id));
  d(base::GetString(j, "claude_session_id", &r.claude_session_id));
  d(base::GetInt(j, "v", &r.v));
  d.record("state", &r.state, SessionStateFromJSON);
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderProcess> HolderProcessFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderProcess"); !s) return base::Fail(s.error());
  HolderProcess r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetInt(j, "pid", &r.pid));
  d(base::GetString(j, "command", &r.command));
  d.time("started_at", &r.started_at);
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderWork> HolderWorkFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderWork"); !s) return base::Fail(s.error());
  HolderWork r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetString(j, "type", &r.type));
  d(base::GetBool(j, "busy", &r.busy));
  d.time("busy_since", &r.busy_since);
  d.time("last_hook_at", &r.last_hook_at);
  d.time("baseline_at", &r.baseline_at);
  if (const json* procs = base::FindKeyFold(j, "processes"); procs != nullptr && d.status()) {
    if (!procs->is_array()) {
      d(base::Fail("json: cannot unmarshal " + std::string(procs->type_name()) +
                       " into field processes of type []HolderProcess",
                   std::string(base::kJSONType)));
    } else {
      for (const json& p : *procs) {
        auto hp = HolderProcessFromJSON(p);
        if (!hp) {
          d(base::Fail(hp.error()));
          break;
        }
        r.processes.push_back(std::move(*hp));
      }
    }
  }
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

base::Result<HolderExitFile> HolderExitFileFromJSON(const json& j) {
  if (auto s = objectOrNull(j, "HolderExitFile"); !s) return base::Fail(s.error());
  HolderExitFile r;
  if (j.is_null()) return r;
  decoder d(j);
  d(base::GetInt(j, "proto", &r.proto));
  d(base::GetString(j, "session_id", &r.session_id));
  d(base::GetString(j, "nonce", &r.nonce));
  d(base::GetString(j, "reason", &r.reason));
  d(base::GetInt(j, "code", &r.code));
  d(base::GetBool(j, "started", &r.started));
  d(base::GetString(j, "tail", &r.tail));
  d.time("ended_at", &r.ended_at);
  if (!d.status()) return base::Fail(d.status().error());
  return r;
}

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
