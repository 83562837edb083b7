// The credentials dovreld has vouched for: which person a request's credential belongs to, so
// that the entry counts the request against that person's share rather than its address's pool.
//
// Many people can come from one address (an office or a carrier behind one NAT, a VPN exit): if
// the address were the caller, one of them holding requests would shut the others out. dovreld
// checks every credential with the platform and names the person it found in a field of its
// answer to the entry (kCallerField); the entry notes credential -> person here and strips the
// field before the answer goes on. The next request with that credential counts against the
// person. Nothing a client sends can put a credential here: only answers of dovreld are read, and
// dovreld names only credentials the platform answered good.
//
// The table holds hashes of credentials, never a credential itself, and is bounded three ways:
// an entry lasts `expiry` past dovreld's last answer naming it, a person keeps at most
// `per_person` credentials (one person's many fresh tokens push out only that person's oldest),
// and the whole table at most `total` (the oldest of all goes first). A 401 of dovreld for a
// credential forgets it at once.
//
// Every method may be called from several threads; Person runs on the server's event loops and
// never waits on anything but the table's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/http/headers.h"

namespace lumbrant::entry {

// The field of dovreld's answers that names the person whose credential it checked ("u:" and the
// platform user id); never passed on to a client, and dropped from clients' requests.
inline constexpr std::string_view kCallerField = "X-Dovrel-Caller";
// The platform's browser login cookie, the credential of a request without Authorization.
inline constexpr std::string_view kLoginCookie = "talvora_auth";

// Bounds of a Vouched table.
struct VouchedLimits {
  // How long dovreld's word for a credential lasts (dovreld checks a credential again after ten
  // minutes, and renews the word with every answer).
  base::Duration expiry = std::chrono::minutes(10);
  // Credentials remembered per person.
  size_t per_person = 64;
  // Credentials remembered in all.
  size_t total = 16384;
};

// The table of vouched-for credentials.
class Vouched {
 public:
  // clock: the source of time (the system's when null; it must outlive the table).
  explicit Vouched(VouchedLimits limits = {}, const base::Clock* clock = nullptr);

  // Returns the key of the credential in headers as dovreld reads it, hashed: the bearer token
  // when there is an Authorization field ("" when it is no bearer token: dovreld judges such a
  // request by no credential at all), else the login cookie; "" when there is none.
  static std::string KeyOf(const base::http::Headers& headers);

  // Notes that dovreld named person (non-empty) for the credential of key just now.
  void Learn(const std::string& key, std::string_view person);
  // Forgets the credential of key.
  void Forget(const std::string& key);
  // Returns the person of key, or "" when it is unknown or its word has expired.
  std::string Person(const std::string& key) const;
  // Returns how many credentials are remembered now (expired ones not yet swept included).
  size_t size() const;

 private:
  struct entry {
    std::string person;
    base::Time at;                          // when dovreld last named it
    std::list<std::string>::iterator mine;  // in byPerson_[person]
    std::list<std::string>::iterator all;   // in order_
  };
  using table = std::unordered_map<std::string, entry>;
  // Takes it out of every list (under the lock, held for writing).
  void dropLocked(table::iterator it);

  const VouchedLimits limits_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  table byKey_;
  // Each person's keys, and every key, the one named longest ago first.
  std::unordered_map<std::string, std::list<std::string>> byPerson_;
  std::list<std::string> order_;
};

}  // namespace lumbrant::entry
