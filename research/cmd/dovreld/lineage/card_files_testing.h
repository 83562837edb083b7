// A repository at one commit held in memory, for tests of the card readers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "research/cmd/dovreld/lineage/card_files.h"

namespace dovrel::dovreld::lineage {

// Answers blobs from a table (texts without trailing newlines, as the real reader answers them)
// and records every path asked for; with fail set, every read fails.
class fakeCode : public codeAt {
 public:
  explicit fakeCode(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  base::Result<std::optional<std::string>> blob(const std::string& path) override {
    reads.push_back(path);
    if (fail) return base::Fail(base::Error("git cat-file: repository broken"));
    auto it = files_.find(path);
    if (it == files_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  std::vector<std::string> reads;
  bool fail = false;

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace dovrel::dovreld::lineage
