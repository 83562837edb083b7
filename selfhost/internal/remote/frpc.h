// The frp client's configuration for one relay, rewritten before every start of its tunnel so
// that it always carries the relay's current server and token.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "selfhost/internal/account/tunnel.h"

namespace lumbrant::remote {

// Returns the TOML text of the configuration: the relay's server, user and token, its log at
// log_path, and one HTTPS proxy for the relay's subdomain to 127.0.0.1:local_port that sends a
// PROXY protocol version 2 header first.
std::string FrpcConfig(int local_port, std::string_view log_path, const account::Relay& relay);

// Returns text as a TOML basic string: quoted, with the short escapes for backspace, tab, line
// feed, form feed, carriage return, quote and backslash, \uXXXX (upper-case hex) for the other
// control characters and DEL, and U+FFFD for a byte that is not UTF-8.
std::string TOMLString(std::string_view text);

}  // namespace lumbrant::remote
