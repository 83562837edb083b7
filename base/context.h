// Cancellation and deadlines, passed explicitly down a call chain.
//
// A Context is a cheap, copyable handle to a node in a tree. Cancelling a node cancels every child
// created from it; a node with a deadline cancels itself when the deadline passes (a shared timer
// thread fires it, so callbacks run even when nobody polls). Detached() makes a child that keeps
// nothing of its parent's cancellation or deadline, for work that must outlive its caller.
//
// All methods may be called from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns a fresh root context that is never cancelled unless Cancel() is called on it.
  static Context Background();

  // Returns a child that is cancelled with this context or by its own Cancel().
  Context WithCancel() const;
  // Returns a child that also cancels itself (with kDeadlineExceeded) after d.
  Context WithTimeout(Clock::duration d) const;
  // Returns a child that also cancels itself (with kDeadlineExceeded) at t.
  Context WithDeadline(Clock::time_point t) const;
  // Returns a new root that does not end when this context ends.
  Context Detached() const;

  // Cancels this node and its children with kCanceled; later calls do nothing.
  void Cancel() const;

  // Returns true once the context is cancelled or past its deadline.
  bool Done() const;
  // Returns why the context ended ("context canceled" / "context deadline exceeded"), or nullopt.
  std::optional<Error> Err() const;
  // Returns the earliest deadline of this node and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends; returns its error.
  Error Wait() const;
  // Blocks until the context ends or d passes; returns true iff the context ended.
  bool WaitFor(Clock::duration d) const;

  // Returns a stop token that is requested when the context ends.
  std::stop_token token() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The
  // callback is dropped when the returned handle is destroyed; if it is running on another
  // thread then, the destructor waits for it to return, so a callback that uses its owner never
  // outlives it (do not destroy the handle while holding a lock that fn takes). fn must not block
  // for long.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Keeps a callback registered with Context::OnDone; unregisters it on destruction, waiting for
// the callback when it is running on another thread.
class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  std::weak_ptr<Node> node_;
  uint64_t id_ = 0;
};

}  // namespace base
