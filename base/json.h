// JSON on the wire.
//
// Our peers are Go programs and browsers, so the text we write must match what Go's encoding/json
// writes, byte for byte, and what we read must be read the way Go reads it. nlohmann/json is the
// value model; this file adds the writer, the reader and small helpers for records.
//
// Writing (AppendJSON, MarshalJSON): members come out in the value's own order. Records are built
// as nlohmann::ordered_json in declared order; maps are plain nlohmann::json objects, whose keys are
// kept sorted byte-wise, which is the order Go gives map keys. Strings are escaped as Go escapes
// them: `<`, `>`, `&` become \u003c \u003e \u0026 unless escape_html is off, U+2028 and U+2029 are
// always escaped, and every byte of invalid UTF-8 becomes \ufffd, so writing never fails on text.
// Floats use the shortest text that reads back to the same double, in Go's layout (1e+21, 1e-7,
// 0.1, -0). NaN and infinities are errors, as in Go. Two kinds of binary node carry special values:
// RawJSON (already-encoded JSON, re-emitted in the surrounding layout) and BytesJSON (written as
// standard Base64 with padding, as Go writes []byte).
//
// Reading (ParseJSON, ParseFirstJSON): Go's grammar and error texts ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value"), invalid UTF-8 and lone
// surrogate escapes read as U+FFFD, duplicate keys keep the first position and the last value. No
// function here throws.
//
// Decoding records (FindKeyFold, Get*): Go's rules for struct fields. Keys match ignoring case,
// null leaves a field unchanged, unknown keys are ignored and a value of the wrong type is an
// error.
//
// All functions are free functions over values; they may be called from several threads on
// distinct values, or on the same value when none of the callers modifies it.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

// The two value types the JSON layer works on.
template <typename J>
concept JSONValue = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

// Code of the errors that report malformed JSON text.
inline constexpr std::string_view kJSONSyntax = "json_syntax";

// Code of the errors that report a value of the wrong type for a field.
inline constexpr std::string_view kJSONType = "json_type";

// The payload of a kJSONType error about one field, for messages to people: the field as a path
// ("count", "env.A" for a member of a map or record, "argv[1]" for an element of a list), what it
// held and the type it takes, both in the words of the error's text ("number 1.5", "string",
// "bool", "array", "object"; "string", "int64", "[]string", a record's name).
struct JSONFieldError {
  std::string field;
  std::string found;
  std::string want;
};

// ---------------------------------------------------------------------------------------------
// Writing

// How a value is written.
struct JSONOptions {
  // Write `<`, `>`, `&` inside strings as \u003c, \u003e, \u0026 (Go's default).
  bool escape_html = true;
  // Break members and elements onto lines indented by two spaces per level, with ": " after keys.
  bool indent = false;
  // Append "\n" after the value.
  bool final_newline = false;
};

// Go's json.Encoder form: compact, one value per line (NDJSON, HTTP answers).
inline constexpr JSONOptions kJSONLine{.final_newline = true};

// The form of files: two-space indentation and a final newline.
inline constexpr JSONOptions kJSONFile{.indent = true, .final_newline = true};

// Appends the JSON text of v to *out. On error (NaN or infinite float, malformed RawJSON, a
// discarded value) *out is left as it was.
template <JSONValue J>
Status AppendJSON(std::string* out, const J& v, const JSONOptions& options = {});

// Returns the JSON text of v; compact by default, as Go's json.Marshal writes it.
template <JSONValue J>
Result<std::string> MarshalJSON(const J& v, const JSONOptions& options = {});

// Appends s as a quoted JSON string; invalid UTF-8 becomes \ufffd.
void AppendJSONString(std::string* out, std::string_view s, bool escape_html = true);

// Returns s as a quoted JSON string.
std::string QuoteJSON(std::string_view s, bool escape_html = true);

// Returns a node that is written as the given already-encoded JSON text (Go's json.RawMessage).
// The text is checked and re-laid-out when written; empty text is written as null.
template <JSONValue J = nlohmann::ordered_json>
J RawJSON(std::string_view text);

// Returns a node that is written as the standard Base64 (with padding) of data (Go's []byte).
template <JSONValue J = nlohmann::ordered_json>
J BytesJSON(std::string_view data);

// Returns the text of a RawJSON node (also number nodes read with keep_number_text), or nullopt
// when v is not one.
template <JSONValue J>
std::optional<std::string_view> RawJSONText(const J& v);

