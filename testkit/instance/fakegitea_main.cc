// fakegitea: a stand-in for the Gitea program of an install, as far as lumbrant and the entry use it.
//
//   fakegitea [--config FILE] [--work-path DIR] generate secret NAME
//   fakegitea --config FILE --work-path DIR admin user list --admin
//   fakegitea --config FILE --work-path DIR admin user create --admin --username N --email E
//             --random-password --must-change-password=false
//   fakegitea --config FILE --work-path DIR admin user generate-access-token --username N
//             --token-name T --scopes all --raw
//   fakegitea web --config FILE --work-path DIR
//
// Users and their tokens live in <work>/data/fakegitea.json. `web` serves HTTP on the Unix socket
// that the configuration's HTTP_ADDR names: GET /api/healthz answers 200; GET /api/v1/user
// answers the user of "Authorization: token <t>" (401 for an unknown token); every other path
// answers 200 with the method, the path and the reverse-proxy sign-in user (X-WEBAUTH-USER), so a
// test sees what reached Gitea. Tests make one command misbehave with <work>/fakegitea-fault.json:
// {"<subcommand>": {"stdout": text, "exit": n}}, the subcommand being "list", "create",
// "generate-access-token" or "secret". Each call given a work directory appends its arguments as
// one line to <work>/fakegitea-calls.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace {

struct Args {
  std::string config, work;
  std::vector<std::string> words;             // the subcommand words, in order
  std::map<std::string, std::string> values;  // --name value and --name=value
  std::vector<std::string> switches;          // --name without a value
};

// Flags that stand alone.
bool isSwitch(std::string_view name) {
  return name == "admin" || name == "random-password" || name == "raw";
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      a.words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (isSwitch(name)) {
      a.switches.push_back(name);
      continue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (name == "config") a.config = value;
    if (name == "work-path") a.work = value;
    a.values[name] = value;
  }
  if (a.work.empty()) {
    if (const char* w = std::getenv("GITEA_WORK_DIR")) a.work = w;
  }
  return a;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::string usersPath(const Args& a) { return base::Join(a.work, "data/fakegitea.json"); }

nlohmann::json loadUsers(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return nlohmann::json::object();
  auto j = base::ParseJSON(*text);
  return j && j->is_object() ? *j : nlohmann::json::object();
}

bool saveUsers(const std::string& path, const nlohmann::json& users) {
  (void)base::MkdirAll(base::Dir(path), 0700);
  return static_cast<bool>(base::WriteFileAtomic(path, *base::MarshalJSON(users, base::kJSONFile), 0600));
}

// Answers a fault that a test set for subcommand, when there is one.
std::optional<int> fault(const Args& a, const std::string& subcommand) {
  if (a.work.empty()) return std::nullopt;
  auto text = base::ReadRegularFile(base::Join(a.work, "fakegitea-fault.json"));
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->contains(subcommand)) return std::nullopt;
  const auto& f = (*j)[subcommand];
  std::fputs(f.value("stdout", "").c_str(), stdout);
  return f.value("exit", 1);
}

// Returns HTTP_ADDR of the configuration file.
std::string socketOf(const std::string& config) {
  auto text = base::ReadRegularFile(config);
  if (!text) return "";
  for (auto line : base::Split(*text, "\n")) {
    auto [key, value, found] = base::Cut(line, "=");
    if (found && base::TrimSpace(key) == "HTTP_ADDR") return std::string(base::TrimSpace(value));
  }
  return "";
}

