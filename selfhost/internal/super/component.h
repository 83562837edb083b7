// The component record of the instance file: one supervised program and how to start, probe and
// stop it. The supervisor (supervisor.h) runs these records; the instance file (package instance)
// lists them.
//
// Plain values; copies may be used from several threads when none of them changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"

namespace lumbrant::super {

// A readiness probe. The kinds are tried in the order of the fields; the first one set decides.
// With none set, a component counts as ready once it has survived its first 500 ms.
struct Ready {
  // URL of a GET that answers below 500 (2xx and a body holding http_contains, when set).
  std::string http;
  std::string http_contains;
  // Unix socket path ("unix" in the file): with unix_path, a GET of that path over the socket
  // that answers below 500; alone, a connection that opens.
  std::string unix_socket;
  std::string unix_path;
  // A command that exits with status 0.
  std::vector<std::string> exec;

  // Returns true iff no probe kind is set.
  bool empty() const { return http.empty() && unix_socket.empty() && exec.empty(); }
  bool operator==(const Ready&) const = default;
};

// One supervised program.
struct Component {
  // Unique in the instance; names the log file, the pid file and the component in the status.
  std::string name;
  // The program (an absolute path) and its arguments, started without a shell.
  std::vector<std::string> argv;
  // Working directory of the program, its before-steps and its stop command; empty: ours.
  std::string dir;
  // The whole environment of the program, its before-steps, exec probe and stop command; when
  // absent they inherit ours (an empty list is an empty environment).
  std::optional<std::vector<std::string>> env;
  // Commands run one after the other before every start.
  std::vector<std::vector<std::string>> before;
  Ready ready;
  // How long a start waits for the probe ("90s"); empty or unparsable: 60 s.
  std::string ready_timeout;
  // Command run before the stop signal is sent.
  std::vector<std::string> stop;
  // How long a stop waits after SIGTERM before SIGKILL; empty, unparsable or not positive: the
  // supervisor's own wait.
  std::string stop_wait;
  // SIGTERM goes to the main process only, not its whole group.
  bool term_main_only = false;
  // A failed first start does not fail the instance; the component is retried.
  bool optional = false;

  bool operator==(const Component&) const = default;
};

// Returns how decoding errors name the kind of a JSON value: "string", "bool", "number 1", ...
std::string JSONKind(const nlohmann::json& v);

// Returns the error for a value of the wrong type for a field: "json: cannot unmarshal <kind>
// into field <field> of type <type>" (code base::kJSONType).
base::Error JSONTypeError(const nlohmann::json& v, std::string_view field, std::string_view type);

// Returns the readiness limit of c: ready_timeout parsed, or 60 s when empty or unparsable.
base::Duration ReadyLimit(const Component& c);

// Returns the stop wait of c: stop_wait when it parses to a positive duration, else def.
base::Duration StopWaitOf(const Component& c, base::Duration def);

// Returns the record as the instance file holds it, keys in file order, empty ones left out
// (`ready` is always written, `argv` always as a list).
nlohmann::ordered_json ToJSON(const Component& c);
nlohmann::ordered_json ToJSON(const Ready& r);

// Reads a record of the instance file; unknown keys are ignored, a wrong type is an error naming
// the field.
base::Result<Component> ComponentFromJSON(const nlohmann::json& j);
base::Result<Ready> ReadyFromJSON(const nlohmann::json& j);

}  // namespace lumbrant::super
