#include "research/internal/dovrelapi/errors.h"

#include "base/json.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

const base::Record& recordOf(const Error*) {
  static const base::Record r("error", {
      {"code", &Error::Code},
      {"message", &Error::Message},
      {"details", &Error::Details, base::kOmitEmpty | base::kObjectOnly},
  });
  return r;
}

const base::Record& recordOf(const ErrorBody*) {
  static const base::Record r("error body", {{"error", &ErrorBody::error}});
  return r;
}

nlohmann::ordered_json Error::ToJSON() const { return base::WriteRecord(*this); }

base::Result<Error> Error::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error"); !st) return base::Fail(st.error());
  return base::ReadRecord<Error>(v);
}

nlohmann::ordered_json ErrorBody::ToJSON() const { return base::WriteRecord(*this); }

base::Result<ErrorBody> ErrorBody::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error body"); !st) return base::Fail(st.error());
  return base::ReadRecord<ErrorBody>(v);
}

}  // namespace dovrel::dovrelapi
