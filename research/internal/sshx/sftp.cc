/*
 * Speaks the SFTP version 3 packet protocol over one channel. An operation builds its payload and
 * hands it to call, which numbers it, registers the id in the Shared state, writes the packet and
 * sleeps. The loop's thread passes received bytes to Shared::feed, which cuts them into packets,
 * files each answer under its id and wakes the caller. Shared's mutex guards everything the two
 * threads both touch, and its broken text, once set, ends the waiting. Open has to finish the
 * version exchange before other requests go out; file handles come from OpenFile and go back
 * through CloseHandle.
 */
#include "research/internal/sshx/sftp.h"

#include "research/internal/sshx/wire_internal.h"

namespace dovrel::sshx {

namespace {

using internal::putString;
using internal::putU32;

// Packet type bytes fixed by the protocol. 101 to 105 are answers, and kVersion answers kInit; the
// rest are requests. kStatus may answer a request of another kind, so callers look at the type
// before reading a body.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kReadReq = 5,
  kWriteReq = 6,
  kSetstat = 9,
  kRemove = 13,
  kMkdir = 14,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kAttrs = 105,
  kExtended = 200,
};

enum : uint32_t { kStatusOk = 0, kStatusEof = 1, kStatusNoSuchFile = 2 };

constexpr uint32_t kAttrPermissions = 0x04;
constexpr size_t kChunk = 32768;
constexpr size_t kMaxPacket = 256 * 1024 + 1024;
constexpr size_t kMaxRead = 16 << 20;

// High half first, since the protocol is big-endian: offset 4294967296 goes out as 00 00 00 01 00
// 00 00 00.
void putU64(std::string& b, uint64_t v) {
  putU32(b, static_cast<uint32_t>(v >> 32));
  putU32(b, static_cast<uint32_t>(v));
}

// Reads big-endian fields off the front of a packet body.
struct Reader {
  std::string_view rest;
  // Turns false on the first short read and is not set back, so a caller may read several fields
  // and check it once at the end.
  bool ok = true;

  uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(rest[i]);
    rest.remove_prefix(4);
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    // The length comes from the server, so it is compared with the bytes left before anything is
    // copied; a string claiming 10 bytes with 6 left clears ok and yields empty text.
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

// Encodes the attribute block: a flag word, then only the fields it announces. Mode 0600 gives the
// words 4 and 0x180; no mode gives a single 0, which leaves the permissions to the server.
std::string attrs(std::optional<mode_t> mode) {
  std::string a;
  if (mode) {
    putU32(a, kAttrPermissions);
    putU32(a, static_cast<uint32_t>(*mode));
  } else {
    putU32(a, 0);
  }
  return a;
}

}  // namespace

// What the loop's thread and the caller share: the bytes received and the answers by id.
struct SftpClient::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string in;  // received, not yet a whole packet
  std::optional<uint32_t> version;
  // An id mapped to nullopt is still waiting. feed fills only such entries, so an answer with an
  // unknown id or a second answer to the same id is dropped.
  std::map<uint32_t, std::optional<Reply>> replies;  // pending requests and their answers
  std::optional<std::string> broken;                 // why no more answers will come

  // Takes the channel's output (loop thread).
  void feed(std::string_view data) {
    {
      std::lock_guard lock(mu);
      in.append(data);
      // Output arrives in arbitrary pieces, so one call may complete several packets or none. Five
      // bytes are the length word and the type; a packet with length 9 is taken once 13 bytes are
      // there, and a shorter rest stays in the buffer for the next call.
      while (!broken && in.size() >= 5) {
        Reader len{in};
        uint32_t n = len.u32();
        if (n == 0 || n > kMaxPacket) {
          broken = "sftp: malformed packet from the server";
          break;
        }
        if (in.size() < 4 + static_cast<size_t>(n)) break;
        std::string_view packet = std::string_view(in).substr(4, n);
        uint8_t type = static_cast<uint8_t>(packet[0]);
        Reader r{packet.substr(1)};
        uint32_t id = r.u32();
        if (!r.ok) {
          broken = "sftp: malformed packet from the server";
        } else if (type == kVersion) {
          // A version packet has no request id; its version number stands in that place, so the
          // word just read is the version.
          version = id;
        } else if (auto it = replies.find(id); it != replies.end() && !it->second) {
          it->second = Reply{type, std::string(r.rest)};
        }
        // The packet and reader are views into this buffer, so the body had to be copied into the
        // reply before the erase.
        in.erase(0, 4 + static_cast<size_t>(n));
      }
    }
    cv.notify_all();
  }

