/*
 * Holds the toolkit's small shared pieces: the coded errors callers tell failures apart by,
 * address and key text, and atomic file replacement. Conn's methods here only forward to its Loop,
 * which does the connection's work.
 */
#include "research/internal/sshx/sshx.h"

#include "base/files.h"
#include "base/strings.h"
#include "research/internal/sshx/loop.h"

namespace dovrel::sshx {

base::Error TransportError(std::optional<base::Error> cause) {
  base::Error e("sshx: transport failure", std::string(kTransport));
  return cause ? e.WithCause(*cause) : e;
}

base::Error AuthError() { return base::Error("sshx: authentication failed", std::string(kAuth)); }

namespace {

// Gives 35 bytes for a long key, as the ellipsis takes three in UTF-8. Ed25519 keys all begin
// alike, so it is the tail that tells two of them apart.
std::string shorten(const std::string& key) {
  if (key.size() <= 40) return key;
  return key.substr(0, 20) + "…" + key.substr(key.size() - 12);
}

}  // namespace

std::string HostKeyMismatch::Text() const {
  return "sshx: host key mismatch for instance " + InstanceID + " at " + Addr + ": stored " +
         shorten(Want) + ", got " + shorten(Got);
}

base::Error HostKeyMismatch::ToError() const {
  return base::Error(Text(), std::string(kHostKeyMismatch)).WithPayload(*this);
}

std::string Target::Addr() const {
  std::string port = std::to_string(Port);
  // Without brackets the port would blend into an IPv6 address: "::1" and 22 give "[::1]:22".
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

std::string normalizeKey(std::string_view text) {
  auto fields = base::Fields(text);
  if (fields.size() >= 2) return std::string(fields[0]) + " " + std::string(fields[1]);
  return std::string(base::TrimSpace(text));
}

base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto s = base::WriteFileAtomic(path, data, mode); !s) {
    return base::Fail(base::Error::Wrap(s.error(), "sshx"));
  }
  return base::Ok();
}

// ---- Conn ----

Conn::Conn(Target target, std::string host_key, std::unique_ptr<Loop> loop)
    : target_(std::move(target)), host_key_(std::move(host_key)), loop_(std::move(loop)) {}

// Defined here because destroying the unique_ptr needs the complete Loop type, which the public
// header only declares.
Conn::~Conn() = default;

void Conn::Close() { loop_->Close(base::Error("connection closed")); }

bool Conn::Closed() const { return loop_->Closed(); }

bool Conn::WaitClosed(base::Duration d) const { return loop_->WaitClosed(d); }

std::optional<base::Error> Conn::CloseReason() const { return loop_->CloseReason(); }

}  // namespace dovrel::sshx
