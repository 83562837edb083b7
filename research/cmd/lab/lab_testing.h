// Runs lab's commands in process against the scripted dovreld, with an environment, a working
// directory and standard input of the test's choosing.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/program_testing.h"
#include "testkit/fakedovreld/fakedovreld.h"

namespace dovrel::lab::testing {

using Answer = testkit::fakedovreld::Answer;

using dovreld::testing::TempDir;

// Returns a frame as one NDJSON line (without its newline).
inline std::string line(const nlohmann::ordered_json& frame) { return base::MarshalJSON(frame).value(); }

// A stream buffer that fires an interrupt once a given text has been written to it.
class interruptOn : public std::stringbuf {
 public:
  interruptOn(std::string text, base::Context ctx) : text_(std::move(text)), ctx_(std::move(ctx)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize got = std::stringbuf::xsputn(s, n);
    if (str().find(text_) != std::string::npos) ctx_.Cancel();
    return got;
  }

 private:
  std::string text_;
  base::Context ctx_;
};

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Start());
    vars_ = {{"DOVRELD_URL", srv_.URL()}, {"TALVORA_TOKEN", "tok"}};
  }

  // Runs lab with args; input, when given, is the whole standard input (else there is none).
  ran lab(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::ostringstream out, err;
    env e;
    e.getenv = [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
    e.getwd = [this]() -> base::Result<std::string> {
      if (wd_.empty()) return base::Fail("getwd: no such file or directory");
      return wd_;
    };
    size_t at = 0;
    if (input) {
      e.in = [&](char* buf, size_t n) -> base::Result<size_t> {
        stdinRead_ = true;
        const size_t k = std::min(n, input->size() - at);
        std::memcpy(buf, input->data() + at, k);
        at += k;
        return k;
      };
    }
    e.out = &out;
    e.err = &err;
    if (tweak_) tweak_(e);
    const int code = run(args, e);
    return {code, out.str(), err.str()};
  }

  // Answers method and path with a JSON text.
  void on(const std::string& method, const std::string& path, int status, const nlohmann::ordered_json& body) {
    srv_.On(method, path, Answer::JSON(status, base::MarshalJSON(body).value()));
  }

  std::vector<testkit::fakedovreld::Request> requests() const { return srv_.Requests(); }

  // Returns the body of the only request, parsed.
  nlohmann::json onlyBody() const {
    auto r = srv_.Requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? nlohmann::json() : base::ParseJSON(r[0].body).value_or(nlohmann::json("unparsable"));
  }

  testkit::fakedovreld::Server srv_;
  std::map<std::string, std::string> vars_;
  std::string wd_ = "/home/m/code/x";
  bool stdinRead_ = false;
  // Changes the env of every command before it runs.
  std::function<void(env&)> tweak_;
};

}  // namespace dovrel::lab::testing
