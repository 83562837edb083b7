/*
 * Moves structs to and from JSON objects by way of field tables. A Record walks its fields in
 * declared order, adds each field's offset to the struct's address and passes that untyped pointer
 * to the field's FieldType, which casts it back and writes, tests or reads the member. Nested
 * records, lists and maps work through tables of operations and call back into Record, so reading
 * and writing recurse. They build the new value aside and move it in once it is complete. Errors
 * from inside them travel out through readNested, which puts the outer path before the inner one
 * at each level.
 */
#include "base/record.h"

#include "base/json.h"

namespace base {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace record_internal {

namespace {

// Go's words for the kind of a JSON value in a type error: "number 1.5", "string", "bool", ...
std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // The number types land here. If AppendJSON fails, the bare word also replaces whatever it may
    // have added to text.
    default: {
      std::string text = "number ";
      if (!base::AppendJSON(&text, v)) text = "number";
      return text;
    }
  }
}

// path names the value in the payload when it is an element or member inside the field key.
base::Status typeError(const json& v, std::string_view key, std::string_view type, std::string path = "") {
  // found serves the message first and is then moved into the payload, so this order matters.
  // Message and payload differ for a value inside a field: {"env":{"a":1}} gives a message about
  // field env, while the path in the payload is env.a.
  std::string found = kindOf(v);
  std::string msg = "json: cannot unmarshal " + found + " into field " + std::string(key) + " of type " + std::string(type);
  return base::Fail(base::Error(std::move(msg), std::string(base::kJSONType))
                        .WithPayload(base::JSONFieldError{path.empty() ? std::string(key) : std::move(path),
                                                          std::move(found), std::string(type)}));
}

// Types that give null a meaning, such as a reset, pass nullCounts as true so that a null reaches
// them; the others pass false. A nullptr result tells the caller that there is nothing to read and
// the member stays as it is.
const json* find(const json& obj, std::string_view key, bool nullCounts) {
  return base::json_internal::FindLastFold(obj, key, !nullCounts);
}

// Reads v (null or an object) into the record at rec; key names the field in errors, path the
// value itself (key, or an element of it) in their payload, before the inner field's own path.
base::Status readNested(const Record& r, const json& v, std::string_view key, void* rec, std::string path = "") {
  if (path.empty()) path = key;
  // Null is no error and leaves rec as the caller made it, which turns a null list item or map
  // entry into a zero record.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return typeError(v, key, r.name(), path);
  base::Status st = r.Read(v, rec);
  if (st) return st;
  // Only an error that carries a field path is rebuilt; others pass unchanged. Message and code
  // stay the same and the path grows by one level: a failure at n under the path children[1]
  // becomes children[1].n, and a record around that one would put its own field in front.
  const base::JSONFieldError* inner = st.error().As<base::JSONFieldError>();
  if (inner == nullptr) return st;
  return base::Fail(base::Error(st.error().message(), st.error().code())
                        .WithPayload(base::JSONFieldError{path + "." + inner->field, inner->found, inner->want}));
}

// Owns a value made by one of the ops' constructors.
class owned {
 public:
  owned(void* p, void (*destroy)(void*)) : p_(p), destroy_(destroy) {}
  // Runs after a successful moveInto or set as well, so those operations must leave the source
  // object in a state that can still be destroyed.
  ~owned() { destroy_(p_); }
  // Two owners would destroy the same object twice.
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  void* get() const { return p_; }

 private:
  void* p_;
  void (*destroy_)(void*);
};

// A nested record; never empty. It is read into a copy, so that a failure changes nothing.
class recordType final : public FieldType {
 public:
  explicit recordType(const NestedOps& ops) : ops_(ops) {}
  ojson Write(const void* m) const override { return ops_.record().Write(m); }
  bool Empty(const void*) const override { return false; }
  // Record dereferences this for fields flagged kEmbed, so that flag belongs only on a plain
  // nested record, the one type here that overrides Nested.
  const Record* Nested() const override { return &ops_.record(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, false);
    if (v == nullptr) return base::Ok();
    // Starts from a copy of the current value, not from a blank record, so that members the JSON
    // leaves out keep what they hold.
    owned tmp(ops_.clone(m), ops_.destroy);
    if (base::Status st = readNested(ops_.record(), *v, key, tmp.get()); !st) return st;
    ops_.moveInto(m, tmp.get());
    return base::Ok();
  }

