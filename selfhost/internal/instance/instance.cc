/*
 * Converts the instance configuration between its structs and JSON text on disk, and checks it.
 * Each recordOf overload gives a table pairing JSON keys with struct members, and the generic
 * reader and writer in base work from these tables. Load runs read, parse, decode and check in
 * that order; Save checks first and touches the disk only afterwards. FileFromJSON and ToJSON
 * convert without checking, so a caller that uses them directly has to run check itself.
 */
#include "selfhost/internal/instance/instance.h"

#include <set>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"

namespace lumbrant::instance {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The field lists of the file's sections; found by argument-dependent lookup.
const base::Record& recordOf(const Entry*) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The pointer argument only selects the overload and is never read.
  static const base::Record r("Entry", {
      {"listen", &Entry::listen},
      {"backend", &Entry::backend},
      {"frontend", &Entry::frontend},
      {"dovreld", &Entry::dovreld},
      {"gitea_socket", &Entry::gitea_socket, base::kOmitEmpty},
      {"preview_domain", &Entry::preview_domain, base::kOmitEmpty},
      {"entry_key", &Entry::entry_key, base::kOmitEmpty},
      {"loopback_key", &Entry::loopback_key, base::kOmitEmpty},
      {"max_connections", &Entry::max_connections, base::kOmitEmpty},
      {"max_connections_per_peer", &Entry::max_connections_per_peer, base::kOmitEmpty},
      {"held_body", &Entry::held_body, base::kOmitEmpty},
      {"streams_per_peer", &Entry::streams_per_peer, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Gate*) {
  static const base::Record r("Gate", {
      {"issuer", &Gate::issuer},
      {"audience", &Gate::audience},
      {"subject", &Gate::subject},
      {"origins", &Gate::origins, base::kOmitEmpty},
      {"local_origin", &Gate::local_origin},
      {"service_key_file", &Gate::service_key_file},
  });
  return r;
}

const base::Record& recordOf(const Account*) {
  static const base::Record r("Account", {
      {"credentials", &Account::credentials},
      {"local_url", &Account::local_url},
      {"lan_urls", &Account::lan_urls, base::kOmitEmpty},
      {"units_dir", &Account::units_dir, base::kOmitEmpty},
      {"remote_url", &Account::remote_url, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const RemoteRelay*) {
  static const base::Record r("RemoteRelay", {
      {"name", &RemoteRelay::name},
      {"region", &RemoteRelay::region, base::kOmitEmpty},
      {"url", &RemoteRelay::url},
      {"log", &RemoteRelay::log, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Remote*) {
  static const base::Record r("Remote", {
      {"listen", &Remote::listen},
      {"url", &Remote::url},
      {"relays", &Remote::relays, base::kOmitEmpty},
      {"hosts", &Remote::hosts},
      {"cert_chain", &Remote::cert_chain},
      {"cert_key", &Remote::cert_key},
      {"cert_meta", &Remote::cert_meta},
      {"service_key_file", &Remote::service_key_file},
      {"workspace_slug", &Remote::workspace_slug},
      {"lan_hint", &Remote::lan_hint, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Update*) {
  static const base::Record r("Update", {
      {"lumbrant", &Update::lumbrant},
      {"state_file", &Update::state_file},
      {"log", &Update::log},
  });
  return r;
}

const base::Record& recordOf(const File*) {
  // The order of these rows is the key order in the saved file. Unknown keys are ignored on
  // reading, so after a key is renamed here, values in files already written under the old one are
  // silently dropped.
  static const base::Record r("File", {
      {"state_dir", &File::state_dir},
      {"control", &File::control, base::kOmitEmpty},
      {"entry", &File::entry},
      {"components", &File::components},
      {"account", &File::account, base::kOmitEmpty},
      {"remote", &File::remote, base::kOmitEmpty},
      {"update", &File::update, base::kOmitEmpty},
      {"gate", &File::gate, base::kOmitEmpty},
  });
  return r;
}

// Looks at state_dir, entry, gate and components, in that order, and stops at the first fault.
base::Status File::check() const {
  // An empty state_dir fails here too, with the same message.
  if (!state_dir.starts_with("/")) return base::Fail("state_dir must be an absolute path");
  if (entry.listen.empty() || entry.backend.empty() || entry.frontend.empty() ||
      entry.dovreld.empty()) {
    return base::Fail("entry needs listen, backend, frontend and dovreld");
  }
  // A missing gate is fine, but a present one must be complete: "gate": {} fails. origins and
  // local_origin may stay empty.
  if (gate && (gate->issuer.empty() || gate->audience.empty() || gate->subject.empty() ||
               gate->service_key_file.empty())) {
    return base::Fail("gate needs issuer, audience, subject and service_key_file");
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& c : components) {
    // The argv.empty() test has to come before argv[0] is read.
    if (c.name.empty() || c.argv.empty() || !c.argv[0].starts_with("/")) {
      return base::Fail("component " + base::Quote(c.name) + " needs a name and an absolute program");
    }
    // insert reports false for a name already in the set: with gitea, backend, gitea the third one
    // fails.
    if (!seen.insert(c.name).second) return base::Fail("component " + base::Quote(c.name) + " twice");
  }
  return base::Ok();
}

std::string File::ControlPath() const {
  if (!control.empty()) return control;
  return base::Join(state_dir, "lumbrantd.sock");
}

std::string TunnelComponent(std::string_view relay) { return "tunnel-" + std::string(relay); }

// ordered_json keeps the insertion order, where plain json would sort the keys by name.
ojson ToJSON(const File& f) { return base::WriteRecord(f); }

base::Result<File> FileFromJSON(const json& j) { return base::ReadRecord<File>(j); }

base::Result<File> Load(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  // Passed on unwrapped because the read error already names the path; the later errors do not, so
  // they get it as a prefix.
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Error::Wrap(j.error(), path));
  auto f = FileFromJSON(*j);
  if (!f) return base::Fail(base::Error::Wrap(f.error(), path));
  if (auto s = f->check(); !s) return base::Fail(base::Error::Wrap(s.error(), path));
  return f;
}

base::Status Save(const std::string& path, const File& file) {
  // Comes before any disk access, so an invalid file leaves the old one in place.
  if (auto s = file.check(); !s) return s;
  auto text = base::MarshalJSON(ToJSON(file), base::kJSONFile);
  if (!text) return base::Fail(text.error());
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return s;
  // The file can hold entry_key and loopback_key, hence access for the owner only.
  return base::WriteFileAtomic(path, *text, 0600);
}

}  // namespace lumbrant::instance
