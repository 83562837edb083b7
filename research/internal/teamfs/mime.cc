/*
 * Picks the media type to send for a file, and reads and writes media type strings. contentType
 * asks the extension table first and sniffs the head of the file when the table has no answer. The
 * table is filled on the first lookup, from kBuiltin and then /etc/mime.types, and stays constant
 * afterwards. DetectContentType runs its checks in a fixed order and the first match decides.
 * ParseMediaType and FormatMediaType share the token rules; activeType builds on the parser,
 * Attachment on the formatter.
 */
#include "research/internal/teamfs/mime.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>

#include "base/strings.h"

namespace dovrel::teamfs {

namespace {

// The types the web relies on, kept over whatever the system's table says so that answers do
// not depend on the machine.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Keeps each entry under two keys, the extension as written and its lower-case form. std::less<>
// lets find take a string_view without building a string.
struct table {
  std::map<std::string, std::string, std::less<>> exact;
  std::map<std::string, std::string, std::less<>> lower;
};

// Adds ext -> type unless the extension has one; text types get the UTF-8 charset.
void add(table& t, std::string ext, std::string type) {
  if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
  // emplace leaves an existing entry alone, so whoever adds an extension first wins. lower is
  // filled before exact because the next line moves ext and type away.
  t.lower.emplace(base::ToLower(ext), type);
  t.exact.emplace(std::move(ext), std::move(type));
}

const table& types() {
  // A function-local static is initialized once even when several threads arrive together; later
  // calls just read it.
  static const table t = [] {
    table t;
    for (auto [ext, type] : kBuiltin) add(t, std::string(ext), std::string(type));
    // If the file cannot be opened, the first getline fails and the table holds the built-in types
    // alone.
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      std::string_view l = base::TrimSpace(line);
      if (l.empty() || l.front() == '#') continue;
      std::vector<std::string_view> f = base::Fields(l);
      // f[0] is the type, the other fields its extensions without the dot: "image/jpeg jpeg jpg"
      // offers .jpeg and .jpg, and a type alone on its line adds nothing.
      for (size_t i = 1; i < f.size(); ++i) add(t, "." + std::string(f[i]), std::string(f[0]));
    }
    return t;
  }();
  return t;
}

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The separators include "/", so "a/b/c" is no media type: cut at the first slash, it leaves
// "b/c", which is not a token.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Matches a signature whose '?' bytes (when wild) may be anything.
bool matches(std::string_view data, std::string_view sig, bool wild = false) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (wild && sig[i] == '?') continue;
    if (data[i] != sig[i]) return false;
  }
  return true;
}

// An HTML opening: the pattern ignoring ASCII case, then a space or ">".
bool htmlTag(std::string_view data, std::string_view upper) {
  // Equal length fails too, since one more byte must follow the tag to end it.
  if (data.size() <= upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Folds the data alone, so the pattern has to be given in upper case.
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<unsigned char>(upper[i])) return false;
  }
  char end = data[upper.size()];
  return end == ' ' || end == '>';
}