 private:
  // Held by reference in an object that is never freed, so the table behind it must last as long
  // as the process. The same goes for the tables of the optional, list and map types.
  const NestedOps& ops_;
};

// An optional nested record: null when absent, reset by null.
class optionalRecordType final : public FieldType {
 public:
  optionalRecordType(const NestedOps& ops, const OptionalOps& opt) : ops_(ops), opt_(opt) {}
  ojson Write(const void* m) const override {
    const void* t = opt_.get(m);
    if (t == nullptr) return nullptr;
    return ops_.record().Write(t);
  }
  bool Empty(const void* m) const override { return opt_.get(m) == nullptr; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    // Handled before readNested, which would take null as nothing to do and keep the old value.
    if (v->is_null()) {
      opt_.reset(m);
      return base::Ok();
    }
    // clone is given a null pointer when the optional is unset and must then make a fresh record.
    // When it is set, the JSON is read over a copy of the present value.
    owned tmp(ops_.clone(opt_.get(m)), ops_.destroy);
    if (base::Status st = readNested(ops_.record(), *v, key, tmp.get()); !st) return st;
    opt_.set(m, tmp.get());
    return base::Ok();
  }

 private:
  const NestedOps& ops_;
  const OptionalOps& opt_;
};

// A list of nested records: written as [] when empty, cleared by null; a null item is a zero record.
class recordListType final : public FieldType {
 public:
  recordListType(const NestedOps& ops, const ListOps& list) : ops_(ops), list_(list) {}
  ojson Write(const void* m) const override {
    const Record& r = ops_.record();
    // Starts as an array because a default ojson is null, and a list without items would then be
    // written as null instead of [].
    ojson a = ojson::array();
    size_t n = list_.size(m);
    // at takes a mutable pointer because Read fills items through it; Write only looks at them, so
    // casting away const changes nothing.
    for (size_t i = 0; i < n; ++i) a.push_back(r.Write(list_.at(const_cast<void*>(m), i)));
    return a;
  }
  bool Empty(const void* m) const override { return list_.size(m) == 0; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    if (v->is_null()) {
      list_.clear(m);
      return base::Ok();
    }
    const Record& r = ops_.record();
    if (!v->is_array()) return typeError(*v, key, "[]" + std::string(r.name()));
    // Made at full length at once, so that at has an item for each index. The items are new, not
    // copies of the old ones: a list is replaced whole, not merged, and a failure at one item
    // drops them all and keeps the member as it was.
    owned items(list_.make(v->size()), list_.destroy);
    for (size_t i = 0; i < v->size(); ++i) {
      const std::string path = std::string(key) + "[" + std::to_string(i) + "]";
      if (base::Status st = readNested(r, (*v)[i], key, list_.at(items.get(), i), path); !st) return st;
    }
    list_.moveInto(m, items.get());
    return base::Ok();
  }

 private:
  const NestedOps& ops_;
  const ListOps& list_;
};

// A map of nested records keyed as sent: written with its keys in ascending order, cleared by null.
class recordMapType final : public FieldType {
 public:
  recordMapType(const NestedOps& ops, const MapOps& map) : ops_(ops), map_(map) {}
  ojson Write(const void* m) const override {
    // The callback captures nothing and receives only a void pointer, so the record and the output
    // travel in this struct.
    struct ctx {
      const Record& r;
      ojson o;
    } c{ops_.record(), ojson::object()};
    map_.each(m, &c, [](void* p, const std::string& k, const void* t) {
      auto* c = static_cast<ctx*>(p);
      // ojson keeps keys in the order they are added, so sorted output rests on each visiting the
      // map in key order.
      c->o[k] = c->r.Write(t);
    });
    // c.o is a member of a local, not a local itself, so without std::move the return would copy
    // the whole object.
    return std::move(c.o);
  }
  bool Empty(const void* m) const override { return map_.size(m) == 0; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    if (v->is_null()) {
      map_.clear(m);
      return base::Ok();
    }
    const Record& r = ops_.record();
    if (!v->is_object()) return typeError(*v, key, "map[string]" + std::string(r.name()));
    owned items(map_.make(), map_.destroy);
    for (const auto& [k, e] : v->items()) {
      // slot supplies the entry for k before readNested looks at the value, so a null value still
      // leaves an entry behind. In errors the entry is named like by_name.k.
      if (base::Status st = readNested(r, e, key, map_.slot(items.get(), k), std::string(key) + "." + k); !st) return st;
    }
    map_.moveInto(m, items.get());
    return base::Ok();
  }

