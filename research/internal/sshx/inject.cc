/*
 * Adds a public key to root's login keys on a connected machine, over SFTP. InjectKey makes sure
 * the directory exists, reads the current list, has mergeAuthorizedKeys build the new text, writes
 * that to a temporary file and renames it over the list. The old list stays in place until the
 * rename step, so an earlier failure leaves it as it was. Once ctx has ended, its error is
 * reported in place of the failing step's.
 */
#include "research/internal/sshx/inject.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "research/internal/sshx/sftp.h"

namespace dovrel::sshx {

namespace {

constexpr char kDir[] = "/root/.ssh";
constexpr char kKeys[] = "/root/.ssh/authorized_keys";
constexpr char kTemp[] = "/root/.ssh/authorized_keys.dovreld.tmp";

}  // namespace

// Compares whole trimmed lines and keeps the first of equal ones, in order. Old lines "# x", "k1",
// an empty one, "k1" and "k2" merged with "k3" give k1, k2, k3; merged with "k2" they give k1, k2.
std::string mergeAuthorizedKeys(std::string_view old, std::string_view pub) {
  std::vector<std::string> lines;
  for (std::string_view raw : base::Split(old, "\n")) {
    std::string line(base::TrimSpace(raw));
    if (line.empty() || line.starts_with("#")) continue;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
    lines.push_back(std::move(line));
  }
  std::string key(base::TrimSpace(pub));
  if (std::find(lines.begin(), lines.end(), key) == lines.end()) lines.push_back(key);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

base::Status InjectKey(const base::Context& ctx, Conn& conn, const std::string& pub) {
  std::string_view key = base::TrimSpace(pub);
  // A line break inside the key would add further lines to the list.
  if (key.empty() || key.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("sshx: InjectKey: pub must be one non-empty line");
  }
  auto client = SftpClient::Open(ctx, conn);
  if (!client) {
    if (ctx.Done()) return base::Fail(base::Error::Wrap(*ctx.Err(), "sshx: sftp on " + conn.target().Addr()));
    return base::Fail(base::Error("sshx: sftp on " + conn.target().Addr() + ": " +
                                  client.error().message() + ": sshx: transport failure")
                          .WithCause(TransportError()));
  }
  SftpClient& sftp = **client;
  auto fail = [&](std::string_view label, const base::Error& cause) {
    base::Error why = ctx.Done() ? *ctx.Err() : cause;
    return base::Fail(base::Error::Wrap(why, "sshx: inject key: " + std::string(label)));
  };

  if (!sftp.Stat(ctx, kDir)) {
    if (auto s = sftp.Mkdir(ctx, kDir); !s) return fail("mkdir /root/.ssh", s.error());
  }
  if (auto s = sftp.Chmod(ctx, kDir, 0700); !s) return fail("chmod /root/.ssh", s.error());

  // Stays empty only when the file does not exist. Going on after another failure to open or read
  // would lose the existing keys in the rename.
  std::string old;
  auto in = sftp.OpenFile(ctx, kKeys, kSftpRead);
  if (in) {
    auto data = sftp.ReadAll(ctx, *in);
    (void)sftp.CloseHandle(ctx, *in);
    if (!data) return fail("read /root/.ssh/authorized_keys", data.error());
    old = std::move(*data);
  } else if (!in.error().Is(base::kNotExist) || ctx.Done()) {
    return fail("open /root/.ssh/authorized_keys", in.error());
  }

  std::string merged = mergeAuthorizedKeys(old, key);
  // Created private from the start; the chmod below keeps the mode right on a file left over.
  auto out = sftp.OpenFile(ctx, kTemp, kSftpWrite | kSftpCreate | kSftpTruncate, 0600);
  if (!out) return fail("create /root/.ssh/authorized_keys.dovreld.tmp", out.error());
  if (auto s = sftp.WriteAll(ctx, *out, merged); !s) {
    (void)sftp.CloseHandle(ctx, *out);
    return fail("write /root/.ssh/authorized_keys.dovreld.tmp", s.error());
  }
  if (auto s = sftp.CloseHandle(ctx, *out); !s) {
    return fail("close /root/.ssh/authorized_keys.dovreld.tmp", s.error());
  }
  if (auto s = sftp.Chmod(ctx, kTemp, 0600); !s) {
    return fail("chmod /root/.ssh/authorized_keys.dovreld.tmp", s.error());
  }
  // A plain rename may refuse an existing target, so the fallback removes it first. That is not
  // begun once ctx has ended, as the rename could then fail with the list already gone.
  if (auto s = sftp.PosixRename(ctx, kTemp, kKeys); !s) {
    if (ctx.Done()) return fail("rename", s.error());
    (void)sftp.Remove(ctx, kKeys);
    if (auto r = sftp.Rename(ctx, kTemp, kKeys); !r) {
      return fail("rename /root/.ssh/authorized_keys.dovreld.tmp", r.error());
    }
  }
  return base::Ok();
}

}  // namespace dovrel::sshx
