// Stand-in for the `dvc` program in tests: records its call and does what its control folder
// says (see testkit/dvc/dvc.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  std::string dir;
  if (const char* d = std::getenv("DVC_STANDIN_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.dvc-standin";
  }
  if (dir.empty() || ::access(dir.c_str(), F_OK) != 0) return 0;

  nlohmann::json call;
  char cwd[4096];
  call["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  call["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; i++) call["args"].push_back(argv[i]);
  std::ofstream(dir + "/calls", std::ios::app) << call.dump() << "\n";

  if (::access((dir + "/hang").c_str(), F_OK) == 0) {
    for (;;) ::pause();
  }
  std::ifstream out(dir + "/output");
  std::stringstream text;
  text << out.rdbuf();
  std::fputs(text.str().c_str(), stderr);
  int status = 0;
  std::ifstream(dir + "/exit") >> status;
  return status;
}
