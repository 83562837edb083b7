/*
 * Looks up members of a parsed JSON object by folded key and turns them into C++ values or field
 * errors. Every getter here starts from FindLastFold, directly or through FindKeyFold, and that
 * choice decides what null does: plain scalars skip it, while the other forms see it and reset,
 * clear or copy. Getters that can fail convert first and assign *out last. Wrong types are
 * reported through TypeError, which takes its wording from KindOf. Numbers may be native nodes or
 * kept literal text, so the numeric paths handle both. The template bodies live here and are
 * instantiated at the end.
 */
#include <charconv>
#include <system_error>

#include <utf8proc.h>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/random.h"

namespace base {
namespace {

using json_internal::DecodeRune;

// Returns the key folded as Go folds keys when matching struct fields: ASCII letters upper-cased,
// other characters mapped to their upper case.
void FoldKey(std::string_view s, std::u32string* out) {
  // Callers reuse one buffer across many keys, so without this the fold would be appended to the
  // previous key's.
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out->push_back((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    // DecodeRune sets size to 1 on invalid input, so the loop still advances and each bad byte
    // yields its own U+FFFD. The bytes C3 28 fold to U+FFFD followed by '('.
    size_t size;
    int32_t r = DecodeRune(p + i, s.size() - i, &size);
    out->push_back(r < 0 ? 0xFFFD : utf8proc_toupper(r));
    i += size;
  }
}

// Requires a and b to have the same length and hold only ASCII, since b is indexed by a's size.
// Only letters are shifted: clearing the case bit of every byte would wrongly make '{' (0x7B)
// equal to '[' (0x5B).
bool EqualASCIIFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Returns the kind of JSON value v is written as, in Go's words, with the text of a number.
template <typename J>
std::string KindOf(const J& v) {
  // The switch covers value nodes as they would be written, so a binary node is described by its
  // JSON form and not as binary.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: {
      auto raw = RawJSONText(v);
      if (!raw) return "string";  // bytes go out as Base64 text
      size_t i = raw->find_first_not_of(" \t\r\n");
      // Blank raw text counts as null, matching how empty raw text is written. That is also the
      // one case where i is npos, so the substr in the default branch always gets a real position.
      char c = i == std::string_view::npos ? 'n' : (*raw)[i];
      switch (c) {
        case 'n': return "null";
        case 't': case 'f': return "bool";
        case '"': return "string";
        case '[': return "array";
        case '{': return "object";
        default: return "number " + std::string(raw->substr(i));
      }
    }
    // Native numbers land here and are printed by the writer, giving for example "number 1.5". NaN
    // and infinities cannot be written, so they are reported as a bare "number".
    default: {
      std::string text = "number ";
      if (!AppendJSON(&text, v)) text = "number";
      return text;
    }
  }
}

// Returns the error for a value of the wrong type for a field; path names it in the payload when
// the value is an element of the field rather than the field itself.
template <typename J>
Error TypeError(const J& v, std::string_view key, std::string_view type, std::string path = "") {
  std::string found = KindOf(v);
  // The message must be built before found is moved into the payload. It names the field by key
  // even when path is given; only the payload carries the path.
  std::string msg = "json: cannot unmarshal " + found + " into field " + std::string(key) +
                    " of type " + std::string(type);
  return Error(std::move(msg), std::string(kJSONType))
      .WithPayload(JSONFieldError{path.empty() ? std::string(key) : std::move(path), std::move(found), std::string(type)});
}

// Returns the literal text of a number node read with keep_number_text.
template <typename J>
std::optional<std::string_view> NumberText(const J& v) {
  auto raw = RawJSONText(v);
  // Only the first character is tested, which is enough to tell a number from other raw JSON.
  // Callers must still check that the whole text was consumed.
  if (!raw || raw->empty()) return std::nullopt;
  char c = (*raw)[0];
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return raw;
}

}  // namespace