 private:
  const NestedOps& ops_;
  const MapOps& map_;
};

}  // namespace

// Each is made once per record type and kept for the life of the process.
const FieldType& RecordType(const NestedOps& ops) { return *new recordType(ops); }
const FieldType& OptionalRecordType(const NestedOps& ops, const OptionalOps& opt) {
  return *new optionalRecordType(ops, opt);
}
const FieldType& RecordListType(const NestedOps& ops, const ListOps& list) { return *new recordListType(ops, list); }
const FieldType& RecordMapType(const NestedOps& ops, const MapOps& map) { return *new recordMapType(ops, map); }

}  // namespace record_internal

using record_internal::find;
using record_internal::typeError;

namespace {

// An unchecked cast: M must be the exact type of the member at m. The FieldTypeOf overloads keep
// to this by choosing the FieldType from the member's pointer type.
template <typename M>
const M& as(const void* m) {
  return *static_cast<const M*>(m);
}
template <typename M>
M& as(void* m) {
  return *static_cast<M*>(m);
}

// This and the other scalar types leave the key lookup, the handling of null and the type errors
// to the base getters, and add only the cast to the member's type.
class stringType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return as<std::string>(m); }
  bool Empty(const void* m) const override { return as<std::string>(m).empty(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetString(obj, key, &as<std::string>(m));
  }
};

// For the optional types, empty means unset. An optional that holds "" is not empty, so kOmitEmpty
// still writes it.
class optStringType final : public FieldType {
 public:
  ojson Write(const void* m) const override {
    const auto& o = as<std::optional<std::string>>(m);
    // Both arms are made ojson explicitly; a bare nullptr would be converted to the type of *o and
    // not to a JSON null.
    return o ? ojson(*o) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<std::optional<std::string>>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetString(obj, key, &as<std::optional<std::string>>(m));
  }
};

class boolType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return as<bool>(m); }
  // false counts as empty, so a false member under kOmitEmpty is left out of the output.
  bool Empty(const void* m) const override { return !as<bool>(m); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetBool(obj, key, &as<bool>(m));
  }
};

class optBoolType final : public FieldType {
 public:
  ojson Write(const void* m) const override {
    const auto& o = as<std::optional<bool>>(m);
    return o ? ojson(*o) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<std::optional<bool>>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetBool(obj, key, &as<std::optional<bool>>(m));
  }
};

// int64_t and uint64_t, plain and optional.
template <typename N>
class numberType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return as<N>(m); }
  // Zero counts as empty, so kOmitEmpty drops a plain 0. A member that must tell 0 from unset
  // needs the optional type, where a set 0 is written.
  bool Empty(const void* m) const override { return as<N>(m) == 0; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetInt(obj, key, &as<N>(m));
  }
};

template <typename N>
class optNumberType final : public FieldType {
 public:
  ojson Write(const void* m) const override {
    const auto& o = as<std::optional<N>>(m);
    return o ? ojson(*o) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<std::optional<N>>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetInt(obj, key, &as<std::optional<N>>(m));
  }
};

// An empty vector is written as [], never as null; a member that needs both uses the optional list
// type.
class stringsType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return as<std::vector<std::string>>(m); }
  bool Empty(const void* m) const override { return as<std::vector<std::string>>(m).empty(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    return base::GetStrings(obj, key, &as<std::vector<std::string>>(m));
  }
};

