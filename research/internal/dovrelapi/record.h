// Records described once: one field list per record drives both its JSON writer and its reader.
//
// A record is a plain struct. Its description is a function found by argument-dependent lookup,
//
//   const Record& recordOf(const WorkCopy*) {
//     static const Record r("WorkCopy", {
//         {"id", &WorkCopy::id},
//         {"agent_id", &WorkCopy::agent_id},           // an optional: null when absent
//         {"issue", &WorkCopy::issue, kOmitEmpty},     // left out when absent
//     });
//     return r;
//   }
//
// and ToJSON/<Record>FromJSON are one line each over WriteRecord and ReadRecord. The field list
// is the only place that names the record's keys.
//
// Writing: members in the listed order. kOmitEmpty leaves a member out when it is empty (Go's
// omitempty: "", 0, false, an empty list or map, an optional that holds nothing; a set optional
// is written even when its value is empty; nested records and plain times are never empty).
// kNullIfEmpty writes null for an empty member. An optional that holds nothing is written as
// null unless kOmitEmpty says otherwise. Maps go out with their keys in ascending order. Times:
// base::ZonedTime keeps the offset it was read with (platform records); base::Time is written in
// UTC (holder records); both with as many fraction digits as needed.
//
// Reading follows Go's rules for struct fields: keys match ignoring case, unknown keys are
// ignored, null leaves a plain member (string, number, bool, time, nested record) as it was and
// resets an optional, list or map; a value of the wrong type is an error that names the field
// ("json: cannot unmarshal string into field ahead of type int64"). A field marked kTolerant
// keeps its value instead of failing when the value does not fit. A record read from null is the
// zero record; anything else that is not an object fails.
//
// Member types: std::string, bool, int64_t, uint64_t, std::vector<std::string>,
// std::map<std::string, std::string>, base::ZonedTime, base::Time, nlohmann::ordered_json (any
// value; kObjectOnly asks for an object), a described record, and std::optional, std::vector and
// std::map<std::string, ·> of described records; std::optional of the scalars.
//
// The machinery is a table of byte offsets and shared field types, so a record costs one static
// table; a record type that is nested in another adds a few plain functions (make, copy, reach
// into its containers). Everything that touches JSON is compiled once, in record.cc. Descriptions
// are built once, on first use, and are read-only afterwards: safe on any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::dovrelapi {

class Record;

// How a field is written and read; flags combine with |.
enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,    // left out when empty
  kNullIfEmpty = 1u << 1,  // written as null when empty
  kTolerant = 1u << 2,     // a value of the wrong type leaves the member as it was
  kObjectOnly = 1u << 3,   // a JSON member must be an object (or null)
};

// How one member type is written and read. One instance per member type, shared by every field
// of that type; the members are reached through untyped pointers computed from the field's offset.
class FieldType {
 public:
  virtual ~FieldType() = default;
  // Returns the member as JSON.
  virtual nlohmann::ordered_json Write(const void* member) const = 0;
  // Returns true iff the member counts as empty for kOmitEmpty and kNullIfEmpty.
  virtual bool Empty(const void* member) const = 0;
  // Reads the member named key of obj (an object) into *member, by the rules above. On failure
  // the member is left as it was.
  virtual base::Status Read(const nlohmann::json& obj, std::string_view key, unsigned flags,
                            void* member) const = 0;
};

// The field types of the scalar members; chosen by overload on the member's type.
const FieldType& FieldTypeOf(const std::string*);
const FieldType& FieldTypeOf(const std::optional<std::string>*);
const FieldType& FieldTypeOf(const bool*);
const FieldType& FieldTypeOf(const std::optional<bool>*);
const FieldType& FieldTypeOf(const int64_t*);
const FieldType& FieldTypeOf(const std::optional<int64_t>*);
const FieldType& FieldTypeOf(const uint64_t*);
const FieldType& FieldTypeOf(const std::optional<uint64_t>*);
const FieldType& FieldTypeOf(const std::vector<std::string>*);
const FieldType& FieldTypeOf(const std::map<std::string, std::string>*);
const FieldType& FieldTypeOf(const base::ZonedTime*);
const FieldType& FieldTypeOf(const std::optional<base::ZonedTime>*);
const FieldType& FieldTypeOf(const base::Time*);
const FieldType& FieldTypeOf(const std::optional<base::Time>*);
const FieldType& FieldTypeOf(const nlohmann::ordered_json*);

