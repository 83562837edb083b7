// Media types of the files the file page serves: the table by file extension, content sniffing
// as the WHATWG MIME Sniffing Standard describes it for resources of unknown type, parsing and
// formatting of media types, and the test for types a browser would run scripts in.
//
// Stateless apart from the extension table, which is built once on first use; every function may
// be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrel::teamfs {

// Returns a name's extension: its part from the last "." on, dot included; "" without a dot.
std::string_view Extension(std::string_view name);

// Returns the media type of an extension (".html"), matched exactly and then ignoring case, or ""
// when the table has none. The table is a built-in one (the web's usual types, text types with
// "; charset=utf-8") completed by the system's /etc/mime.types.
std::string TypeByExtension(std::string_view ext);

// Returns the media type that the sniffing rules give for the first bytes of a resource (at most
// 512 are looked at): HTML and XML by their opening tags, PDF, PostScript, byte-order marks,
// images, audio and video, fonts, archives and WebAssembly by their signatures, else
// "text/plain; charset=utf-8" for bytes without binary data (the empty file included) and
// "application/octet-stream" for the rest.
std::string DetectContentType(std::string_view head);

// Returns the media type of a file: by its name's extension, else by sniffing up to 512 bytes
// read from the start of fd (with pread, so the file offset does not move).
std::string contentType(std::string_view name, int fd);

// Returns the lower-case "type/subtype" (or bare type) of a media type, its parameters checked
// and dropped; an error when it does not parse.
base::Result<std::string> ParseMediaType(std::string_view v);

// Returns true iff the media type is a document that can run scripts: exactly text/html, or one
// whose type contains "xml" (image/svg+xml, application/xhtml+xml, ...). Unparsable: false.
bool activeType(std::string_view mediaType);

// Returns the media type t with its parameters, formatted for a header: lower-case type and
// attribute names, values as tokens, quoted strings or, when they hold bytes outside printable
// ASCII, the RFC 2231 form attr*=utf-8''<percent-encoded>. "" when t or an attribute is no token.
std::string FormatMediaType(std::string_view t, const std::vector<std::pair<std::string, std::string>>& params);

// Returns the Content-Disposition of a download named name: "attachment" with the filename
// parameter, or plain "attachment" when that cannot be formatted.
std::string Attachment(std::string_view name);

}  // namespace dovrel::teamfs
