// The research notes: the notes cache, the computation of one thread's notes (attempts, their
// states and values, the best attempt) and the thread note routes.
#include "research/cmd/dovreld/lineage/notes.h"

#include <algorithm>
#include <chrono>

#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/docs.h"
#include "research/cmd/dovreld/lineage/internal.h"

namespace dovrel::dovreld::lineage {

notesCache::notesCache() : t_(std::make_unique<notesTables>()) {}
notesCache::~notesCache() = default;

// A caller reads this before it reads the lineage; threadResultOf later compares the two numbers
// to learn whether the lineage was written in between.
uint64_t notesCache::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void notesCache::invalidate() {
  std::lock_guard lock(mu_);
  // A forgotten computation still answers its own waiters; later requests start afresh.
  t_->threads.clear();
  // Waiters hold their flight by shared pointer, so dropping the entry does not end it. The cmp,
  // best and params tables stay, as they are keyed by what they were read from.
  t_->flights.clear();
  // Raised under the same lock as the clearing, so a computation begun at generation 5 finds 6
  // when it ends and cannot put its old result back.
  ++gen_;
}

namespace {

constexpr size_t kMaxNoteChars = 2000;

// Text that does not parse gives the default time instead of an error, so one bad timestamp does
// not fail the whole thread.
base::ZonedTime timeOf(std::string_view text) {
  base::Result<base::ZonedTime> t = base::ParseRFC3339(text);
  return t ? *t : base::ZonedTime{};
}

// Runs computeThread on a context of its own: a client that goes away does not stop a
// computation that others may wait for; the computation's own limit makes it incomplete.
threadResultPtr computeDetached(lineageService& svc, const base::Context& ctx, const caller& c,
                                const threadInput& in) {
  cancelOnExit own(ctx.Detached().WithTimeout(std::chrono::seconds(kNotesComputeSeconds)));
  threadResultPtr res = computeThread(svc, own.ctx, c, in);
  // When the limit ran out during the work, values may be missing, so the result is answered but
  // marked incomplete, which keeps it out of the cache. The shared result is const, hence the
  // copy.
  if (res->complete && own.ctx.Done()) {
    auto copy = std::make_shared<threadResult>(*res);
    copy->complete = false;
    res = std::move(copy);
  }
  return res;
}

// Compares a candidate for the best attempt with the thread's base attempt.
summaryBest versusBase(notesEval& eval, const attempt& cand, const attempt* base) {
  summaryBest b{.experiment = refOf(cand.Node),
                .metric = cand.Result.Metric,
                .value = cand.Result.Value,
                .seeds = cand.Result.Seeds,
                .spread = cand.Result.Spread};
  // Without a base, or when the candidate is the base itself, there is nothing to judge:
  // comparable stays true and the delta stays empty.
  if (base != nullptr && base->Node.issue_id != cand.Node.issue_id) {
    // A plain difference whatever the goal: 0.5 against a base of 0.75 gives -0.25, which is an
    // improvement when the goal is "min".
    if (base->Result.Value && cand.Result.Value) b.delta_vs_base = *cand.Result.Value - *base->Result.Value;
    std::shared_ptr<const cardDiff> d = eval.diff(cand.Node, base->Node);
    verdict v = fairness(d.get(), cand.Result.Seeds, base->Result.Seeds);
    b.comparable = v.comparable;
    b.why_not = v.whyNot;
    b.checked = v.checked;
    b.seed_note = v.seedNote;
  }
  return b;
}

// Ranks the kept attempts that have a value and takes the first one comparable with the base. If
// 0.91 is not comparable and 0.88 is, with a higher-is-better goal, Best is 0.88 and higher_unfair
// names the 0.91.
void pickBest(threadResult& r, notesEval& eval) {
  r.Best.reset();
  if (!r.Metric) return;
  std::vector<const attempt*> cands;
  for (const attempt& a : r.Attempts) {
    if (a.State == "kept" && a.Result.Value) cands.push_back(&a);
  }
  const bool lower = r.Metric->Goal == "min";
  // The sort is stable and Attempts is oldest first, so among equal values the older attempt wins.
  std::stable_sort(cands.begin(), cands.end(), [&](const attempt* x, const attempt* y) {
    return lower ? *x->Result.Value < *y->Result.Value : *x->Result.Value > *y->Result.Value;
  });
  const attempt* base = nullptr;
  // The oldest attempt with op "base" is the base, whatever its state; it may have crashed or have
  // no value, in which case no delta is given.
  for (const attempt& a : r.Attempts) {
    if (a.Op == "base") {
      base = &a;
      break;
    }
  }
  if (base == nullptr) {
    for (const attempt& a : r.Attempts) {
      // Parent is filled only when the parent is among the input's experiments, so an attempt
      // whose parent is not listed there counts as a root here.
      if (!a.Parent) {
        base = &a;
        break;
      }
    }
  }
  std::optional<summaryBest> firstUnfair;
  for (const attempt* cand : cands) {
    summaryBest b = versusBase(eval, *cand, base);
    if (b.comparable) {
      if (firstUnfair) {
        b.higher_unfair = summaryHigher{.experiment = firstUnfair->experiment, .metric = firstUnfair->metric,
                                        .value = firstUnfair->value, .why_not = firstUnfair->why_not};
      }
      r.Best = std::move(b);
      return;
    }
    if (!firstUnfair) firstUnfair = std::move(b);
  }
  // With no comparable candidate the best-valued one is still named, with comparable false and its
  // reason; with no candidates Best stays empty.
  r.Best = std::move(firstUnfair);
}

}  // namespace

std::string_view stateLabel(std::string_view state) {
  if (state == "kept") return "保留";
  if (state == "abandoned") return "放弃";
  if (state == "crashed") return "崩溃";
  if (state == "running") return "在做";
  return "";
}

const attempt* threadResult::last() const {
  const attempt* pick = nullptr;
  for (const attempt& a : Attempts) {
    // At may be a finalization or run time, so the order of Attempts does not give the latest.
    // With >= the later entry wins among equal times.
    if (pick == nullptr || a.At.time >= pick->At.time) pick = &a;
  }
  return pick;
}

// A decision stored on the node, abandoned or finalized, outranks the runs; only an undecided
// experiment is judged by them. Smoke runs count for nothing.
attemptStatus attemptState(const dovrelapi::LineageNode& node, const std::vector<notesRun>& runs) {
  if (node.state == "abandoned") return {.state = "abandoned", .reason = node.reason, .at = timeOf(node.updated_at)};
  if (node.state == "finalized") {
    return {.state = "kept", .reason = "", .at = timeOf(node.finalized_at.value_or(node.created_at))};
  }
  attemptStatus s{.state = "running", .reason = "", .at = timeOf(node.created_at)};
  // Only the newest real run is looked at, and its start may move the time forward from the
  // creation but not back.
  for (const notesRun& r : runs) {
    if (r.Smoke) continue;
    if (base::ZonedTime started = timeOf(r.Manifest.started_at); started.time > s.at.time) s.at = started;
    break;
  }
  const notesRun* firstFailed = nullptr;
  for (const notesRun& r : runs) {
    if (r.Smoke) continue;
    // One real run that succeeded, is starting or is still running keeps the experiment "running";
    // it is "crashed" only when there are real runs and all failed. The reason comes from the
    // newest failure, as runs are newest first.
    const bool failed = !r.Succeeded && r.Manifest.state != "starting" && r.Manifest.state != "running";
    if (!failed) return s;
    if (firstFailed == nullptr) firstFailed = &r;
  }
  if (firstFailed != nullptr) {
    s.state = "crashed";
    s.reason = crashReason(*firstFailed);
  }
  return s;
}

threadResultPtr computeThread(lineageService& svc, const base::Context& ctx, const caller& c, const threadInput& in) {
  std::optional<notesMetric> metric;
  // Without the runs service or a usable metric the label is empty and pickBest names no best
  // attempt.
  if (svc.runs() != nullptr) metric = svc.runs()->northStar(in.thread.metric_name, in.thread.metric_goal);
  notesEval eval(svc, ctx, c, in.scope, metric);
  auto r = std::make_shared<threadResult>();
  r->Thread = in.thread;
  r->Metric = metric;
  r->complete = in.scope.has_value();

  std::map<std::string, const dovrelapi::LineageNode*> byID;
  // Covers all the input's experiments, not just this thread's, because a parent may belong to
  // another thread. The pointers refer into in, which outlives this call.
  for (const dovrelapi::LineageNode& e : in.experiments) byID[e.issue_id] = &e;
  std::map<std::string, std::string> parentOf;
  for (const dovrelapi::LineageEdge& e : in.edges) {
    // Edges point from child to parent; if an experiment has several such edges, the last one read
    // becomes its parent.
    if (e.kind == "derived_from") parentOf[e.from_issue] = e.to_issue;
  }
  std::vector<const dovrelapi::LineageNode*> attempts;
  for (const dovrelapi::LineageNode& e : in.experiments) {
    if (e.thread_issue_id && *e.thread_issue_id == in.thread.issue_id) attempts.push_back(&e);
  }
  std::stable_sort(attempts.begin(), attempts.end(), [](const dovrelapi::LineageNode* a, const dovrelapi::LineageNode* b) {
    // The times are compared as text, which follows time order as long as they share one format
    // and zone.
    return a->created_at < b->created_at;
  });
  const std::string label = metric ? metric->label() : "";

  for (const dovrelapi::LineageNode* e : attempts) {
    attempt a{.Node = *e, .Op = e->op};
    if (auto p = parentOf.find(e->issue_id); p != parentOf.end()) {
      if (auto it = byID.find(p->second); it != byID.end()) a.Parent = *it->second;
    }
    attemptStatus st = attemptState(*e, eval.runsOf(*e));
    a.State = st.state;
    a.Reason = st.reason;
    a.At = st.at;
    const expValue& v = eval.valueOf(*e);
    a.Result = resultView{.Metric = label, .Value = v.Value, .Seeds = v.Seeds, .Spread = v.Spread};
    // An attempt without a parent keeps the defaults: no delta and Comparable true.
    if (a.Parent) {
      const expValue& pv = eval.valueOf(*a.Parent);
      if (v.Value && pv.Value) a.Result.Delta = *v.Value - *pv.Value;
      a.diff = eval.diff(*e, *a.Parent);
      verdict fair = fairness(a.diff.get(), v.Seeds, pv.Seeds);
      a.Result.Comparable = fair.comparable;
      a.Result.WhyNot = fair.whyNot;
      a.Result.Checked = fair.checked;
      a.Result.SeedNote = fair.seedNote;
      if (a.diff) a.Change = a.diff->changePhrase();
    }
    // The stated intent stands in when there is no parent, no card comparison or no difference
    // found.
    if (a.Change.empty()) a.Change = e->intent;
    // The size before the push is the index the attempt is about to get.
    r->byID[e->issue_id] = r->Attempts.size();
    r->Attempts.push_back(std::move(a));
  }
  // Must follow the loop: it reads the finished results and keeps pointers into Attempts, which a
  // further push_back could invalidate.
  pickBest(*r, eval);
  r->Next = readNext(eval.docsDir(), in.thread.slug);
  return r;
}

base::Result<threadInput> threadOfRef(lineageService& svc, const base::Context& ctx, const caller& c,
                                      const std::string& ref, const std::string& project, const std::string& cwd) {
  // Read before the lineage, so a write during the reads leaves this number behind and the result
  // uncached; read afterwards, it could pass old data off as current.
  threadInput in{.gen = svc.notes().generation()};
  auto sc = svc.scope(ctx, c.Credential, project, cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto l = svc.lineageOf(ctx, c.Credential, c.Caller, ref, cwd, *sc);
  if (!l) return base::Fail(l.error());
  // From inside an experiment's work copy, "the thread" is that experiment's thread.
  if (ref.empty() && l->kind == "experiment" && l->thread) {
    l->node = l->thread;
    l->kind = "thread";
  }
  auto node = requireKind(*l, "thread", ref);
  if (!node) return base::Fail(node.error());
  in.scope = *sc;
  // The scope found from the request may be of another project than the thread's, so it is looked
  // up again by the thread's project id. If that fails, the scope stays empty and the result is
  // incomplete, but the request goes on.
  if (!in.scope || !base::EqualFold(in.scope->talvoraID, node->project_id)) {
    auto again = svc.scope(ctx, c.Credential, node->project_id, "", true);
    in.scope = again ? *again : std::nullopt;
  }
  in.thread = std::move(*node);
  in.experiments = std::move(l->experiments);
  in.edges = std::move(l->edges);
  return in;
}

base::Result<threadResultPtr> threadResultOf(lineageService& svc, const base::Context& ctx, const caller& c,
                                             const threadInput& in) {
  notesCache& cache = svc.notes();
  const std::string& key = in.thread.issue_id;
  std::shared_ptr<notesTables::threadFlight> flight;
  bool mine = false;
  {
    std::unique_lock lock(cache.mu());
    notesTables& t = cache.tables();
    // The entry's generation needs no check, since invalidate empties the table and only results
    // of the current generation are stored. An entry 9 seconds old is served, one of 10 seconds is
    // computed anew.
    if (auto it = t.threads.find(key);
        it != t.threads.end() && svc.core().now() - it->second.at < std::chrono::seconds(kNotesFreshSeconds)) {
      return it->second.res;
    }
    if (in.gen != cache.generationLocked()) {
      // Read from a lineage written since: answered, neither kept nor shared.
      lock.unlock();
      return computeDetached(svc, ctx, c, in);
    }
    // Flights are dropped by invalidate too, so one found here started from the current generation
    // and can be shared.
    if (auto it = t.flights.find(key); it != t.flights.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<notesTables::threadFlight>();
      t.flights[key] = flight;
      mine = true;
    }
  }
  if (!mine) {
    // Waiting in short steps lets a request whose own context has ended leave within about 20 ms,
    // while the computation goes on for the others.
    while (!flight->done.WaitFor(std::chrono::milliseconds(20))) {
      if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
    }
    // The flight can end without a result when the computation is left by an exception, as finish
    // still sets done.
    if (!flight->res) return base::Fail(apiErr(500, "internal_error", "线的笔记没算出来。"));
    return flight->res;
  }

  // The flight ends (and its waiters wake) however the computation ends.
  struct finish {
    notesCache& cache;
    const std::string& key;
    std::shared_ptr<notesTables::threadFlight> flight;
    ~finish() {
      {
        std::lock_guard lock(cache.mu());
        auto& flights = cache.tables().flights;
        // After an invalidate a newer request may have put its own flight under this key; only
        // this computation's flight may be removed.
        if (auto it = flights.find(key); it != flights.end() && it->second == flight) flights.erase(it);
      }
      flight->done.Set();
    }
  } end{cache, key, flight};
  threadResultPtr res = computeDetached(svc, ctx, c, in);
  // Set before end is destroyed, because its destructor wakes the waiters and they read res
  // without the lock.
  flight->res = res;
  {
    std::lock_guard lock(cache.mu());
    if (cache.generationLocked() == in.gen && res->complete) {
      auto& threads = cache.tables().threads;
      // The table is dropped whole, not trimmed: at 2001 entries the next store empties it and
      // leaves one.
      if (threads.size() > kNotesThreadsMax) threads.clear();
      threads[key] = notesTables::cachedThread{.at = svc.core().now(), .res = res};
    }
  }
  return res;
}

// The thread note routes.

base::Result<core::reply> lineageService::handleThreadNotes(const base::Context& ctx, const caller& c,
                                                            const notesQuery& in) {
  auto input = threadOfRef(*this, ctx, c, pathRef(in.ref), in.project, in.cwd);
  if (!input) return base::Fail(input.error());
  auto res = threadResultOf(*this, ctx, c, *input);
  if (!res) return base::Fail(res.error());
  // Read on each request and apart from the cached result, so a new or deleted human note shows at
  // once.
  auto notes = core_->api().ThreadNotesOf(ctx, c.Credential, input->thread.issue_id, "");
  if (!notes) return base::Fail(lineageServerErr(notes.error(), ""));
  if (in.format == "text") {
    nlohmann::ordered_json out;
    out["text"] = renderNotes(**res, notes->notes, 200, 50, nullptr);
    return core::reply{.Status = 200, .Value = std::move(out)};
  }
  nlohmann::ordered_json out;
  out["thread"] = base::WriteRecord(input->thread);
  out["metric"] = (*res)->Metric ? (*res)->Metric->label() : "";
  out["notes"] = timeline(**res, notes->notes);
  return core::reply{.Status = 200, .Value = std::move(out)};
}

base::Result<noteEntry> lineageService::handleThreadNoteCreate(const base::Context& ctx, const caller& c,
                                                               const noteIn& in) {
  const std::string text(base::TrimSpace(in.text));
  if (text.empty()) return base::Fail(apiErr(400, "invalid_request", "笔记不能是空的。"));
  // Counts characters, not bytes: 2000 Chinese characters take 6000 bytes in UTF-8 and still pass,
  // while 2001 are refused.
  if (base::RuneCount(text) > kMaxNoteChars) {
    return base::Fail(apiErr(400, "invalid_request", "笔记太长了（最多 {} 个字）。", kMaxNoteChars));
  }
  cancelOnExit op(core_->opContext(ctx));
  auto input = threadOfRef(*this, op.ctx, c, pathRef(in.ref), in.project, in.cwd);
  if (!input) return base::Fail(input.error());
  auto note = core_->api().CreateThreadNote(
      op.ctx, {.thread_issue_id = input->thread.issue_id, .author_id = c.Caller.user.id, .text = text});
  if (!note) return base::Fail(lineageServerErr(note.error(), ""));
  // Human notes are read fresh on every request, so the notes cache stays.
  return noteEntry{.id = note->id, .at = note->created_at, .kind = "note", .text = note->text,
                   .author_id = note->author_id};
}

base::Result<deletedAnswer> lineageService::handleThreadNoteDelete(const base::Context& ctx, const caller& c,
                                                                   const noteRef& in) {
  cancelOnExit op(core_->opContext(ctx));
  // The platform decides whether this author may delete the note.
  if (base::Status st = core_->api().DeleteThreadNote(op.ctx, in.id, c.Caller.user.id); !st) {
    return base::Fail(lineageServerErr(st.error(), "没有这条笔记。"));
  }
  return deletedAnswer{.deleted = true};
}

base::Result<experimentNoteAnswer> lineageService::handleExperimentNote(const base::Context& ctx, const caller& c,
                                                                        const noteIn& in) {
  if (base::TrimSpace(in.text).empty()) return base::Fail(apiErr(400, "invalid_request", "解读不能是空的。"));
  cancelOnExit op(core_->opContext(ctx));
  const std::string ref = pathRef(in.ref);
  auto sc = scope(op.ctx, c.Credential, in.project, in.cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto l = lineageOf(op.ctx, c.Credential, c.Caller, ref, in.cwd, *sc);
  if (!l) return base::Fail(l.error());
  auto node = requireKind(*l, "experiment", ref);
  if (!node) return base::Fail(node.error());
  // The note is stored as the agent wrote it; trimming only decides whether it is empty.
  auto w = core_->api().PatchLineage(op.ctx, node->issue_id, {.ai_note = in.text});
  if (!w) return base::Fail(lineageServerErr(w.error(), ""));
  // The cached attempts hold copies of the node, so they must go once its note is written. Done
  // after the write, this also keeps a computation that read the old node from being cached
  // afterwards.
  notes_.invalidate();
  return experimentNoteAnswer{.node = w->node, .changed = w->changed};
}

}  // namespace dovrel::dovreld::lineage
