// The registry of previews: the platform keeps the rows, the service a copy of them, and the
// loop forgets port previews whose port nobody of theirs has held for a while.
#include <algorithm>
#include <chrono>

#include "base/record.h"
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(60);
// Measured at sweeps: a port last seen owned at 12:00 survives the sweep at 12:09 and is forgotten
// by the first one at 12:10 or later.
constexpr auto kUnownedFor = std::chrono::minutes(10);
// Before the first load succeeds, a lookup tries again at most this often.
constexpr auto kReloadAfter = std::chrono::seconds(5);

// A row without a creation time counts as oldest, so it never wins the std::max in sweep.
base::Time createdAt(const dovrelapi::Preview& p) { return p.created_at ? p.created_at->time : base::kZeroTime; }

}  // namespace

// writeMu_ is held across the platform call, so no put or remove can fall between reading the list
// and replacing the copy, which would undo it. mu_ is taken only for the swap, so lookups do not
// wait on the network. The order is writeMu_ first, then mu_.
base::Status previewService::load(const base::Context& ctx) {
  std::lock_guard write(writeMu_);
  auto got = core_->api().ListPreviews(ctx);
  std::lock_guard lock(mu_);
  // Set on failure too: this starts the pause that row keeps between attempts. A failed load
  // leaves the old rows in place.
  lastLoad_ = now();
  if (!got) return base::Fail(got.error());
  rows_.clear();
  for (dovrelapi::Preview& p : *got) {
    std::string name = p.name;
    rows_[name] = std::move(p);
  }
  loaded_ = true;
  return base::Ok();
}

// An error means the rows are unknown, an empty optional that nobody registered the name;
// proxyPreview turns these into 503 and 404. Once a load has succeeded, lookups use the copy
// alone.
base::Result<std::optional<dovrelapi::Preview>> previewService::row(const base::Context& ctx, std::string_view name) {
  bool loaded;
  base::Time lastLoad;
  {
    std::lock_guard lock(mu_);
    loaded = loaded_;
    lastLoad = lastLoad_;
  }
  if (!loaded) {
    // (No time minus the present does not fit a duration: compare with it first.)
    if (lastLoad != base::kZeroTime && now() - lastLoad < kReloadAfter) {
      return base::Fail("preview rows not loaded yet");
    }
    // mu_ is released by now, because load takes it itself.
    if (auto ok = load(ctx); !ok) return base::Fail(ok.error());
  }
  std::lock_guard lock(mu_);
  auto it = rows_.find(std::string(name));
  if (it == rows_.end()) return std::optional<dovrelapi::Preview>();
  return std::optional<dovrelapi::Preview>(it->second);
}

// The platform is written first, so a failure leaves the copy as it was. Setting lastOwned_ gives
// a new row its full ten minutes.
base::Result<dovrelapi::Preview> previewService::put(const base::Context& ctx, const dovrelapi::Preview& row) {
  std::lock_guard write(writeMu_);
  auto stored = core_->api().PutPreview(ctx, row);
  if (!stored) return base::Fail(stored.error());
  std::lock_guard lock(mu_);
  rows_[stored->name] = *stored;
  lastOwned_[stored->name] = now();
  return stored;
}

base::Status previewService::remove(const base::Context& ctx, const std::string& name) {
  std::lock_guard write(writeMu_);
  return removeLocked(ctx, name);
}

// The caller must hold writeMu_. This lets forget compare and delete in one hold, with no put in
// between.
base::Status previewService::removeLocked(const base::Context& ctx, const std::string& name) {
  if (auto gone = core_->api().DeletePreview(ctx, name); !gone) return gone;
  std::lock_guard lock(mu_);
  rows_.erase(name);
  lastOwned_.erase(name);
  return base::Ok();
}

base::Status previewService::forget(const base::Context& ctx, const dovrelapi::Preview& row) {
  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    auto it = rows_.find(row.name);
    // A row registered anew since the sweep copied it is no longer the one found unowned.
    if (it == rows_.end() || it->second.member != row.member || createdAt(it->second) != createdAt(row)) {
      return base::Ok();
    }
  }
  return removeLocked(ctx, row.name);
}

