// Helpers shared by the settings tests: a temporary directory and a lookup over a map.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/settings.h"

namespace dovrel::dovreld::testing {

// A fresh directory, removed with everything below it on destruction.
class TempDir {
 public:
  TempDir() : path_(base::MakeTempDir("", "dovreld-settings-*").value()) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string, std::less<>>;

// Returns a Lookup that answers from env.
inline Lookup MapLookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A logger at debug level that keeps each line from "level=" on, without the time.
class CapturedLog {
 public:
  CapturedLog()
      : log_(base::Logger::Options{.level = base::Level::kDebug, .sink = [this](std::string_view line) {
          std::string_view rest = line.substr(line.find("level="));
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(rest.substr(0, rest.size() - 1));
        }}) {}

  const base::Logger& log() const { return log_; }
  // Returns the lines so far; tasks of the code under test may be logging meanwhile.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Returns the lines so far that hold text.
  std::vector<std::string> With(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger log_;
};

}  // namespace dovrel::dovreld::testing
