// The home notifier: every NotifyEvery, what waits and is new goes once to the platform's inbox.
// Bursts of finished or failed runs fold into one item; a failed push waits 5 minutes.
#include <set>
#include <thread>

#include "base/strings.h"
#include "research/cmd/dovreld/results/home_internal.h"

namespace dovrel::dovreld::results {

namespace {

// Both the early return in pushGroup and the sweep in notifyOnce measure against this, so an entry
// is swept just when it would stop holding a push back.
constexpr auto kPushBackoff = std::chrono::minutes(5);

// Kinds that give false here, such as card_review and inbox, are neither pushed nor recorded in
// the notified set.
bool pushedKind(const std::string& kind) {
  return kind == "session_blocked" || kind == "run_failed" || kind == "run_done" || kind == "gpu_idle";
}

// More new items of a kind than this in one pass go out as one folded item.
std::optional<size_t> foldThreshold(const std::string& kind) {
  // The caller compares with "more than": one finished run goes out alone, two already fold.
  if (kind == "run_done") return 1;
  // Three new failures go out one by one, four as one item.
  if (kind == "run_failed") return 3;
  return std::nullopt;
}

// An absent key and a value that is not a string both give an empty text, so callers test only for
// empty.
std::string extraText(const waitingItem& it, const char* key) {
  auto v = it.extra.find(key);
  return v != it.extra.end() && v->is_string() ? v->get<std::string>() : "";
}

std::string itemNameOr(const waitingItem& it, const std::string& fallback) {
  std::string name = extraText(it, "name");
  return name.empty() ? fallback : name;
}

}  // namespace

// The context line is the issue's key and title, then the project: key "AB-1", title "Tune" and
// project "nlp" give "AB-1 Tune · nlp". Trimming removes the space left when the title is empty.
std::pair<std::string, std::string> pushText(const waitingItem& it) {
  std::string context = it.project;
  if (it.issue && !it.issue->identifier.empty()) {
    context = std::string(base::TrimSpace(it.issue->identifier + " " + it.issue->title));
    if (!it.project.empty()) context += " · " + it.project;
  }
  if (it.kind == "gpu_idle") {
    // An absent number counts as zero, but value() throws on one of another type, so whoever fills
    // extra must store numbers under these keys.
    const int64_t minutes = it.extra.value("idle_minutes", int64_t{0});
    const double perHour = it.extra.value("per_hour_yuan", 0.0), wasted = it.extra.value("wasted_yuan", 0.0);
    return {fmt::format("GPU 机器空转了 {} 分钟：{}", minutes, extraText(it, "instance")),
            fmt::format("每小时约 ¥{:.2f}，已空转约 ¥{:.2f}。", perHour, wasted)};
  }
  if (it.kind == "run_done") return {"运行跑完了：" + itemNameOr(it, "运行"), context};
  if (it.kind == "run_failed") {
    const char* head = extraText(it, "reason") == "lost" ? "运行丢了：" : "运行失败：";
    return {head + itemNameOr(it, "运行"), context};
  }
  if (it.kind == "session_blocked") {
    const std::string reason = extraText(it, "reason");
    std::string phrase = reason == "permission" ? "等你批准"
                         : reason == "question" ? "等你回答"
                         : reason == "auth"     ? "等你登录"
                                                : "在等你";
    if (reason == "permission" && !extraText(it, "tool").empty()) phrase += "：" + extraText(it, "tool");
    return {"会话" + phrase, context};
  }
  // A kind newly let through by pushedKind needs its own branch above, or its raw name becomes the
  // title.
  return {it.kind, context};
}

std::pair<std::string, std::string> foldedText(const std::vector<const waitingItem*>& items) {
  std::vector<std::string> names;
  // A run without a name is shown by its id. Five failed runs give a title counting 5 and a body
  // with the first three names followed by " 等".
  for (size_t i = 0; i < items.size() && i < 3; ++i) names.push_back(itemNameOr(*items[i], items[i]->target.id));
  std::string body = base::Join(names, "、");
  if (items.size() > 3) body += " 等";
  // Looking at the first item is enough because notifyOnce folds by kind and never mixes two kinds
  // in one group.
  const bool failed = !items.empty() && items[0]->kind == "run_failed";
  return {std::to_string(items.size()) + (failed ? " 个运行失败了" : " 个运行跑完了"), body};
}

// Sends one inbox item for the whole group and marks every key as notified only after the platform
// took it. The group must not be empty.
void homeService::pushGroup(const base::Context& ctx, const std::vector<const waitingItem*>& items, base::Time now) {
  const waitingItem& first = *items.front();
  // A fold is held back under its kind, not under a member's key, so the wait still applies when
  // the burst gains or loses runs between passes.
  const std::string pushKey = items.size() > 1 ? "fold:" + first.kind : first.key;
  if (auto f = pushFailed_.find(pushKey); f != pushFailed_.end() && now - f->second < kPushBackoff) return;
  auto [title, body] = items.size() > 1 ? foldedText(items) : pushText(first);
  dovrelapi::InboxRequest req{.workspace_id = first.workspaceID,
                              .type = "dovrel_waiting",
                              .severity = "attention",
                              .title = std::move(title),
                              .body = std::move(body),
                              .read = true};
  // The workspace, key, kind and target are those of the first item even in a fold; the other
  // members appear only in "keys".
  req.details["key"] = first.key;
  req.details["kind"] = first.kind;
  req.details["target"] = targetJSON(first.target);
  if (items.size() > 1) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const waitingItem* it : items) keys.push_back(it->key);
    req.details["keys"] = std::move(keys);
    req.details["count"] = items.size();
  }
  if (base::Result<int64_t> made = core_->api().CreateInbox(ctx, req); !made) {
    log_.Warn("home: push failed", {{"key", first.key}, {"count", static_cast<int64_t>(items.size())},
                                    {"err", made.error()}});
    // Returning before Add leaves the keys unmarked, so the next passes find them new again and
    // retry once the wait is over.
    pushFailed_[pushKey] = now;
    return;
  }
  pushFailed_.erase(pushKey);
  std::vector<std::string> keys;
  for (const waitingItem* it : items) keys.push_back(it->key);
  // When the write fails the keys are still held in memory, so this process does not push them
  // again, and the set writes them with a later change.
  if (base::Result<int64_t> n = notified_->Add(now, keys); !n) {
    log_.Warn("home: cannot write the notified state", {{"err", n.error()}});
  }
}