// Returns true iff Go's omitempty would leave v out: null, false, 0, "", empty array, object,
// raw text or bytes.
template <JSONValue J>
bool IsEmptyJSON(const J& v);

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Sets obj[key] = value unless Go's omitempty would leave the member out. A std::optional is left
// out only when it holds nothing: a set optional is written even when its value is empty, as a Go
// pointer field is.
template <JSONValue J, typename V>
void SetOmitEmpty(J& obj, std::string_view key, V&& value) {
  using Plain = std::remove_cvref_t<V>;
  if constexpr (kIsOptional<Plain>) {
    if (value.has_value()) obj[std::string(key)] = *std::forward<V>(value);
  } else {
    J j(std::forward<V>(value));
    if (!IsEmptyJSON(j)) obj[std::string(key)] = std::move(j);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

// How text is read.
struct JSONParseOptions {
  // Keep every number as its literal text (a RawJSON node), so that a rewrite never changes it
  // (Go's UseNumber). The getters below accept such nodes where they accept numbers.
  bool keep_number_text = false;
};

// Reads text that holds exactly one JSON value, optionally surrounded by white space (Go's
// json.Unmarshal). Anything else after the value is an error.
template <JSONValue J = nlohmann::json>
Result<J> ParseJSON(std::string_view text, const JSONParseOptions& options = {});

// Reads the first JSON value of text and ignores what follows (Go's json.Decoder.Decode). When
// consumed is given it receives the number of bytes up to the end of the value. Empty or blank text
// fails with code kEOF ("EOF"); text that ends inside the value fails with kUnexpectedEOF.
template <JSONValue J = nlohmann::json>
Result<J> ParseFirstJSON(std::string_view text, const JSONParseOptions& options = {},
                         size_t* consumed = nullptr);

// ---------------------------------------------------------------------------------------------
// Decoding records

// Returns the member of obj that Go's decoder would store into a field named key: the last
// member whose key equals key exactly or under Unicode case folding and whose value is not null.
// Returns nullptr when there is none or obj is not an object.
template <JSONValue J>
const J* FindKeyFold(const J& obj, std::string_view key);

// Returns an error unless v is an object; what names the record in the message. null is no object
// either: callers that follow Go, where a null record leaves the target as it was, check for it
// first.
template <JSONValue J>
Status ExpectObject(const J& v, std::string_view what);

// The getters below read the member FindKeyFold(obj, key) into *out. When there is no such member
// (absent or null) they leave *out unchanged and succeed; when its type does not fit they return an
// error with code kJSONType and leave *out unchanged. The std::optional forms are reset by null.

// Reads a string.
template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::string* out);
template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::optional<std::string>* out);

// Reads true or false.
template <JSONValue J>
Status GetBool(const J& obj, std::string_view key, bool* out);
template <JSONValue J>
Status GetBool(const J& obj, std::string_view key, std::optional<bool>* out);

// Reads any number.
template <JSONValue J>
Status GetFloat(const J& obj, std::string_view key, double* out);

// Reads a list of strings. null clears the list, as Go sets a slice to nil.
template <JSONValue J>
Status GetStrings(const J& obj, std::string_view key, std::vector<std::string>* out);

// Reads standard Base64 text into bytes (Go's []byte field). null clears the bytes.
template <JSONValue J>
Status GetBytes(const J& obj, std::string_view key, std::string* out);

// Copies the member as it is, null included (Go's json.RawMessage or interface{} field).
template <JSONValue J>
Status GetValue(const J& obj, std::string_view key, J* out);

namespace json_internal {
// Returns the last member of obj whose key folds to key, skipping null values when skip_null.
template <JSONValue J>
const J* FindLastFold(const J& obj, std::string_view key, bool skip_null);

// Reads a whole number between min and max from v; key and type are used in errors.
template <JSONValue J>
Result<int64_t> SignedFrom(const J& v, std::string_view key, std::string_view type, int64_t min,
                           int64_t max);
template <JSONValue J>
Result<uint64_t> UnsignedFrom(const J& v, std::string_view key, std::string_view type,
                              uint64_t max);
template <typename T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  return "uint64";
}
}  // namespace json_internal

// Reads a whole number that fits T; 1.5, 1e3 and out-of-range numbers are errors, as in Go.
template <JSONValue J, std::integral T>
  requires(!std::same_as<T, bool>)
Status GetInt(const J& obj, std::string_view key, T* out) {
  const J* v = FindKeyFold(obj, key);
  if (v == nullptr) return Ok();
  constexpr std::string_view type = json_internal::IntName<T>();
  if constexpr (std::is_signed_v<T>) {
    auto n = json_internal::SignedFrom(*v, key, type, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max());
    if (!n) return Fail(n.error());
    *out = static_cast<T>(*n);
  } else {
    auto n = json_internal::UnsignedFrom(*v, key, type, std::numeric_limits<T>::max());
    if (!n) return Fail(n.error());
    *out = static_cast<T>(*n);
  }
  return Ok();
}

// Reads a whole number into an optional, which null resets.
template <JSONValue J, std::integral T>
  requires(!std::same_as<T, bool>)
Status GetInt(const J& obj, std::string_view key, std::optional<T>* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    out->reset();
    return Ok();
  }
  T n{};
  if (auto s = GetInt(obj, key, &n); !s) return s;
  *out = n;
  return Ok();
}

}  // namespace base