// A struct with a description: recordOf(const T*) is found by argument-dependent lookup.
template <typename T>
concept Described = requires(const T* p) {
  { recordOf(p) } -> std::same_as<const Record&>;
};

struct Field;

// The description of one record: its name (for messages) and its fields in wire order.
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field> fields);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string_view name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }

  // Returns the record at rec as JSON, members in wire order.
  nlohmann::ordered_json Write(const void* rec) const;
  // Reads the members of obj into the record at rec (obj must be an object or null); stops at
  // the first failure.
  base::Status Read(const nlohmann::json& obj, void* rec) const;

 private:
  std::string_view name_;
  std::vector<Field> fields_;
};

namespace record_internal {

// What the nested field types need of a record type T, as plain functions: making, copying and
// moving a T, and reaching into std::optional<T>, std::vector<T> or std::map<std::string, T>.
// Only these few lines are made per record type, and only for the containers a record uses;
// everything that touches JSON is in record.cc.
struct NestedOps {
  const Record& (*record)();
  void* (*clone)(const void* t);           // new T(*t), or new T{} when t is null
  void (*moveInto)(void* dst, void* src);  // *dst = std::move(*src)
  void (*destroy)(void* t);
};
struct OptionalOps {
  const void* (*get)(const void* o);  // the value, or null when empty
  void (*set)(void* o, void* t);      // o = std::move(*t)
  void (*reset)(void* o);
};
struct ListOps {
  size_t (*size)(const void* l);
  void* (*at)(void* l, size_t i);
  void* (*make)(size_t n);  // new std::vector<T>(n)
  void (*moveInto)(void* dst, void* src);
  void (*destroy)(void* l);
  void (*clear)(void* l);
};
struct MapOps {
  size_t (*size)(const void* m);
  void (*each)(const void* m, void* ctx, void (*fn)(void* ctx, const std::string& key, const void* t));
  void* (*make)();
  void* (*slot)(void* m, const std::string& key);  // &(*m)[key]
  void (*moveInto)(void* dst, void* src);
  void (*destroy)(void* m);
  void (*clear)(void* m);
};

template <typename T>
const NestedOps& OpsOf() {
  static const NestedOps ops{
      .record = []() -> const Record& { return recordOf(static_cast<const T*>(nullptr)); },
      .clone = [](const void* t) -> void* { return t ? new T(*static_cast<const T*>(t)) : new T{}; },
      .moveInto = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); },
      .destroy = [](void* t) { delete static_cast<T*>(t); },
  };
  return ops;
}

template <typename T>
const OptionalOps& OptionalOpsOf() {
  using O = std::optional<T>;
  static const OptionalOps ops{
      .get = [](const void* o) -> const void* {
        const O& opt = *static_cast<const O*>(o);
        return opt ? &*opt : nullptr;
      },
      .set = [](void* o, void* t) { *static_cast<O*>(o) = std::move(*static_cast<T*>(t)); },
      .reset = [](void* o) { static_cast<O*>(o)->reset(); },
  };
  return ops;
}

template <typename T>
const ListOps& ListOpsOf() {
  using L = std::vector<T>;
  static const ListOps ops{
      .size = [](const void* l) { return static_cast<const L*>(l)->size(); },
      .at = [](void* l, size_t i) -> void* { return &(*static_cast<L*>(l))[i]; },
      .make = [](size_t n) -> void* { return new L(n); },
      .moveInto = [](void* d, void* s) { *static_cast<L*>(d) = std::move(*static_cast<L*>(s)); },
      .destroy = [](void* l) { delete static_cast<L*>(l); },
      .clear = [](void* l) { static_cast<L*>(l)->clear(); },
  };
  return ops;
}