void homeService::notifyOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  // The vectors below hold pointers into items, so items must stay alive and unchanged until the
  // end of the pass.
  auto [items, sources] = waiting(ctx, nullptr);
  bool allFine = true;
  // One source in error means the list may lack things that still wait; the first look and the
  // final Retain are both skipped then.
  for (const auto& [_, status] : sources.items()) allFine = allFine && status != "error";
  std::vector<const waitingItem*> pushable;
  std::set<std::string> current;
  for (const waitingItem& it : items) {
    if (!pushedKind(it.kind)) continue;
    pushable.push_back(&it);
    current.insert(it.key);
  }
  const base::Time now = core_->now();
  std::erase_if(pushFailed_, [&](const auto& kv) { return now - kv.second >= kPushBackoff; });
  // Keys of things waiting now never fall to the set's limit: dropped, they would look new and
  // be pushed again at every pass.
  notified_->Pin(current);

  if (!notified_->Existed()) {
    // The first look of an instance records what already waits and pushes nothing.
    if (!allFine) return;
    // With nothing waiting, Add still writes an empty file, which ends the first look. If the
    // write fails, Existed stays false and the next pass records again without pushing.
    if (base::Result<int64_t> n = notified_->Add(now, {current.begin(), current.end()}); !n) {
      log_.Warn("home: cannot write the notified state", {{"err", n.error()}});
    }
    return;
  }
  std::vector<const waitingItem*> fresh;
  std::map<std::string, size_t> perKind;
  for (const waitingItem* it : pushable) {
    if (notified_->Has(it->key)) continue;
    fresh.push_back(it);
    // The counts must be complete before the next loop, since whether an item folds depends on how
    // many of its kind are new in this pass.
    ++perKind[it->kind];
  }
  std::map<std::string, std::vector<const waitingItem*>> folds;
  for (const waitingItem* it : fresh) {
    std::optional<size_t> limit = foldThreshold(it->kind);
    if (limit && perKind[it->kind] > *limit) {
      folds[it->kind].push_back(it);
    } else {
      pushGroup(ctx, {it}, now);
    }
  }
  // A kind given a limit in foldThreshold must also be listed here, or its folds are collected and
  // not sent.
  for (const char* kind : {"run_failed", "run_done"}) {
    if (!folds[kind].empty()) pushGroup(ctx, folds[kind], now);
  }
  if (allFine) {
    // Forgetting keys that no longer wait lets the same thing be pushed again if it comes back.
    // After a source error this would drop keys that still wait and push them twice.
    if (base::Status st = notified_->Retain([&](const std::string& k) { return current.count(k) > 0; }); !st) {
      log_.Warn("home: cannot write the notified state", {{"err", st.error()}});
    }
  }
}

// The first pass runs at once on the new thread. The returned function blocks until the loop has
// ended, and both use this service, so it must outlive them.
waitFunc homeService::startLoop(const base::Context& loops) {
  loop_ = std::thread([this, loops] {
    const base::Clock& clock = core_->clock();
    base::Time next = clock.Now();
    while (true) {
      notifyOnce(loops);
      // Ticks keep their period; a pass longer than a period skips the ticks it missed.
      const base::Time now = clock.Now();
      // With a period of 60 s, a pass that starts at 0 and ends at 130 moves next to 60, 120 and
      // then 180. The period must be above zero for this to end.
      do next += cfg_->NotifyEvery;
      while (next <= now);
      if (clock.SleepUntil(loops, next)) break;
    }
    log_.Info("job stopped", {{"job", "home-notify"}});
  });
  return [this] {
    if (loop_.joinable()) loop_.join();
  };
}

}  // namespace dovrel::dovreld::results
