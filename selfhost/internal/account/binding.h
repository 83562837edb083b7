// Binding a machine to an account: the device login (a code the owner confirms in any browser),
// the pairing token of the site's "connect machine" page, the machine's registration, and the
// files a binding leaves: the credentials and the machine id.
//
// Functions may be called from several threads; the files are replaced by a rename.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/account/credentials.h"

namespace lumbrant::account {

// The client id of every device login.
inline constexpr std::string_view kClientID = "lumbrantd";

// The answer of a device-code request.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // the URL with the code filled in
  int64_t expires_in = 0;                 // seconds; below 1 reads as 600
  int64_t interval = 0;                   // seconds between polls; below 1 reads as 5
};

// The answer of a registration or a pairing exchange.
struct Registration {
  std::string api_key;
  std::string account_sub;
  User account;
  SiteMachine machine;

  // Returns true iff the key, the account and the machine id are all there.
  bool Complete() const { return !api_key.empty() && !account_sub.empty() && !machine.id.empty(); }
};

const base::Record& recordOf(const DeviceCode*);
const base::Record& recordOf(const Registration*);

// Asks for a device code for the machine name (POST /api/device/code). An answer without a
// device code or user code is "account site: incomplete device code answer".
base::Result<DeviceCode> RequestDeviceCode(const base::Context& ctx, const Client& c, std::string_view machine_name);

// Polls for the access token of a confirmed device code: one interval after the code was issued,
// then every interval (grown by slow_down), until the code expires (a refusal with code
// expired_token, sent by no one) or the site answers otherwise. Waits are counted in c.poll_unit.
base::Result<std::string> PollToken(const base::Context& ctx, const Client& c, const DeviceCode& code);

// Registers the machine with an access token (POST /api/machines/register).
base::Result<Registration> Register(const base::Context& ctx, const Client& c, std::string_view access_token,
                                    std::string_view machine_id, std::string_view machine_name,
                                    std::string_view version, std::string_view os);

// Exchanges a pairing token for the machine's key (POST /api/pairing/exchange).
base::Result<Registration> Exchange(const base::Context& ctx, const Client& c, std::string_view token,
                                    std::string_view machine_id, std::string_view machine_name);

// Returns the credentials of a registration with the site (trailing "/" cut), bound now (UTC).
Credentials FromRegistration(std::string_view site, const Registration& r);

// Returns the machine id kept at path, making it once (a version 4 UUID, created exclusively, so
// that of two runs at once the later one reads the earlier one's).
base::Result<std::string> MachineID(const std::string& path);

// Returns a user code as people read it: without "-", upper-cased, split 4-4 when 8 bytes long;
// any other code as received.
std::string FormatUserCode(std::string_view code);

}  // namespace lumbrant::account
