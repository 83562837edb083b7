// Package instance: the instance file, instance.json, the whole configuration of lumbrantd.
//
// lumbrant writes it with Save before every start; lumbrantd reads it once with Load and never
// writes it. Keys are matched by name (ignoring case, as the readers of this file always have),
// unknown keys are ignored and absent keys leave their zero value. Save writes the keys in the
// order of the records below, two-space indented with a final newline, mode 0600.
//
// Plain values; copies may be used from several threads when none of them changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "selfhost/internal/super/component.h"

namespace lumbrant::instance {

// The entry listeners and the places they forward to.
struct Entry {
  std::vector<std::string> listen;  // TCP addresses "host:port", opened in order; at least one
  std::string backend;              // the platform server, "host:port"
  std::string frontend;             // the web front end, "host:port"
  std::string dovreld;              // dovreld, "host:port"
  std::string gitea_socket;         // Gitea's HTTP Unix socket; empty: no Gitea route
  std::string preview_domain;       // domain of the preview hosts sent to dovreld
  std::string entry_key;            // sent to the platform server; the owner mark derives from it
  std::string loopback_key;         // marks requests of local loopback clients
  // Bounds of the entry listeners; 0 takes lumbrantd's default.
  int max_connections = 0;           // connections open at once
  int max_connections_per_peer = 0;  // of those, of one peer address
  int held_body = 0;                 // bytes of a request body read ahead and sent up whole
  int streams_per_peer = 0;          // longer bodies of one peer address streamed at once

  bool operator==(const Entry&) const = default;
};

// The entry's machine-token gate.
struct Gate {
  std::string issuer;
  std::string audience;
  std::string subject;
  std::vector<std::string> origins;
  std::string local_origin;
  std::string service_key_file;

  bool operator==(const Gate&) const = default;
};

// The account binding: the heartbeat runs when present.
struct Account {
  std::string credentials;
  std::string local_url;
  std::vector<std::string> lan_urls;
  std::string units_dir;
  std::string remote_url;

  bool operator==(const Account&) const = default;
};

// One relay of the remote-access tunnel.
struct RemoteRelay {
  std::string name;
  std::string region;
  std::string url;
  std::string log;

  bool operator==(const RemoteRelay&) const = default;
};

// Remote access: the remote listener opens when present.
struct Remote {
  std::string listen;
  std::string url;
  std::vector<RemoteRelay> relays;
  std::vector<std::string> hosts;
  std::string cert_chain;
  std::string cert_key;
  std::string cert_meta;
  std::string service_key_file;
  std::string workspace_slug;
  std::string lan_hint;

  bool operator==(const Remote&) const = default;
};

// Updates started from the web: POST /update is served when present.
struct Update {
  std::string lumbrant;    // the lumbrant program run for an update
  std::string state_file;  // update.json
  std::string log;         // update.log

  bool operator==(const Update&) const = default;
};

// The instance file.
struct File {
  // The supervisor's own directory (logs, pid files, by default the control socket); absolute.
  std::string state_dir;
  // The control socket's path; empty: <state_dir>/lumbrantd.sock.
  std::string control;
  Entry entry;
  // The components, in start order.
  std::vector<super::Component> components;
  std::optional<Account> account;
  std::optional<Remote> remote;
  std::optional<Update> update;
  std::optional<Gate> gate;

  // Returns the first fault of the file: a relative state_dir, an incomplete entry or gate
  // section, a component without a name or absolute program, a name used twice.
  base::Status check() const;

  // Returns the control socket's path: control, or <state_dir>/lumbrantd.sock.
  std::string ControlPath() const;

  bool operator==(const File&) const = default;
};

// Returns the component name of a relay's tunnel: "tunnel-<relay>".
std::string TunnelComponent(std::string_view relay);

// Reads and checks the file at path. A read error is returned as it is; a JSON error or a failed
// check reads "<path>: <error>" (the inner error stays findable with Is/As).
base::Result<File> Load(const std::string& path);

// Checks file (its error is returned as it is and nothing is written), then replaces the file at
// path in one rename, creating its parent directory (0700) when missing.
base::Status Save(const std::string& path, const File& file);

// Returns the file as JSON in Save's key order.
nlohmann::ordered_json ToJSON(const File& file);

// Decodes a file from JSON without checking it.
base::Result<File> FileFromJSON(const nlohmann::json& j);

}  // namespace lumbrant::instance
