/*
 * Talks to a holder over a Unix stream socket in hold frames. Dial makes the connected descriptor
 * that a Client owns. Send encodes its request and goes through SendJSON, while ReadEvent and
 * ReadAll take their frames from Read, which does the waiting. Request joins dial, send and one
 * read, and its connection ends when it returns.
 */
#include "testkit/holdclient/holdclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace testkit::holdclient {

base::Result<Client> Client::Dial(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the ending NUL, hence >=. With Linux's 108 bytes, a path of 107 fits
  // and one of 108 is refused. The copy below takes size() + 1 bytes to bring the NUL along.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::PathError("dial", path, errno));
  }
  return Client(std::move(fd));
}

base::Status Client::Send(const dovrelapi::HoldRequest& req) { return SendJSON(dovrelapi::EncodeRecord(req)); }

base::Status Client::SendJSON(std::string_view text) {
  return dovrelapi::WriteHoldFrame(fd_.get(), dovrelapi::kHoldFrameJSON, text);
}

base::Status Client::SendInput(std::string_view bytes) {
  return dovrelapi::WriteHoldFrame(fd_.get(), dovrelapi::kHoldFrameData, bytes);
}

base::Result<dovrelapi::HoldFrame> Client::Read(std::chrono::milliseconds timeout) {
  struct pollfd p {fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  // Zero means that nothing became readable in time. A hang-up also wakes poll, so an end of
  // stream is left for ReadHoldFrame to report.
  if (r == 0) return base::Fail("no frame within the time limit", "timeout");
  return dovrelapi::ReadHoldFrame(fd_.get());
}

base::Result<dovrelapi::HolderEvent> Client::ReadEvent(std::chrono::milliseconds timeout) {
  auto f = Read(timeout);
  if (!f) return base::Fail(f.error());
  if (f->type != dovrelapi::kHoldFrameJSON) return base::Fail("got a D frame where an event was expected");
  return dovrelapi::DecodeHolderEvent(f->payload);
}

std::vector<dovrelapi::HoldFrame> Client::ReadAll(std::chrono::milliseconds timeout) {
  std::vector<dovrelapi::HoldFrame> out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline is shared by all the reads: of 10 s, a first frame that took 4 s leaves about 6
    // s. Stopping at zero also keeps a negative value from poll, which would take it as no limit.
    if (left.count() <= 0) break;
    auto f = Read(left);
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

// Only the sending half is shut, so frames from the holder can still be read.
void Client::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

base::Result<dovrelapi::HoldFrame> Request(const std::string& path, const dovrelapi::HoldRequest& req,
                                           std::chrono::milliseconds timeout) {
  auto c = Client::Dial(path);
  if (!c) return base::Fail(c.error());
  if (auto st = c->Send(req); !st) return base::Fail(st.error());
  return c->Read(timeout);
}

}  // namespace testkit::holdclient
