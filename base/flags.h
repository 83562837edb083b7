// Command-line flags.
//
// A FlagSet holds named flags bound to variables and parses an argument list:
//   -name or --name        (a bool flag: sets it to true)
//   -name=value, --name=value
//   -name value            (not for bool flags, which take a value only after "=")
// Parsing stops at the first argument that is not a flag ("-" alone is not a flag) or after "--",
// which is dropped. The rest is available from Args(). A problem writes one line describing it and
// then the usage text to the output stream, and Parse returns the same text as an error; "-h" or
// "-help" (when no such flag is defined) writes the usage text and returns an error with code
// kFlagHelp. What to exit with is the caller's choice.
//
// A FlagSet is used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// Code of the error Parse returns for "-h" or "-help" ("flag: help requested").
inline constexpr std::string_view kFlagHelp = "flag_help";

class FlagSet {
 public:
  // Creates a set named name (shown in the default usage text "Usage of <name>:"), writing its
  // problems and usage text to standard error.
  explicit FlagSet(std::string name = {});

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag bound to *p, which is set to def now. Defining a name twice aborts.
  // A back-quoted word in usage ("a `dir` to use") names the flag's value in the usage text.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);

  // Defines a flag that calls set with each value given (no default shown). A failing set makes
  // `invalid value "v" for flag -name: <its message>`.
  void Func(std::string name, std::string usage, std::function<Status(std::string_view)> set);

  // Parses args (without the program name). May be called again on what Args() left.
  Status Parse(std::vector<std::string> args);

  // Returns the arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Returns true iff the named flag was given in a Parse call.
  bool IsSet(std::string_view name) const;

  // Returns the set's name.
  const std::string& name() const { return name_; }

  // Sets where problems and usage text go (not owned; must outlive the set).
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& output() const { return *out_; }

  // Replaces the usage text printer (default: "Usage of <name>:" and PrintDefaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Writes one entry per flag, sorted by name, to the output:
  //   "  -name type\n    \tusage (default v)" (a one-letter bool flag keeps its usage on its line).
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;          // default in text form
    std::string zero;         // text of the type's zero value; the default is shown unless equal
    std::string type;         // value name in the usage text ("string", "int", "duration", "")
    bool is_bool = false;
    bool quote_default = false;
    bool is_set = false;
    std::function<Status(std::string_view)> set;
  };

  void Define(Flag flag);
  // Parses one flag from the front of args_; returns false when flags end.
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void Usage() const;

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace base
