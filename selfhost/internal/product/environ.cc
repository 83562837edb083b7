/*
 * Answers questions about the process and its account from two sources: an environment snapshot
 * that the caller passes in, and direct system calls. Current copies the process's variables into
 * a map, and later changes to that copy do not reach the process itself. The home and user name
 * lookups combine the snapshot with the account database, each with its own order of preference.
 * Failures show up as empty or fallback values, not as errors.
 */
#include "selfhost/internal/product/environ.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "base/files.h"

extern char** environ;

namespace lumbrant::product {

namespace {

// Returns the account database's entry of the real user id, nullopt when there is none.
std::optional<struct passwd> passwdEntry(std::string& buf) {
  struct passwd pw;
  struct passwd* found = nullptr;
  // The size is fixed: an entry whose strings do not fit makes getpwuid_r fail, and the caller
  // sees nullopt.
  buf.assign(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // The pointers in the returned struct point into buf, so the caller must keep buf alive and
  // unchanged while it reads them.
  return pw;
}

}  // namespace

Environ Environ::Current() {
  Environ e;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view kv(*p);
    size_t eq = kv.find('=');
    // Skips entries without "=" or with an empty name. The split is at the first "=", so "A=b=c"
    // gives the name "A" and the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first definition wins, as getenv finds it.
    e.vars_.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return e;
}

std::string Environ::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? "" : it->second;
}

std::optional<std::string> Environ::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void Environ::Unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environ::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

std::string UserHome(const Environ& env) {
  // A HOME that is set but empty counts as unset.
  if (std::string home = env.Get("HOME"); !home.empty()) return home;
  std::string buf;
  auto pw = passwdEntry(buf);
  return pw && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string UserName(const Environ& env) {
  std::string buf;
  // Here the account database comes before the environment, the reverse of UserHome, so USER
  // matters only when the entry or its name is missing.
  if (auto pw = passwdEntry(buf); pw && pw->pw_name != nullptr && *pw->pw_name != '\0') return pw->pw_name;
  if (std::string user = env.Get("USER"); !user.empty()) return user;
  return std::to_string(::getuid());
}

std::string HostName() {
  // The zeroed buffer and the size less one keep a terminating zero at the end, even if
  // gethostname cuts a long name without adding one.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string ProgramPath() {
  auto p = base::EvalSymlinks("/proc/self/exe");
  return p ? *p : "";
}

}  // namespace lumbrant::product
