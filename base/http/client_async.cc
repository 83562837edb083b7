// Client::Start: requests whose answers are awaited by the event loops rather than by a thread.
//
// Each loop has one curl multi handle, driven by the loop itself (curl's socket and timer
// callbacks become waits on the loop), so a request started by a handler on that loop goes out
// at once and its answer is read by the same loop, with no thread handing anything to another.
// The multi handle keeps the loop's kept-alive connections for every later request.
//
// A loop is normally driven by one thread, but a handler that blocks gives its loop to another
// thread while it goes on: the multi handle is therefore used under its driver's lock, and the
// callers' completions run after the lock is let go.
//
// The loops watch descriptors edge-triggered: a readiness that came before a wait was set up
// does not show again. After each turn of curl, every socket curl waits on gets its wait, and is
// then asked (poll with no wait) whether it is ready already; curl is driven again while it is.
//
// A connection curl keeps for later requests is no longer waited on by curl, which would find out
// only at its next request that the server has closed it meanwhile: the socket would sit half
// closed (CLOSE-WAIT) until then. The loop goes on watching the sockets curl opens for connections
// (it opens and closes them through its callbacks, so it knows which are which): when the server
// closes an idle one, the loop shuts this side down too, and curl finds the connection dead and
// closes its socket when it next looks.
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/http/client.h"
#include "base/http/client_direct_internal.h"
#include "base/http/client_internal.h"
#include "base/http/io_internal.h"

namespace base::http {

namespace {

using internal::CallState;
using internal::ErrorCode;
namespace net = internal::net;

class LoopMulti;

// One request in flight.
struct AsyncCall {
  explicit AsyncCall(base::Context c) : ctx(std::move(c)) {}

