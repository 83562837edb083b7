/*
 * Stores a machine's binding as a JSON file and reads it back. The record tables name the fields
 * for both directions, so SaveCredentials and LoadCredentials agree on the format by sharing them.
 * Loading also demands a key, an account and a machine id, so callers need not check for these
 * again.
 */
#include "selfhost/internal/account/credentials.h"

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"

namespace lumbrant::account {

const base::Record& recordOf(const User*) {
  static const base::Record r("User", {
      {"sub", &User::sub, base::kOmitEmpty},
      {"email", &User::email, base::kOmitEmpty},
      {"name", &User::name, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const SiteMachine*) {
  static const base::Record r("SiteMachine", {
      {"id", &SiteMachine::id},
      {"name", &SiteMachine::name},
  });
  return r;
}

const base::Record& recordOf(const Credentials*) {
  static const base::Record r("Credentials", {
      {"version", &Credentials::version},
      {"site", &Credentials::site},
      {"api_key", &Credentials::api_key},
      {"account_sub", &Credentials::account_sub},
      {"user", &Credentials::user},
      {"machine", &Credentials::machine},
      {"created_at", &Credentials::created_at},
  });
  return r;
}

base::Result<Credentials> LoadCredentials(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Error::Wrap(j.error(), path));
  auto c = base::ReadRecord<Credentials>(*j);
  if (!c) return base::Fail(base::Error::Wrap(c.error(), path));
  // SaveCredentials does not make this check: a file saved without one of the three is written but
  // does not load.
  if (c->api_key.empty() || c->account_sub.empty() || c->machine.id.empty()) {
    return base::Fail(path + ": incomplete");
  }
  return c;
}

base::Status SaveCredentials(const std::string& path, Credentials c) {
  c.version = 1;
  // Encoded before the disk is touched, so a failure here leaves an existing file as it was.
  auto text = base::MarshalJSON(base::WriteRecord(c), base::kJSONFile);
  if (!text) return base::Fail(text.error());
  // The directory must exist before the file can be written into it.
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return s;
  return base::WriteFileAtomic(path, *text, 0600);
}

}  // namespace lumbrant::account
