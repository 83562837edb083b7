#include "selfhost/internal/instance/instance.h"

#include <set>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"

namespace lumbrant::instance {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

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

ojson strings(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void omitEmptyList(ojson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = strings(v);
}

ojson toJSON(const Entry& e) {
  ojson j = ojson::object();
  j["listen"] = strings(e.listen);
  j["backend"] = e.backend;
  j["frontend"] = e.frontend;
  j["dovreld"] = e.dovreld;
  base::SetOmitEmpty(j, "gitea_socket", e.gitea_socket);
  base::SetOmitEmpty(j, "preview_domain", e.preview_domain);
  base::SetOmitEmpty(j, "entry_key", e.entry_key);
  base::SetOmitEmpty(j, "loopback_key", e.loopback_key);
  return j;
}

ojson toJSON(const Gate& g) {
  ojson j = ojson::object();
  j["issuer"] = g.issuer;
  j["audience"] = g.audience;
  j["subject"] = g.subject;
  omitEmptyList(j, "origins", g.origins);
  j["local_origin"] = g.local_origin;
  j["service_key_file"] = g.service_key_file;
  return j;
}

ojson toJSON(const Account& a) {
  ojson j = ojson::object();
  j["credentials"] = a.credentials;
  j["local_url"] = a.local_url;
  omitEmptyList(j, "lan_urls", a.lan_urls);
  base::SetOmitEmpty(j, "units_dir", a.units_dir);
  base::SetOmitEmpty(j, "remote_url", a.remote_url);
  return j;
}

ojson toJSON(const Remote& r) {
  ojson j = ojson::object();
  j["listen"] = r.listen;
  j["url"] = r.url;
  if (!r.relays.empty()) {
    ojson relays = ojson::array();
    for (const auto& relay : r.relays) {
      ojson o = ojson::object();
      o["name"] = relay.name;
      base::SetOmitEmpty(o, "region", relay.region);
      o["url"] = relay.url;
      base::SetOmitEmpty(o, "log", relay.log);
      relays.push_back(std::move(o));
    }
    j["relays"] = std::move(relays);
  }
  j["hosts"] = strings(r.hosts);
  j["cert_chain"] = r.cert_chain;
  j["cert_key"] = r.cert_key;
  j["cert_meta"] = r.cert_meta;
  j["service_key_file"] = r.service_key_file;
  j["workspace_slug"] = r.workspace_slug;
  base::SetOmitEmpty(j, "lan_hint", r.lan_hint);
  return j;
}

ojson toJSON(const Update& u) {
  ojson j = ojson::object();
  j["lumbrant"] = u.lumbrant;
  j["state_file"] = u.state_file;
  j["log"] = u.log;
  return j;
}

// Decodes the object member key of j with fn when it is present and not null.
template <typename T, typename F>
void section(firstError& d, const json& j, std::string_view key, std::optional<T>* out, F fn) {
  const json* v = base::FindKeyFold(j, key);
  if (v == nullptr || !d.ok()) return;
  auto r = fn(*v);
  if (!r) {
    d(base::Fail(r.error()));
    return;
  }
  *out = std::move(*r);
}

base::Status object(const json& v, std::string_view what) { return base::ExpectObject(v, what); }

base::Result<Entry> entryFromJSON(const json& j) {
  Entry e;
  if (auto s = object(j, "Entry"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetStrings(j, "listen", &e.listen));
  d(base::GetString(j, "backend", &e.backend));
  d(base::GetString(j, "frontend", &e.frontend));
  d(base::GetString(j, "dovreld", &e.dovreld));
  d(base::GetString(j, "gitea_socket", &e.gitea_socket));
  d(base::GetString(j, "preview_domain", &e.preview_domain));
  d(base::GetString(j, "entry_key", &e.entry_key));
  d(base::GetString(j, "loopback_key", &e.loopback_key));
  if (!d.ok()) return base::Fail(d.error());
  return e;
}

base::Result<Gate> gateFromJSON(const json& j) {
  Gate g;
  if (auto s = object(j, "Gate"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "issuer", &g.issuer));
  d(base::GetString(j, "audience", &g.audience));
  d(base::GetString(j, "subject", &g.subject));
  d(base::GetStrings(j, "origins", &g.origins));
  d(base::GetString(j, "local_origin", &g.local_origin));
  d(base::GetString(j, "service_key_file", &g.service_key_file));
  if (!d.ok()) return base::Fail(d.error());
  return g;
}

base::Result<Account> accountFromJSON(const json& j) {
  Account a;
  if (auto s = object(j, "Account"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "credentials", &a.credentials));
  d(base::GetString(j, "local_url", &a.local_url));
  d(base::GetStrings(j, "lan_urls", &a.lan_urls));
  d(base::GetString(j, "units_dir", &a.units_dir));
  d(base::GetString(j, "remote_url", &a.remote_url));
  if (!d.ok()) return base::Fail(d.error());
  return a;
}

base::Result<Remote> remoteFromJSON(const json& j) {
  Remote r;
  if (auto s = object(j, "Remote"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "listen", &r.listen));
  d(base::GetString(j, "url", &r.url));
  if (const json* relays = base::FindKeyFold(j, "relays"); relays != nullptr) {
    if (!relays->is_array()) {
      d(base::Fail(super::JSONTypeError(*relays, "relays", "[]RemoteRelay")));
    } else {
      for (const json& v : *relays) {
        RemoteRelay relay;
        if (!v.is_null()) {
          d(object(v, "RemoteRelay"));
          if (!d.ok()) break;
          d(base::GetString(v, "name", &relay.name));
          d(base::GetString(v, "region", &relay.region));
          d(base::GetString(v, "url", &relay.url));
          d(base::GetString(v, "log", &relay.log));
        }
        r.relays.push_back(std::move(relay));
      }
    }
  }
  d(base::GetStrings(j, "hosts", &r.hosts));
  d(base::GetString(j, "cert_chain", &r.cert_chain));
  d(base::GetString(j, "cert_key", &r.cert_key));
  d(base::GetString(j, "cert_meta", &r.cert_meta));
  d(base::GetString(j, "service_key_file", &r.service_key_file));
  d(base::GetString(j, "workspace_slug", &r.workspace_slug));
  d(base::GetString(j, "lan_hint", &r.lan_hint));
  if (!d.ok()) return base::Fail(d.error());
  return r;
}

base::Result<Update> updateFromJSON(const json& j) {
  Update u;
  if (auto s = object(j, "Update"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "lumbrant", &u.lumbrant));
  d(base::GetString(j, "state_file", &u.state_file));
  d(base::GetString(j, "log", &u.log));
  if (!d.ok()) return base::Fail(d.error());
  return u;
}

}  // namespace

base::Status File::check() const {
  if (!state_dir.starts_with("/")) return base::Fail("state_dir must be an absolute path");
  if (entry.listen.empty() || entry.backend.empty() || entry.frontend.empty() ||
      entry.dovreld.empty()) {
    return base::Fail("entry needs listen, backend, frontend and dovreld");
  }
  if (gate && (gate->issuer.empty() || gate->audience.empty() || gate->subject.empty() ||
               gate->service_key_file.empty())) {
    return base::Fail("gate needs issuer, audience, subject and service_key_file");
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& c : components) {
    if (c.name.empty() || c.argv.empty() || !c.argv[0].starts_with("/")) {
      return base::Fail("component " + base::Quote(c.name) + " needs a name and an absolute program");
    }
    if (!seen.insert(c.name).second) return base::Fail("component " + base::Quote(c.name) + " twice");
  }
  return base::Ok();
}

std::string File::ControlPath() const {
  if (!control.empty()) return control;
  return base::Join(state_dir, "lumbrantd.sock");
}

std::string TunnelComponent(std::string_view relay) { return "tunnel-" + std::string(relay); }

ojson ToJSON(const File& f) {
  ojson j = ojson::object();
  j["state_dir"] = f.state_dir;
  base::SetOmitEmpty(j, "control", f.control);
  j["entry"] = toJSON(f.entry);
  ojson components = ojson::array();
  for (const auto& c : f.components) components.push_back(super::ToJSON(c));
  j["components"] = std::move(components);
  if (f.account) j["account"] = toJSON(*f.account);
  if (f.remote) j["remote"] = toJSON(*f.remote);
  if (f.update) j["update"] = toJSON(*f.update);
  if (f.gate) j["gate"] = toJSON(*f.gate);
  return j;
}

base::Result<File> FileFromJSON(const json& j) {
  File f;
  if (j.is_null()) return f;
  if (auto s = object(j, "File"); !s) return base::Fail(s.error());
  firstError d;
  d(base::GetString(j, "state_dir", &f.state_dir));
  d(base::GetString(j, "control", &f.control));
  if (const json* e = base::FindKeyFold(j, "entry"); e != nullptr && d.ok()) {
    auto r = entryFromJSON(*e);
    if (!r) {
      d(base::Fail(r.error()));
    } else {
      f.entry = std::move(*r);
    }
  }
  if (const json* cs = base::FindKeyFold(j, "components"); cs != nullptr && d.ok()) {
    if (!cs->is_array()) {
      d(base::Fail(super::JSONTypeError(*cs, "components", "[]Component")));
    } else {
      for (const json& v : *cs) {
        auto c = super::ComponentFromJSON(v);
        if (!c) {
          d(base::Fail(c.error()));
          break;
        }
        f.components.push_back(std::move(*c));
      }
    }
  }
  section(d, j, "account", &f.account, accountFromJSON);
  section(d, j, "remote", &f.remote, remoteFromJSON);
  section(d, j, "update", &f.update, updateFromJSON);
  section(d, j, "gate", &f.gate, gateFromJSON);
  if (!d.ok()) return base::Fail(d.error());
  return f;
}

base::Result<File> Load(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Error::Wrap(j.error(), path));
  auto f = FileFromJSON(*j);
  if (!f) return base::Fail(base::Error::Wrap(f.error(), path));
  if (auto s = f->check(); !s) return base::Fail(base::Error::Wrap(s.error(), path));
  return f;
}

base::Status Save(const std::string& path, const File& file) {
  if (auto s = file.check(); !s) return s;
  auto text = base::MarshalJSON(ToJSON(file), base::kJSONFile);
  if (!text) return base::Fail(text.error());
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return s;
  return base::WriteFileAtomic(path, *text, 0600);
}

}  // namespace lumbrant::instance
