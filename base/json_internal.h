// Internal to base's JSON files (json_write.cc, json_read.cc, json_fields.cc): what the writer,
// the reader and the field getters share, chiefly the scanner of JSON text that the reader builds
// values with and the writer re-lays RawJSON text with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::json_internal {

using RawBytes = std::vector<std::uint8_t>;

// Subtype that marks a binary node as already-encoded JSON text rather than bytes.
inline constexpr std::uint64_t kRawSubtype = 0x4a534f4e;  // "JSON"

// Deepest nesting the reader accepts, as Go's scanner.
inline constexpr int kMaxDepth = 10000;

inline constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at p (n > 0 bytes available) with Go's rules: overlong forms,
// surrogates and values above U+10FFFF are invalid. Returns -1 for invalid input, with *size 1.
inline int32_t DecodeRune(const unsigned char* p, size_t n, size_t* size) {
  unsigned char c = p[0];
  *size = 1;
  if (c < 0x80) return c;
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  int32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (n < len || p[1] < lo || p[1] > hi) return -1;
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    r = (r << 6) | (p[i] & 0x3F);
  }
  *size = len;
  return r;
}

// Appends the UTF-8 encoding of r.
inline void AppendRune(std::string* out, int32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A string token as the scanner saw it: the bytes between the quotes.
struct StringToken {
  std::string_view body;
  // No escapes and only ASCII: the body is the text.
  bool plain;
};

// Returns the value of a hexadecimal digit, or -1.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns Go's quoting of one byte for syntax errors: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c);

// Reads JSON text with Go's grammar and error texts and reports what it reads to a Sink, which has
// BeginObject, Key, EndObject, BeginArray, EndArray, String, Number, Bool and Null; each returns
// false (after setting the sink's error) to stop.
template <typename Sink>
class Scanner {
 public:
  Scanner(std::string_view in, Sink& sink) : in_(in), sink_(sink) {}

  // Reads one value after optional white space. On failure error() is set. Nesting is kept on a
  // stack of our own, so deep input costs heap, not call stack.
  bool Value() {
    open_.clear();
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (pos_ >= in_.size()) return Bad("");
      switch (in_[pos_]) {
        case '{':
          if (open_.size() >= kMaxDepth) return Bad("exceeded max depth");
          ++pos_;
          if (!sink_.BeginObject()) return false;
          SkipSpace();
          if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            if (!sink_.EndObject()) return false;
            break;
          }
          open_.push_back('{');
          if (!MemberKey()) return false;
          continue;
        case '[':
          if (open_.size() >= kMaxDepth) return Bad("exceeded max depth");
          ++pos_;
          if (!sink_.BeginArray()) return false;
          SkipSpace();
          if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            if (!sink_.EndArray()) return false;
            break;
          }
          open_.push_back('[');
          continue;
        case '"': {
          StringToken t;
          if (!String(&t) || !sink_.String(t)) return false;
          break;
        }
        case 't':
          if (!Literal("true") || !sink_.Bool(true)) return false;
          break;
        case 'f':
          if (!Literal("false") || !sink_.Bool(false)) return false;
          break;
        case 'n':
          if (!Literal("null") || !sink_.Null()) return false;
          break;
        default:
          if (in_[pos_] != '-' && (in_[pos_] < '0' || in_[pos_] > '9')) {
            return Bad("looking for beginning of value");
          }
          if (!Number()) return false;
      }
      // A value ended: close what it ends, up to the next member or element.
      for (;;) {
        if (open_.empty()) return true;
        SkipSpace();
        char c = pos_ < in_.size() ? in_[pos_] : '\0';
        if (open_.back() == '{') {
          if (c == ',') {
            ++pos_;
            SkipSpace();
            if (!MemberKey()) return false;
            break;
          }
          if (c != '}') return Bad("after object key:value pair");
          ++pos_;
          open_.pop_back();
          if (!sink_.EndObject()) return false;
        } else {
          if (c == ',') {
            ++pos_;
            break;
          }
          if (c != ']') return Bad("after array element");
          ++pos_;
          open_.pop_back();
          if (!sink_.EndArray()) return false;
        }
      }
    }
  }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Fails with Go's text for the byte at the current position, or for the end of the input.
  bool Bad(std::string_view context) {
    if (pos_ >= in_.size()) {
      at_end_ = true;
      error_ = "unexpected end of JSON input";
    } else {
      error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) + " ";
      error_ += context;
    }
    return false;
  }

  size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }
  // Returns true iff the error is that the input ended inside a value.
  bool at_end() const { return at_end_; }

 private:
  // Reads `"key" :` at the current position.
  bool MemberKey() {
    if (pos_ >= in_.size() || in_[pos_] != '"') return Bad("looking for beginning of object key string");
    StringToken key;
    if (!String(&key) || !sink_.Key(key)) return false;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') return Bad("after object key");
    ++pos_;
    return true;
  }

  bool String(StringToken* t) {
    const size_t n = in_.size();
    size_t i = ++pos_;
    bool plain = true;
    for (;;) {
      // The common run of ordinary bytes.
      while (i < n) {
        unsigned char c = static_cast<unsigned char>(in_[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) plain = false;
        ++i;
      }
      if (i >= n) {
        pos_ = i;
        return Bad("");
      }
      unsigned char c = static_cast<unsigned char>(in_[i]);
      if (c == '"') break;
      if (c < 0x20) {
        pos_ = i;
        return Bad("in string literal");
      }
      plain = false;
      ++i;  // the backslash
      if (i >= n) {
        pos_ = i;
        return Bad("");
      }
      switch (in_[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i;
          break;
        case 'u':
          ++i;
          for (int k = 0; k < 4; ++k, ++i) {
            if (i >= n || HexValue(static_cast<unsigned char>(in_[i])) < 0) {
              pos_ = i;
              return Bad("in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          pos_ = i;
          return Bad("in string escape code");
      }
    }
    t->body = in_.substr(pos_, i - pos_);
    t->plain = plain;
    pos_ = i + 1;
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    size_t start = pos_;
    bool integer = true;
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') return Bad("in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!Digits()) return Bad("after decimal point in numeric literal");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return Bad("in exponent of numeric literal");
    }
    return sink_.Number(in_.substr(start, pos_ - start), integer);
  }

  bool Literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      ++pos_;
      if (pos_ >= in_.size() || in_[pos_] != word[k]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += QuoteChar(static_cast<unsigned char>(word[k]));
        context += ")";
        return Bad(context);
      }
    }
    ++pos_;
    return true;
  }

  std::string_view in_;
  Sink& sink_;
  size_t pos_ = 0;          // next byte to read
  std::vector<char> open_;  // '{' and '[' of the containers the position is in, innermost last
  std::string error_;
  bool at_end_ = false;
};

}  // namespace base::json_internal
