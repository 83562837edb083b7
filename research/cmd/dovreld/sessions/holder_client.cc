#include "research/cmd/dovreld/sessions/holder_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/unix_socket.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteLimit = 10s;     // every request write
constexpr auto kShortExchange = 2s;   // meta, activity, work: dial and the whole exchange
constexpr auto kWatchAnswer = 10s;    // the first answer of a watch
constexpr auto kWatchDialLimit = 1s;  // one dial of openWatch
constexpr auto kWatchRedial = 20ms;

// Sends req on a fresh connection and reads the one answer, all within limit.
base::Result<std::string> exchange(const std::string& socket, const dovrelapi::HoldRequest& req, base::Duration limit) {
  base::Result<base::UniqueFd> fd = base::DialUnix(socket, limit);
  if (!fd) return base::Fail(fd.error());
  const Clock::time_point deadline = Clock::now() + limit;
  if (base::Status st = holdRequest(fd->get(), req); !st) return base::Fail(st.error());
  return readHoldJSON(fd->get(), deadline);
}

// Returns the type of an answer whose payload decoded as an event (readHoldJSON checked it).
std::string typeOf(std::string_view payload) {
  base::Result<dovrelapi::HolderEvent> ev = dovrelapi::DecodeHolderEvent(payload);
  return ev ? ev->type : std::string();
}

}  // namespace

base::Status unitLauncher::Launch(const base::Context& ctx, const dovrelapi::HolderSpec& spec, const std::string& path) {
  sysrun::StartSpec s{.Unit = spec.unit,
                      .Description = "Claude Code session " + spec.session_id + " (" + spec.member + ")",
                      .WorkDir = spec.dir,
                      .Argv = {lab_, "session-hold", "--spec", path}};
  return sys_.Start(ctx, s);
}

base::Status unitLauncher::Stop(const base::Context& ctx, const std::string& unit) { return sys_.Stop(ctx, unit); }

base::Error errHolder(std::string_view message) {
  return base::Error("session holder: " + std::string(message), std::string(kHolderRefused));
}

const base::Error& errHolderFinished() {
  // Never destroyed: a relay on an event loop may still meet it while the process exits.
  static const base::Error* err = new base::Error("session holder already finished", std::string(kHolderFinished));
  return *err;
}