  void end(std::string why) {
    {
      std::lock_guard lock(mu);
      // The first reason wins: closing the client after the channel has ended keeps the earlier
      // text.
      if (!broken) broken = std::move(why);
    }
    cv.notify_all();
  }
};

base::Result<std::unique_ptr<SftpClient>> SftpClient::Open(const base::Context& ctx, Conn& conn) {
  auto shared = std::make_shared<Shared>();
  ChannelSpec spec;
  spec.kind = ChannelSpec::Kind::kSubsystem;
  spec.command = "sftp";
  // The callbacks hold their own reference to the shared state, so output arriving after the
  // client is gone still has somewhere to go.
  spec.on_data = [shared](std::string_view data) { shared->feed(data); };
  spec.on_end = [shared] { shared->end("sftp: channel closed"); };
  auto ch = conn.loop().Open(ctx, std::move(spec));
  if (!ch) return base::Fail(ch.error());
  std::unique_ptr<SftpClient> client(new SftpClient(*ch, shared));

  std::string init;
  // Length 5 covers the type byte and the 4-byte version; this packet carries no id and so
  // bypasses call.
  putU32(init, 5);
  init.push_back(static_cast<char>(kInit));
  putU32(init, 3);
  client->ch_->Write(std::move(init));
  bool answered = WaitWithContext(ctx, shared->mu, shared->cv,
                                  [&] { return shared->version.has_value() || shared->broken; });
  if (!answered) return base::Fail(*ctx.Err());
  // Declared after client, so on a failing return the lock is released before the client's
  // destructor runs Close, which takes the same mutex.
  std::lock_guard lock(shared->mu);
  if (!shared->version) return base::Fail(*shared->broken);
  if (*shared->version < 3) {
    return base::Fail("sftp: server speaks version " + std::to_string(*shared->version));
  }
  return client;
}

SftpClient::~SftpClient() { Close(); }

void SftpClient::Close() {
  shared_->end("sftp: client closed");
  ch_->Close();
}

base::Result<SftpClient::Reply> SftpClient::call(const base::Context& ctx, uint8_t type,
                                                 const std::string& payload) {
  uint32_t id = next_id_++;
  std::string packet;
  // The length excludes its own 4 bytes: a stat of "/a" has a 6-byte payload, so it says 11 and 15
  // bytes are sent.
  putU32(packet, static_cast<uint32_t>(1 + 4 + payload.size()));
  packet.push_back(static_cast<char>(type));
  putU32(packet, id);
  packet += payload;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->broken) return base::Fail(*shared_->broken);
    // Registered before the write, because the answer may reach feed on the loop's thread at once
    // and would be dropped if its id were unknown.
    shared_->replies[id] = std::nullopt;
  }
  ch_->Write(std::move(packet));
  bool answered = WaitWithContext(ctx, shared_->mu, shared_->cv, [&] {
    return shared_->replies[id].has_value() || shared_->broken.has_value();
  });
  if (!answered) {
    // Nothing can be trusted to arrive in order after an abandoned request.
    Close();
    return base::Fail(*ctx.Err());
  }
  std::lock_guard lock(shared_->mu);
  auto node = shared_->replies.extract(id);
  // The wait ended with an answer or with broken set, so an empty entry means there is a reason to
  // report. An answer that came before the break is still returned.
  if (!node.mapped()) return base::Fail(*shared_->broken);
  return std::move(*node.mapped());
}

namespace {

// Returns the error of a STATUS answer that is not OK, or nullopt for OK.
std::optional<base::Error> statusError(std::string_view body) {
  Reader r{body};
  uint32_t code = r.u32();
  std::string msg = r.str();
  if (!r.ok) return base::Error("sftp: malformed status");
  if (code == kStatusOk) return std::nullopt;
  if (msg.empty()) msg = "failure";
  base::Error err("sftp: " + msg + " (status " + std::to_string(code) + ")",
                  code == kStatusNoSuchFile ? std::string(base::kNotExist) : std::string());
  return err;
}

base::Error unexpected(uint8_t type) {
  return base::Error("sftp: unexpected answer of type " + std::to_string(type));
}

}  // namespace

base::Status SftpClient::expectOk(const base::Context& ctx, uint8_t type,
                                  const std::string& payload) {
  auto reply = call(ctx, type, payload);
  if (!reply) return base::Fail(reply.error());
  if (reply->type != kStatus) return base::Fail(unexpected(reply->type));
  if (auto err = statusError(reply->body)) return base::Fail(*err);
  return base::Ok();
}

