/*
 * Sends one JSON request and turns the answer into frames as its bytes arrive, with helpers that
 * print frames and refusals, watch for signals and check flag values. streamPost decides from the
 * answer's head whether the body goes to a frameScanner or is collected as text. The scanner joins
 * pieces into lines, decodes them and calls the handler, whose wish to stop travels back to the
 * HTTP client as a false return. Signals take another path: handler, pipe, watcher thread,
 * cancelled context. That pipe is shared by the whole process, so one interrupt must be released
 * before the next is taken.
 */
#include "research/cmd/lab/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::lab {

// Pieces may break anywhere, so partial_ carries an unfinished line from one call to the next:
// after `{"a":1}` newline `{"b`, the first line is decoded and `{"b` waits for its rest. Once
// ended_ is set, later pieces are ignored.
bool frameScanner::Feed(std::string_view piece) {
  while (!ended_ && !piece.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      // Checked even without a newline, so that a line that never ends cannot grow the buffer
      // without bound. A line of exactly kMaxFrameLine bytes still passes.
      if (partial_.size() > kMaxFrameLine) ended_ = true;
      break;
    }
    partial_.append(piece.substr(0, nl));
    piece.remove_prefix(nl + 1);
    if (partial_.size() > kMaxFrameLine) {
      ended_ = true;
      break;
    }
    std::string text = std::move(partial_);
    // A moved-from string has unspecified contents, so it is cleared before the next line is
    // appended.
    partial_.clear();
    // Whatever follows this line in the same piece is dropped, so the handler sees no frame after
    // the one it stopped at.
    if (!line(text)) ended_ = true;
  }
  return !ended_;
}

// Returns false to end the scan, and leaves the reason in bad_ or stopped_. The handler's text is
// a view of a string local to Feed, valid only during the call.
bool frameScanner::line(std::string_view text) {
  text = base::TrimSpace(text);  // a carriage return before the newline goes with the spaces
  if (text.empty()) return true;
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  // A line that is not JSON and JSON that does not fit the record end up in the same error, so one
  // check below covers both.
  base::Result<dovrelapi::RemoteFrame> f =
      v ? base::ReadRecord<dovrelapi::RemoteFrame>(*v) : base::Result<dovrelapi::RemoteFrame>(base::Fail(v.error()));
  if (!f) {
    bad_ = "协作服务发来无法解析的内容：" + f.error().message();
    return false;
  }
  if (handler_(text, *f)) {
    stopped_ = true;
    return false;
  }
  return true;
}

base::Result<streamEnd> streamPost(const client& c, const base::Context& ctx, const std::string& path,
                                   const nlohmann::ordered_json& request, bool any_ok, size_t max_body,
                                   const frameHandler& handler) {
  base::Result<std::string> text = base::MarshalJSON(request);
  if (!text) return base::Fail(text.error());
  base::http::ClientRequest req{.method = "POST", .url = c.base() + path};
  req.headers.Set("Authorization", "Bearer " + c.token());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/x-ndjson, application/json");
  req.body = std::move(*text);

  streamEnd end;
  frameScanner scan(handler);
  bool head = false;
  req.on_head = [&](int status, const base::http::Headers& h) {
    head = true;
    end.status = status;
    // Settled before any body byte is handled, since on_body chooses its path by this flag. A
    // status other than 200 is never a stream, even with any_ok.
    end.stream = status == 200 && (any_ok || h.Get("Content-Type").starts_with("application/x-ndjson"));
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (end.stream) return scan.Feed(piece);
    // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 7
    // bytes held, a piece of 5 adds 3 and the return value then ends the reading.
    end.body.append(piece.substr(0, max_body - end.body.size()));
    return end.body.size() < max_body;
  };
  // Its own client: the shared one bounds every request to 30 minutes, a stream has no bound.
  base::http::Client http(base::http::ClientOptions{.keep_alive = false});
  base::Result<base::http::ClientResponse> got = http.Do(ctx, req);
  // After the answer's head every failure is the stream's (or the body's) end: a broken
  // connection, a cancelled request, a scan that ended.
  if (!got && !head) return base::Fail(got.error());
  // When neither field is set, the frames simply ended: a closed body, a broken connection, a
  // cancelled context and an over-long line all look the same to the caller.
  end.stopped = scan.stopped();
  end.bad_line = scan.bad_line();
  return end;
}

namespace {

std::string trimmedCut(std::string_view s, std::string_view at) {
  const size_t i = s.find(at);
  return std::string(base::TrimSpace(i == std::string_view::npos ? s : s.substr(0, i)));
}

}  // namespace

// Cuts from both ends: "GPU 0: NVIDIA A100 (UUID: …)" loses everything through the first ": ",
// then everything from " (UUID" on. Text with neither mark comes back trimmed but whole.
std::string gpuModel(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with("GPU ")) {
    if (size_t i = text.find(": "); i != std::string_view::npos) text.remove_prefix(i + 2);
  }
  return trimmedCut(text, " (UUID");
}

std::string instanceLine(const dovrelapi::RemoteFrame& f) {
  std::vector<std::string> parts = {fmt::format("{} ×{}", f.spec, f.gpu_amount)};
  // The model is taken from the first GPU alone; the card count comes from gpu_amount, not from
  // the length of the list.
  if (!f.gpus.empty()) {
    if (std::string model = gpuModel(f.gpus[0]); !model.empty()) parts.push_back(std::move(model));
  }
  if (f.created) parts.emplace_back("新建");
  if (f.powered_on) parts.emplace_back("已开机");
  if (f.reused) parts.emplace_back("复用");
  return fmt::format("实例 {}（{}）", f.name, base::Join(parts, "，"));
}

