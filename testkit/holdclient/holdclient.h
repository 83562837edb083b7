// holdclient: a small client of a session holder's socket, for tests.
//
// Connects, sends requests and input as hold frames, and reads frames with a time limit, so a test
// never hangs on a holder that does not answer. Not synchronized: one Client per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/dovrelapi/holder.h"

namespace testkit::holdclient {

namespace dovrelapi = dovrel::dovrelapi;
using namespace std::chrono_literals;

class Client {
 public:
  // Connects to the holder's socket at path.
  static base::Result<Client> Dial(const std::string& path);

  // Sends a request or control as a 'J' frame.
  base::Status Send(const dovrelapi::HoldRequest& req);
  // Sends raw JSON text as a 'J' frame.
  base::Status SendJSON(std::string_view text);
  // Sends terminal input as a 'D' frame.
  base::Status SendInput(std::string_view bytes);

  // Reads the next frame, waiting at most timeout for it to begin. An end of stream is base::kEOF;
  // a timeout is the code "timeout".
  base::Result<dovrelapi::HoldFrame> Read(std::chrono::milliseconds timeout = 10s);

  // Reads the next frame and decodes it as a holder event (an 'error' event is returned as one).
  base::Result<dovrelapi::HolderEvent> ReadEvent(std::chrono::milliseconds timeout = 10s);

  // Reads frames until the connection ends (or timeout passes); returns them all.
  std::vector<dovrelapi::HoldFrame> ReadAll(std::chrono::milliseconds timeout = 10s);

  // Closes the connection for writing (the holder then sees the client go away).
  void CloseWrite();

  int fd() const { return fd_.get(); }

 private:
  explicit Client(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Sends one request on a fresh connection and returns the one answer.
base::Result<dovrelapi::HoldFrame> Request(const std::string& path, const dovrelapi::HoldRequest& req,
                                           std::chrono::milliseconds timeout = 10s);

}  // namespace testkit::holdclient
