#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/random.h"

namespace base {
namespace {

using namespace std::string_view_literals;
using namespace json_internal;

// Bytes that go out as they are: printable ASCII other than '"' and '\\', and in the HTML-safe
// table also other than '<', '>' and '&'. Bytes from 0x80 need a look at the whole character.
struct PlainTable {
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
  explicit Buf(std::string* s) : s_(s), len_(s->size()) { Grow(256); }
  ~Buf() { s_->resize(len_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  [[gnu::always_inline]] void Put(char c) {
    if (len_ == cap_) Grow(1);
    p_[len_++] = c;
  }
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
  void Truncate(size_t n) { len_ = n; }

 private:
  // Makes room for need more bytes, without filling the new room.
  [[gnu::noinline]] void Grow(size_t need) {
    size_t want = std::max({s_->capacity(), s_->size() * 2, len_ + need});
    s_->resize_and_overwrite(want, [](char*, size_t n) { return n; });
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
  out->Reserve(n + 2);
  out->Put('"');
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
  if (f == 0) {
    out->Put(std::signbit(f) ? "-0"sv : "0"sv);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    size_t n = sci.size();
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
  char digits[32];
  int nd = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+'), sci.data() + sci.size(), exp);
  int dp = exp + 1;
  if (dp > 0) {
    int m = std::min(nd, dp);
    out->Put(std::string_view(digits, m));
    out->Fill(dp - m, '0');
  } else {
    out->Put('0');
  }
  if (nd > dp) {
    out->Put('.');
    for (int j = dp; j < nd; ++j) out->Put(j < 0 ? '0' : digits[j]);
  }
}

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
    if (just_opened_) {
      just_opened_ = false;
    } else {
      Newline(level_);
    }
    out_->Put(c);
    return true;
  }
  void Str(const StringToken& t) {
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
    if (!b.has_subtype() || b.subtype() != kRawSubtype) {
      out_->Put('"');
      out_->Put(Base64Encode(data));
      out_->Put('"');
      return true;
    }
    if (data.empty()) {
      out_->Put("null"sv);
      return true;
    }
    size_t mark = out_->size();
    Emitter emitter(out_, o_, depth);
    Scanner<Emitter> scanner(data, emitter);
    bool ok = scanner.Value();
    if (ok) {
      scanner.SkipSpace();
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

}  // namespace

template <JSONValue J>
Status AppendJSON(std::string* out, const J& v, const JSONOptions& options) {
  Buf buf(out);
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
    case nlohmann::json::value_t::binary: return v.get_binary().empty();
    case nlohmann::json::value_t::discarded: return true;
  }
  return true;
}

#define BASE_JSON_INSTANTIATE(J)                                             \
  template Status AppendJSON<J>(std::string*, const J&, const JSONOptions&); \
  template Result<std::string> MarshalJSON<J>(const J&, const JSONOptions&); \
  template J RawJSON<J>(std::string_view);                                   \
  template J BytesJSON<J>(std::string_view);                                 \
  template std::optional<std::string_view> RawJSONText<J>(const J&);         \
  template bool IsEmptyJSON<J>(const J&);

BASE_JSON_INSTANTIATE(nlohmann::json)
BASE_JSON_INSTANTIATE(nlohmann::ordered_json)

#undef BASE_JSON_INSTANTIATE

}  // namespace base