// Bytes, written as standard Base64 with padding; null clears them.
class bytesType final : public FieldType {
 public:
  using bytes = std::vector<uint8_t>;
  ojson Write(const void* m) const override {
    const auto& b = as<bytes>(m);
    return base::BytesJSON(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  bool Empty(const void* m) const override { return as<bytes>(m).empty(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    std::string data;
    // Looked up here first because data starts out empty: without this check an absent key could
    // reach assign and clear the member.
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    if (base::Status st = base::GetBytes(obj, key, &data); !st) return st;
    as<bytes>(m).assign(data.begin(), data.end());
    return base::Ok();
  }
};

// A list that may be absent: null when absent, reset by null.
class optStringsType final : public FieldType {
 public:
  using list = std::optional<std::vector<std::string>>;
  ojson Write(const void* m) const override {
    const auto& o = as<list>(m);
    return o ? ojson(*o) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<list>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    auto& o = as<list>(m);
    // Null has to be caught before GetStrings: it unsets the member, while [] gives a list that is
    // set but empty and is written as [] again.
    if (v->is_null()) {
      o.reset();
      return base::Ok();
    }
    std::vector<std::string> items;
    if (base::Status st = base::GetStrings(obj, key, &items); !st) return st;
    o = std::move(items);
    return base::Ok();
  }
};

// A list of argument lists; a null inner list reads as empty.
class stringListsType final : public FieldType {
 public:
  using lists = std::vector<std::vector<std::string>>;
  ojson Write(const void* m) const override {
    ojson a = ojson::array();
    for (const auto& l : as<lists>(m)) a.push_back(l);
    return a;
  }
  bool Empty(const void* m) const override { return as<lists>(m).empty(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    if (v->is_null()) {
      as<lists>(m).clear();
      return base::Ok();
    }
    if (!v->is_array()) return typeError(*v, key, "[][]string");
    lists out;
    for (const json& e : *v) {
      // Taken before emplace_back, while out.size() is still the index of e: for the second list
      // it is 1, giving before[1]. One line later it would be off by one.
      const std::string at = std::string(key) + "[" + std::to_string(out.size()) + "]";
      std::vector<std::string>& l = out.emplace_back();
      // The empty list just added already stands for the null, which also keeps the indexes of
      // later lists right.
      if (e.is_null()) continue;
      if (!e.is_array()) return typeError(e, key, "[]string", at);
      for (const json& s : e) {
        // A null inside an inner list is refused here, unlike a null list. Each earlier string was
        // pushed, so l.size() is the index of s, and [[1]] fails at before[0][0].
        if (!s.is_string()) return typeError(s, key, "string", at + "[" + std::to_string(l.size()) + "]");
        l.push_back(s.get<std::string>());
      }
    }
    as<lists>(m) = std::move(out);
    return base::Ok();
  }
};

// A map of texts: written with its keys in ascending order; a null value reads as "".
class stringMapType final : public FieldType {
 public:
  using map = std::map<std::string, std::string>;
  ojson Write(const void* m) const override {
    ojson o = ojson::object();
    // std::map iterates in key order and ojson keeps the order of insertion; together they give
    // the sorted output.
    for (const auto& [k, v] : as<map>(m)) o[k] = v;
    return o;
  }
  bool Empty(const void* m) const override { return as<map>(m).empty(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    if (v->is_null()) {
      as<map>(m).clear();
      return base::Ok();
    }
    if (!v->is_object()) return typeError(*v, key, "map[string]string");
    // Replaces the member whole on success, so old keys that the JSON lacks are gone afterwards. A
    // bad value returns early and leaves the old map untouched.
    map out;
    for (const auto& [k, e] : v->items()) {
      if (e.is_null()) {
        out[k] = "";
      } else if (e.is_string()) {
        out[k] = e.get<std::string>();
      } else {
        return typeError(e, key, "string", std::string(key) + "." + k);
      }
    }
    as<map>(m) = std::move(out);
    return base::Ok();
  }
};

// Two kinds of failure: a value that is not a string gives a type error naming the field, while a
// string that is no RFC 3339 time gives the parser's own error. The type error is wrapped again
// because typeError returns a Status and not a Result.
base::Result<base::ZonedTime> parseTime(const json& v, std::string_view key) {
  if (!v.is_string()) return base::Fail(typeError(v, key, "time").error());
  return base::ParseRFC3339(v.get_ref<const std::string&>());
}

// A time that keeps the offset it was read with.
class zonedTimeType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return base::FormatRFC3339Nano(as<base::ZonedTime>(m)); }
  // A plain time is never empty, not even the zero time, so kOmitEmpty and kNullIfEmpty have no
  // effect on it.
  bool Empty(const void*) const override { return false; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    // Nulls are to be passed over here, since parseTime would refuse one as a type error.
    const json* v = find(obj, key, false);
    if (v == nullptr) return base::Ok();
    auto t = parseTime(*v, key);
    if (!t) return base::Fail(t.error());
    as<base::ZonedTime>(m) = *t;
    return base::Ok();
  }
};

class optZonedTimeType final : public FieldType {
 public:
  ojson Write(const void* m) const override {
    const auto& o = as<std::optional<base::ZonedTime>>(m);
    return o ? ojson(base::FormatRFC3339Nano(*o)) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<std::optional<base::ZonedTime>>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    auto& o = as<std::optional<base::ZonedTime>>(m);
    if (v->is_null()) {
      o.reset();
      return base::Ok();
    }
    auto t = parseTime(*v, key);
    if (!t) return base::Fail(t.error());
    o = *t;
    return base::Ok();
  }
};

// A time written in UTC, or with the local offset.
template <base::Zone zone>
class timeType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return base::FormatRFC3339Nano(as<base::Time>(m), zone); }
  bool Empty(const void*) const override { return false; }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, false);
    if (v == nullptr) return base::Ok();
    auto t = parseTime(*v, key);
    if (!t) return base::Fail(t.error());
    // Only the instant is kept and the offset is dropped: 10:00:00+08:00 is written back in UTC as
    // 02:00:00Z.
    as<base::Time>(m) = t->time;
    return base::Ok();
  }
};

