#include "base/http/admission.h"

namespace base::http::internal {

void Admission::Configure(const AdmissionLimits& limits, const std::atomic<int>* running) {
  limits_ = limits;
  limits_.quiet_stripes = std::clamp<size_t>(limits_.quiet_stripes, 1, kMaxQuietStripes);
  running_ = running;
  const size_t m = std::max<size_t>(limits_.max_handlers, 1);
  // With 256 handlers: 16 free per caller, 128 past them for all callers together, and the last
  // 32 only for callers that run at most 4. Three callers that each hang all they may then hold
  // 176, and any number of them at most 224.
  free_handlers_ = std::max<size_t>(1, m / 16);
  light_handlers_ = std::max<size_t>(1, m / 64);
  // With 4,096 handlers, 16 relays per caller: more than a browser opens to one site at once.
  free_relays_ = std::max<size_t>(1, m / 256);
  max_excess_ = std::max<size_t>(1, m / 2);
  reserve_ = m / 8;
}

// ---- Shares of callers ----

std::shared_ptr<CallerShare> Admission::ShareFor(const std::string& name) {
  std::lock_guard<std::mutex> lock(shares_mu_);
  std::weak_ptr<CallerShare>& slot = shares_[name];
  if (auto s = slot.lock()) return s;
  const bool pool = name.starts_with(kPool);
  const size_t per_caller = limits_.max_handlers_per_caller;
  const size_t handlers = per_caller == 0 ? 0 : pool ? std::max<size_t>(1, per_caller / 2) : per_caller;
  size_t queued = limits_.max_queued_per_caller > 0 ? limits_.max_queued_per_caller : 8 * handlers;
  if (pool && limits_.max_queued_per_caller > 0) queued = std::max<size_t>(1, queued / 2);
  const size_t waits = pool ? std::max<size_t>(1, limits_.max_body_waits / 2) : limits_.max_body_waits;
  const size_t bytes = pool ? limits_.max_body_memory / 16 : limits_.max_body_memory / 4;
  auto s = std::make_shared<CallerShare>(name, pool, handlers, queued, waits, bytes, limits_.max_head_memory / 8);
  slot = s;
  // The callers nobody holds any more are forgotten now and then, as the table grows.
  if (shares_.size() > 2 * shares_swept_ + 1024) {
    std::erase_if(shares_, [](const auto& kv) { return kv.second.expired(); });
    shares_swept_ = shares_.size();
  }
  return s;
}

void Admission::ForgetUnusedShares() {
  std::lock_guard<std::mutex> lock(shares_mu_);
  if (shares_.size() > shares_swept_) {
    std::erase_if(shares_, [](const auto& kv) { return kv.second.expired(); });
    shares_swept_ = shares_.size();
  }
}

bool Admission::TakeHandler(CallerShare& s) {
  // Those waiting go first.
  if (s.queued.load() > 0) return false;
  return TakeSlot(s);
}

bool Admission::TakeSlot(CallerShare& s) {
  size_t held = s.handlers.load(std::memory_order_relaxed);
  for (;;) {
    if (held + 1 > s.max_handlers) return false;
    // A caller that runs few pays nothing more: the common bounds are looked at only past them.
    if (held + 1 > light_handlers_ && running_ != nullptr &&
        static_cast<size_t>(std::max(running_->load(std::memory_order_relaxed), 0)) + reserve_ >=
            limits_.max_handlers) {
      return false;
    }
    const bool excess = held + 1 > free_handlers_;
    if (excess && !TakeUpTo(excess_, 1, max_excess_)) return false;
    if (s.handlers.compare_exchange_weak(held, held + 1)) return true;
    if (excess) excess_.fetch_sub(1);
  }
}

bool Admission::TakeRelay(CallerShare& s) {
  if (s.max_handlers == 0) return true;  // no shares: nothing counted
  const size_t bound = std::max<size_t>(1, limits_.max_handlers / 2);
  size_t held = s.relays.load(std::memory_order_relaxed);
  for (;;) {
    if (held + 1 > s.max_handlers) return false;
    // A caller's first few count against no common bound: however many callers hold all the
    // relays they may, one that holds few still has its answers relayed.
    const bool excess = held + 1 > free_relays_;
    if (excess && !TakeUpTo(excess_relays_, 1, held + 1 <= light_handlers_ ? bound : bound - bound / 8)) return false;
    if (s.relays.compare_exchange_weak(held, held + 1)) return true;
    if (excess) excess_relays_.fetch_sub(1);
  }
}

void Admission::ReleaseRelay(CallerShare& s) {
  if (s.max_handlers == 0) return;
  if (s.relays.fetch_sub(1) > free_relays_) excess_relays_.fetch_sub(1);
}

size_t Admission::relays() {
  // Not kept as a count of its own: every answer would change it from every loop's thread. A
  // caller that holds relays holds its share, so each is listed.
  std::lock_guard<std::mutex> lock(shares_mu_);
  size_t n = 0;
  for (const auto& [name, weak] : shares_) {
    if (auto s = weak.lock()) n += s->relays.load(std::memory_order_relaxed);
  }
  return n;
}

void Admission::ReleaseSlot(CallerShare& s) {
  if (s.handlers.fetch_sub(1) > free_handlers_) excess_.fetch_sub(1);
}

void Admission::ReleaseHandler(CallerShare& s) {
  ReleaseSlot(s);
  // A request queued meanwhile either sees this handler free or is seen here.
  if (s.queued.load() > 0) Dispatch(s);
}

bool Admission::Enqueue(CallerShare& s, const std::shared_ptr<Admitted>& c) {
  {
    std::lock_guard<std::mutex> lock(s.queue_mu);
    if (s.queue.size() >= s.max_queued) return false;
    s.queue.push_back(c);
    s.queued.fetch_add(1);
  }
  // A handler may have come free between the caller's look and its place in the queue.
  Dispatch(s);
  return true;
}

bool Admission::Dequeue(CallerShare& s, const Admitted* c) {
  std::lock_guard<std::mutex> lock(s.queue_mu);
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (it->get() != c) continue;
    s.queue.erase(it);
    s.queued.fetch_sub(1);
    return true;
  }
  return false;
}