base::Result<bool> showFrame(const env& e, const dovrelapi::RemoteFrame& f) {
  if (f.type == "phase") {
    // A phase without a message prints nothing but still counts as shown, so the caller does not
    // treat it as unknown.
    if (!f.message.empty()) *e.err << "[lab] " << f.message << '\n' << std::flush;
    return true;
  }
  if (f.type == "output") {
    e.out->write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    e.out->flush();
    // Tested after the flush, because a buffered stream may report a failed write only then.
    if (!*e.out) return base::Fail("写标准输出失败");
    return true;
  }
  if (f.type == "instance") {
    *e.err << "[lab] " << instanceLine(f) << '\n' << std::flush;
    return true;
  }
  // Any other type is left to the caller, which is not an error.
  return false;
}

// Prefers the service's structured error; a body that does not decode as one is shown as it came,
// with its status.
void printAnswerError(const env& e, int status, std::string_view body) {
  if (std::optional<errorAnswer> a = DecodeError(body)) {
    *e.err << "lab: " << explainError(a->code, a->message, a->details) << '\n';
    return;
  }
  *e.err << "lab: 协作服务返回 " << status << "：" << base::TrimSpace(body) << '\n';
}

std::optional<std::pair<int, int>> ttySize(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1 || ws.ws_row < 1) return std::nullopt;
  return std::make_pair(int(ws.ws_col), int(ws.ws_row));
}

std::pair<int64_t, int64_t> outputSize(const env& e) {
  if (e.terminalSize) {
    // The callback's answer is checked again here, so a zero or negative size falls back to the
    // default as well.
    if (std::optional<std::pair<int, int>> s = e.terminalSize(); s && s->first >= 1 && s->second >= 1) {
      return {s->first, s->second};
    }
  }
  return {120, 40};
}

namespace {

// The watcher's pipe: the handler writes the signal's byte, release writes 0 to end the watcher.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write, which is async-signal-safe. errno is
// restored because the interrupted code may be about to read it. SIGINT and SIGTERM are small
// nonzero numbers, so their byte cannot be taken for the 0 that ends the watcher.
void onSignal(int sig) {
  const int saved = errno;
  const char b = static_cast<char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

interrupt signalInterrupt() {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    // Without a pipe the interrupt cannot be watched; the signals keep ending the process.
    base::Context ctx = base::Context::Background().WithCancel();
    return {ctx, [ctx] { ctx.Cancel(); }};
  }
  base::Context ctx = base::Context::Background().WithCancel();
  // The zeroed flags leave out SA_RESTART, so a blocking system call may return EINTR when a
  // signal arrives.
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Cancelling is left to a thread because it is not something a signal handler may do. The loop
  // goes on after the first signal and so swallows repeated ones until the release.
  auto watcher = std::make_shared<std::thread>([ctx] {
    for (;;) {
      char b = 0;
      const ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      ctx.Cancel();
    }
  });
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The release must run before its last copy is destroyed, since destroying a joinable
  // std::thread terminates the process. The copies share one flag, so a second call returns at
  // once instead of joining twice.
  return {ctx, [ctx, watcher, released] {
            if (released->exchange(true)) return;
            // The default actions come back before the stop byte is written. In the other order a
            // late signal could leave its byte in the pipe, where the next watcher would read it
            // and cancel a fresh context.
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGINT, &dfl, nullptr);
            ::sigaction(SIGTERM, &dfl, nullptr);
            const char stop = 0;
            (void)!::write(gSignalPipe[1], &stop, 1);
            watcher->join();
            ctx.Cancel();
          }};
}

interrupt notifyOf(const env& e) {
  if (e.notify) return e.notify();
  base::Context ctx = base::Context::Background().WithCancel();
  return {ctx, [ctx] { ctx.Cancel(); }};
}

namespace {

bool validEnvName(std::string_view name) {
  if (name.empty() || base::IsDigit(name[0])) return false;
  for (char ch : name) {
    if (!(ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Stops at the first bad entry and then returns no map at all. When a name is repeated, the last
// entry wins.
base::Result<std::optional<std::map<std::string, std::string>>> resolveEnv(
    const std::vector<std::string>& entries, const std::function<std::string(std::string_view)>& getenv) {
  if (entries.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return base::Fail("--env 要写成 KEY=VALUE（或 KEY= 取本机环境里的值）");
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!validEnvName(name)) {
      return base::Fail("--env 的变量名 " + base::Quote(name) + " 不合法（字母、数字、下划线，不以数字开头）");
    }
    if (value.empty()) {
      value = getenv(name);
      // An unset variable and an empty one are treated alike, so an empty value never reaches the
      // map.
      if (value.empty()) return base::Fail(fmt::format("--env {}= 要取本机环境变量 {} 的值，但它没有设置", name, name));
    }
    out[name] = std::move(value);
  }
  return std::optional(std::move(out));
}

base::Status checkGpu(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Ok();
  const size_t colon = text.find(':');
  // Without a colon, substr takes the whole text as the spec and the count check below is skipped.
  // "4090-24G:2" gives the spec "4090-24G" and the count 2.
  std::string_view spec = base::TrimSpace(text.substr(0, colon));
  if (spec.empty() || spec.find_first_of(" \t") != std::string_view::npos) {
    return base::Fail("--gpu 要写成 规格[:卡数]，例如 --gpu 4090-24G:2");
  }
  if (colon != std::string_view::npos) {
    base::Result<int64_t> n = base::ParseInt(text.substr(colon + 1), 10, 64);
    if (!n || *n < 1 || *n > 4) {
      return base::Fail(fmt::format("--gpu 的卡数要是 1 到 4，例如 --gpu {}:2", text.substr(0, colon)));
    }
  }
  return base::Ok();
}

}  // namespace dovrel::lab