// The zone is a template argument, so the UTC and local forms are separate classes, each with its
// own instance from one().
template <base::Zone zone>
class optTimeType final : public FieldType {
 public:
  ojson Write(const void* m) const override {
    const auto& o = as<std::optional<base::Time>>(m);
    return o ? ojson(base::FormatRFC3339Nano(*o, zone)) : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<std::optional<base::Time>>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    auto& o = as<std::optional<base::Time>>(m);
    if (v->is_null()) {
      o.reset();
      return base::Ok();
    }
    auto t = parseTime(*v, key);
    if (!t) return base::Fail(t.error());
    o = t->time;
    return base::Ok();
  }
};

// Any JSON value, kept as sent; kObjectOnly asks for an object.
class jsonType final : public FieldType {
 public:
  ojson Write(const void* m) const override { return as<ojson>(m); }
  bool Empty(const void* m) const override { return base::IsEmptyJSON(as<ojson>(m)); }
  base::Status Read(const json& obj, std::string_view key, unsigned flags, void* m) const override {
    const json* v = find(obj, key, false);
    if (v == nullptr) return base::Ok();
    if ((flags & kObjectOnly) && !v->is_object()) return typeError(*v, key, "object");
    // json holds object keys sorted, so the copy has them in that order, whatever order the text
    // had.
    as<ojson>(m) = ojson(*v);
    return base::Ok();
  }
};

// A JSON value that may be absent; a present null is a value (a patch member that clears).
class optJSONType final : public FieldType {
 public:
  using opt = std::optional<ojson>;
  ojson Write(const void* m) const override {
    const auto& o = as<opt>(m);
    // Unset and a stored null are both written as null here; they differ only under kOmitEmpty,
    // which drops the unset one and keeps the null.
    return o ? *o : ojson(nullptr);
  }
  bool Empty(const void* m) const override { return !as<opt>(m).has_value(); }
  base::Status Read(const json& obj, std::string_view key, unsigned flags, void* m) const override {
    const json* v = find(obj, key, true);
    if (v == nullptr) return base::Ok();
    // Null passes even when an object is asked for, and is stored as a set optional holding a JSON
    // null.
    if ((flags & kObjectOnly) && !v->is_object() && !v->is_null()) return typeError(*v, key, "object");
    as<opt>(m) = ojson(*v);
    return base::Ok();
  }
};

// One shared instance per type, made on first use. The objects hold no data, and their addresses
// identify the type, which LocalZone depends on.
template <typename T>
const FieldType& one() {
  static const T t;
  return t;
}

}  // namespace