void Admission::Dispatch(CallerShare& s) {
  std::vector<std::shared_ptr<Admitted>> turn;
  {
    std::lock_guard<std::mutex> lock(s.queue_mu);
    while (!s.queue.empty() && TakeSlot(s)) {
      turn.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
      s.queued.fetch_sub(1);
    }
  }
  for (auto& c : turn) c->Granted();
}

// ---- Bodies read ahead ----

bool Admission::TakeBodyWait(CallerShare& s, size_t held) {
  if (!TakeUpTo(s.waits, 1, s.max_waits)) return false;
  if (TakeCallerBytes(s, held)) return true;
  s.waits.fetch_sub(1);
  return false;
}

bool Admission::TakeCallerBytes(CallerShare& s, size_t n) {
  if (!TakeUpTo(s.bytes, n, s.max_bytes)) return false;
  // However many addresses unchecked callers come from, a checked caller finds half the memory
  // free of their stalled bodies.
  if (!s.pool || TakeUpTo(unchecked_memory_, n, limits_.max_body_memory / 2)) return true;
  s.bytes.fetch_sub(n);
  return false;
}

// ---- Request heads ----

bool Admission::TakeHeadBytes(CallerShare& s, size_t n) {
  if (!TakeUpTo(s.head_bytes, n, s.max_head_bytes)) return false;
  if (TakeUpTo(head_memory_, n, limits_.max_head_memory)) return true;
  s.head_bytes.fetch_sub(n);
  return false;
}

// ---- Quiet connections ----

namespace {

// Appends c to list, through its links at member.
void Append(QuietList& list, Admitted* c, QuietLinks Admitted::*member) {
  QuietLinks& l = c->*member;
  l.prev = list.tail;
  l.next = nullptr;
  if (list.tail != nullptr) {
    (list.tail->*member).next = c;
  } else {
    list.head = c;
  }
  list.tail = c;
}

// Takes c out of list, through its links at member.
void Unlink(QuietList& list, Admitted* c, QuietLinks Admitted::*member) {
  QuietLinks& l = c->*member;
  if (l.prev != nullptr) {
    (l.prev->*member).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next != nullptr) {
    (l.next->*member).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  l = QuietLinks{};
}

}  // namespace

void Admission::ListQuiet(Admitted* c) {
  const size_t i = c->quiet_stripe;
  std::lock_guard<std::mutex> lock(quiet_[i].mu);
  if (c->quiet_listed) return;
  c->quiet_listed = true;
  Append(quiet_[i].all, c, &Admitted::quiet_all);
  if (c->peer_count) Append(c->peer_count->quiet[i], c, &Admitted::quiet_peer);
}

void Admission::UnlistQuiet(Admitted* c) {
  const size_t i = c->quiet_stripe;
  std::lock_guard<std::mutex> lock(quiet_[i].mu);
  if (!c->quiet_listed) return;
  c->quiet_listed = false;
  Unlink(quiet_[i].all, c, &Admitted::quiet_all);
  if (c->peer_count) Unlink(c->peer_count->quiet[i], c, &Admitted::quiet_peer);
}

std::shared_ptr<Admitted> Admission::OldestQuiet(PeerCount* peer) {
  // Each stripe's list is in the order its connections became quiet: the oldest of all is the
  // oldest of the stripes' first ones.
  std::shared_ptr<Admitted> best;
  int64_t best_since = 0;
  for (size_t i = 0; i < limits_.quiet_stripes; ++i) {
    std::lock_guard<std::mutex> lock(quiet_[i].mu);
    for (Admitted* c = peer != nullptr ? peer->quiet[i].head : quiet_[i].all.head; c != nullptr;
         c = peer != nullptr ? c->quiet_peer.next : c->quiet_all.next) {
      const int64_t since = c->quiet_since();
      if (since == 0) continue;  // busy again, leaving the list
      if (best && since >= best_since) break;
      auto s = c->Hold();
      if (!s) continue;  // on its way out
      best = std::move(s);
      best_since = since;
      break;
    }
  }
  return best;
}

size_t Admission::QuietCount() {
  size_t n = 0;
  for (size_t i = 0; i < limits_.quiet_stripes; ++i) {
    std::lock_guard<std::mutex> lock(quiet_[i].mu);
    for (Admitted* c = quiet_[i].all.head; c != nullptr; c = c->quiet_all.next) ++n;
  }
  return n;
}

}  // namespace base::http::internal
