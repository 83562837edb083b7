/*
 * Derives a tunnel's state by reading the end of its log and matching each line against a fixed
 * table of phrases. Every recognised line overwrites the reading, so the last one stands. Nothing
 * is remembered between calls; each call opens and scans the file again.
 */
#include "selfhost/internal/remote/tunnel_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/strings.h"

namespace lumbrant::remote {

namespace {

// The phrases of the log, checked in this order; the first one in a line decides it.
struct Phrase {
  std::string_view text;
  std::string_view state;
  std::string_view prefix;  // the reason follows it; "" for none
};
constexpr Phrase kPhrases[] = {
    {"start frpc service for config file", "starting", ""},
    {"start proxy success", "on", ""},
    {"login to server success", "starting", ""},
    {"connect to server error", "error", "connect to server error: "},
    {"login to the server failed", "error", "login to the server failed: "},
    {"start error", "error", "start error: "},
};

}  // namespace

std::string After(std::string_view line, std::string_view prefix) {
  size_t at = line.find(prefix);
  if (at == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(at + prefix.size())));
}

TunnelReading TunnelState(const std::string& path) {
  TunnelReading out;
  if (path.empty()) return out;
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > static_cast<off_t>(kTunnelLogTail)) {
    ::lseek(fd->get(), st.st_size - static_cast<off_t>(kTunnelLogTail), SEEK_SET);
  }
  std::string text;
  char buf[8192];
  // The limit holds even if the log grows during the read.
  while (text.size() < kTunnelLogTail) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, kTunnelLogTail - text.size()));
    if (n <= 0) break;  // a read error keeps what was read
    text.append(buf, static_cast<size_t>(n));
  }
  for (auto line : base::Split(text, "\n")) {
    for (const auto& p : kPhrases) {
      if (line.find(p.text) == std::string_view::npos) continue;
      out.state = std::string(p.state);
      // Set on every match, so a later "on" or "starting" line also clears the reason of an
      // earlier error.
      out.reason = p.prefix.empty() ? "" : After(line, p.prefix);
      out.found = true;
      break;
    }
  }
  return out;
}

}  // namespace lumbrant::remote
