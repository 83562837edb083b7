/*
 * Converts component records to and from the JSON of the instance file and turns their duration
 * texts into waits. Decoding passes each field read through one collector that keeps the first
 * failure, and a record with a failure is dropped whole, so callers get a complete record or one
 * error. Encoding fills ordered objects, which makes the order of the statements the order of the
 * keys. The functions share no state; the supervisor asks for the two waits on each start and
 * stop.
 */
#include "selfhost/internal/super/component.h"

#include <chrono>

#include "base/json.h"

namespace lumbrant::super {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Keeps the first decoding error of a record.
class firstError {
 public:
  // Once st_ holds an error, later ones are dropped. Reads may therefore go on after a failure,
  // and the error reported is the earliest in the order of the calls, not of the file's keys.
  void operator()(base::Status s) {
    if (st_ && !s) st_ = std::move(s);
  }
  bool ok() const { return st_.has_value(); }
  const base::Status& status() const { return st_; }

 private:
  base::Status st_;
};

ojson stringList(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string JSONKind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Integers and floating-point values have several type tags in the library, so they share this
    // branch; the value 1 gives "number 1".
    default: {
      auto text = base::MarshalJSON(v);
      return "number " + (text ? *text : std::string());
    }
  }
}

base::Error JSONTypeError(const json& v, std::string_view field, std::string_view type) {
  return base::Error("json: cannot unmarshal " + JSONKind(v) + " into field " + std::string(field) +
                         " of type " + std::string(type),
                     std::string(base::kJSONType));
}

base::Duration ReadyLimit(const Component& c) {
  auto d = base::ParseDuration(c.ready_timeout);
  // The fallback covers empty and unparsable texts only; a duration that parses is returned
  // whatever its sign, unlike in StopWaitOf.
  if (c.ready_timeout.empty() || !d) return 60s;
  return *d;
}

base::Duration StopWaitOf(const Component& c, base::Duration def) {
  auto d = base::ParseDuration(c.stop_wait);
  // The failed parse is tested first because *d may be read only after a success. With a def of 10
  // s, "0s" gives 10 s and "3s" gives 3 s.
  if (!d || *d <= base::Duration::zero()) return def;
  return *d;
}

ojson ToJSON(const Ready& r) {
  ojson j = ojson::object();
  base::SetOmitEmpty(j, "http", r.http);
  base::SetOmitEmpty(j, "http_contains", r.http_contains);
  base::SetOmitEmpty(j, "unix", r.unix_socket);
  base::SetOmitEmpty(j, "unix_path", r.unix_path);
  if (!r.exec.empty()) j["exec"] = stringList(r.exec);
  return j;
}

ojson ToJSON(const Component& c) {
  ojson j = ojson::object();
  j["name"] = c.name;
  j["argv"] = stringList(c.argv);
  base::SetOmitEmpty(j, "dir", c.dir);
  if (c.env && !c.env->empty()) j["env"] = stringList(*c.env);
  if (!c.before.empty()) {
    ojson steps = ojson::array();
    for (const auto& step : c.before) steps.push_back(stringList(step));
    j["before"] = std::move(steps);
  }
  j["ready"] = ToJSON(c.ready);
  base::SetOmitEmpty(j, "ready_timeout", c.ready_timeout);
  if (!c.stop.empty()) j["stop"] = stringList(c.stop);
  base::SetOmitEmpty(j, "stop_wait", c.stop_wait);
  base::SetOmitEmpty(j, "term_main_only", c.term_main_only);
  base::SetOmitEmpty(j, "optional", c.optional);
  return j;
}

base::Result<Ready> ReadyFromJSON(const json& j) {
  Ready r;
  // A null record equals one with no probe set.
  if (j.is_null()) return r;
  if (auto s = base::ExpectObject(j, "Ready"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "http", &r.http));
  d(base::GetString(j, "http_contains", &r.http_contains));
  d(base::GetString(j, "unix", &r.unix_socket));
  d(base::GetString(j, "unix_path", &r.unix_path));
  d(base::GetStrings(j, "exec", &r.exec));
  if (!d.ok()) return base::Fail(d.status().error());
  return r;
}

base::Result<Component> ComponentFromJSON(const json& j) {
  Component c;
  if (j.is_null()) return c;
  if (auto s = base::ExpectObject(j, "Component"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "name", &c.name));
  d(base::GetStrings(j, "argv", &c.argv));
  d(base::GetString(j, "dir", &c.dir));
  // The presence of the key decides whether c.env is set: an empty list yields an empty
  // environment, while a missing key leaves it absent, so the commands inherit ours.
  if (base::FindKeyFold(j, "env") != nullptr) {
    std::vector<std::string> env;
    d(base::GetStrings(j, "env", &env));
    c.env = std::move(env);
  }
  if (const json* before = base::FindKeyFold(j, "before"); before != nullptr) {
    if (!before->is_array()) {
      d(base::Fail(JSONTypeError(*before, "before", "[][]string")));
    } else {
      for (const json& step : *before) {
        std::vector<std::string> args;
        // A null step is let through as an empty command, which keeps its position in the list;
        // startOne later refuses it as a before-step without a program.
        if (!step.is_null() && !step.is_array()) {
          d(base::Fail(JSONTypeError(step, "before", "[]string")));
          break;
        }
        if (step.is_array()) {
          // GetStrings reads a member of an object, so the bare step is wrapped in one under the
          // key "before".
          json wrapped = json::object();
          wrapped["before"] = step;
          d(base::GetStrings(wrapped, "before", &args));
        }
        c.before.push_back(std::move(args));
      }
    }
  }
  // After an earlier error the nested record is not decoded, since its outcome could no longer
  // change the result.
  if (const json* ready = base::FindKeyFold(j, "ready"); ready != nullptr && d.ok()) {
    auto r = ReadyFromJSON(*ready);
    if (!r) {
      d(base::Fail(r.error()));
    } else {
      c.ready = std::move(*r);
    }
  }
  d(base::GetString(j, "ready_timeout", &c.ready_timeout));
  d(base::GetStrings(j, "stop", &c.stop));
  d(base::GetString(j, "stop_wait", &c.stop_wait));
  d(base::GetBool(j, "term_main_only", &c.term_main_only));
  d(base::GetBool(j, "optional", &c.optional));
  if (!d.ok()) return base::Fail(d.status().error());
  return c;
}

}  // namespace lumbrant::super
