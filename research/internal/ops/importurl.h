// Which Git URLs a project may import its code from, and how they are shown.
//
// An import runs `git clone` as the service's own account, so a local path, a file:// URL or a
// remote-helper address (ext::…) would hand the caller whatever that account can read or run.
// Only network transports are accepted: https://, http://, ssh://, git:// and the scp-like
// user@host:path. Wherever an import URL is logged or shown, its password is masked.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::ops {

// Returns true iff url is one of the accepted forms: https://, http://, ssh:// or git:// with a
// host that does not begin with "-", or user@host:path; no white space or control characters.
bool AllowedImportURL(std::string_view url);

// Returns url with the password of its user information, when it has one, replaced by "xxxxx".
// Anything else is returned as it is.
std::string MaskURL(std::string_view url);

// Returns text with every appearance of url and of its password (as written and decoded)
// replaced by the masked forms, so that a program's output about url can be shown.
std::string MaskURLIn(std::string_view text, std::string_view url);

}  // namespace dovrel::ops
