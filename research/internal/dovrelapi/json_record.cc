/*
 * Turns times and optional values into JSON, with null for a missing one, and reads a time member
 * through key lookup, null and type checks and the RFC 3339 parser, keeping a failure in the
 * reader's status.
 */
#include "research/internal/dovrelapi/json_record.h"

namespace dovrel::dovrelapi {

nlohmann::ordered_json TimeJSON(const base::ZonedTime& t) { return base::FormatRFC3339Nano(t); }

nlohmann::ordered_json TimeJSON(const std::optional<base::ZonedTime>& t) {
  if (!t) return nullptr;
  return TimeJSON(*t);
}

nlohmann::ordered_json StringOrNull(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

base::Status RecordReader::Begin(const nlohmann::json& v, std::string_view what) {
  // Null passes here, but a reader needs an object, so DecodeRecord returns the zero record before
  // it builds one.
  if (v.is_null()) return base::Ok();
  return base::ExpectObject(v, what);
}

void RecordReader::Time(std::string_view key, std::optional<base::ZonedTime>* out) {
  const nlohmann::json* v = base::json_internal::FindLastFold(obj_, key, false);
  if (v == nullptr || !st_) return;
  if (v->is_null()) {
    out->reset();
    return;
  }
  // This check must come before get_ref, which throws when the value is not a string.
  if (!v->is_string()) return keep(typeError(*v, key, "time"));
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return keep(base::Fail(t.error()));
  *out = *t;
}

base::Status RecordReader::typeError(const nlohmann::json& v, std::string_view key,
                                     std::string_view want) {
  return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                        std::string(key) + " of type " + std::string(want),
                    std::string(base::kJSONType));
}

}  // namespace dovrel::dovrelapi