namespace json_internal {

template <JSONValue J>
const J* FindLastFold(const J& obj, std::string_view key, bool skip_null) {
  // A value that is not an object looks the same as a missing member, so the getters succeed on it
  // without reading anything. Call ExpectObject first where that matters.
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.template get_ref<const typename J::object_t&>();
  const J* found = nullptr;
  const bool ascii = IsASCII(key);
  std::u32string folded_key, folded;
  if (!ascii) FoldKey(key, &folded_key);
  // The loop runs to the end because a later match replaces an earlier one, in the object's own
  // iteration order. For an ordered_json {"id":1,"ID":null}, skip_null decides between the 1 and
  // the null.
  for (const auto& [k, v] : m) {
    if (skip_null && v.is_null()) continue;
    bool match;
    if (ascii && IsASCII(k)) {
      match = k.size() == key.size() && EqualASCIIFold(k, key);
    } else {
      // An ASCII key is folded only once a non-ASCII member turns up, and then kept for the rest
      // of the loop. The slow path is needed because such a member can still match: U+017F
      // upper-cases to 'S', so "ſize" matches "size" although their byte lengths differ.
      if (folded_key.empty()) FoldKey(key, &folded_key);
      FoldKey(k, &folded);
      match = folded == folded_key;
    }
    if (match) found = &v;
  }
  return found;
}

template <JSONValue J>
Result<int64_t> SignedFrom(const J& v, std::string_view key, std::string_view type, int64_t min,
                           int64_t max) {
  int64_t n;
  // is_number_integer is also true for unsigned nodes, so they are excluded here and range-checked
  // below before the cast.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.template get<int64_t>();
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    // Compared while still unsigned: 18446744073709551615 cast to int64_t first would become -1
    // and pass the lower bound.
    if (u > static_cast<uint64_t>(max)) return Fail(TypeError(v, key, type));
    n = static_cast<int64_t>(u);
  } else if (auto text = NumberText(v)) {
    // from_chars stops at the first character that is no digit, so 1.5 and 1e3 leave r.ptr short
    // of the end and are refused. Values beyond int64_t set r.ec.
    auto r = std::from_chars(text->data(), text->data() + text->size(), n);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) {
      return Fail(TypeError(v, key, type));
    }
  } else {
    return Fail(TypeError(v, key, type));
  }
  // Narrows to the target type: for int8, -129 fits n but is below min and fails here.
  if (n < min || n > max) return Fail(TypeError(v, key, type));
  return n;
}

template <JSONValue J>
Result<uint64_t> UnsignedFrom(const J& v, std::string_view key, std::string_view type,
                              uint64_t max) {
  uint64_t n;
  if (v.is_number_unsigned()) {
    n = v.template get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t s = v.template get<int64_t>();
    // Must come before the cast, which would turn -1 into the largest uint64_t.
    if (s < 0) return Fail(TypeError(v, key, type));
    n = static_cast<uint64_t>(s);
  } else if (auto text = NumberText(v)) {
    // For an unsigned type from_chars accepts no minus sign, so "-5" fails through r.ec instead of
    // wrapping.
    auto r = std::from_chars(text->data(), text->data() + text->size(), n);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) {
      return Fail(TypeError(v, key, type));
    }
  } else {
    return Fail(TypeError(v, key, type));
  }
  if (n > max) return Fail(TypeError(v, key, type));
  return n;
}

}  // namespace json_internal

template <JSONValue J>
const J* FindKeyFold(const J& obj, std::string_view key) {
  return json_internal::FindLastFold(obj, key, true);
}

template <JSONValue J>
Status ExpectObject(const J& v, std::string_view what) {
  // The error has the kJSONType code but no JSONFieldError payload, because no field is involved;
  // code that reads the payload must allow for its absence.
  if (v.is_object()) return Ok();
  return Fail("json: cannot unmarshal " + KindOf(v) + " into " +
                  std::string(what) + " (want an object)",
              std::string(kJSONType));
}

template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::string* out) {
  // Null members are passed over, so {"name":"a","NAME":null} still yields "a". The optional form
  // below sees the null and resets.
  const J* v = FindKeyFold(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  *out = v->template get_ref<const std::string&>();
  return Ok();
}

template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::optional<std::string>* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->reset();
    return Ok();
  }
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  *out = v->template get_ref<const std::string&>();
  return Ok();
}

