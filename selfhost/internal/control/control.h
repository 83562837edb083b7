// Package control: lumbrantd's control socket, both sides.
//
// The socket speaks plain HTTP/1.1 on a Unix-domain socket (mode 0600): GET /status answers the
// daemon's Status, POST /stop asks it to stop, POST /restart?name= restarts one component, POST
// /update starts an update. Server is the daemon's side; GetStatus and RequestStop are the
// client's. The records here are the status that both programs share.
//
// Server's operations are called from the request threads, each request on its own; they must be
// safe to call concurrently. GetStatus and RequestStop may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "selfhost/internal/super/supervisor.h"

namespace base {
class Record;
}  // namespace base

namespace base::http {
class Server;
class Router;
}  // namespace base::http

namespace lumbrant::control {

// Code of the error "lumbrantd is not running": the socket could not be reached.
inline constexpr std::string_view kNotRunning = "lumbrantd_not_running";
// Code of the error "an update is running already", which POST /update answers with 409.
inline constexpr std::string_view kUpdateRunning = "update_running";

// Returns the error "lumbrantd is not running".
base::Error NotRunning();
// Returns the error "an update is running already".
base::Error UpdateRunning();

// One relay of remote access.
struct RelayStatus {
  std::string name;
  std::string region;
  std::string url;
  std::string state;
  std::string error;

  bool operator==(const RelayStatus&) const = default;
};

// Remote access: whether it is configured and how it stands.
struct RemoteStatus {
  bool enabled = false;
  std::string url;
  std::optional<base::Time> cert_not_after;  // absent: unknown
  std::string state;
  std::string error;
  std::vector<RelayStatus> relays;

  bool operator==(const RemoteStatus&) const = default;
};

// Updates: the version offered and the state of one that runs.
struct UpdateStatus {
  std::string available;
  std::string state;
  std::string version;
  int percent = 0;
  std::string error;
  bool rolled_back = false;

  bool operator==(const UpdateStatus&) const = default;
};

// The daemon's status (GET /status).
struct Status {
  int pid = 0;
  std::string version;
  base::ZonedTime started;  // in the daemon's local zone, as it was read
  std::string phase;  // "starting", "running", "stopping" or "failed"
  std::string error;  // the error of phase "failed"
  std::vector<std::string> listen;
  std::vector<super::Status> components;
  RemoteStatus remote;
  UpdateStatus update;

  bool operator==(const Status&) const = default;
};

// Returns the status as JSON, keys in wire order, empty optional ones left out.
// The field lists of the records.
const base::Record& recordOf(const RelayStatus*);
const base::Record& recordOf(const RemoteStatus*);
const base::Record& recordOf(const UpdateStatus*);
const base::Record& recordOf(const Status*);

nlohmann::ordered_json ToJSON(const Status& s);
// Reads a status; unknown keys are ignored.
base::Result<Status> StatusFromJSON(const nlohmann::json& j);

// The daemon's side: serves the routes on a Unix socket at path.
class Server {
 public:
  // The operations behind the routes.
  struct Operations {
    // Returns the current status.
    std::function<Status()> status;
    // Requests the daemon's stop; returns at once.
    std::function<void()> stop;
    // Restarts a component by name; false when there is no such component.
    std::function<bool(std::string_view name)> restart;
    // Starts an update; absent when the install cannot update itself.
    std::function<base::Status()> update;
  };

  Server(std::string path, Operations ops);
  // Closes the server (as Close does).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving. Fails with "<path>: another lumbrantd answers there" when a connection to
  // path opens within 1 s (nothing is touched then); replaces a leftover socket file; fails when
  // the socket cannot be made or given mode 0600.
  base::Status Serve();

  // Closes the listener and every connection at once and removes the socket file. Call it as the
  // daemon's very last step.
  void Close();

  // Returns the socket's path.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Operations ops_;
  std::unique_ptr<base::http::Router> router_;
  std::unique_ptr<base::http::Server> server_;  // null until Serve succeeded
};

// Asks the daemon at the socket path for its status (10 s at most). When the socket cannot be
// reached the error is NotRunning(); a body that does not decode is returned as its error.
base::Result<Status> GetStatus(const std::string& socket);

// Asks the daemon to stop and waits until its socket is gone (asking every 200 ms), at most wait:
// then "lumbrantd did not stop within <wait>". NotRunning() when the request cannot be made.
base::Status RequestStop(const std::string& socket, base::Duration wait);

}  // namespace lumbrant::control