// The pointer only selects the overload by its type; its value is not used, so it need not point
// to a member.
const FieldType& FieldTypeOf(const std::string*) { return one<stringType>(); }
const FieldType& FieldTypeOf(const std::optional<std::string>*) { return one<optStringType>(); }
const FieldType& FieldTypeOf(const bool*) { return one<boolType>(); }
const FieldType& FieldTypeOf(const std::optional<bool>*) { return one<optBoolType>(); }
const FieldType& FieldTypeOf(const int*) { return one<numberType<int>>(); }
const FieldType& FieldTypeOf(const int64_t*) { return one<numberType<int64_t>>(); }
const FieldType& FieldTypeOf(const std::optional<int64_t>*) { return one<optNumberType<int64_t>>(); }
const FieldType& FieldTypeOf(const uint64_t*) { return one<numberType<uint64_t>>(); }
const FieldType& FieldTypeOf(const std::optional<uint64_t>*) { return one<optNumberType<uint64_t>>(); }
const FieldType& FieldTypeOf(const std::vector<std::string>*) { return one<stringsType>(); }
const FieldType& FieldTypeOf(const std::vector<uint8_t>*) { return one<bytesType>(); }
const FieldType& FieldTypeOf(const std::optional<std::vector<std::string>>*) { return one<optStringsType>(); }
const FieldType& FieldTypeOf(const std::vector<std::vector<std::string>>*) { return one<stringListsType>(); }
const FieldType& FieldTypeOf(const std::map<std::string, std::string>*) { return one<stringMapType>(); }
const FieldType& FieldTypeOf(const base::ZonedTime*) { return one<zonedTimeType>(); }
const FieldType& FieldTypeOf(const std::optional<base::ZonedTime>*) { return one<optZonedTimeType>(); }
// A base::Time is written in UTC unless LocalZone swaps the type.
const FieldType& FieldTypeOf(const base::Time*) { return one<timeType<base::Zone::kUTC>>(); }
const FieldType& FieldTypeOf(const std::optional<base::Time>*) {
  return one<optTimeType<base::Zone::kUTC>>();
}

// Recognises the two UTC types by the address of their shared instance and returns the local
// counterpart. Other types come back unchanged, among them ZonedTime, which has an offset of its
// own.
const FieldType& record_internal::LocalZone(const FieldType& t) {
  if (&t == &one<timeType<base::Zone::kUTC>>()) return one<timeType<base::Zone::kLocal>>();
  if (&t == &one<optTimeType<base::Zone::kUTC>>()) return one<optTimeType<base::Zone::kLocal>>();
  return t;
}
const FieldType& FieldTypeOf(const ojson*) { return one<jsonType>(); }
const FieldType& FieldTypeOf(const std::optional<ojson>*) { return one<optJSONType>(); }

ojson Record::Write(const void* rec) const {
  ojson out = ojson::object();
  const char* p = static_cast<const char*>(rec);
  for (const Field& f : fields_) {
    const void* m = p + f.offset;
    // An embedded record's members are lifted into out, so they sit beside the outer keys. If a
    // key is already there, its value is replaced and its position stays.
    if (f.flags & kEmbed) {
      ojson inner = f.type->Nested()->Write(m);
      for (auto& [k, v] : inner.items()) out[k] = std::move(v);
      continue;
    }
    // Empty is asked only when a flag depends on it. With both flags set, kOmitEmpty wins, as its
    // check comes first.
    bool empty = (f.flags & (kOmitEmpty | kNullIfEmpty)) != 0 && f.type->Empty(m);
    if (empty && (f.flags & kOmitEmpty)) continue;
    std::string key(f.key);
    if (empty) {
      out[key] = nullptr;
    } else {
      out[key] = f.type->Write(m);
    }
  }
  return out;
}

// Loops over the fields and not over the JSON, so keys without a field are ignored. When a field
// fails, the fields before it keep their new values; a caller that needs all or nothing must read
// into a copy, as recordType does.
base::Status Record::Read(const json& obj, void* rec) const {
  // Null reads as nothing to change, so rec keeps its values or defaults.
  if (obj.is_null()) return base::Ok();
  if (base::Status st = base::ExpectObject(obj, name_); !st) return st;
  char* p = static_cast<char*>(rec);
  for (const Field& f : fields_) {
    // An embedded record reads from the same obj, because its keys sit beside the outer ones. It
    // bypasses readNested, so its error paths get no prefix.
    base::Status st = (f.flags & kEmbed) ? f.type->Nested()->Read(obj, p + f.offset)
                                         : f.type->Read(obj, f.key, f.flags, p + f.offset);
    // For a kTolerant field the error is dropped and the loop goes on with the next field.
    if (!st && !(f.flags & kTolerant)) return st;
  }
  return base::Ok();
}

}  // namespace base