  ClientRequest req;
  CallState call;
  CURL* easy = nullptr;
  base::Context ctx;
  ClientOptions opt;  // a copy: the client may go before the answer comes
  std::function<void(Result<ClientResponse>)> done;
  base::Context::Registration reg;  // wakes the transfer when ctx ends
  CURLcode result = CURLE_OK;
};

// A socket curl waits on, or a connection's socket curl keeps idle.
struct Watched {
  std::unique_ptr<net::posix::stream_descriptor> desc;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT; 0 while curl keeps it idle
  bool reading = false, writing = false;  // a wait is set up
  bool shut = false;                       // shut down after the server closed it while idle
  uint64_t gen = 0;                        // tells a socket from a later one on the same number
};

// The multi handle of one loop.
class LoopMulti {
 public:
  explicit LoopMulti(net::io_context& io) : io_(io), timer_(io) {
    internal::GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopMulti::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopMulti::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Sends c's request. Runs on the loop's own thread (see Client::Start).
  void Start(std::unique_ptr<AsyncCall> c) {
    CURL* easy = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      easy = TakeEasyLocked();
    }
    if (easy == nullptr) return c->done(internal::FailCall(c->req, Error("curl_easy_init failed")));
    if (auto st = internal::PrepareCall(easy, c->opt, c->ctx, c->req, c->call); !st) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        GiveEasyLocked(easy);
      }
      return c->done(Fail(st.error()));
    }
    c->easy = easy;
    // The sockets of connections are opened and closed here, so that idle ones can be watched.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &LoopMulti::OnOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &LoopMulti::OnClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    std::vector<std::unique_ptr<AsyncCall>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      AsyncCall* raw = c.get();
      const uint64_t id = ++next_id_;
      calls_.emplace(id, std::move(c));
      ids_[easy] = id;
      curl_multi_add_handle(multi_, easy);
      // The context's end reaches the transfer on the loop.
      raw->reg = raw->ctx.OnDone([this, id] { net::post(io_, [this, id] { Cancel(id); }); });
      // Sends the request now rather than on the loop's next turn.
      ActLocked(CURL_SOCKET_TIMEOUT, 0);
      CollectLocked(finished);
    }
    Complete(finished);
  }

 private:
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    return static_cast<LoopMulti*>(userp)->SocketLocked(s, what) ? 0 : -1;  // -1 fails the transfer
  }
  static int OnTimer(CURLM*, long ms, void* userp) {
    static_cast<LoopMulti*>(userp)->TimerLocked(ms);
    return 0;
  }
  // curl calls these inside the calls made under mu_.
  static curl_socket_t OnOpen(void* userp, curlsocktype, curl_sockaddr* a) {
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd >= 0) static_cast<LoopMulti*>(userp)->conns_.insert(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }
  static int OnClose(void* userp, curl_socket_t s) {
    static_cast<LoopMulti*>(userp)->ClosedLocked(s);
    return ::close(s);
  }

  // Forgets a connection's socket that curl closes now.
  void ClosedLocked(curl_socket_t s) {
    conns_.erase(s);
    auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    ErrorCode ec;
    it->second->desc->cancel(ec);
    it->second->desc->release();
    sockets_.erase(it);
  }

  // Returns false when the socket cannot be watched.
  bool SocketLocked(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(s);
      if (it == sockets_.end()) return true;
      if (conns_.contains(s)) {
        // A connection curl is done with for now: it may keep it for later, or close it next
        // (ClosedLocked), so it stays watched for the server's close meanwhile.
        it->second->want = 0;
        WatchIdleLocked(s, it->second);
        return true;
      }
      ErrorCode ec;
      it->second->desc->cancel(ec);
      it->second->desc->release();  // curl closes the socket itself
      sockets_.erase(it);
      return true;
    }
    auto it = sockets_.find(s);
    if (it == sockets_.end()) {
      auto w = std::make_shared<Watched>();
      w->desc = std::make_unique<net::posix::stream_descriptor>(io_);
      ErrorCode ec;
      w->desc->assign(s, ec);
      if (ec) return false;
      w->gen = ++next_gen_;
      it = sockets_.emplace(s, std::move(w)).first;
    }
    it->second->want = what;
    touched_.push_back(s);
    return true;
  }

  // curl asks for a new wake-up with nearly every step of every transfer. Setting the loop's timer
  // costs a system call each time, so a timer already set to go off sooner is left alone: it
  // drives curl, which then asks again for what is left. A wake-up that is no longer wanted
  // (ms < 0) drives curl once for nothing.
  void TimerLocked(long ms) {
    if (ms < 0) return;
    if (ms == 0) {
      if (!now_posted_) {
        now_posted_ = true;
        net::post(io_, [this] { OnTimeout(true); });
      }
      return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (timer_set_ && timer_due_ <= due) return;
    timer_set_ = true;
    timer_due_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this](ErrorCode ec) {
      if (ec == net::error::operation_aborted) return;  // set again meanwhile
      OnTimeout(false);
    });
  }

  void OnTimeout(bool posted) {
    std::vector<std::unique_ptr<AsyncCall>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted) {
        now_posted_ = false;
      } else {
        timer_set_ = false;
      }
      ActLocked(CURL_SOCKET_TIMEOUT, 0);
      CollectLocked(finished);
    }
    Complete(finished);
  }

  // Drives curl for socket s (or its timers), then sets up the waits curl wants.
  void ActLocked(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    if (s != CURL_SOCKET_TIMEOUT) touched_.push_back(s);
    // A socket curl waits on may be ready already (see the top of this file): it is driven again
    // at once, a few rounds at most so that one busy socket cannot hold the loop.
    for (int round = 0; !touched_.empty(); ++round) {
      std::vector<curl_socket_t> touched;
      touched.swap(touched_);
      for (curl_socket_t fd : touched) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end()) continue;
        // The wait is set up before the look, so a readiness that comes after the look wakes it.
        ArmLocked(fd, it->second);
        int ev = ReadyNow(fd, it->second->want);
        if (ev == 0) continue;
        if (round >= 8) {
          net::post(io_, [this, fd] { Kick(fd); });
          continue;
        }
        curl_multi_socket_action(multi_, fd, ev, &running);
        touched_.push_back(fd);
      }
    }
  }

  // Drives a socket that was still ready after the last rounds.
  void Kick(curl_socket_t fd) {
    std::vector<std::unique_ptr<AsyncCall>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return;
      touched_.push_back(fd);
      ActLocked(CURL_SOCKET_TIMEOUT, 0);
      CollectLocked(finished);
    }
    Complete(finished);
  }

  static int ReadyNow(curl_socket_t fd, int want) {
    pollfd p{fd, 0, 0};
    if (want & CURL_POLL_IN) p.events |= POLLIN;
    if (want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return 0;
    int ev = 0;
    if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
    return ev;
  }

  // Waits for the server's close of an idle connection's socket, and shuts this side down once it
  // has come: the socket then leaves CLOSE-WAIT at once, and curl sees it dead (readable at its
  // end) when it looks at the connection before a reuse, and closes it. Bytes without a close are
  // left to curl, which takes a readable idle connection for dead as well.
  void WatchIdleLocked(curl_socket_t fd, const std::shared_ptr<Watched>& w) {
    if (w->shut) return;
    if (!w->reading) {
      w->reading = true;
      Wait(fd, w, net::posix::stream_descriptor::wait_read, CURL_CSELECT_IN, &Watched::reading);
    }
    // The close may have come before the wait was set up (see the top of this file).
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      ::shutdown(fd, SHUT_RDWR);
      w->shut = true;
    }
  }

  // Sets up the waits for what curl wants of fd that are not set up yet.
  void ArmLocked(curl_socket_t fd, const std::shared_ptr<Watched>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      Wait(fd, w, net::posix::stream_descriptor::wait_read, CURL_CSELECT_IN, &Watched::reading);
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      Wait(fd, w, net::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT, &Watched::writing);
    }
  }

  void Wait(curl_socket_t fd, const std::shared_ptr<Watched>& w, net::posix::stream_descriptor::wait_type type,
            int event, bool Watched::*pending) {
    std::weak_ptr<Watched> weak = w;
    const uint64_t gen = w->gen;
    w->desc->async_wait(type, [this, fd, weak, gen, event, pending](ErrorCode ec) {
      std::vector<std::unique_ptr<AsyncCall>> finished;
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::shared_ptr<Watched> w = weak.lock();
        if (!w || w->gen != gen) return;  // curl let the socket go meanwhile
        (*w).*pending = false;
        if (ec == net::error::operation_aborted) return;
        if (w->want == 0) {
          // An idle connection: only its close matters here.
          if (pending == &Watched::reading) WatchIdleLocked(fd, w);
          return;
        }
        // A socket still wanted is waited on again by ActLocked (curl does not call back for an
        // unchanged wish).
        ActLocked(fd, ec ? CURL_CSELECT_ERR : event);
        CollectLocked(finished);
      }
      Complete(finished);
    });
  }

  // Takes the finished transfers out of curl.
  void CollectLocked(std::vector<std::unique_ptr<AsyncCall>>& finished) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = ids_.find(msg->easy_handle);
      if (it == ids_.end()) continue;
      CURLcode result = msg->data.result;
      std::unique_ptr<AsyncCall> c = RemoveLocked(it->second);
      c->result = result;
      finished.push_back(std::move(c));
    }
  }

  // Takes a transfer out of curl and out of the table.
  std::unique_ptr<AsyncCall> RemoveLocked(uint64_t id) {
    auto it = calls_.find(id);
    std::unique_ptr<AsyncCall> c = std::move(it->second);
    calls_.erase(it);
    ids_.erase(c->easy);
    curl_multi_remove_handle(multi_, c->easy);
    GiveEasyLocked(c->easy);
    c->easy = nullptr;
    return c;
  }

  void Cancel(uint64_t id) {
    std::vector<std::unique_ptr<AsyncCall>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (calls_.find(id) == calls_.end()) return;
      finished.push_back(RemoveLocked(id));
      finished.back()->result = CURLE_ABORTED_BY_CALLBACK;
    }
    Complete(finished);
  }

  // Calls the finished transfers' callers, outside the lock.
  void Complete(std::vector<std::unique_ptr<AsyncCall>>& finished) {
    for (auto& f : finished) {
      AsyncCall& c = *f;
      c.reg = {};
      Result<ClientResponse> r = internal::FinishCall(c.ctx, c.opt, c.req, c.call, c.result);
      auto done = std::move(c.done);
      done(std::move(r));
    }
  }

  CURL* TakeEasyLocked() {
    if (!idle_.empty()) {
      CURL* e = idle_.back();
      idle_.pop_back();
      return e;
    }
    return curl_easy_init();
  }
  void GiveEasyLocked(CURL* e) {
    curl_easy_reset(e);
    idle_.push_back(e);
  }

  net::io_context& io_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  net::steady_timer timer_;
  bool timer_set_ = false;   // timer_ is waiting, to go off at timer_due_
  std::chrono::steady_clock::time_point timer_due_;
  bool now_posted_ = false;  // a wake-up "now" is on its way through the loop
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
  std::unordered_set<curl_socket_t> conns_;  // the connections' sockets curl has open
  std::vector<curl_socket_t> touched_;  // sockets whose wish changed in this turn of curl
  std::unordered_map<uint64_t, std::unique_ptr<AsyncCall>> calls_;
  std::unordered_map<CURL*, uint64_t> ids_;
  std::vector<CURL*> idle_;
  uint64_t next_id_ = 0, next_gen_ = 0;
};

}  // namespace