int web(const Args& a) {
  const std::string socket = socketOf(a.config);
  if (socket.empty()) return fail("fakegitea: no HTTP_ADDR in " + a.config);
  const std::string path = usersPath(a);
  std::mutex mu;  // guards reads of the users file against a concurrent rewrite by the CLI
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    if (r.path() == "/api/healthz") {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write("{\"status\":\"pass\"}\n");
      return;
    }
    if (r.path() == "/api/v1/user") {
      std::string auth = r.Header("Authorization");
      std::string token(base::TrimPrefix(auth, "token "));
      std::lock_guard lock(mu);
      const nlohmann::json users = loadUsers(path);
      for (const auto& [name, user] : users.items()) {
        for (const auto& t : user.value("tokens", nlohmann::json::array())) {
          if (!token.empty() && auth.starts_with("token ") && t == token) {
            w.header().Set("Content-Type", "application/json");
            (void)w.Write(*base::MarshalJSON(nlohmann::ordered_json{{"login", name}, {"email", user.value("email", "")},
                                                                    {"is_admin", user.value("admin", false)}},
                                             base::kJSONLine));
            return;
          }
        }
      }
      base::http::PlainError(w, "token is required", 401);
      return;
    }
    (void)w.Write("fakegitea " + r.method() + " " + r.target() + " user=" + r.Header("X-WEBAUTH-USER") + "\n");
  });
  if (auto s = server.ListenUnix(socket); !s) return fail("fakegitea: " + s.error().message());
  std::printf("fakegitea serving on %s\n", socket.c_str());
  std::fflush(stdout);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Close();
  return 0;
}

int admin(const Args& a) {
  const std::string path = usersPath(a);
  nlohmann::json users = loadUsers(path);
  const std::string verb = a.words.size() >= 3 ? a.words[2] : "";
  if (auto f = fault(a, verb)) return *f;
  if (verb == "list") {
    bool admins_only = std::find(a.switches.begin(), a.switches.end(), "admin") != a.switches.end();
    std::printf("ID   Username         Email                          IsActive IsAdmin 2FA\n");
    int id = 0;
    for (const auto& [name, user] : users.items()) {
      ++id;
      if (admins_only && !user.value("admin", false)) continue;
      std::printf("%-4d %-16s %-30s true     %-7s false\n", id, name.c_str(), user.value("email", "").c_str(),
                  user.value("admin", false) ? "true" : "false");
    }
    return 0;
  }
  if (verb == "create") {
    auto name = a.values.find("username");
    if (name == a.values.end() || name->second.empty()) return fail("Command error: username is required");
    if (users.contains(name->second)) {
      return fail("Command error: CreateUser: user already exists [name: " + name->second + "]");
    }
    bool admin_flag = std::find(a.switches.begin(), a.switches.end(), "admin") != a.switches.end();
    users[name->second] = {{"email", a.values.count("email") ? a.values.at("email") : ""},
                           {"admin", admin_flag},
                           {"tokens", nlohmann::json::array()}};
    if (!saveUsers(path, users)) return fail("Command error: cannot save users");
    std::printf("generated random password is '%s'\nNew user '%s' has been successfully created!\n",
                base::RandomHex(8).c_str(), name->second.c_str());
    return 0;
  }
  if (verb == "generate-access-token") {
    auto name = a.values.find("username");
    if (name == a.values.end() || !users.contains(name->second)) return fail("Command error: user does not exist");
    std::string token = base::RandomHex(20);
    users[name->second]["tokens"].push_back(token);
    if (!saveUsers(path, users)) return fail("Command error: cannot save users");
    std::printf("%s\n", token.c_str());
    return 0;
  }
  return fail("fakegitea: unknown admin command");
}

}  // namespace

int main(int argc, char** argv) {
  // `web` waits for these with sigwait: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Args a = parse(argc, argv);
  if (!a.work.empty()) {
    // One line per call, for tests that check which commands ran.
    std::string line;
    for (int i = 1; i < argc; i++) line += std::string(i > 1 ? " " : "") + argv[i];
    auto fd = base::Open(base::Join(a.work, "fakegitea-calls"), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd) (void)base::WriteAll(fd->get(), line + "\n");
  }
  if (a.words.size() >= 2 && a.words[0] == "generate" && a.words[1] == "secret") {
    if (auto f = fault(a, "secret")) return *f;
    std::printf("%s\n", base::RandomHex(32).c_str());
    return 0;
  }
  if (a.words.size() >= 3 && a.words[0] == "admin" && a.words[1] == "user") return admin(a);
  if (!a.words.empty() && a.words[0] == "web") return web(a);
  return fail("fakegitea: unknown command");
}
