/*
 * Acts out a handful of systemd-run, systemctl, loginctl, busctl and crontab calls, using files in
 * one state folder. Tests write faults and unit marks there and read the recorded calls back,
 * while Main answers as a separate process, so both sides must use the same runtime folder. Main
 * records the call first, then looks for a fault, and only then gives its normal answer. A unit is
 * active as long as its file exists.
 */
#include "testkit/systemd/systemd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"

extern char** environ;

namespace testkit::systemd {
namespace {

// "job" and "job.service" share one file, and "a/b" becomes units/a%2Fb.service.
std::string unitFile(const std::string& state, std::string unit) {
  if (!unit.ends_with(".service")) unit += ".service";
  // Names are the caller's; keep a name with slashes from escaping the folder.
  return state + "/units/" + base::ReplaceAll(unit, "/", "%2F");
}

void appendLine(const std::string& path, const std::string& line) {
  // O_APPEND puts each line at the current end of the file, so calls from separate processes do
  // not overwrite one another.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd) (void)base::WriteAll(fd->get(), line);
}

void print(int fd, const std::string& text) { (void)base::WriteAll(fd, text); }

// Returns the word after the options (the verb of systemctl), or "".
std::string verbOf(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!a.starts_with("-")) return a;
  }
  return "";
}

// Returns the first argument after "--", or "".
std::string afterDashes(const std::vector<std::string>& args) {
  // The bound i + 1 keeps a "--" in last place from reading past the end; it yields "".
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--") return args[i + 1];
  }
  return "";
}

// Returns the unit a systemctl call names: the argument after "--", else the last argument after
// the verb that is no option.
std::string unitOf(const std::vector<std::string>& args, const std::string& verb) {
  // What follows "--" is taken even when it starts with a dash. Without it, {"--user", "stop",
  // "--now", "job"} gives "job": the words up to the verb and the options are passed over.
  if (std::string unit = afterDashes(args); !unit.empty()) return unit;
  bool after_verb = false;
  std::string unit;
  for (const std::string& a : args) {
    if (a == verb) {
      after_verb = true;
    } else if (after_verb && !a.starts_with("-")) {
      unit = a;
    }
  }
  return unit;
}

}  // namespace

std::string StateDir(const std::string& runtimeDir) { return runtimeDir + "/systemd-standin"; }

void SetFault(const std::string& runtimeDir, const std::string& key, const Fault& fault) {
  const std::string state = StateDir(runtimeDir);
  (void)base::MkdirAll(state, 0700);
  // Starts from the faults already on file, so that setting one key keeps the others; a missing or
  // unparsable file counts as empty. Main looks up keys of the form "systemctl stop" or just
  // "systemctl".
  nlohmann::json all = nlohmann::json::object();
  if (auto text = base::ReadRegularFile(state + "/fault.json")) {
    if (auto doc = base::ParseJSON(*text)) all = *doc;
  }
  all[key] = {{"stdout", fault.stdout_text}, {"stderr", fault.stderr_text}, {"exit", fault.exit},
              {"sleep_ms", fault.sleep_ms}};
  (void)base::WriteFileAtomic(state + "/fault.json", *base::MarshalJSON(all), 0600);
}

void MarkActive(const std::string& runtimeDir, const std::string& unit) {
  // The folder may not exist yet, as Main may not have run.
  const std::string state = StateDir(runtimeDir);
  (void)base::MkdirAll(state + "/units", 0700);
  (void)base::WriteFileAtomic(unitFile(state, unit), "", 0600);
}

std::vector<Call> Calls(const std::string& runtimeDir) {
  std::vector<Call> calls;
  auto text = base::ReadRegularFile(StateDir(runtimeDir) + "/calls.jsonl");
  // No file means no call was recorded, which is not an error.
  if (!text) return calls;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (line.empty()) continue;
    auto doc = base::ParseJSON(line);
    if (!doc) continue;
    Call c;
    (void)base::GetString(*doc, "program", &c.program);
    (void)base::GetStrings(*doc, "args", &c.args);
    (void)base::GetStrings(*doc, "env", &c.env);
    (void)base::GetString(*doc, "dir", &c.dir);
    calls.push_back(std::move(c));
  }
  return calls;
}

