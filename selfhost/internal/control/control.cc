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

// Keeps the first decoding error of a record.
class firstError {
 public:
  void operator()(base::Status s) {
    if (st_ && !s) st_ = std::move(s);
  }
  bool ok() const { return st_.has_value(); }
  base::Error error() const { return st_.error(); }

 private:
  base::Status st_;
};

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kLocal); }

base::Status readTime(const json& j, std::string_view key, base::Time* out) {
  std::string text;
  if (auto s = base::GetString(j, key, &text); !s) return s;
  if (text.empty()) return base::Ok();
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  *out = t->time;
  return base::Ok();
}

// Decodes a list of records with fn into out; null or absent leaves it empty.
template <typename T, typename F>
base::Status readList(const json& j, std::string_view key, std::vector<T>* out, F fn) {
  const json* v = base::FindKeyFold(j, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Fail(super::JSONTypeError(*v, key, "array"));
  for (const json& e : *v) {
    auto r = fn(e);
    if (!r) return base::Fail(r.error());
    out->push_back(std::move(*r));
  }
  return base::Ok();
}

ojson toJSON(const RemoteStatus& r) {
  ojson j = ojson::object();
  j["enabled"] = r.enabled;
  base::SetOmitEmpty(j, "url", r.url);
  if (!base::IsZero(r.cert_not_after)) j["cert_not_after"] = timeText(r.cert_not_after);
  j["state"] = r.state;
  base::SetOmitEmpty(j, "error", r.error);
  if (!r.relays.empty()) {
    ojson relays = ojson::array();
    for (const auto& relay : r.relays) {
      ojson o = ojson::object();
      o["name"] = relay.name;
      base::SetOmitEmpty(o, "region", relay.region);
      o["url"] = relay.url;
      o["state"] = relay.state;
      base::SetOmitEmpty(o, "error", relay.error);
      relays.push_back(std::move(o));
    }
    j["relays"] = std::move(relays);
  }
  return j;
}

ojson toJSON(const UpdateStatus& u) {
  ojson j = ojson::object();
  base::SetOmitEmpty(j, "available", u.available);
  j["state"] = u.state;
  base::SetOmitEmpty(j, "version", u.version);
  base::SetOmitEmpty(j, "percent", u.percent);
  base::SetOmitEmpty(j, "error", u.error);
  base::SetOmitEmpty(j, "rolled_back", u.rolled_back);
  return j;
}

base::Result<RelayStatus> relayFromJSON(const json& j) {
  RelayStatus r;
  if (j.is_null()) return r;
  if (auto s = base::ExpectObject(j, "RelayStatus"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "name", &r.name));
  d(base::GetString(j, "region", &r.region));
  d(base::GetString(j, "url", &r.url));
  d(base::GetString(j, "state", &r.state));
  d(base::GetString(j, "error", &r.error));
  if (!d.ok()) return base::Fail(d.error());
  return r;
}

base::Result<RemoteStatus> remoteFromJSON(const json& j) {
  RemoteStatus r;
  if (auto s = base::ExpectObject(j, "RemoteStatus"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetBool(j, "enabled", &r.enabled));
  d(base::GetString(j, "url", &r.url));
  d(readTime(j, "cert_not_after", &r.cert_not_after));
  d(base::GetString(j, "state", &r.state));
  d(base::GetString(j, "error", &r.error));
  d(readList(j, "relays", &r.relays, relayFromJSON));
  if (!d.ok()) return base::Fail(d.error());
  return r;
}

base::Result<UpdateStatus> updateFromJSON(const json& j) {
  UpdateStatus u;
  if (auto s = base::ExpectObject(j, "UpdateStatus"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "available", &u.available));
  d(base::GetString(j, "state", &u.state));
  d(base::GetString(j, "version", &u.version));
  d(base::GetInt(j, "percent", &u.percent));
  d(base::GetString(j, "error", &u.error));
  d(base::GetBool(j, "rolled_back", &u.rolled_back));
  if (!d.ok()) return base::Fail(d.error());
  return u;
}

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

ojson ToJSON(const Status& s) {
  ojson j = ojson::object();
  j["pid"] = s.pid;
  j["version"] = s.version;
  j["started"] = timeText(s.started);
  j["phase"] = s.phase;
  base::SetOmitEmpty(j, "error", s.error);
  ojson listen = ojson::array();
  for (const auto& a : s.listen) listen.push_back(a);
  j["listen"] = std::move(listen);
  ojson components = ojson::array();
  for (const auto& c : s.components) components.push_back(super::ToJSON(c));
  j["components"] = std::move(components);
  j["remote"] = toJSON(s.remote);
  j["update"] = toJSON(s.update);
  return j;
}

base::Result<Status> StatusFromJSON(const json& j) {
  Status s;
  if (j.is_null()) return s;
  if (auto st = base::ExpectObject(j, "Status"); !st) return base::Fail(st.error());
  firstError d;
  d(base::GetInt(j, "pid", &s.pid));
  d(base::GetString(j, "version", &s.version));
  d(readTime(j, "started", &s.started));
  d(base::GetString(j, "phase", &s.phase));
  d(base::GetString(j, "error", &s.error));
  d(base::GetStrings(j, "listen", &s.listen));
  d(readList(j, "components", &s.components, super::StatusFromJSON));
  if (const json* r = base::FindKeyFold(j, "remote"); r != nullptr && d.ok()) {
    auto v = remoteFromJSON(*r);
    d(v ? base::Ok() : base::Fail(v.error()));
    if (v) s.remote = std::move(*v);
  }
  if (const json* u = base::FindKeyFold(j, "update"); u != nullptr && d.ok()) {
    auto v = updateFromJSON(*u);
    d(v ? base::Ok() : base::Fail(v.error()));
    if (v) s.update = std::move(*v);
  }
  if (!d.ok()) return base::Fail(d.error());
  return s;
}

Server::Server(std::string path, Operations ops)
    : path_(std::move(path)), ops_(std::move(ops)), router_(std::make_unique<base::http::Router>()) {
  router_->Handle("GET /status", [this](base::http::Request&, base::http::ResponseWriter& w) {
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
  if (base::DialUnix(path_, 1s)) return base::Fail(path_ + ": another lumbrantd answers there");
  // Only a socket is taken for a leftover of a daemon that died; any other file stays, and the
  // socket is not put in its place.
  if (auto st = base::Lstat(path_); st) {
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
  if (auto s = server->ListenUnix(temp); !s) return s;
  base::Status placed = base::Ok();
  if (::chmod(temp.c_str(), 0600) != 0) {
    placed = base::Fail(base::PathError("chmod", path_, errno));
  } else if (temp != path_) {
    placed = base::Rename(temp, path_);
  }
  if (!placed) {
    server->Close();
    (void)base::Remove(temp);
    return placed;
  }
  server_ = std::move(server);
  return base::Ok();
}

void Server::Close() {
  if (!server_) return;
  server_->Close();
  server_.reset();
  (void)base::Remove(path_);
}

base::Result<Status> GetStatus(const std::string& socket) {
  base::http::Client client(socketClient(socket));
  auto resp = client.Get(base::Context::Background(), std::string(kBase) + "/status");
  if (!resp) return base::Fail(NotRunning().WithCause(resp.error()));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(j.error());
  return StatusFromJSON(*j);
}

base::Status RequestStop(const std::string& socket, base::Duration wait) {
  base::http::Client client(socketClient(socket));
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(kBase) + "/stop";
  req.body = "";
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return base::Fail(NotRunning().WithCause(resp.error()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = GetStatus(socket);
    if (!st && st.error().Is(kNotRunning)) return base::Ok();
    std::this_thread::sleep_for(200ms);
  }
  return base::Fail("lumbrantd did not stop within " + base::FormatDuration(wait));
}

}  // namespace lumbrant::control
