// Package account: what lumbrant and lumbrantd know of the account site that binds machines to
// accounts: the credentials file of a binding, the tunnel answer of remote access and its relays.
//
// Plain values and pure functions; safe to use from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace base {
class Record;
}  // namespace base

namespace lumbrant::account {

// The fixed beginning of every pairing token the account site hands out; an --auth value that
// lacks it is refused before anything is sent.
inline constexpr std::string_view kPairingPrefix = "lbpair1_";

// The account's person.
struct User {
  std::string sub;
  std::string email;
  std::string name;

  bool operator==(const User&) const = default;
};

// This machine as the account site knows it.
struct SiteMachine {
  std::string id;
  std::string name;

  bool operator==(const SiteMachine&) const = default;
};

// The credentials file of a binding, <Home>/credentials.json.
struct Credentials {
  int version = 1;
  std::string site;         // the account site's base URL, without a trailing "/"
  std::string api_key;      // the machine's bearer token for its own calls
  std::string account_sub;  // the account's subject identifier
  User user;
  SiteMachine machine;
  base::Time created_at = base::kZeroTime;  // when the machine was bound

  bool operator==(const Credentials&) const = default;
};

const base::Record& recordOf(const User*);
const base::Record& recordOf(const SiteMachine*);
const base::Record& recordOf(const Credentials*);

// Reads the credentials file. A read error (a missing file included) is returned as it is; a JSON
// error reads "<path>: <error>"; a file without api_key, account_sub or machine id is
// "<path>: incomplete".
base::Result<Credentials> LoadCredentials(const std::string& path);

// Writes the credentials file with version 1: two-space indentation and a final newline, mode
// 0600, replaced in one rename; its directory is made with mode 0700 when missing.
base::Status SaveCredentials(const std::string& path, Credentials c);

}  // namespace lumbrant::account