int Main(const std::string& program, const std::vector<std::string>& args) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Returns before anything is recorded, so such a call does not show up in Calls.
  if (runtime == nullptr || *runtime == '\0') {
    print(2, "Failed to connect to bus: $XDG_RUNTIME_DIR not set\n");
    return 1;
  }
  const std::string state = StateDir(runtime);
  (void)base::MkdirAll(state + "/units", 0700);

  // The ordered type keeps the fields in the order they are set here.
  nlohmann::ordered_json call;
  call["program"] = program;
  call["args"] = args;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  call["env"] = env;
  char cwd[4096];
  call["dir"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  // Written before the fault lookup, so calls that are made to fail are recorded too.
  appendLine(state + "/calls.jsonl", *base::MarshalJSON(call, base::kJSONLine));

  std::string verb;
  if (program == "systemctl" || program == "loginctl" || program == "busctl") verb = verbOf(args);
  // The first argument is taken as it is, because verbOf would skip "-l" and "-". systemd-run gets
  // no verb, so only a fault under its bare name can match it.
  if (program == "crontab" && !args.empty()) verb = args[0];
  if (auto text = base::ReadRegularFile(state + "/fault.json")) {
    if (auto all = base::ParseJSON(*text)) {
      const nlohmann::json* f = nullptr;
      if (!verb.empty() && all->contains(program + " " + verb)) f = &(*all)[program + " " + verb];
      // The key with the verb wins over the program's own key.
      if (f == nullptr && all->contains(program)) f = &(*all)[program];
      if (f != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(f->value("sleep_ms", 0)));
        print(1, f->value("stdout", ""));
        print(2, f->value("stderr", ""));
        // The fault replaces the whole call: a "systemctl stop" that meets one leaves the unit's
        // mark in place.
        return f->value("exit", 1);
      }
    }
  }

  if (program == "systemd-run") {
    for (const std::string& a : args) {
      // Drops the 7 characters of "--unit=", so "--unit=job" marks "job" active. The command given
      // is not run.
      if (a.starts_with("--unit=")) (void)base::WriteFileAtomic(unitFile(state, a.substr(7)), "", 0600);
    }
    return 0;
  }
  if (program == "systemctl") {
    const std::string unit = unitOf(args, verb);
    if (verb == "is-active") {
      bool active = !unit.empty() && static_cast<bool>(base::Lstat(unitFile(state, unit)));
      print(1, active ? "active\n" : "inactive\n");
      // 3 is the code the real systemctl gives for an inactive unit.
      return active ? 0 : 3;
    }
    if (verb == "stop" || verb == "disable") {
      // The result is ignored, so stopping a unit that has no mark also returns 0.
      if (!unit.empty()) (void)base::Remove(unitFile(state, unit));
      return 0;
    }
    if (verb == "restart" || verb == "start") {
      if (!unit.empty()) (void)base::WriteFileAtomic(unitFile(state, unit), "", 0600);
      return 0;
    }
    // enable leaves the marks alone, so it does not make a unit active.
    if (verb == "daemon-reload" || verb == "enable") return 0;
    if (verb == "is-system-running") {
      print(1, "running\n");
      return 0;
    }
    if (verb == "show") {
      // The same answer whatever unit or property is asked for.
      print(1, "0\n");
      return 0;
    }
  }
  if (program == "loginctl" && verb == "show-user") {
    print(1, "no\n");
    return 0;
  }
  if (program == "busctl" && verb == "get-property") {
    print(1, "b false\n");
    return 0;
  }
  if (program == "crontab") {
    const std::string tab = state + "/crontab";
    if (verb == "-l") {
      auto text = base::ReadRegularFile(tab);
      // An installed but empty table is a file too, so it prints nothing and returns 0 instead of
      // coming here.
      if (!text) {
        const char* user = std::getenv("USER");
        print(2, "no crontab for " + std::string(user != nullptr ? user : "nobody") + "\n");
        return 1;
      }
      print(1, *text);
      return 0;
    }
    if (verb == "-") {
      auto text = base::ReadAllLimited(0, 1 << 20);
      // A failed read leaves the earlier table as it was.
      if (!text) return 1;
      (void)base::WriteFileAtomic(tab, *text, 0600);
      return 0;
    }
  }
  // systemctl verbs not handled above fall through to here as well, so an unexpected call fails
  // visibly.
  print(2, program + ": the stand-in does not know this call\n");
  return 1;
}

}  // namespace testkit::systemd