base::Status SftpClient::Stat(const base::Context& ctx, const std::string& path) {
  std::string p;
  putString(p, path);
  auto reply = call(ctx, kStat, p);
  if (!reply) return base::Fail(reply.error());
  if (reply->type == kAttrs) return base::Ok();
  if (reply->type == kStatus) {
    // Success is an attributes packet, so even a status of OK is turned into a failure here.
    if (auto err = statusError(reply->body)) return base::Fail(*err);
    return base::Fail("sftp: stat answered without attributes");
  }
  return base::Fail(unexpected(reply->type));
}

base::Status SftpClient::Mkdir(const base::Context& ctx, const std::string& path) {
  std::string p;
  putString(p, path);
  p += attrs(std::nullopt);
  return expectOk(ctx, kMkdir, p);
}

base::Status SftpClient::Chmod(const base::Context& ctx, const std::string& path, mode_t mode) {
  std::string p;
  putString(p, path);
  p += attrs(mode);
  return expectOk(ctx, kSetstat, p);
}

base::Result<std::string> SftpClient::OpenFile(const base::Context& ctx, const std::string& path,
                                               uint32_t flags, std::optional<mode_t> mode) {
  std::string p;
  putString(p, path);
  putU32(p, flags);
  p += attrs(mode);
  auto reply = call(ctx, kOpen, p);
  if (!reply) return base::Fail(reply.error());
  if (reply->type == kHandle) {
    Reader r{reply->body};
    std::string handle = r.str();
    if (!r.ok) return base::Fail("sftp: malformed handle");
    return handle;
  }
  if (reply->type == kStatus) {
    // An OK status brings no handle and falls through to the unexpected-type error.
    if (auto err = statusError(reply->body)) return base::Fail(*err);
  }
  return base::Fail(unexpected(reply->type));
}

base::Result<std::string> SftpClient::ReadAll(const base::Context& ctx, const std::string& handle) {
  std::string out;
  for (;;) {
    std::string p;
    putString(p, handle);
    // The next offset is the count of bytes received, so short answers leave no gap: after 32768
    // and then 1000 bytes the next read starts at 33768.
    putU64(p, out.size());
    putU32(p, kChunk);
    auto reply = call(ctx, kReadReq, p);
    if (!reply) return base::Fail(reply.error());
    if (reply->type == kStatus) {
      Reader r{reply->body};
      // End of file arrives as a status that statusError would report as a failure, so it is
      // picked out first.
      if (r.u32() == kStatusEof && r.ok) return out;
      if (auto err = statusError(reply->body)) return base::Fail(*err);
      return base::Fail("sftp: read answered OK without data");
    }
    if (reply->type != kData) return base::Fail(unexpected(reply->type));
    Reader r{reply->body};
    std::string data = r.str();
    if (!r.ok) return base::Fail("sftp: malformed data");
    if (data.empty()) return out;
    out += data;
    // Checked after appending, so a file of exactly 16 MiB passes and one byte more fails.
    if (out.size() > kMaxRead) return base::Fail("sftp: file larger than 16 MiB");
  }
}

base::Status SftpClient::WriteAll(const base::Context& ctx, const std::string& handle,
                                  std::string_view data) {
  // Each chunk is confirmed before the next is sent. 70000 bytes go out at offsets 0, 32768 and
  // 65536, the last with 4464 bytes; empty data sends nothing and succeeds. A failure leaves the
  // earlier chunks written.
  for (size_t off = 0; off < data.size(); off += kChunk) {
    std::string p;
    putString(p, handle);
    putU64(p, off);
    putString(p, data.substr(off, kChunk));
    if (auto s = expectOk(ctx, kWriteReq, p); !s) return s;
  }
  return base::Ok();
}

base::Status SftpClient::CloseHandle(const base::Context& ctx, const std::string& handle) {
  std::string p;
  putString(p, handle);
  return expectOk(ctx, kClose, p);
}

base::Status SftpClient::PosixRename(const base::Context& ctx, const std::string& from,
                                     const std::string& to) {
  std::string p;
  // An extended request names its extension first, then carries that extension's own fields; a
  // server without it answers with an error status.
  putString(p, "posix-rename@openssh.com");
  putString(p, from);
  putString(p, to);
  return expectOk(ctx, kExtended, p);
}

base::Status SftpClient::Rename(const base::Context& ctx, const std::string& from,
                                const std::string& to) {
  std::string p;
  putString(p, from);
  putString(p, to);
  return expectOk(ctx, kRename, p);
}

base::Status SftpClient::Remove(const base::Context& ctx, const std::string& path) {
  std::string p;
  putString(p, path);
  return expectOk(ctx, kRemove, p);
}

}  // namespace dovrel::sshx
