/*
 * Writes nlohmann JSON values in the layout of Go's encoding/json, reads JSON text, and decodes
 * object members into C++ values. Scanner checks the grammar and reports to a sink: Builder makes
 * a value, NullSink keeps nothing, and Emitter writes straight out again. Writer walks a value and
 * appends to a Buf; a binary node marked with kRawSubtype holds JSON text and passes through a
 * Scanner and an Emitter on the way. The same marked nodes hold number literals when their text is
 * kept, so GetFloat, SignedFrom and UnsignedFrom accept both forms.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <utf8proc.h>

#include "base/random.h"

namespace base {
namespace {

using namespace std::string_view_literals;

using RawBytes = std::vector<std::uint8_t>;

// Subtype that marks a binary node as already-encoded JSON text rather than bytes.
constexpr std::uint64_t kRawSubtype = 0x4a534f4e;  // "JSON"

// Deepest nesting the reader accepts, as Go's scanner.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at p (n > 0 bytes available) with Go's rules: overlong forms,
// surrogates and values above U+10FFFF are invalid. Returns -1 for invalid input, with *size 1.
int32_t DecodeRune(const unsigned char* p, size_t n, size_t* size) {
  unsigned char c = p[0];
  *size = 1;
  if (c < 0x80) return c;
  // lo and hi bound the second byte, and four lead bytes narrow them. E0 80 80 would be overlong
  // and ED A0 80 the surrogate U+D800, so E0 asks for at least A0 and ED for at most 9F; F0 and F4
  // keep four-byte results within U+10000 to U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  int32_t r;
  // C0 and C1 could begin nothing but overlong forms, so the range starts at C2. Stray
  // continuation bytes end in the last branch.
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
  // The length is compared first, so p[1] is not read past the end of a character that was cut
  // off. *size is still 1: the caller steps one byte and tries again there.
  if (n < len || p[1] < lo || p[1] > hi) return -1;
  // Each continuation byte adds six bits: E2 82 AC starts with r = 2, becomes 0x82 and then
  // 0x20AC.
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    r = (r << 6) | (p[i] & 0x3F);
  }
  *size = len;
  return r;
}

// Appends r as UTF-8 in one to four bytes, chosen by its size: 0xE9 becomes C3 A9. Nothing is
// checked here, so callers must pass a valid code point; Unquote replaces unpaired surrogates
// first.
void AppendRune(std::string* out, int32_t r) {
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

// Bytes that go out as they are: printable ASCII other than '"' and '\\', and in the HTML-safe
// table also other than '<', '>' and '&'. Bytes from 0x80 need a look at the whole character.
struct PlainTable {
  // Entries the constructor does not reach stay false, so control characters and bytes from 0x80
  // leave the fast loop in AppendQuoted. 0x7F counts as plain.
  bool plain[256];
  constexpr explicit PlainTable(bool html) : plain() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr PlainTable kPlainHTML(true);
constexpr PlainTable kPlain(false);

// An append-only view of a std::string with inlined appends; the string holds spare room while
// the Buf lives and is cut to the written length when it goes.
class Buf {
 public:
  // Text already in the string is kept and counted. Until the destructor runs, the string's own
  // size includes spare room, so nobody else may use the string while a Buf lives.
  explicit Buf(std::string* s) : s_(s), len_(s->size()) { Grow(256); }
  ~Buf() { s_->resize(len_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  [[gnu::always_inline]] void Put(char c) {
    if (len_ == cap_) Grow(1);
    p_[len_++] = c;
  }
  // v must not point into the string being written, as Grow may move its storage before the copy.
  [[gnu::always_inline]] void Put(std::string_view v) {
    if (cap_ - len_ < v.size()) Grow(v.size());
    std::memcpy(p_ + len_, v.data(), v.size());
    len_ += v.size();
  }
  void Fill(size_t n, char c) {
    if (cap_ - len_ < n) Grow(n);
    std::memset(p_ + len_, c, n);
    len_ += n;
  }
  void Reserve(size_t n) {
    if (cap_ - len_ < n) Grow(n);
  }
  size_t size() const { return len_; }
  // Undoes writes back to a size() taken earlier; n must not exceed the current length.
  void Truncate(size_t n) { len_ = n; }

 private:
  // Makes room for need more bytes, without filling the new room.
  [[gnu::noinline]] void Grow(size_t need) {
    // Doubling keeps the total copying in proportion to the output, capacity already there is used
    // in full, and len_ + need covers a single piece larger than both.
    size_t want = std::max({s_->capacity(), s_->size() * 2, len_ + need});
    s_->resize_and_overwrite(want, [](char*, size_t n) { return n; });
    // The storage may have moved, so p_ has to be taken afresh after each resize.
    p_ = s_->data();
    cap_ = s_->size();
  }

  std::string* s_;
  char* p_ = nullptr;  // s_->data()
  size_t len_;         // bytes written; the rest of s_ up to cap_ is spare room
  size_t cap_ = 0;     // s_->size()
};

void AppendEscapedByte(Buf* out, unsigned char c) {
  using namespace std::string_view_literals;
  switch (c) {
    case '"': out->Put("\\\""sv); return;
    case '\\': out->Put("\\\\"sv); return;
    case '\b': out->Put("\\b"sv); return;
    case '\f': out->Put("\\f"sv); return;
    case '\n': out->Put("\\n"sv); return;
    case '\r': out->Put("\\r"sv); return;
    case '\t': out->Put("\\t"sv); return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->Put(std::string_view(u, 6));
    }
  }
}

// Appends s as a quoted JSON string. When raw_token is set, s is the inside of a string token
// that is already valid JSON: its backslash escapes are kept as they are.
void AppendQuoted(Buf* out, std::string_view s, bool escape_html, bool raw_token) {
  using namespace std::string_view_literals;
  const bool* plain = escape_html ? kPlainHTML.plain : kPlain.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Exact for text without escapes, plus the two quotes; escapes may make the buffer grow again.
  out->Reserve(n + 2);
  out->Put('"');
  // Bytes from start up to i are checked but not yet written. They go out in one copy when
  // something has to be replaced, or at the end.
  size_t start = 0;
  size_t i = 0;
  for (;;) {
    while (i < n && plain[p[i]]) ++i;
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      if (raw_token && c == '\\') {
        // The escaped byte is ASCII and never '"'; the next round copies it.
        i += 2;
        continue;
      }
      out->Put(std::string_view(s.data() + start, i - start));
      AppendEscapedByte(out, c);
      start = ++i;
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(p + i, n - i, &size);
    // U+2028 and U+2029 are legal in JSON, but older JavaScript took them as line ends inside
    // string literals, so they are escaped whatever escape_html says.
    if (r >= 0 && r != 0x2028 && r != 0x2029) {
      i += size;
      continue;
    }
    out->Put(std::string_view(s.data() + start, i - start));
    out->Put(r < 0 ? "\\ufffd"sv : (r == 0x2028 ? "\\u2028"sv : "\\u2029"sv));
    i += size;
    start = i;
  }
  out->Put(std::string_view(s.data() + start, n - start));
  out->Put('"');
}

// Appends the text Go's encoding/json writes for a finite double: the shortest digits that read
// back to f, laid out as %f when 1e-6 <= |f| < 1e21 and as %e otherwise, with a one-digit negative
// exponent written without its leading zero (1e-7, not 1e-07).
void AppendFloat(Buf* out, double f) {
  // Zero is below 1e-6 and would otherwise take the exponent branch. signbit is needed because
  // -0.0 compares equal to 0.
  if (f == 0) {
    out->Put(std::signbit(f) ? "-0"sv : "0"sv);
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. Both
  // layouts below are cut from this text.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    size_t n = sci.size();
    // In 1e-07 the 'e' is fourth from the end, so "1e-" goes out, the zero is dropped and "7"
    // follows. 1e-10 and 1e+21 do not match and go out whole.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out->Put(sci.substr(0, n - 2));
      out->Put(sci[n - 1]);
    } else {
      out->Put(sci);
    }
    return;
  }
  // Split "-d.ddde±xx" into digits and the position of the decimal point.
  size_t i = 0;
  if (sci[0] == '-') {
    out->Put('-');
    i = 1;
  }
  // The shortest form of a double has at most 17 digits, so 32 is ample.
  char digits[32];
  int nd = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+'), sci.data() + sci.size(), exp);
  // dp is the number of digits before the decimal point. 123.45 arrives as 1.2345e+02, so dp = 3:
  // "123" goes out and ".45" follows below. 1e+20 has one digit and dp = 21, so Fill adds twenty
  // zeros.
  int dp = exp + 1;
  if (dp > 0) {
    int m = std::min(nd, dp);
    out->Put(std::string_view(digits, m));
    out->Fill(dp - m, '0');
  } else {
    out->Put('0');
  }
  // Negative positions stand for zeros after the point: 1.2e-04 has dp = -3, so three zeros
  // precede the digits 12 and the result is 0.00012.
  if (nd > dp) {
    out->Put('.');
    for (int j = dp; j < nd; ++j) out->Put(j < 0 ? '0' : digits[j]);
  }
}

// Returns Go's quoting of one byte for syntax errors: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  // The result is wrapped in single quotes, so a single quote needs a backslash and a double quote
  // does not.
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
        // The remaining bytes appear as the character with that code point. 0xC3, which starts a
        // two-byte UTF-8 character, is shown as U+00C3 and not as the character it begins.
        AppendRune(&s, c);
      }
  }
  s += "'";
  return s;
}

// A string token as the scanner saw it: the bytes between the quotes.
struct StringToken {
  // Views the scanned input with its escapes undecoded, so the input must outlive the token.
  std::string_view body;
  // No escapes and only ASCII: the body is the text.
  bool plain;
};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects four bytes that Scanner has already found to be hex digits, and does not look for
// HexValue's -1. "00e9" builds up 0, 0, 14, 233.
int32_t ReadU4(const char* p) {
  int32_t r = 0;
  for (int i = 0; i < 4; ++i) r = r * 16 + HexValue(static_cast<unsigned char>(p[i]));
  return r;
}

// Decodes a checked string token as Go does: invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string Unquote(const StringToken& t) {
  if (t.plain) return std::string(t.body);
  std::string out;
  out.reserve(t.body.size());
  const char* s = t.body.data();
  const size_t n = t.body.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // s[i + 1] exists, because Scanner lets no token end in a lone backslash.
      char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int32_t r = ReadU4(s + i + 2);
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
          // The six bytes of the escape are already counted, so the i += 2 below must be passed
          // over.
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
    i += size;
  }
  return out;
}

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
    // Each outer round reads the start of one value. If that completes the value, the inner loop
    // closes containers until a comma asks for another value or nothing is open.
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (pos_ >= in_.size()) return Bad("");
      switch (in_[pos_]) {
        case '{':
          // Tested before the bracket is consumed, so the message names it. With 10000 containers
          // open one more is refused, even an empty one.
          if (open_.size() >= kMaxDepth) return Bad("exceeded max depth");
          ++pos_;
          if (!sink_.BeginObject()) return false;
          SkipSpace();
          // An empty object never enters open_ but counts at once as a finished value: break leads
          // to the closing loop, while continue goes back to read a value.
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
        // The outermost value is complete. The position stays right behind it, and text that
        // follows is the caller's matter.
        if (open_.empty()) return true;
        SkipSpace();
        // NUL stands for the end of input. It matches no case below, and Bad tells the end from a
        // real NUL byte by the position.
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
          // After a comma the outer loop insists on a value, so [1,] fails at the bracket with
          // "looking for beginning of value".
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
    // pos_ must be on the offending byte before the call. The end of input overrides the context,
    // so callers report both cases alike and at_end() still picks out text that was cut short.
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
    // A comma inside an object leads here as well, so {"a":1,} fails at the closing brace.
    if (pos_ >= in_.size() || in_[pos_] != '"') return Bad("looking for beginning of object key string");
    StringToken key;
    if (!String(&key) || !sink_.Key(key)) return false;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') return Bad("after object key");
    ++pos_;
    return true;
  }

  // Starts on the opening quote and ends just past the closing one; the token views the bytes
  // between. Escapes are checked but not decoded, which lets Emitter copy them as written and
  // NullSink ignore them.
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
          // i moves along with k, so the error points at the first byte that is no hex digit.
          // Input ending within the four digits gives the end-of-input error.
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

  // Returns false when there was no digit at all, which is what makes "1." and "1e" invalid.
  bool Digits() {
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the literal and hands its text to the sink unconverted. integer means neither fraction
  // nor exponent, so 1e3 does not count as one.
  bool Number() {
    size_t start = pos_;
    bool integer = true;
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') return Bad("in numeric literal");
    }
    // A leading zero ends the integer part. In [01] the number is 0, and the 1 then fails as
    // "after array element".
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
    // Value has already matched the first letter. For "trux" the position stops on the x, and the
    // message ends in "in literal true (expecting 'e')".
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

// Builds a value from what the scanner reads.
template <typename J>
class Builder {
 public:
  explicit Builder(bool keep_number_text) : keep_number_text_(keep_number_text) {}

  bool BeginObject() {
    // Assigning a new object drops what the slot held, so for a repeated key the later value
    // replaces the earlier one and is not merged into it.
    J* slot = Slot();
    *slot = J::object();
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
    // One key is enough, because the member's value calls Slot before a nested object can set
    // another.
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
    // The literal is kept byte for byte as a raw node, so the writer can repeat digits that a
    // double would lose: 1.10 stays 1.10.
    if (keep_number_text_) {
      *slot = J::binary(RawBytes(text.begin(), text.end()), kRawSubtype);
      return true;
    }
    const char* b = text.data();
    const char* e = b + text.size();
    // Integers are tried first to keep all 64 bits. 18446744073709551615 stays exact, while one
    // more does not fit and falls through to double. Those without a minus sign are stored as
    // unsigned, so readers of signed fields must expect that type.
    if (integer) {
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
    // 1e400 is outside the range of double and stops here. The scanner's own error stays empty in
    // this case; Parse looks at the builder's to tell a type error from a syntax error.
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
      // Growing an array may move its elements, but no pointer in stack_ goes stale: new entries
      // go to the innermost open container, and none of its children is on the stack at that time.
      auto& a = top->template get_ref<typename J::array_t&>();
      a.emplace_back();
      return &a.back();
    }
    // Adds a null member for a new key and finds the existing one for a repeated key.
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

// Writes what the scanner reads back out in the writer's layout (for RawJSON nodes).
class Emitter {
 public:
  Emitter(Buf* out, const JSONOptions& o, int depth) : out_(out), o_(o), depth_(depth) {}

  bool BeginObject() { return Open('{'); }
  bool EndObject() { return Close('}'); }
  bool BeginArray() { return Open('['); }
  bool EndArray() { return Close(']'); }
  bool Key(const StringToken& t) {
    Separate();
    Str(t);
    out_->Put(o_.indent ? ": "sv : ":"sv);
    // Makes the next Separate write nothing, so the value follows its colon directly.
    after_key_ = true;
    return true;
  }
  bool String(const StringToken& t) {
    Separate();
    Str(t);
    return true;
  }
  bool Bool(bool b) {
    Separate();
    out_->Put(b ? "true"sv : "false"sv);
    return true;
  }
  bool Null() {
    Separate();
    out_->Put("null"sv);
    return true;
  }
  // The number goes out as it was written, so 1.0 stays 1.0, whereas AppendFloat would write a
  // float node of that value as 1.
  bool Number(std::string_view text, bool) {
    Separate();
    out_->Put(text);
    return true;
  }

 private:
  void Newline(int level) {
    if (!o_.indent) return;
    out_->Put('\n');
    out_->Fill(2 * static_cast<size_t>(depth_ + level), ' ');
  }
  // Writes what goes before a value or key: nothing after a key or at the top, otherwise a comma
  // unless it is the first inside its container, and the line break of the indented form.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (level_ == 0) return;
    // One flag serves all levels: opening a nested container clears it for the parent, and when
    // the nested one closes the parent is no longer empty.
    if (just_opened_) {
      just_opened_ = false;
    } else {
      out_->Put(',');
    }
    Newline(level_);
  }
  bool Open(char c) {
    Separate();
    out_->Put(c);
    ++level_;
    just_opened_ = true;
    return true;
  }
  bool Close(char c) {
    --level_;
    // Nothing was written since the bracket opened, so [] and {} stay on one line in the indented
    // form too.
    if (just_opened_) {
      just_opened_ = false;
    } else {
      Newline(level_);
    }
    out_->Put(c);
    return true;
  }
  void Str(const StringToken& t) {
    // The body still has its escapes, hence raw_token. HTML characters and invalid UTF-8 are
    // replaced as in other strings.
    AppendQuoted(out_, t.body, o_.escape_html, true);
  }

  Buf* out_;
  const JSONOptions& o_;
  int depth_;               // indentation level of the raw value in the surrounding text
  int level_ = 0;           // open containers inside the raw value
  bool just_opened_ = false;  // nothing written yet in the innermost open container
  bool after_key_ = false;    // a key was written and its value comes next
};

// Writes nlohmann values with the options.
template <typename J>
class Writer {
 public:
  Writer(Buf* out, const JSONOptions& o) : out_(out), o_(o) {}

  // Writes v. Open arrays and objects are kept on a stack of our own rather than the call stack.
  bool Write(const J& root) {
    open_.clear();
    const J* v = &root;
    for (;;) {
      // Empty containers go to Scalar, which writes them as [] or {}, so what is pushed on open_
      // has at least one entry to visit.
      if (v->is_array() && !v->empty()) {
        const auto& a = v->template get_ref<const typename J::array_t&>();
        out_->Put('[');
        open_.push_back(Open{false, a.begin(), a.end(), {}, {}});
      } else if (v->is_object() && !v->empty()) {
        const auto& m = v->template get_ref<const typename J::object_t&>();
        out_->Put('{');
        open_.push_back(Open{true, {}, {}, m.begin(), m.end()});
      } else if (!Scalar(*v, static_cast<int>(open_.size()))) {
        return false;
      }
      // Find the next value to write, closing what is done.
      for (;;) {
        if (open_.empty()) return true;
        Open& o = open_.back();
        const int depth = static_cast<int>(open_.size());
        // The last entry is written: the bracket goes on a line one level further out, and the
        // loop then looks at the parent, which may be finished as well.
        if (o.object ? o.member == o.members_end : o.element == o.elements_end) {
          Newline(depth - 1);
          out_->Put(o.object ? '}' : ']');
          open_.pop_back();
          continue;
        }
        if (!o.first) out_->Put(',');
        o.first = false;
        Newline(depth);
        if (o.object) {
          AppendQuoted(out_, o.member->first, o_.escape_html, false);
          out_->Put(o_.indent ? ": "sv : ":"sv);
          v = &o.member->second;
          // The iterator moves on before the value is written. A nested container pushes to open_,
          // which may move its entries, so o must not be used after that.
          ++o.member;
        } else {
          v = &*o.element;
          ++o.element;
        }
        break;
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Writes a value that is no non-empty array or object, at the given indentation level.
  bool Scalar(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_->Put("null"sv);
        return true;
      case nlohmann::json::value_t::boolean:
        out_->Put(v.template get<bool>() ? "true"sv : "false"sv);
        return true;
      case nlohmann::json::value_t::number_integer:
        AppendInt(v.template get<int64_t>());
        return true;
      case nlohmann::json::value_t::number_unsigned:
        AppendInt(v.template get<uint64_t>());
        return true;
      case nlohmann::json::value_t::number_float: {
        double f = v.template get<double>();
        // JSON has no text for NaN and the infinities, so the whole write fails and AppendJSON
        // cuts off what came before.
        if (!std::isfinite(f)) {
          error_ = std::string("json: unsupported value: ") +
                   (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
          return false;
        }
        AppendFloat(out_, f);
        return true;
      }
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>(), o_.escape_html, false);
        return true;
      case nlohmann::json::value_t::binary:
        return Binary(v.get_binary(), depth);
      case nlohmann::json::value_t::array:
        out_->Put("[]"sv);
        return true;
      case nlohmann::json::value_t::object:
        out_->Put("{}"sv);
        return true;
      case nlohmann::json::value_t::discarded:
        break;
    }
    error_ = "json: unsupported value: discarded";
    return false;
  }

  template <typename Int>
  void AppendInt(Int n) {
    // The longest 64-bit integers take 20 characters, sign included.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_->Put(std::string_view(buf, r.ptr - buf));
  }

  void Newline(int depth) {
    if (!o_.indent) return;
    out_->Put('\n');
    out_->Fill(2 * static_cast<size_t>(depth), ' ');
  }

  bool Binary(const typename J::binary_t& b, int depth) {
    std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
    // Without the marker the node holds plain bytes, which go out as a Base64 string, the form
    // GetBytes decodes.
    if (!b.has_subtype() || b.subtype() != kRawSubtype) {
      out_->Put('"');
      out_->Put(Base64Encode(data));
      out_->Put('"');
      return true;
    }
    // Empty raw text becomes null so that the output stays valid JSON. Text of white space alone
    // is an error instead.
    if (data.empty()) {
      out_->Put("null"sv);
      return true;
    }
    // The raw text is checked while it is being written, so part of it may be out when an error
    // shows. The mark is where to cut back to.
    size_t mark = out_->size();
    Emitter emitter(out_, o_, depth);
    Scanner<Emitter> scanner(data, emitter);
    bool ok = scanner.Value();
    if (ok) {
      scanner.SkipSpace();
      // Value stops after one value. A second one behind it, as in "1 2", would break the
      // surrounding text.
      if (scanner.pos() < data.size()) ok = scanner.Bad("after top-level value");
    }
    if (!ok) {
      out_->Truncate(mark);
      error_ = "json: invalid raw JSON: " + scanner.error();
    }
    return ok;
  }

  // An array or object being written, and the next of its elements or members.
  struct Open {
    // Tells which pair of iterators is in use; the other pair is left value-initialized.
    bool object;
    typename J::array_t::const_iterator element, elements_end;
    typename J::object_t::const_iterator member, members_end;
    bool first = true;
  };

  Buf* out_;
  const JSONOptions& o_;
  std::vector<Open> open_;  // innermost last
  std::string error_;
};

template <typename J>
Result<J> Parse(std::string_view text, const JSONParseOptions& options, bool whole,
                size_t* consumed) {
  Builder<J> builder(options.keep_number_text);
  Scanner<Builder<J>> scanner(text, builder);
  // With nothing but white space left, a caller reading value after value has reached a clean end,
  // reported as kEOF. When whole is set, the same text is a syntax error.
  if (!whole) {
    scanner.SkipSpace();
    if (scanner.pos() >= text.size()) return Fail("EOF", std::string(kEOF));
  }
  if (!scanner.Value()) {
    // The builder has an error only when a number did not fit; the grammar was fine up to that
    // point.
    if (!builder.error().empty()) {
      // Go checks the text as a whole before it decodes, so a syntax error further on is the one
      // reported.
      NullSink check;
      Scanner<NullSink> checker(text, check);
      // Checks again from the beginning: for [1e400, x] the error reported is the x. The comma
      // expression skips white space and then looks for leftover text; Value has succeeded in that
      // case, so the error is still empty and is filled in below.
      if (!checker.Value() || (whole && (checker.SkipSpace(), checker.pos() < text.size()))) {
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
  // Includes leading white space but not what follows the value: 3 for "  1 2", where the next
  // call can go on. A failed read leaves *consumed as it was.
  if (consumed != nullptr) *consumed = scanner.pos();
  if (whole) {
    scanner.SkipSpace();
    if (scanner.pos() < text.size()) {
      scanner.Bad("after top-level value");
      return Fail(scanner.error(), std::string(kJSONSyntax));
    }
  }
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.root());
}

// Returns the key folded as Go folds keys when matching struct fields: ASCII letters upper-cased,
// other characters mapped to their upper case.
void FoldKey(std::string_view s, std::u32string* out) {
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
    size_t size;
    int32_t r = DecodeRune(p + i, s.size() - i, &size);
    // Invalid bytes fold to U+FFFD, the character Unquote puts in their place, so two different
    // invalid bytes compare equal.
    out->push_back(r < 0 ? 0xFFFD : utf8proc_toupper(r));
    i += size;
  }
}

// b is indexed by the size of a, so both must be equally long; FindLastFold checks that first.
// Letters alone are shifted, so '[' and '{', which are also 32 apart, stay different.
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
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: {
      auto raw = RawJSONText(v);
      if (!raw) return "string";  // bytes go out as Base64 text
      // The first character after white space is enough to tell the kinds apart. Blank text counts
      // as null.
      size_t i = raw->find_first_not_of(" \t\r\n");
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
    default: {
      std::string text = "number ";
      // NaN, the infinities and discarded values cannot be written, so the word stands without
      // digits.
      if (!AppendJSON(&text, v)) text = "number";
      return text;
    }
  }
}

// Returns the error for a value of the wrong type for a field.
template <typename J>
Error TypeError(const J& v, std::string_view key, std::string_view type) {
  // A string found where GetFloat wants member n reads "json: cannot unmarshal string into field n
  // of type float64". The key is the one asked for, not its spelling in the object.
  std::string msg = "json: cannot unmarshal " + KindOf(v) + " into field " + std::string(key) +
                    " of type " + std::string(type);
  return Error(std::move(msg), std::string(kJSONType));
}

// Returns the literal text of a number node read with keep_number_text.
template <typename J>
std::optional<std::string_view> NumberText(const J& v) {
  auto raw = RawJSONText(v);
  if (!raw || raw->empty()) return std::nullopt;
  // Raw objects, strings and literals carry the same subtype, so the first byte decides. Text kept
  // by the reader starts directly with its sign or digit.
  char c = (*raw)[0];
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return raw;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

template <JSONValue J>
Status AppendJSON(std::string* out, const J& v, const JSONOptions& options) {
  Buf buf(out);
  // out may already hold text. A failure cuts back to this mark, so the caller's string ends up
  // with its old contents.
  size_t mark = buf.size();
  Writer<J> writer(&buf, options);
  if (!writer.Write(v)) {
    buf.Truncate(mark);
    return Fail(writer.error());
  }
  if (options.final_newline) buf.Put('\n');
  return Ok();
}

template <JSONValue J>
Result<std::string> MarshalJSON(const J& v, const JSONOptions& options) {
  std::string out;
  if (auto s = AppendJSON(&out, v, options); !s) return Fail(s.error());
  return out;
}

void AppendJSONString(std::string* out, std::string_view s, bool escape_html) {
  Buf buf(out);
  AppendQuoted(&buf, s, escape_html, false);
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(&out, s, escape_html);
  return out;
}

template <JSONValue J>
J RawJSON(std::string_view text) {
  // The text is not checked here; a mistake in it shows when the value is written, as "json:
  // invalid raw JSON".
  return J::binary(RawBytes(text.begin(), text.end()), kRawSubtype);
}

template <JSONValue J>
J BytesJSON(std::string_view data) {
  return J::binary(RawBytes(data.begin(), data.end()));
}

template <JSONValue J>
std::optional<std::string_view> RawJSONText(const J& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawSubtype) return std::nullopt;
  // The view points into v, so it is good only while v lives and is not changed.
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <JSONValue J>
bool IsEmptyJSON(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !v.template get<bool>();
    case nlohmann::json::value_t::number_integer: return v.template get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return v.template get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return v.template get<double>() == 0;
    case nlohmann::json::value_t::string:
      return v.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return v.empty();
    // Judged by length, not by meaning: raw text "null" is not empty.
    case nlohmann::json::value_t::binary: return v.get_binary().empty();
    case nlohmann::json::value_t::discarded: return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

template <JSONValue J>
Result<J> ParseJSON(std::string_view text, const JSONParseOptions& options) {
  return Parse<J>(text, options, true, nullptr);
}

template <JSONValue J>
Result<J> ParseFirstJSON(std::string_view text, const JSONParseOptions& options, size_t* consumed) {
  // Text after the first value is left alone, and *consumed tells where it starts.
  return Parse<J>(text, options, false, consumed);
}

// ---------------------------------------------------------------------------------------------
// Decoding records

namespace json_internal {

template <JSONValue J>
const J* FindLastFold(const J& obj, std::string_view key, bool skip_null) {
  // Something that is no object looks like one without the key, so the Get functions return Ok for
  // it. Call ExpectObject first where that matters.
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.template get_ref<const typename J::object_t&>();
  const J* found = nullptr;
  const bool ascii = IsASCII(key);
  std::u32string folded_key, folded;
  if (!ascii) FoldKey(key, &folded_key);
  // The loop does not stop at a match, because the last one wins. In nlohmann::json that is the
  // last in sorted order, with "ID" before "id"; in ordered_json it is the last by position.
  for (const auto& [k, v] : m) {
    // A skipped null cannot hide another value: with "a" set to 1 and "A" to null, the lookup
    // finds 1 in either order.
    if (skip_null && v.is_null()) continue;
    bool match;
    if (ascii && IsASCII(k)) {
      // ASCII folding keeps the length, so comparing sizes first is correct and cheap.
      match = k.size() == key.size() && EqualASCIIFold(k, key);
    } else {
      // An ASCII key is folded once a non-ASCII name turns up, since the two can still match: the
      // long s (U+017F) has S as its upper case, though it takes two bytes.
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
  // is_number_integer is true for unsigned numbers too, hence the second test.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.template get<int64_t>();
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    // Compared as unsigned before the cast, since 9223372036854775808 would turn negative as an
    // int64_t.
    if (u > static_cast<uint64_t>(max)) return Fail(TypeError(v, key, type));
    n = static_cast<int64_t>(u);
  } else if (auto text = NumberText(v)) {
    // The literal must be used up: from_chars stops at the point in 1.0 and at the e in 1e3, so
    // both are refused although their values are whole.
    auto r = std::from_chars(text->data(), text->data() + text->size(), n);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) {
      return Fail(TypeError(v, key, type));
    }
  } else {
    return Fail(TypeError(v, key, type));
  }
  // Narrower types are expressed by the bounds: with -128 and 127, the value 200 is an error and
  // is not cut down to fit.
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
    if (s < 0) return Fail(TypeError(v, key, type));
    n = static_cast<uint64_t>(s);
  } else if (auto text = NumberText(v)) {
    // from_chars takes no minus sign for an unsigned type, so -1 fails here and does not wrap
    // around.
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
  // Passes over nulls, so readers built on this treat a null member like an absent one.
  return json_internal::FindLastFold(obj, key, true);
}

template <JSONValue J>
Status ExpectObject(const J& v, std::string_view what) {
  if (v.is_object()) return Ok();
  return Fail("json: cannot unmarshal " + KindOf(v) + " into " +
                  std::string(what) + " (want an object)",
              std::string(kJSONType));
}

template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::string* out) {
  // *out keeps its value when the member is absent, null or of the wrong type, so the caller can
  // put a default there first.
  const J* v = FindKeyFold(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  *out = v->template get_ref<const std::string&>();
  return Ok();
}

template <JSONValue J>
Status GetString(const J& obj, std::string_view key, std::optional<std::string>* out) {
  // Null has a meaning here and must be found: it empties the optional, while an absent key leaves
  // it as it was.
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
  // Looks for nulls as well, because a null has to clear the optional.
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
  // Integer nodes are converted too; above 2^53 the result may be rounded.
  if (v->is_number()) {
    *out = v->template get<double>();
    return Ok();
  }
  if (auto text = NumberText(*v)) {
    double d;
    auto r = std::from_chars(text->data(), text->data() + text->size(), d);
    if (r.ec == std::errc() && r.ptr == text->data() + text->size()) {
      *out = d;
      return Ok();
    }
  }
  // Also reached by kept text that a double cannot hold, such as 1e400.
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
  // Collected apart and moved over at the end, so a wrong element in the middle leaves *out
  // untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const J& e : *v) {
    if (e.is_null()) {
      // A null element keeps its place as an empty string, so the list is as long as the array.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.template get<std::string>());
    } else {
      return Fail(TypeError(e, key, "string"));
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
  // Decoded into a separate value, so invalid Base64 leaves *out untouched and the error names the
  // field.
  auto bytes = Base64Decode(v->template get_ref<const std::string&>());
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "json: field " + std::string(key)));
  *out = std::move(*bytes);
  return Ok();
}

template <JSONValue J>
Status GetValue(const J& obj, std::string_view key, J* out) {
  const J* v = json_internal::FindLastFold(obj, key, false);
  // A null member is copied as null, while an absent one changes nothing. A caller can tell the
  // two apart by presetting *out.
  if (v != nullptr) *out = *v;
  return Ok();
}

// The templates are defined in a source file, so other source files can link only to what is
// instantiated here. A new public template, or one more value type, needs its entry or the link
// fails.
#define BASE_JSON_INSTANTIATE(J)                                                               \
  template Status AppendJSON<J>(std::string*, const J&, const JSONOptions&);                   \
  template Result<std::string> MarshalJSON<J>(const J&, const JSONOptions&);                   \
  template J RawJSON<J>(std::string_view);                                                     \
  template J BytesJSON<J>(std::string_view);                                                   \
  template std::optional<std::string_view> RawJSONText<J>(const J&);                           \
  template bool IsEmptyJSON<J>(const J&);                                                      \
  template Result<J> ParseJSON<J>(std::string_view, const JSONParseOptions&);                  \
  template Result<J> ParseFirstJSON<J>(std::string_view, const JSONParseOptions&, size_t*);    \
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

BASE_JSON_INSTANTIATE(nlohmann::json)
BASE_JSON_INSTANTIATE(nlohmann::ordered_json)

#undef BASE_JSON_INSTANTIATE

}  // namespace base
