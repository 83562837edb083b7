#include "testkit/dvc/dvc.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace testkit::dvc {

std::string ControlDir(const std::string& home) {
  // The mkdir result is ignored, since the folder usually exists already; home itself must exist.
  std::string dir = home + "/.dvc-standin";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

void FailWith(const std::string& home, int status, const std::string& output) {
  std::string dir = ControlDir(home);
  std::ofstream(dir + "/exit") << status << "\n";
  std::ofstream(dir + "/output") << output;
}

void Hang(const std::string& home) { std::ofstream(ControlDir(home) + "/hang") << ""; }

void FailCommandWith(const std::string& home, const std::string& command, int status, const std::string& output) {
  std::string dir = ControlDir(home);
  std::ofstream(dir + "/exit." + command) << status << "\n";
  std::ofstream(dir + "/output." + command) << output;
}

void HangCommand(const std::string& home, const std::string& command) {
  std::ofstream(ControlDir(home) + "/hang." + command) << "";
}

void Then(const std::string& home, const std::string& command, const std::string& shell) {
  std::ofstream(ControlDir(home) + "/then." + command) << shell;
}

void Reset(const std::string& home) {
  std::string dir = ControlDir(home);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The call log survives, so Calls still covers what ran before the reset.
    if (e.path().filename() != "calls") std::filesystem::remove(e.path());
  }
}

std::vector<Call> Calls(const std::string& home) {
  std::vector<Call> out;
  std::ifstream in(home + "/.dvc-standin/calls");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    out.push_back({j.value("cwd", ""), j.value("args", std::vector<std::string>{})});
  }
  return out;
}

}  // namespace testkit::dvc
