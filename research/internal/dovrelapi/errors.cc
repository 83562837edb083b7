#include "research/internal/dovrelapi/errors.h"

#include "base/json.h"

namespace dovrel::dovrelapi {

nlohmann::ordered_json Error::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = Code;
  out["message"] = Message;
  base::SetOmitEmpty(out, "details", Details);
  return out;
}

base::Result<Error> Error::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error"); !st) return base::Fail(st.error());
  Error e;
  if (base::Status st = base::GetString(v, "code", &e.Code); !st) return base::Fail(st.error());
  if (base::Status st = base::GetString(v, "message", &e.Message); !st) return base::Fail(st.error());
  if (const nlohmann::json* d = base::FindKeyFold(v, "details")) {
    if (!d->is_object()) return base::Fail("error details are not an object", std::string(base::kJSONType));
    e.Details = nlohmann::ordered_json(*d);
  }
  return e;
}

nlohmann::ordered_json ErrorBody::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = error.ToJSON();
  return out;
}

base::Result<ErrorBody> ErrorBody::FromJSON(const nlohmann::json& v) {
  if (base::Status st = base::ExpectObject(v, "error body"); !st) return base::Fail(st.error());
  ErrorBody body;
  if (const nlohmann::json* e = base::FindKeyFold(v, "error")) {
    base::Result<Error> err = Error::FromJSON(*e);
    if (!err) return base::Fail(err.error());
    body.error = std::move(*err);
  }
  return body;
}

}  // namespace dovrel::dovrelapi