// The returned function only joins the thread and does not stop it; the thread leaves once Sleep
// returns true.
waitFunc previewService::startLoop(const base::Context& loops) {
  loop_ = std::thread([this, loops] {
    if (auto ok = load(loops); !ok) {
      log_.Warn("previews: cannot load the registry; retrying every minute", {{"err", ok.error()}});
    }
    // No sweep at start: the first comes a minute later.
    while (!clock_->Sleep(loops, kSweepEvery)) sweep(loops);
  });
  return [this] {
    if (loop_.joinable()) loop_.join();
  };
}

void previewService::sweep(const base::Context& ctx) {
  // Without a fresh list nothing is deleted.
  if (auto ok = load(ctx); !ok) {
    log_.Warn("previews: cannot load the registry", {{"err", ok.error()}});
    return;
  }
  // Works on copies, since the lookups below take time and rowUser locks mu_ itself.
  std::vector<dovrelapi::Preview> ports;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : rows_) {
      if (p.kind == "port") ports.push_back(p);
    }
  }
  const base::Time now = clock_->Now();
  for (const dovrelapi::Preview& p : ports) {
    if (ctx.Done()) return;
    // A name that is no port gives port 0, which the lookup refuses: such a row is never owned.
    auto owner = portOwner(portName(p.name));
    // A failed port lookup counts as not owned, just like a port held by another user.
    if (owner && owner->user_id == rowUser(ctx, p)) {
      std::lock_guard lock(mu_);
      lastOwned_[p.name] = now;
      continue;
    }
    // The latest of three times counts. With start_ at 12:00, a row created at 09:00 and never
    // seen owned is kept until 12:10.
    base::Time since = std::max(start_, createdAt(p));
    {
      std::lock_guard lock(mu_);
      if (auto it = lastOwned_.find(p.name); it != lastOwned_.end()) since = std::max(since, it->second);
    }
    if (now - since < kUnownedFor) continue;
    if (auto ok = forget(ctx, p); !ok) {
      log_.Warn("previews: cannot delete an unowned port row", {{"name", p.name}, {"err", ok.error()}});
      continue;
    }
    log_.Info("preview forgotten: port not owned by its member",
              {{"name", p.name}, {"member", p.member}, {"since", since}});
  }
}

JSON previewService::view(const base::Context& ctx, std::string_view userID, const dovrelapi::Preview& row) {
  JSON v = base::WriteRecord(row);
  v["url"] = cfg_->URL(row.name);
  const std::string person = row.kind == "port" ? rowUser(ctx, row) : std::string();
  // rowUser gives an empty string for an unknown user, which must not match an empty userID.
  v["mine"] = !userID.empty() && userID == person;
  // Stays null for rows that are not ports or have an invalid name; otherwise true or false.
  v["up"] = nullptr;
  if (row.kind == "port" && validPreviewName(row.name)) {
    auto owner = portOwner(portName(row.name));
    v["up"] = owner.has_value() && !person.empty() && owner->user_id == person;
  }
  return v;
}

// Returns an empty string when the row has no session or the session cannot be read. Failures are
// not cached, so the next call asks again. Callers must not hold mu_.
std::string previewService::rowUser(const base::Context& ctx, const dovrelapi::Preview& row) {
  if (!row.session_id || row.session_id->empty()) return "";
  const std::string& id = *row.session_id;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessionUsers_.find(id); it != sessionUsers_.end()) return it->second;
  }
  auto got = core_->api().GetSession(ctx, id);
  if (!got) {
    log_.Debug("previews: session of a row unknown", {{"name", row.name}, {"session", id}, {"err", got.error()}});
    return "";
  }
  std::lock_guard lock(mu_);
  // Bounds the cache by emptying it whole; dropped entries are fetched again when needed.
  if (sessionUsers_.size() >= 4096) sessionUsers_.clear();
  sessionUsers_[id] = got->member_user_id;
  return got->member_user_id;
}

}  // namespace dovrel::dovreld::previews