// Needs at least 4 bytes. The uint8_t casts keep bytes from 0x80 up from being sign-extended into
// the higher ones.
uint32_t bigEndian32(std::string_view s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// The MP4 signature: an "ftyp" box whose major or a compatible brand begins with "mp4".
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = bigEndian32(d);
  // The whole box must lie within the bytes given: 00 00 00 18 announces 24 bytes, so a shorter
  // head is refused.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands are 4 bytes each from offset 16; bytes 12 to 15 hold the minor version and
  // are skipped. A 24-byte box has brands at 16 and 20.
  for (size_t at = 16; at < box; at += 4) {
    if (at + 3 <= d.size() && d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The WebM signature: an EBML header whose DocType element says "webm".
bool isWebM(std::string_view d) {
  if (d.size() < 4 || !matches(d, "\x1A\x45\xDF\xA3")) return false;
  // Looks for the DocType element ID, 42 82, near the start of the header. The first one found
  // settles the answer either way.
  for (size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    if (uint8_t(d[at]) != 0x42 || uint8_t(d[at + 1]) != 0x82) continue;
    at += 2;
    if (at >= d.size()) return false;
    // The element size is a variable-length integer: its first set bit says how many bytes.
    size_t size = 1;
    // Counts the leading zero bits of the first size byte: 0x84 has its top bit set, so the size
    // takes 1 byte; 0x40 would mean 2.
    for (uint8_t mask = 0x80; size < 8 && size < d.size() && (uint8_t(d[at]) & mask) == 0; mask >>= 1) ++size;
    at += size;
    if (at + 4 >= d.size()) return false;
    while (at < d.size() && d[at] == '\0') ++at;  // the value may be padded with zeros
    return matches(d.substr(at), "webm");
  }
  return false;
}

bool hasBinaryData(std::string_view d) {
  for (unsigned char c : d) {
    // Tab, LF, FF, CR and ESC (0x1B) pass as text, and so do 0x7F and everything above, which
    // keeps UTF-8 text from counting as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

// The result is a view into name and lives no longer than its characters. A name such as
// ".profile" is all extension.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const table& t = types();
  // The exact spelling goes first so that extensions differing only in case can have different
  // types.
  if (auto it = t.exact.find(ext); it != t.exact.end()) return it->second;
  if (auto it = t.lower.find(base::ToLower(ext)); it != t.lower.end()) return it->second;
  return "";
}

std::string DetectContentType(std::string_view d) {
  d = d.substr(0, 512);
  // Leading whitespace is skipped for the HTML and XML tags alone; the signatures further down
  // must start at byte 0 of d.
  std::string_view text = d;
  while (!text.empty() && isWhitespace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  // Runs before the byte-order marks, but a mark is not whitespace: a UTF-8 mark followed by
  // "<html>" matches no tag and ends as text/plain.
  for (std::string_view tag : kHTML) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (matches(text, "<?xml")) return "text/xml; charset=utf-8";
  if (matches(d, "%PDF-")) return "application/pdf";
  if (matches(d, "%!PS-Adobe-")) return "application/postscript";
  if (matches(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (matches(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (matches(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using sv = std::string_view;
  struct signature {
    sv bytes;
    bool wild;
    sv type;
  };
  // Signatures holding a zero byte pass their length explicitly, because a string_view made from
  // the bare literal would stop at the first zero.
  static constexpr signature kSignatures[] = {
      {sv("\x00\x00\x01\x00", 4), false, "image/x-icon"},
      {sv("\x00\x00\x02\x00", 4), false, "image/x-icon"},
      {"BM", false, "image/bmp"},
      {"GIF87a", false, "image/gif"},
      {"GIF89a", false, "image/gif"},
      {"RIFF????WEBPVP", true, "image/webp"},
      {"\x89PNG\r\n\x1A\n", false, "image/png"},
      {"\xFF\xD8\xFF", false, "image/jpeg"},
      {"FORM????AIFF", true, "audio/aiff"},
      {"ID3", false, "audio/mpeg"},
      {sv("OggS\x00", 5), false, "application/ogg"},
      {sv("MThd\x00\x00\x00\x06", 8), false, "audio/midi"},
      {"RIFF????AVI ", true, "video/avi"},
      {"RIFF????WAVE", true, "audio/wave"},
  };
  for (const signature& s : kSignatures) {
    if (matches(d, s.bytes, s.wild)) return std::string(s.type);
  }
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";

  // The wasm literal is split after \x00 because "a" is a hex digit and would otherwise join the
  // escape.
  static constexpr signature kLater[] = {
      {sv("\x00\x01\x00\x00", 4), false, "font/ttf"},
      {"OTTO", false, "font/otf"},
      {"ttcf", false, "font/collection"},
      {"wOFF", false, "font/woff"},
      {"wOF2", false, "font/woff2"},
      {"\x1F\x8B\x08", false, "application/x-gzip"},
      {"PK\x03\x04", false, "application/zip"},
      {sv("Rar!\x1A\x07\x00", 7), false, "application/x-rar-compressed"},
      {sv("Rar!\x1A\x07\x01\x00", 8), false, "application/x-rar-compressed"},
      {sv("\x00" "asm", 4), false, "application/wasm"},
  };
  // An embedded OpenType font: 34 bytes of anything, then "LP".
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const signature& s : kLater) {
    if (matches(d, s.bytes, s.wild)) return std::string(s.type);
  }
  // An empty head has no binary byte and therefore comes out as text/plain.
  return hasBinaryData(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string contentType(std::string_view name, int fd) {
  // A known extension settles the type without touching fd.
  if (std::string t = TypeByExtension(Extension(name)); !t.empty()) return t;
  std::array<char, 512> head{};
  size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on until the buffer is full. End
  // of file and a read error both stop it, and the bytes got so far are sniffed.
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return DetectContentType(std::string_view(head.data(), got));
}

base::Result<std::string> ParseMediaType(std::string_view v) {
  base::CutResult whole = base::Cut(v, ";");
  std::string type = base::ToLower(base::TrimSpace(whole.before));
  base::CutResult parts = base::Cut(type, "/");
  // A type without a slash is accepted, but a slash needs a token on both sides.
  if (!isToken(parts.before) || (parts.found && !isToken(parts.after))) return base::Fail("mime: no media type");
  std::string_view rest = whole.after;
  // A trailing ";" leaves an empty rest and is fine, whereas an empty parameter between two
  // semicolons has no "=" and fails.
  while (!base::TrimSpace(rest).empty()) {
    base::CutResult param = base::Cut(rest, ";");
    rest = param.after;
    base::CutResult kv = base::Cut(base::TrimSpace(param.before), "=");
    // Dropping trailing stars lets the extended form filename*=... pass the token check on its
    // name.
    std::string_view key = base::TrimRight(kv.before, "*"), val = base::TrimSpace(kv.after);
    if (!kv.found || !isToken(key)) return base::Fail("mime: invalid media parameter");
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') continue;
    if (!isToken(val)) return base::Fail("mime: invalid media parameter");
  }
  return type;
}

bool activeType(std::string_view mediaType) {
  auto t = ParseMediaType(mediaType);
  if (!t) return false;
  // ParseMediaType has lower-cased the type and dropped its parameters, so "TEXT/HTML;
  // charset=utf-8" compares equal here.
  return *t == "text/html" || t->find("xml") != std::string::npos;
}

std::string FormatMediaType(std::string_view t, const std::vector<std::pair<std::string, std::string>>& params) {
  base::CutResult parts = base::Cut(t, "/");
  if (!isToken(parts.before) || (parts.found && !isToken(parts.after))) return "";
  std::string out = base::ToLower(t);
  for (const auto& [attr, value] : params) {
    if (!isToken(attr)) return "";
    out += "; ";
    out += base::ToLower(attr);
    bool encode = false;
    // One control byte other than tab, or one byte above 0x7E, switches the whole value to the
    // percent-encoded form. CR and LF are among them, so a value cannot break the header line.
    for (unsigned char c : value) encode = encode || ((c < 0x20 && c != '\t') || c > 0x7E);
    if (encode) {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        // "*", "'" and "%" are token bytes but have a meaning of their own in the extended form,
        // so they are encoded as well.
        if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
          out += static_cast<char>(c);
        } else {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += '%';
          // The high half of the byte comes first: 0xE6 becomes "%E6". c must be unsigned, or the
          // shift could give a negative index.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
    } else if (isToken(value)) {
      out += '=';
      out += value;
    } else {
      // Values with spaces or separators land here, as does the empty value, written as "".
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

std::string Attachment(std::string_view name) {
  // "attachment" has no slash and passes as a bare type.
  std::string v = FormatMediaType("attachment", {{"filename", std::string(name)}});
  return v.empty() ? "attachment" : v;
}

}  // namespace dovrel::teamfs