template <typename T>
const MapOps& MapOpsOf() {
  using M = std::map<std::string, T>;
  static const MapOps ops{
      .size = [](const void* m) { return static_cast<const M*>(m)->size(); },
      .each =
          [](const void* m, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
            for (const auto& [k, t] : *static_cast<const M*>(m)) fn(ctx, k, &t);
          },
      .make = []() -> void* { return new M(); },
      .slot = [](void* m, const std::string& k) -> void* { return &(*static_cast<M*>(m))[k]; },
      .moveInto = [](void* d, void* s) { *static_cast<M*>(d) = std::move(*static_cast<M*>(s)); },
      .destroy = [](void* m) { delete static_cast<M*>(m); },
      .clear = [](void* m) { static_cast<M*>(m)->clear(); },
  };
  return ops;
}

// The field types of a nested record, and of std::optional, std::vector and std::map of one.
const FieldType& RecordType(const NestedOps& ops);
const FieldType& OptionalRecordType(const NestedOps& ops, const OptionalOps& opt);
const FieldType& RecordListType(const NestedOps& ops, const ListOps& list);
const FieldType& RecordMapType(const NestedOps& ops, const MapOps& map);

// Returns the byte offset of a member inside T, measured on one default-made T.
template <typename T, typename M>
size_t OffsetOf(M T::*member) {
  static const T probe{};
  return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                             reinterpret_cast<const char*>(&probe));
}

}  // namespace record_internal

template <Described T>
const FieldType& FieldTypeOf(const T*) {
  static const FieldType& t = record_internal::RecordType(record_internal::OpsOf<T>());
  return t;
}
template <Described T>
const FieldType& FieldTypeOf(const std::optional<T>*) {
  static const FieldType& t = record_internal::OptionalRecordType(record_internal::OpsOf<T>(), record_internal::OptionalOpsOf<T>());
  return t;
}
template <Described T>
const FieldType& FieldTypeOf(const std::vector<T>*) {
  static const FieldType& t = record_internal::RecordListType(record_internal::OpsOf<T>(), record_internal::ListOpsOf<T>());
  return t;
}
template <Described T>
const FieldType& FieldTypeOf(const std::map<std::string, T>*) {
  static const FieldType& t = record_internal::RecordMapType(record_internal::OpsOf<T>(), record_internal::MapOpsOf<T>());
  return t;
}

// One member of a record: its key, where it lies and how it is written and read.
struct Field {
  template <typename T, typename M>
  Field(std::string_view key, M T::*member, unsigned flags = 0)
      : key(key),
        offset(record_internal::OffsetOf(member)),
        type(&FieldTypeOf(static_cast<const M*>(nullptr))),
        flags(flags) {}

  std::string_view key;  // a literal: the description never outlives it
  size_t offset;
  const FieldType* type;
  unsigned flags;
};

inline Record::Record(std::string_view name, std::initializer_list<Field> fields)
    : name_(name), fields_(fields) {}

// Returns a described record as JSON, members in wire order.
template <Described T>
nlohmann::ordered_json WriteRecord(const T& rec) {
  return recordOf(&rec).Write(&rec);
}

// Reads the members of v into *rec, which keeps what v does not set (Go's json.Unmarshal into an
// existing value). v must be an object or null (null changes nothing). On failure the members
// read before the failing one keep their new values.
template <Described T>
base::Status ReadRecordInto(const nlohmann::json& v, T* rec) {
  return recordOf(static_cast<const T*>(rec)).Read(v, rec);
}

// Returns the record decoded from v, starting from T's defaults; v must be an object or null.
template <Described T>
base::Result<T> ReadRecord(const nlohmann::json& v) {
  T out{};
  if (base::Status st = ReadRecordInto(v, &out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace dovrel::dovrelapi
