// Putting the service's public key into root's authorized keys on a machine, so that later
// logins need no password.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::sshx {

// Makes sure pub (one authorized-keys line) is in /root/.ssh/authorized_keys, over SFTP: the
// file is rewritten whole (also when the key is there already) through
// authorized_keys.dovreld.tmp and an atomic rename, so a failure never leaves it half-written.
// When ctx ends, the SFTP channel is closed at once and the step under way fails with ctx's
// error. Errors read "sshx: inject key: <step>: <cause>".
base::Status InjectKey(const base::Context& ctx, Conn& conn, const std::string& pub);

// Returns old's lines, trimmed, without blank lines, "#" comments and repeats, in their order,
// with pub (trimmed) appended unless present; joined by line feeds with a final one.
std::string mergeAuthorizedKeys(std::string_view old, std::string_view pub);

}  // namespace dovrel::sshx
