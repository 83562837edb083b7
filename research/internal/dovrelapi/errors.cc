/*
 * Turns an API error and its enclosing body into JSON and back. Each type has one field list that
 * serves both directions, so a member added there is written and read alike.
 */
#include "research/internal/dovrelapi/errors.h"

#include "base/json.h"
#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {

const Record& recordOf(const Error*) {
  // details is left out when it has no members. A null is accepted on reading, while an array such
  // as [1] makes the read fail.
  static const Record r("error", {
      {"code", &Error::Code},
      {"message", &Error::Message},
      {"details", &Error::Details, kOmitEmpty | kObjectOnly},
  });
  return r;
}

const Record& recordOf(const ErrorBody*) {
  static const Record r("error body", {{"error", &ErrorBody::error}});
  return r;
}

nlohmann::ordered_json Error::ToJSON() const { return WriteRecord(*this); }

base::Result<Error> Error::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error"); !st) return base::Fail(st.error());
  return ReadRecord<Error>(v);
}

nlohmann::ordered_json ErrorBody::ToJSON() const { return WriteRecord(*this); }

base::Result<ErrorBody> ErrorBody::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error body"); !st) return base::Fail(st.error());
  return ReadRecord<ErrorBody>(v);
}

}  // namespace dovrel::dovrelapi
