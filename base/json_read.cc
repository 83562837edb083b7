/*
 * Turns JSON text into nlohmann values while following the number, string and error rules of Go's
 * decoder. A Scanner walks the text and reports what it reads to a sink: Builder grows the value
 * through a stack of open containers, while NullSink lets a second scan judge the syntax alone.
 * Parse runs the first scan, starts the second when a number was refused, and so decides which
 * error the caller sees. ParseJSON and ParseFirstJSON differ in whether text after the first value
 * is an error. Both are instantiated here for the two nlohmann types, so another value type needs
 * its own line at the end.
 */
#include <charconv>
#include <system_error>

#include "base/json.h"
#include "base/json_internal.h"

namespace base {

namespace json_internal {

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {
        // The byte is read as the code point of the same value; these ones are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // From 0xA1 up the single byte is encoded as a code point, so 0xC3, the first UTF-8 byte
        // of 'é', is shown as 'Ã'.
        AppendRune(&s, c);
      }
  }
  s += "'";
  return s;
}

}  // namespace json_internal

namespace {

using namespace json_internal;

// Needs four hex digits at p and checks neither their number nor their value. "00e9" goes 0, 0,
// 14, 14 * 16 + 9 = 233.
int32_t ReadU4(const char* p) {
  int32_t r = 0;
  for (int i = 0; i < 4; ++i) r = r * 16 + HexValue(static_cast<unsigned char>(p[i]));
  return r;
}

// Decodes a checked string token as Go does: invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string Unquote(const StringToken& t) {
  if (t.plain) return std::string(t.body);
  std::string out;
  // A starting size, not a bound: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(t.body.size());
  const char* s = t.body.data();
  const size_t n = t.body.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Reads past the backslash without a bounds check, which relies on the scanner having
      // refused a body that ends inside an escape.
      char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int32_t r = ReadU4(s + i + 2);
          // Steps over this escape first, so that i already stands on a possible second half of
          // the pair.
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
              int32_t r2 = ReadU4(s + i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                AppendRune(&out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                i += 6;
                continue;
              }
            }
            r = 0xFFFD;
          }
          AppendRune(&out, r);
          continue;
        }
        default: out.push_back(e);  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(reinterpret_cast<const unsigned char*>(s + i), n - i, &size);
    if (r < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s + i, size);
    }
    // Runs for invalid input too, so DecodeRune must set a size of at least 1 there or the loop
    // would not end.
    i += size;
  }
  return out;
}

// Builds a value from what the scanner reads.
template <typename J>
class Builder {
 public:
  explicit Builder(bool keep_number_text) : keep_number_text_(keep_number_text) {}

