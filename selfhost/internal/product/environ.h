// What lumbrant reads of its process and machine: the environment (a snapshot, so that tests hand
// in their own), the account's home and name, the host name and the running program's path.
//
// Environ is a plain value; the functions read the system each time they are called.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbrant::product {

// A set of environment variables.
class Environ {
 public:
  // Returns the process's environment as it is now.
  static Environ Current();

  Environ() = default;
  // Makes a set from name and value pairs.
  Environ(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  // Returns the variable's value, "" when it is not set.
  std::string Get(std::string_view name) const;
  // Returns the variable's value, nullopt when it is not set (set but empty gives "").
  std::optional<std::string> Lookup(std::string_view name) const;
  // Sets a variable.
  void Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  // Removes a variable.
  void Unset(std::string_view name);
  // Returns every variable as "NAME=value", in name order: the environment of a child.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Returns the home directory of the account that runs the program: HOME, else the account
// database's entry; "" when neither tells.
std::string UserHome(const Environ& env);

// Returns the account's user name: the account database's entry, else USER, else the numeric
// user id in decimal.
std::string UserName(const Environ& env);

// Returns the machine's host name, "" when it cannot be read.
std::string HostName();

// Returns the path of the running program with its links resolved, "" when unknown.
std::string ProgramPath();

}  // namespace lumbrant::product
