// Internal to base/http: small rules of the HTTP/1.1 wire format shared by the server, the proxy
// and the WebSocket code (header field lists, lengths, status lines, content sniffing). Plain
// string code, free of Beast, so that the files which need only these stay light to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/headers.h"

namespace base::http::internal {

// Returns true iff c may be part of a token (RFC 9110): visible ASCII but the separators.
bool IsTokenChar(unsigned char c);

// Returns true iff an answer with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// Returns the current time as an HTTP Date value ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string DateNow();

// Guesses the Content-Type of an answer from its first bytes: HTML, XML, a few image and
// document signatures, else text or binary by the bytes seen.
std::string DetectContentType(std::string_view data);

// Appends "name: value\r\n"; a name that is no valid field name is left out, and line breaks in a
// value become spaces so that a value cannot start a header of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends every field of h as AppendField does.
void AppendFields(std::string& out, const Headers& h);

// Returns n in lower-case hexadecimal (a chunk size).
std::string Hex(size_t n);

// Returns a Content-Length value, or -1 when s is not one.
int64_t ParseLength(std::string_view s);

// Returns true iff every "%" in s starts an escape of two hexadecimal digits.
bool ValidEscapes(std::string_view s);

// Returns true iff t may be the target of a request line: "*", a path, or an absolute http(s) URL.
bool ValidTarget(std::string_view t);

// Returns the canned answer of a request refused before any handler runs ("400 Bad Request: why"
// as plain text, then the connection closes).
std::string Refusal(int status, std::string_view text, int retry_after = 0);

// Appends the comma-separated tokens of value, without surrounding blanks, to *out; empty ones
// are left out.
void AppendTokens(std::string_view value, std::vector<std::string_view>* out);

// Returns the comma-separated tokens of every value of the field name.
std::vector<std::string> HeaderTokens(const Headers& h, std::string_view name);

// Returns true iff one of the tokens of the field name equals token, ignoring case.
bool HasHeaderToken(const Headers& h, std::string_view name, std::string_view token);

// A request head in its plainest form, as nearly every client writes it. The views lie in the
// bytes given to ParsePlainHead.
struct PlainHead {
  static constexpr size_t kMaxFields = 32;
  size_t size = 0;  // bytes of the head, its empty line included
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  std::string_view fields[kMaxFields][2];  // name and value, in order
  size_t field_count = 0;
  bool host = false;         // a Host field came
  bool has_length = false;   // a Content-Length field came
  uint64_t length = 0;       // its value
  bool keep_alive = false;   // the connection may carry the next request
  bool expect_continue = false;  // the first Expect field asks for "100-continue"
};

// Parses a whole request head at the start of in when it is written in the plainest form: an
// upper-case method, a target of visible ASCII, HTTP/1.0 or 1.1, at most kMaxFields fields of
// visible ASCII with CRLF line ends, no folded lines, at most one Content-Length of plain digits,
// no Transfer-Encoding or Proxy-Connection, Connection fields that are plain token lists, and
// all of it within limit bytes. Returns false for anything else, an incomplete head included: the general parser
// then takes the bytes as they are, and decides on them as it does for every head. On such a
// head it reaches the same outcome, at a fraction of the cost.
bool ParsePlainHead(std::string_view in, size_t limit, PlainHead* out);

}  // namespace base::http::internal