void holderConn::shutdown() const {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

base::Status ensureSocketDir(const std::string& dir) {
  if (base::Status st = base::MkdirAll(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return base::Ok();
}

base::Status holdRequest(int fd, dovrelapi::HoldRequest req) {
  if (req.op != "resize") req.proto = dovrelapi::kHolderProto;
  const std::string payload = dovrelapi::EncodeRecord(req);
  // The deadline belongs to this one write: nothing of it stays on the connection.
  return dovrelapi::WriteHoldFrame(fd, dovrelapi::kHoldFrameJSON, payload,
                                   {.deadline = Clock::now() + kWriteLimit});
}

base::Status typeIn(const base::Context& ctx, const std::string& socket, std::string_view text,
                    const base::Clock& clock, base::Duration pause) {
  if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
  base::Result<base::UniqueFd> fd = base::DialUnix(socket, 2s);
  if (!fd) return base::Fail(fd.error());
  auto conn = std::make_shared<holderConn>(std::move(*fd));
  if (base::Status st = holdRequest(conn->fd(), {.op = "attach"}); !st) return st;
  // The holder replays its screen and goes on sending output; nobody reads it, but it must not
  // fill the socket and stall the holder's other clients.
  std::thread drain([conn] {
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::read(conn->fd(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  });
  struct closeAtEnd {
    std::shared_ptr<holderConn> conn;
    std::thread& drain;
    ~closeAtEnd() {
      conn->shutdown();
      drain.join();
    }
  } closer{conn, drain};
  auto key = [&](std::string_view bytes) {
    return dovrelapi::WriteHoldFrame(conn->fd(), dovrelapi::kHoldFrameData, bytes,
                                     {.deadline = Clock::now() + kWriteLimit});
  };
  if (base::Status st = key(base::TrimSpace(text)); !st) return st;
  // The agent's input box takes a pasted line and an Enter in the same read as a new line, not a
  // submission; the pause makes the Enter a keystroke of its own. The text is typed by now: a
  // caller that leaves meanwhile must not cut the pause short, or the prompt stays half entered.
  (void)clock.Sleep(ctx.Detached(), pause);
  return key("\r");
}

base::Result<std::string> readHoldJSON(int fd, std::optional<Clock::time_point> deadline) {
  base::Result<dovrelapi::HoldFrame> f = dovrelapi::ReadHoldFrame(fd, {.deadline = deadline});
  if (!f) return base::Fail(f.error());
  if (f->type == dovrelapi::kHoldFrameData) return base::Fail("session holder: unexpected data frame");
  base::Result<dovrelapi::HolderEvent> ev = dovrelapi::DecodeHolderEvent(f->payload);
  if (!ev) return base::Fail(base::Error::Wrap(ev.error(), "session holder"));
  if (ev->type == "error") return base::Fail(errHolder(ev->message));
  return std::move(f->payload);
}

base::Result<dovrelapi::HolderStatus> holderStatus(const std::string& socket, base::Duration limit) {
  base::Result<base::UniqueFd> fd = base::DialUnix(socket, limit);
  if (!fd) return base::Fail(fd.error());
  if (base::Status st = holdRequest(fd->get(), {.op = "status"}); !st) return base::Fail(st.error());
  base::Result<std::string> payload = readHoldJSON(fd->get(), Clock::now() + limit);
  if (!payload) return base::Fail(payload.error());
  base::Result<dovrelapi::HolderStatus> status = dovrelapi::DecodeHolderStatus(*payload);
  if (!status) return base::Fail(status.error());
  if (status->type != "status") return base::Fail(fmt::format("session holder: {} instead of a status", base::Quote(status->type)));
  return status;
}

base::Result<watchOpened> openWatch(const std::string& socket, base::Duration budget,
                                    const std::function<bool()>& finished) {
  const Clock::time_point deadline = Clock::now() + budget;
  base::UniqueFd fd;
  for (;;) {
    base::Result<base::UniqueFd> d = base::DialUnix(socket, kWatchDialLimit);
    if (d) {
      fd = std::move(*d);
      break;
    }
    if (finished && finished()) return base::Fail(errHolderFinished());
    if (Clock::now() >= deadline) return base::Fail(d.error());
    std::this_thread::sleep_for(kWatchRedial);
  }
  // A holder that finishes while it is being asked drops the connection (even with a reset); its
  // exit file then tells the end.
  if (base::Status st = holdRequest(fd.get(), {.op = "watch"}); !st) {
    if (finished && finished()) return base::Fail(errHolderFinished());
    return base::Fail(st.error());
  }
  base::Result<std::string> payload = readHoldJSON(fd.get(), Clock::now() + kWatchAnswer);
  if (!payload) {
    if (finished && finished()) return base::Fail(errHolderFinished());
    return base::Fail(payload.error());
  }
  base::Result<dovrelapi::HolderStatus> status = dovrelapi::DecodeHolderStatus(*payload);
  if (!status) return base::Fail(status.error());
  if (status->type != "status") return base::Fail(fmt::format("session holder: watch opened with {}", base::Quote(status->type)));
  return watchOpened{std::make_shared<holderConn>(std::move(fd)), std::move(*status)};
}

base::Status holderMeta(const std::string& socket, const std::string& id) {
  base::Result<std::string> payload = exchange(socket, {.op = "meta", .claude_session_id = id}, kShortExchange);
  if (!payload) return base::Fail(payload.error());
  if (std::string t = typeOf(*payload); t != "ok") return base::Fail(fmt::format("session holder: {} instead of ok", base::Quote(t)));
  return base::Ok();
}

base::Status holderActivity(const std::string& socket, bool busy, const std::string& event) {
  base::Result<std::string> payload =
      exchange(socket, {.op = "activity", .busy = busy, .event = event}, kShortExchange);
  if (!payload) return base::Fail(payload.error());
  if (std::string t = typeOf(*payload); t != "ok") return base::Fail(fmt::format("session holder: {} instead of ok", base::Quote(t)));
  return base::Ok();
}

base::Result<dovrelapi::HolderWork> holderWork(const std::string& socket) {
  base::Result<std::string> payload = exchange(socket, {.op = "work"}, kShortExchange);
  if (!payload) return base::Fail(payload.error());
  base::Result<dovrelapi::HolderWork> work = dovrelapi::DecodeHolderWork(*payload);
  if (!work) return base::Fail(work.error());
  if (work->type != "work") return base::Fail(fmt::format("session holder: {} instead of work", base::Quote(work->type)));
  return work;  // an absent or null list decodes as an empty one
}

base::Status writePrivateFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0600);
}

bool knownEndReason(std::string_view reason) {
  return reason == "exit" || reason == "idle" || reason == "limit" || reason == "manual" || reason == "start_failed" ||
         reason == "service_restart";
}

std::pair<dovrelapi::HolderExitFile, bool> readExitFile(const std::string& path, std::string_view sessionID) {
  base::Result<std::string> data = base::ReadRegularFile(path);
  if (!data) return {{}, false};
  base::Result<dovrelapi::HolderExitFile> f = dovrelapi::DecodeHolderExitFile(*data);
  if (!f) return {{}, false};
  const bool valid = base::EqualFold(f->session_id, sessionID) && knownEndReason(f->reason);
  return {std::move(*f), valid};
}

std::string holderSpecPath(const std::string& socket) { return base::Join(base::Dir(socket), "holder.json"); }

bool staleSocketDir(const std::string& path, std::chrono::system_clock::time_point now) {
  base::Result<struct stat> st = base::Lstat(path);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  const auto mod = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  return now - mod > std::chrono::seconds(60);
}

}  // namespace dovrel::dovreld::sessions