  bool BeginObject() {
    J* slot = Slot();
    *slot = J::object();
    // The pointer holds until the matching End call: new values go into the innermost container,
    // so no outer array grows and moves this one meanwhile.
    stack_.push_back(slot);
    return true;
  }
  bool EndObject() {
    stack_.pop_back();
    return true;
  }
  bool BeginArray() {
    J* slot = Slot();
    *slot = J::array();
    stack_.push_back(slot);
    return true;
  }
  bool EndArray() {
    stack_.pop_back();
    return true;
  }
  bool Key(const StringToken& t) {
    // Slot uses the key as soon as the member's value begins, so the keys of a nested object can
    // overwrite it.
    key_ = Unquote(t);
    return true;
  }
  bool String(const StringToken& t) {
    *Slot() = Unquote(t);
    return true;
  }
  bool Bool(bool b) {
    *Slot() = b;
    return true;
  }
  bool Null() {
    *Slot() = nullptr;
    return true;
  }
  bool Number(std::string_view text, bool integer) {
    J* slot = Slot();
    if (keep_number_text_) {
      *slot = J::binary(RawBytes(text.begin(), text.end()), kRawSubtype);
      return true;
    }
    const char* b = text.data();
    const char* e = b + text.size();
    if (integer) {
      // Negative integers go to int64_t and the others to uint64_t, so 18446744073709551615 stays
      // exact. One that fits neither, such as 18446744073709551616, falls through to double.
      if (text[0] == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          // Go reads -0 as a float, and writes it back as -0.
          if (v == 0) {
            *slot = -0.0;
          } else {
            *slot = v;
          }
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          *slot = v;
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // 1e400 ends here. Returning false stops the scan, and the filled error_ tells Parse that the
    // number was refused and not the syntax.
    if (r.ec != std::errc()) {
      error_ = "json: cannot unmarshal number " + std::string(text) + " into Go value of type float64";
      return false;
    }
    *slot = d;
    return true;
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Returns where the next value goes: the root, a new element, or the member named key_.
  J* Slot() {
    if (stack_.empty()) return &root_;
    J* top = stack_.back();
    if (top->is_array()) {
      auto& a = top->template get_ref<typename J::array_t&>();
      a.emplace_back();
      return &a.back();
    }
    // A repeated key finds the member already there, so the later value replaces the earlier one
    // and ordered_json keeps the first position.
    return &(*top)[key_];
  }

  bool keep_number_text_;
  J root_;
  // The open arrays and objects, innermost last; each points into root_.
  std::vector<J*> stack_;
  std::string key_;  // key of the member being read
  std::string error_;
};

// Takes what the scanner reads and keeps nothing: the scanner alone checks the syntax.
struct NullSink {
  bool BeginObject() { return true; }
  bool EndObject() { return true; }
  bool BeginArray() { return true; }
  bool EndArray() { return true; }
  bool Key(const StringToken&) { return true; }
  bool String(const StringToken&) { return true; }
  bool Bool(bool) { return true; }
  bool Null() { return true; }
  bool Number(std::string_view, bool) { return true; }
};

template <typename J>
Result<J> Parse(std::string_view text, const JSONParseOptions& options, bool whole,
                size_t* consumed) {
  Builder<J> builder(options.keep_number_text);
  Scanner<Builder<J>> scanner(text, builder);
  if (!whole) {
    scanner.SkipSpace();
    if (scanner.pos() >= text.size()) return Fail("EOF", std::string(kEOF));
  }
  if (!scanner.Value()) {
    if (!builder.error().empty()) {
      // Go checks the text as a whole before it decodes, so a syntax error further on is the one
      // reported.
      NullSink check;
      Scanner<NullSink> checker(text, check);
      if (!checker.Value() || (whole && (checker.SkipSpace(), checker.pos() < text.size()))) {
        // An empty error means the value itself was read, so what failed is the text after it.
        if (checker.error().empty()) checker.Bad("after top-level value");
        if (!whole && checker.at_end()) {
          return Fail("unexpected EOF", std::string(kUnexpectedEOF));
        }
        return Fail(checker.error(), std::string(kJSONSyntax));
      }
      return Fail(builder.error(), std::string(kJSONType));
    }
    if (!whole && scanner.at_end()) return Fail("unexpected EOF", std::string(kUnexpectedEOF));
    return Fail(scanner.error(), std::string(kJSONSyntax));
  }
  // Taken before trailing space is skipped, so it counts up to the end of the value, leading space
  // included. Failures above leave it unwritten.
  if (consumed != nullptr) *consumed = scanner.pos();
  if (whole) {
    scanner.SkipSpace();
    if (scanner.pos() < text.size()) {
      scanner.Bad("after top-level value");
      return Fail(scanner.error(), std::string(kJSONSyntax));
    }
  }
  // root() returns a reference to a member, so without the move the whole tree would be copied.
  return std::move(builder.root());
}

}  // namespace

template <JSONValue J>
Result<J> ParseJSON(std::string_view text, const JSONParseOptions& options) {
  return Parse<J>(text, options, true, nullptr);
}

template <JSONValue J>
Result<J> ParseFirstJSON(std::string_view text, const JSONParseOptions& options, size_t* consumed) {
  return Parse<J>(text, options, false, consumed);
}

#define BASE_JSON_INSTANTIATE(J)                                                  \
  template Result<J> ParseJSON<J>(std::string_view, const JSONParseOptions&); \
  template Result<J> ParseFirstJSON<J>(std::string_view, const JSONParseOptions&, size_t*);

BASE_JSON_INSTANTIATE(nlohmann::json)
BASE_JSON_INSTANTIATE(nlohmann::ordered_json)

#undef BASE_JSON_INSTANTIATE

}  // namespace base
