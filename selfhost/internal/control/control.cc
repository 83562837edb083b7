/*
 * Serves the daemon's control routes over a Unix socket and holds the client calls that use them.
 * Server's constructor binds the routes to the given operations, Serve puts the socket in place
 * and Close takes it away. On the other side GetStatus fetches and decodes the status, and
 * RequestStop posts the stop and then polls GetStatus until the socket no longer answers. The
 * error code kNotRunning links the two client calls, so it must stay reserved for a request that
 * got no answer.
 */
#include "selfhost/internal/control/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/unix_socket.h"

namespace lumbrant::control {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

base::Error NotRunning() { return base::Error("lumbrantd is not running", std::string(kNotRunning)); }

base::Error UpdateRunning() {
  return base::Error("an update is running already", std::string(kUpdateRunning));
}

namespace {

// The host name of requests over the socket; the socket alone decides where they go.
constexpr const char* kBase = "http://lumbrantd";

// Proxy settings of the environment are ignored, and no connection is kept for a later request.
base::http::ClientOptions socketClient(const std::string& socket) {
  return base::http::ClientOptions{
      .timeout = 10s, .unix_socket = socket, .env_proxy = false, .keep_alive = false};
}

// Answers with an empty body and the given status.
void empty(base::http::ResponseWriter& w, int status) {
  w.header().Set("Content-Length", "0");
  w.WriteHeader(status);
}

}  // namespace

const base::Record& recordOf(const RelayStatus*) {
  static const base::Record r("RelayStatus", {
      {"name", &RelayStatus::name},
      {"region", &RelayStatus::region, base::kOmitEmpty},
      {"url", &RelayStatus::url},
      {"state", &RelayStatus::state},
      {"error", &RelayStatus::error, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const RemoteStatus*) {
  static const base::Record r("RemoteStatus", {
      {"enabled", &RemoteStatus::enabled},
      {"url", &RemoteStatus::url, base::kOmitEmpty},
      {"cert_not_after", &RemoteStatus::cert_not_after, base::kOmitEmpty | base::kLocalZone},
      {"state", &RemoteStatus::state},
      {"error", &RemoteStatus::error, base::kOmitEmpty},
      {"relays", &RemoteStatus::relays, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const UpdateStatus*) {
  // A percent of 0 and a false rolled_back are left out of the JSON; the reader ends up with the
  // same values through the struct's defaults.
  static const base::Record r("UpdateStatus", {
      {"available", &UpdateStatus::available, base::kOmitEmpty},
      {"state", &UpdateStatus::state},
      {"version", &UpdateStatus::version, base::kOmitEmpty},
      {"percent", &UpdateStatus::percent, base::kOmitEmpty},
      {"error", &UpdateStatus::error, base::kOmitEmpty},
      {"rolled_back", &UpdateStatus::rolled_back, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Status*) {
  // listen and components lack kOmitEmpty on purpose of the wire form: when empty they appear as
  // [] and not as a missing key.
  static const base::Record r("Status", {
      {"pid", &Status::pid},
      {"version", &Status::version},
      {"started", &Status::started},
      {"phase", &Status::phase},
      {"error", &Status::error, base::kOmitEmpty},
      {"listen", &Status::listen},
      {"components", &Status::components},
      {"remote", &Status::remote},
      {"update", &Status::update},
  });
  return r;
}

ojson ToJSON(const Status& s) { return base::WriteRecord(s); }

base::Result<Status> StatusFromJSON(const json& j) { return base::ReadRecord<Status>(j); }

// The handlers capture this and use ops_ at request time, so the object must stay at one address;
// the deleted copy operations also rule out a move.
Server::Server(std::string path, Operations ops)
    : path_(std::move(path)), ops_(std::move(ops)), router_(std::make_unique<base::http::Router>()) {
  router_->Handle("GET /status", [this](base::http::Request&, base::http::ResponseWriter& w) {
    // status is called without a test for empty, so the owner must always set it. The text is made
    // before any header is written, which leaves room for a 500 if it fails.
    auto text = base::MarshalJSON(ToJSON(ops_.status()), base::kJSONLine);
    if (!text) {
      base::http::PlainError(w, text.error().message(), 500);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*text);
  });
  router_->Handle("POST /restart", [this](base::http::Request& r, base::http::ResponseWriter& w) {
    // A request without a name hands the empty string to the operation, which decides about it
    // like any other name.
    if (!ops_.restart || !ops_.restart(r.Query("name"))) {
      base::http::PlainError(w, "no such component", 404);
      return;
    }
    empty(w, 202);
  });
  router_->Handle("POST /update", [this](base::http::Request&, base::http::ResponseWriter& w) {
    if (!ops_.update) {
      base::http::PlainError(w, "this installation cannot update itself", 501);
      return;
    }
    auto st = ops_.update();
    // The error's code, not its text, separates 409 from 500, so an update operation has to return
    // UpdateRunning() to get the 409.
    if (st) {
      empty(w, 202);
    } else if (st.error().Is(kUpdateRunning)) {
      base::http::PlainError(w, st.error().message(), 409);
    } else {
      base::http::PlainError(w, st.error().message(), 500);
    }
  });
  router_->Handle("POST /stop", [this](base::http::Request&, base::http::ResponseWriter& w) {
    // The answer goes out before the stop proceeds.
    empty(w, 202);
    (void)w.Flush();
    if (ops_.stop) ops_.stop();
  });
}

Server::~Server() { Close(); }

base::Status Server::Serve() {
  // A connection that opens proves a live daemon, so this test must precede the removal below,
  // which would otherwise take away a socket in use.
  if (base::DialUnix(path_, 1s)) return base::Fail(path_ + ": another lumbrantd answers there");
  // Only a socket is taken for a leftover of a daemon that died; any other file stays, and the
  // socket is not put in its place.
  if (auto st = base::Lstat(path_); st) {
    // Lstat does not follow links, so a symbolic link counts as another file and is refused even
    // when it points to a socket.
    if (!S_ISSOCK(st->st_mode)) {
      return base::Fail("listen unix " + path_ + ": bind: address already in use");
    }
    (void)base::Remove(path_);
  }
  // The socket is made under a temporary name beside the path, given mode 0600 and then renamed
  // into place: it is never reachable with other rights, and the HTTP server's own clean-up of
  // its socket file (by name, on its own thread) can only ever hit the temporary name.
  std::string temp = base::Join(base::Dir(path_), ".lumbrantd-" + base::RandomHex(6) + ".sock");
  // A socket path has at most 107 bytes: a long path is made in place.
  if (temp.size() > 107) temp = path_;
  auto server = std::make_unique<base::http::Server>(
      router_->AsHandler(), base::http::ServerOptions{.read_header_timeout = 5s});
  // The server stays in a local variable until its socket is in place; a return before that leaves
  // server_ null.
  if (auto s = server->ListenUnix(temp); !s) return s;
  base::Status placed = base::Ok();
  if (::chmod(temp.c_str(), 0600) != 0) {
    // The error names the final path, since the temporary name would mean nothing to the caller.
    placed = base::Fail(base::PathError("chmod", path_, errno));
  } else if (temp != path_) {
    placed = base::Rename(temp, path_);
  }
  if (!placed) {
    // Undo in full: stop listening, then remove the file made here, which is path_ itself when the
    // path was too long for a temporary name.
    server->Close();
    (void)base::Remove(temp);
    return placed;
  }
  server_ = std::move(server);
  return base::Ok();
}

void Server::Close() {
  // Also the way out for a second Close and for a Server whose Serve failed. Without it, a daemon
  // refused because another one runs would delete that one's socket file.
  if (!server_) return;
  // The HTTP server knows the socket by its temporary name, so the renamed file has to be removed
  // here by path_.
  server_->Close();
  server_.reset();
  (void)base::Remove(path_);
}

base::Result<Status> GetStatus(const std::string& socket) {
  base::http::Client client(socketClient(socket));
  auto resp = client.Get(base::Context::Background(), std::string(kBase).append("/status"));
  // Any transport failure, a timeout included, becomes NotRunning; the original error stays
  // attached as its cause.
  if (!resp) return base::Fail(NotRunning().WithCause(resp.error()));
  auto j = base::ParseJSON(resp->body);
  // This error does not carry kNotRunning, so RequestStop takes it as a sign of a daemon that is
  // still there.
  if (!j) return base::Fail(j.error());
  return StatusFromJSON(*j);
}

base::Status RequestStop(const std::string& socket, base::Duration wait) {
  base::http::Client client(socketClient(socket));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(kBase).append("/stop");
  req.body = "";
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return base::Fail(NotRunning().WithCause(resp.error()));
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = GetStatus(socket);
    // Only an unreachable socket counts as stopped; a status or a decoding error means another
    // round. With a wait of 300 ms and quick answers it asks at about 0 and 200 ms, then gives up
    // at about 400 ms, when the loop next looks at the deadline.
    if (!st && st.error().Is(kNotRunning)) return base::Ok();
    std::this_thread::sleep_for(200ms);
  }
  return base::Fail("lumbrantd did not stop within " + base::FormatDuration(wait));
}

}  // namespace lumbrant::control
