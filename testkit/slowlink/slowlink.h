// Package testkit::slowlink: a slow network link for tests and benchmarks. A loopback TCP relay
// forwards each connection it accepts to one upstream, every byte of either direction paced to a
// rate that all connections of that direction share, as one link of that speed would carry them.
// Its own socket buffers are small, so a sender meets the link's pace rather than the loopback's
// (what a sender's own buffers hold still leaves it at once, as on a real link).
//
// A Link may be used from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace testkit::slowlink {

class Link {
 public:
  struct Options {
    std::string upstream;                // where connections go: "127.0.0.1:<port>"
    int64_t rate = 0;                    // bytes per second each way; 0 or less: unpaced
    std::string listen = "127.0.0.1:0";  // the relay's own address
  };

  // Starts the relay's listener; connections are relayed from then on.
  static base::Result<std::unique_ptr<Link>> Start(const Options& options);
  // Closes the listener and every connection and waits for the relay's threads.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Returns the relay's address, "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }
  // Returns the bytes carried so far towards the upstream and back.
  int64_t up() const { return up_.carried.load(); }
  int64_t down() const { return down_.carried.load(); }
  // Changes the rate of both directions from the next piece on.
  void SetRate(int64_t rate) { rate_.store(rate); }

 private:
  // One direction of the link: when its next piece may go, and what it carried.
  struct Direction {
    std::mutex mu;
    int64_t free_at_ns = 0;  // guarded by mu: the link is busy until then
    std::atomic<int64_t> carried{0};
  };

  explicit Link(const Options& options) : upstream_(options.upstream), rate_(options.rate) {}
  void Accept();
  void Pump(int from, int to, Direction& d);
  // Waits until n bytes may go on d; false once the link stops.
  bool Pace(Direction& d, size_t n);

  const std::string upstream_;
  std::atomic<int64_t> rate_;
  std::string addr_;
  base::UniqueFd listener_;
  Direction up_, down_;

  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;                     // guarded by mu_
  std::vector<base::UniqueFd> conns_;        // guarded by mu_: both ends of every relayed connection
  std::vector<std::thread> threads_;         // guarded by mu_: the pumps
  std::thread acceptor_;
};

// Writes size bytes that do not compress to path (the same ones for the same size), so that a
// commit of them is as large on the link as on disk.
base::Status WriteNoise(const std::string& path, size_t size);

}  // namespace testkit::slowlink