void Client::Start(const base::Context& ctx, ClientRequest request,
                   std::function<void(Result<ClientResponse>)> done) const {
  if (request.on_body || request.on_head) {
    done(internal::FailCall(request, Error("a started request takes no body or head consumer")));
    return;
  }
  if (auto target = internal::DirectTargetOf(impl_->options, request)) {
    if (net::io_context* io = internal::DrivenLoop()) {
      return internal::StartDirect(*io, ctx, impl_->options, std::move(request), std::move(*target), std::move(done));
    }
    // From a thread of no loop, a server's requests all go to one loop, which keeps its connections.
    net::io_context& io = internal::IoFor(std::hash<std::string>{}(target->server));
    net::post(io, [&io, ctx, opt = impl_->options, request = std::move(request), target = std::move(*target),
                   done = std::move(done)]() mutable {
      internal::StartDirect(io, ctx, opt, std::move(request), std::move(target), std::move(done));
    });
    return;
  }
  auto c = std::make_unique<AsyncCall>(ctx);
  c->req = std::move(request);
  c->opt = impl_->options;
  c->done = std::move(done);
  // On the thread that drives a loop now, the request goes out at once on that loop; elsewhere
  // (a thread of its own, or a handler whose loop went on without it) it goes to a loop's next
  // turn, so that only a loop's own thread ever waits on its sockets.
  if (net::io_context* io = internal::DrivenLoop()) return internal::PerLoop<LoopMulti>(*io).Start(std::move(c));
  net::io_context& io = internal::Io();
  net::post(io, [&io, c = std::move(c)]() mutable { internal::PerLoop<LoopMulti>(io).Start(std::move(c)); });
}

}  // namespace base::http