template <JSONValue J>
Status GetBool(const J& obj, std::string_view key, bool* out) {
  const J* v = FindKeyFold(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  *out = v->template get<bool>();
  return Ok();
}

template <JSONValue J>
Status GetBool(const J& obj, std::string_view key, std::optional<bool>* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->reset();
    return Ok();
  }
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  *out = v->template get<bool>();
  return Ok();
}

template <JSONValue J>
Status GetFloat(const J& obj, std::string_view key, double* out) {
  const J* v = FindKeyFold(obj, key);
  if (v == nullptr) return Ok();
  if (v->is_number()) {
    *out = v->template get<double>();
    return Ok();
  }
  // Literal text is parsed into a local, so text out of double's range, such as 1e999, ends in the
  // type error with *out untouched.
  if (auto text = NumberText(*v)) {
    double d;
    auto r = std::from_chars(text->data(), text->data() + text->size(), d);
    if (r.ec == std::errc() && r.ptr == text->data() + text->size()) {
      *out = d;
      return Ok();
    }
  }
  return Fail(TypeError(*v, key, "float64"));
}

template <JSONValue J>
Status GetStrings(const J& obj, std::string_view key, std::vector<std::string>* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->clear();
    return Ok();
  }
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  // Elements are gathered aside so that a bad one halfway leaves the caller's list intact.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const J& e : *v) {
    // A null element becomes an empty string and keeps its place, so list.size() is always the
    // index of the element being read. For argv holding ["a",2] the error's path is "argv[1]".
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.template get<std::string>());
    } else {
      return Fail(TypeError(e, key, "string", std::string(key) + "[" + std::to_string(list.size()) + "]"));
    }
  }
  *out = std::move(list);
  return Ok();
}

template <JSONValue J>
Status GetBytes(const J& obj, std::string_view key, std::string* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->clear();
    return Ok();
  }
  if (!v->is_string()) return Fail(TypeError(*v, key, "[]byte"));
  auto bytes = Base64Decode(v->template get_ref<const std::string&>());
  // Text that is a string but not valid Base64 gets the decoder's error wrapped with the field
  // name, not a TypeError.
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "json: field " + std::string(key)));
  *out = std::move(*bytes);
  return Ok();
}

template <JSONValue J>
Status GetValue(const J& obj, std::string_view key, J* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v != nullptr) *out = *v;
  return Ok();
}

// Users of the header see only declarations, so a new template defined in this file must be added
// here or it will not link. GetInt is absent because its body is in the header, but the
// json_internal functions it calls must be listed.
#define BASE_JSON_INSTANTIATE(J)                                                               \
  template const J* FindKeyFold<J>(const J&, std::string_view);                                \
  template Status ExpectObject<J>(const J&, std::string_view);                                 \
  template Status GetString<J>(const J&, std::string_view, std::string*);                      \
  template Status GetString<J>(const J&, std::string_view, std::optional<std::string>*);       \
  template Status GetBool<J>(const J&, std::string_view, bool*);                               \
  template Status GetBool<J>(const J&, std::string_view, std::optional<bool>*);                \
  template Status GetFloat<J>(const J&, std::string_view, double*);                            \
  template Status GetStrings<J>(const J&, std::string_view, std::vector<std::string>*);        \
  template Status GetBytes<J>(const J&, std::string_view, std::string*);                       \
  template Status GetValue<J>(const J&, std::string_view, J*);                                 \
  template const J* json_internal::FindLastFold<J>(const J&, std::string_view, bool);          \
  template Result<int64_t> json_internal::SignedFrom<J>(const J&, std::string_view,            \
                                                        std::string_view, int64_t, int64_t);   \
  template Result<uint64_t> json_internal::UnsignedFrom<J>(const J&, std::string_view,         \
                                                           std::string_view, uint64_t);

// These come after all the definitions, since an explicit instantiation needs the body to be
// visible. The two types are the ones JSONValue admits.
BASE_JSON_INSTANTIATE(nlohmann::json)
BASE_JSON_INSTANTIATE(nlohmann::ordered_json)

#undef BASE_JSON_INSTANTIATE

}  // namespace base
