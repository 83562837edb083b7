// Reading and writing the platform's records, with the peers' JSON rules.
//
// RecordReader reads the members of one JSON object into a record's fields: keys match ignoring
// case, an absent member or null leaves a plain field as it was (null resets an optional one),
// unknown keys are ignored and a value of the wrong type is an error. It keeps the first error, so
// a decoder reads every field and checks status() once at the end.
//
// Times are kept with the offset they were read with, so a record passed on is written back as the
// platform wrote it.
//
// Internal to dovrelapi. Plain values; use one RecordReader on one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace dovrel::dovrelapi {

// Returns a time as the platform writes it (RFC 3339, fraction as needed, its own offset).
nlohmann::ordered_json TimeJSON(const base::ZonedTime& t);
// Returns the time, or null when there is none.
nlohmann::ordered_json TimeJSON(const std::optional<base::ZonedTime>& t);
// Returns the text, or null when there is none.
nlohmann::ordered_json StringOrNull(const std::optional<std::string>& s);

class RecordReader {
 public:
  // Reads from obj, which must be an object (check with Begin first).
  explicit RecordReader(const nlohmann::json& obj) : obj_(obj) {}

  // Returns an error unless v is an object or null (null decodes to the zero record); what names
  // the record in the message.
  static base::Status Begin(const nlohmann::json& v, std::string_view what);

  void String(std::string_view key, std::string* out) { keep(base::GetString(obj_, key, out)); }
  void String(std::string_view key, std::optional<std::string>* out) {
    keep(base::GetString(obj_, key, out));
  }
  void Bool(std::string_view key, bool* out) { keep(base::GetBool(obj_, key, out)); }
  void Int(std::string_view key, int64_t* out) { keep(base::GetInt(obj_, key, out)); }
  void Strings(std::string_view key, std::vector<std::string>* out) {
    keep(base::GetStrings(obj_, key, out));
  }

  // Reads an RFC 3339 time; null resets it.
  void Time(std::string_view key, std::optional<base::ZonedTime>* out);

  // Reads a nested record with from(json) -> Result<T>.
  template <typename T, typename F>
  void Record(std::string_view key, T* out, F from) {
    const nlohmann::json* v = base::FindKeyFold(obj_, key);
    if (v == nullptr || !st_) return;
    auto r = from(*v);
    if (!r) return keep(base::Fail(r.error()));
    *out = std::move(*r);
  }

  // Reads a nested record into an optional, which null resets.
  template <typename T, typename F>
  void Record(std::string_view key, std::optional<T>* out, F from) {
    const nlohmann::json* v = base::json_internal::FindLastFold(obj_, key, false);
    if (v == nullptr || !st_) return;
    if (v->is_null()) {
      out->reset();
      return;
    }
    auto r = from(*v);
    if (!r) return keep(base::Fail(r.error()));
    *out = std::move(*r);
  }

  // Reads a list of records; null clears the list (it stays absent for Normalize to fill).
  template <typename T, typename F>
  void List(std::string_view key, std::vector<T>* out, F from) {
    const nlohmann::json* v = base::json_internal::FindLastFold(obj_, key, false);
    if (v == nullptr || !st_) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_array()) return keep(typeError(*v, key, "list"));
    std::vector<T> items;
    for (const auto& e : *v) {
      auto r = from(e);
      if (!r) return keep(base::Fail(r.error()));
      items.push_back(std::move(*r));
    }
    *out = std::move(items);
  }

  // Reads a map of records keyed exactly as sent; null clears it.
  template <typename T, typename F>
  void Map(std::string_view key, std::map<std::string, T>* out, F from) {
    const nlohmann::json* v = base::json_internal::FindLastFold(obj_, key, false);
    if (v == nullptr || !st_) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_object()) return keep(typeError(*v, key, "map"));
    std::map<std::string, T> items;
    for (const auto& [k, e] : v->items()) {
      auto r = from(e);
      if (!r) return keep(base::Fail(r.error()));
      items[k] = std::move(*r);
    }
    *out = std::move(items);
  }

  // Returns the first failure, or success.
  const base::Status& status() const { return st_; }

 private:
  void keep(base::Status s) {
    if (st_ && !s) st_ = std::move(s);
  }
  static base::Status typeError(const nlohmann::json& v, std::string_view key, std::string_view want);

  const nlohmann::json& obj_;
  base::Status st_;  // the first failure
};

// Decodes a record from v with fill(reader, record); v must be an object or null.
template <typename T, typename F>
base::Result<T> DecodeRecord(const nlohmann::json& v, std::string_view what, F fill) {
  if (auto s = RecordReader::Begin(v, what); !s) return base::Fail(s.error());
  T out{};
  if (v.is_null()) return out;
  RecordReader r(v);
  fill(r, out);
  if (!r.status()) return base::Fail(r.status().error());
  return out;
}

}  // namespace dovrel::dovrelapi
