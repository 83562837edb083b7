// The service's SSH toolkit for rented GPU machines: reaching a machine as root.
//
// A Target says where a machine is. A Dialer logs in as root with the service's key (DialKey) or
// with the machine's root password (DialPassword) and checks the machine's host key against the
// one pinned for it in a HostKeyStore: the first successful dial pins the key it saw, a key dial
// afterwards admits only that key, and a password dial pins whatever key it saw (that is how a
// machine whose key changed is taken back, by a caller that knows it may). The host key is
// compared after the key exchange and before any credential is sent.
//
// A Conn is one open connection. Several commands may run on it at once (command.h), each on a
// session of its own; every operation on it is driven by one thread per connection that owns the
// SSH library's state, so callers on any thread never touch that state themselves. A keep-alive
// request goes out every keep-alive period; one that the machine leaves unanswered for a whole
// period closes the connection, so a frozen machine is noticed within two periods and every
// operation pending on it fails.
//
// EnsureKeypair loads or makes the service's own Ed25519 key pair in a key directory.
//
// Failures of the connection itself (connecting, the handshake, opening a session or an SFTP
// channel, requesting a terminal, starting a command, a command that ends without a status) carry
// the code kTransport somewhere in their chain; refused credentials carry kAuth; a host key that
// differs from the pinned one is a HostKeyMismatch payload with the code kHostKeyMismatch.
//
// Dialer and Target are plain values; Dial* may run on many threads at once. A Conn may be used
// and closed from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace dovrel::sshx {

// Code of every failure of the connection itself; the sentinel's text is "sshx: transport failure".
inline constexpr std::string_view kTransport = "sshx_transport";
// Code of a login whose credentials the machine refused ("sshx: authentication failed").
inline constexpr std::string_view kAuth = "sshx_auth";
// Code of the error that carries a HostKeyMismatch payload.
inline constexpr std::string_view kHostKeyMismatch = "sshx_host_key_mismatch";

// Returns the transport sentinel, optionally wrapping cause (kept reachable for Is/As).
base::Error TransportError(std::optional<base::Error> cause = std::nullopt);
// Returns the authentication sentinel.
base::Error AuthError();

// A machine showed another host key than the one pinned for it.
struct HostKeyMismatch {
  std::string InstanceID;
  std::string Addr;  // the address dialled
  std::string Want;  // the pinned key
  std::string Got;   // the key the machine showed

  // Returns "sshx: host key mismatch for instance <id> at <addr>: stored <want>, got <got>", each
  // key over 40 bytes shortened to its first 20 bytes, "…" and its last 12.
  std::string Text() const;
  // Returns the error that carries this payload.
  base::Error ToError() const;
};

// Where a machine is reached.
struct Target {
  std::string InstanceID;  // the machine's platform row; its host key is stored under this id
  std::string Host;        // host name or address
  int Port = 0;            // SSH port

  // Returns "host:port", or "[host]:port" for a host holding a colon (an IPv6 literal).
  std::string Addr() const;
};

// Where the pinned host key of each machine lives. Keys are in authorized-keys form without a
// comment ("ssh-ed25519 AAAA...").
class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;
  // Returns the pinned key of the machine, or the empty text when none is pinned yet.
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& instance_id) = 0;
  // Pins key for the machine.
  virtual base::Status Set(const base::Context& ctx, const std::string& instance_id,
                           const std::string& key) = 0;
};

// The service's private key, ready to sign logins. Immutable; share it freely.
class Signer {
 public:
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Parses an unencrypted private key file's contents.
  static base::Result<std::shared_ptr<const Signer>> Parse(std::string_view pem);

  // Returns the public key in authorized-keys form without a comment.
  const std::string& PublicKey() const { return public_key_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Signer() = default;
  std::unique_ptr<Impl> impl_;
  std::string public_key_;
};

class Conn;

// Settings of a Dialer; zero values mean the defaults.
struct DialerOptions {
  // Limit of the connection set-up (TCP connect, handshake and login); not positive means 20 s.
  base::Duration Timeout{0};
  // Period of the keep-alive requests, also how long one may stay unanswered; not positive
  // means 30 s.
  base::Duration KeepAlive{0};
};

// Makes connections as root. The host-key store is required: a dialer never accepts a host key
// unchecked.
class Dialer {
 public:
  // signer may be null for a dialer that only logs in by password.
  Dialer(std::shared_ptr<const Signer> signer, HostKeyStore& host_keys, DialerOptions options = {});

  // Logs in as root with the service's key; the machine's host key must be the pinned one, or
  // is pinned when none is.
  base::Result<std::unique_ptr<Conn>> DialKey(const base::Context& ctx, const Target& target) const;
  // What a password dial does with the pinned host key.
  enum class Pin {
    kReplace,  // not consulted; the key seen is pinned (taking back a machine known rebuilt)
    kKeep,     // compared as DialKey does (the password fallback after a refused key)
  };
  // Logs in as root with the password, pinning the key seen; with Pin::kKeep the machine must
  // show the pinned key first, so a machine whose key changed never gets the password.
  base::Result<std::unique_ptr<Conn>> DialPassword(const base::Context& ctx, const Target& target,
                                                   const std::string& password,
                                                   Pin pin = Pin::kReplace) const;

 private:
  struct Auth;
  base::Result<std::unique_ptr<Conn>> dial(const base::Context& ctx, const Target& target,
                                           const std::string& stored, const Auth& auth) const;

  std::shared_ptr<const Signer> signer_;
  HostKeyStore* host_keys_;  // never null
  DialerOptions options_;
};

// One open connection. Destroying it closes it and waits for its thread.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Returns the machine this connection reaches.
  const Target& target() const { return target_; }
  // Returns the host key the machine showed in the handshake.
  const std::string& HostKey() const { return host_key_; }

  // Closes the connection; every operation pending on it fails. Later calls do nothing.
  void Close();
  // Returns true once the connection has ended (closed here, by the machine or by keep-alive).
  bool Closed() const;
  // Waits until the connection has ended or d has passed; returns Closed().
  bool WaitClosed(base::Duration d) const;
  // Returns why the connection ended, or nullopt while it is open.
  std::optional<base::Error> CloseReason() const;

  // The connection's engine (conn.cc); what command.h and the SFTP client use.
  class Loop;
  Loop& loop() const { return *loop_; }

 private:
  friend class Dialer;
  Conn(Target target, std::string host_key, std::unique_ptr<Loop> loop);

  Target target_;
  std::string host_key_;
  std::unique_ptr<Loop> loop_;
};

// The service's key pair.
struct Keypair {
  std::shared_ptr<const Signer> signer;
  std::string public_line;  // "ssh-ed25519 AAAA... dovreld", the public file without its newline
};

// Loads or creates the service's key pair in dir (made mode 0700): "id_ed25519" (OpenSSH private
// key, unencrypted, comment "dovreld", mode 0600) and "id_ed25519.pub" (the public line and a
// newline, mode 0644, rewritten whenever it does not match). A missing private key makes a new
// pair.
base::Result<Keypair> EnsureKeypair(const std::string& dir);

// Returns the first two blank-separated fields of a key text joined by one blank (dropping a
// comment and extra blanks), or the trimmed text when it has fewer.
std::string normalizeKey(std::string_view text);

// Replaces the file at path with data through a uniquely named temporary file in the same
// directory; readers see the old or the new content. Errors read "sshx: write <path>: ...".
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace dovrel::sshx
