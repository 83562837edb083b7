/*
 * Fetches threads and their experiments from the lineage API and prints them as text. threadList
 * and expList go through tree, which asks for a whole project, while findThread and lineageStatus
 * ask about a single issue. printTree turns a flat list of experiments and edges into an indented
 * forest, and both expList and lineageStatus rely on it. With --json, the functions that print
 * stop after the call and return success without decoding. Failures of the call or of the decoding
 * go back to the caller with their own message.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/lineage.h"

namespace dovrel::lab {

// GET /dovrel/api/lineage/tree.
struct treeAnswer {
  std::string project;
  dovrelapi::LineageTree tree;
};

// Ties the JSON keys to the fields. The unnamed pointer argument carries nothing but the type, so
// that overload resolution can pick this function for treeAnswer.
const base::Record& recordOf(const treeAnswer*) {
  static const base::Record r("tree answer", {{"project", &treeAnswer::project}, {"tree", &treeAnswer::tree}});
  return r;
}

// Threads and experiments are both LineageNode values and share this one table, in which active
// and running read the same.
const labels& nodeStateLabels() {
  static const labels t = {{"active", "进行中"},    {"paused", "暂停"},      {"concluded", "已结题"}, {"planned", "计划中"},
                           {"running", "进行中"},   {"finalized", "已定稿"}, {"abandoned", "已放弃"}};
  return t;
}

std::string_view edgeKindLabel(std::string_view kind) {
  static const labels t = {
      {"derived_from", "派生自"}, {"compares_to", "对比"}, {"reproduces", "复现"}, {"supersedes", "取代"}};
  return labelOf(t, kind);
}

// Any value but max and min, the empty string included, reads as an undecided direction.
std::string_view goalLabel(std::string_view goal) {
  if (goal == "max") return "越大越好";
  if (goal == "min") return "越小越好";
  return "方向未定";
}

// substr stops at the end of the text, so a sha shorter than 8 characters comes back whole and an
// empty one stays empty.
std::string shortSHA(std::string_view sha) { return std::string(sha.substr(0, 8)); }

// A failed getwd turns into an empty cwd parameter instead of an error, so the request is still
// sent.
std::string cwdOrEmpty(const client& c) {
  base::Result<std::string> dir = c.e().getwd();
  return dir ? *dir : std::string();
}

namespace {

std::string_view stateLabel(const dovrelapi::LineageNode& n) { return labelOf(nodeStateLabels(), n.state); }

// Returns the tree, or nullopt after --json printed it.
base::Result<std::optional<treeAnswer>> tree(const client& c, const lineageOpts& o) {
  // Both values are escaped because a path or a project name may hold a space or an &, which would
  // otherwise break up the query.
  const std::string path = "/dovrel/api/lineage/tree?cwd=" + base::QueryEscape(cwdOrEmpty(c)) +
                           "&project=" + base::QueryEscape(o.project);
  base::Result<std::string> answer = c.call("GET", path, nullptr, o.common);
  if (!answer) return base::Fail(answer.error());
  // An empty optional inside a success lets callers tell finished output from a failure. They must
  // test both layers before they reach the tree.
  if (o.common.json) return std::optional<treeAnswer>();
  base::Result<treeAnswer> got = decode<treeAnswer>(*answer);
  if (!got) return base::Fail(got.error());
  return std::optional(std::move(*got));
}

}  // namespace

// Picks the thread's experiments, links each to its derived_from source, then prints depth first.
// Say A and B are in the thread, B derived from A, and C derived from an experiment of another
// thread: A and C become roots, and B prints two spaces deeper than A. The maps hold pointers into
// experiments, so that vector must not change during the call.
void printTree(std::ostream& out, const std::string& thread_id, const std::vector<dovrelapi::LineageNode>& experiments,
               const std::vector<dovrelapi::LineageEdge>& edges) {
  std::map<std::string, const dovrelapi::LineageNode*> taken;
  for (const auto& e : experiments) {
    if (e.thread_issue_id && *e.thread_issue_id == thread_id) taken[e.issue_id] = &e;
  }
  std::map<std::string, std::string> parent;
  for (const auto& e : edges) {
    // from_issue is the derived experiment and to_issue its source. A later derived_from edge of
    // the same experiment overwrites an earlier one, so a node has at most one parent here. Other
    // kinds of edge do not shape the tree.
    if (e.kind == "derived_from") parent[e.from_issue] = e.to_issue;
  }
  std::vector<const dovrelapi::LineageNode*> roots;
  std::map<std::string, std::vector<const dovrelapi::LineageNode*>> children;
  for (const auto& [id, n] : taken) {
    auto p = parent.find(id);
    // A source outside this thread is not printed, so its child has to become a root. Without the
    // taken check the child would land in a list that no printed node leads to.
    if (p != parent.end() && taken.contains(p->second)) {
      children[p->second].push_back(n);
    } else {
      roots.push_back(n);
    }
  }
  // Siblings with equal times may come out in either order, since std::sort is not stable.
  auto byCreated = [](const dovrelapi::LineageNode* a, const dovrelapi::LineageNode* b) {
    return a->created_at < b->created_at;
  };
  if (roots.empty()) {
    out << "  （还没有实验）\n";
    return;
  }
  std::sort(roots.begin(), roots.end(), byCreated);
  for (auto& [id, list] : children) std::sort(list.begin(), list.end(), byCreated);
  // A std::function, because a lambda held in auto cannot call itself by name. It captures itself
  // by reference and is used only while this call runs.
  std::function<void(const dovrelapi::LineageNode*, size_t)> print = [&](const dovrelapi::LineageNode* n, size_t depth) {
    std::string indent;
    for (size_t i = 0; i < depth; ++i) indent += "  ";
    out << fmt::format("  {}{}{}  {}  {}  运行 {}（成功 {}）\n", indent, n->slug, n->is_fork ? " ◆" : "", n->identifier,
                       stateLabel(*n), n->runs.total, n->runs.succeeded);
    // find instead of operator[] keeps a leaf from adding an empty list to children.
    if (auto it = children.find(n->issue_id); it != children.end()) {
      for (const auto* child : it->second) print(child, depth + 1);
    }
  };
  for (const auto* r : roots) print(r, 0);
}

base::Status threadList(const client& c, const lineageOpts& o) {
  base::Result<std::optional<treeAnswer>> got = tree(c, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const dovrelapi::LineageTree& t = (*got)->tree;
  std::ostream& out = *c.e().out;
  if (t.threads.empty()) {
    out << fmt::format("项目 {} 还没有线。lab thread new <名字> 建一条。\n", (*got)->project);
    return base::Ok();
  }
  // Experiments without a thread are left out. A thread that has none shows 0 below, because
  // operator[] creates the missing entry with a zero.
  std::map<std::string, int> counts;
  for (const auto& e : t.experiments) {
    if (e.thread_issue_id) counts[*e.thread_issue_id]++;
  }
  for (const auto& th : t.threads) {
    out << padRight(th.identifier, 10) << ' ' << padRight(th.slug, 24) << ' ' << padRight(stateLabel(th), 10)
        << fmt::format(" 实验 {}  {}\n", counts[th.issue_id], th.title);
  }
  return base::Ok();
}

base::Status expList(const client& c, const lineageOpts& o) {
  base::Result<std::optional<treeAnswer>> got = tree(c, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const dovrelapi::LineageTree& t = (*got)->tree;
  std::ostream& out = *c.e().out;
  bool shown = false;
  for (const auto& th : t.threads) {
    // An empty filter lets every thread pass. Otherwise the slug must match exactly, while the
    // identifier and the issue id match in either letter case.
    if (!o.thread.empty() && o.thread != th.slug && !base::EqualFold(o.thread, th.identifier) &&
        !base::EqualFold(o.thread, th.issue_id)) {
      continue;
    }
    shown = true;
    out << fmt::format("线 {}（{}，{}）\n", th.slug, th.identifier, stateLabel(th));
    printTree(out, th.issue_id, t.experiments, t.edges);
  }
  // Also reached without a filter when the project has no threads.
  if (!shown) out << "没有符合的线。\n";
  return base::Ok();
}

// Resolves ref to a thread. The request goes out with default options, not those of the caller. A
// ref of another kind, or an answer without a node, is an error, so a success always holds a node
// of kind thread.
base::Result<dovrelapi::LineageNode> findThread(const client& c, const std::string& ref, const std::string& project) {
  const std::string path = "/dovrel/api/lineage/issue?cwd=" + base::QueryEscape(cwdOrEmpty(c)) +
                           "&project=" + base::QueryEscape(project) + "&ref=" + base::QueryEscape(ref);
  base::Result<std::string> answer = c.call("GET", path, nullptr, opts{});
  if (!answer) return base::Fail(answer.error());
  base::Result<dovrelapi::IssueLineage> got = decode<dovrelapi::IssueLineage>(*answer);
  if (!got) return base::Fail(got.error());
  if (got->kind != "thread" || !got->node) return base::Fail(ref + " 不是一条线。");
  return std::move(*got->node);
}

// Shows one issue. The answer's kind chooses between the thread and the experiment layout, but
// thread_view forces the thread layout, so the ref of an experiment then shows the thread it
// belongs to.
base::Status lineageStatus(const client& c, const std::string& ref, bool thread_view, const lineageOpts& o) {
  const std::string path = "/dovrel/api/lineage/issue?cwd=" + base::QueryEscape(cwdOrEmpty(c)) +
                           "&project=" + base::QueryEscape(o.project) + "&ref=" + base::QueryEscape(ref);
  base::Result<std::string> answer = c.call("GET", path, nullptr, o.common);
  if (!answer) return base::Fail(answer.error());
  if (o.common.json) return base::Ok();
  base::Result<dovrelapi::IssueLineage> got = decode<dovrelapi::IssueLineage>(*answer);
  if (!got) return base::Fail(got.error());
  if (!got->node) return base::Fail(ref + " 既不是线也不是实验。");
  std::ostream& out = *c.e().out;
  if (thread_view || got->kind == "thread") {
    if (!got->thread) return base::Fail("找不到实验所在的线。");
    // Taken from thread and not from node, since node is the experiment itself when thread_view
    // was asked for with an experiment's ref.
    const dovrelapi::LineageNode& th = *got->thread;
    out << fmt::format("线 {}（{}）：{}，{}\n", th.slug, th.identifier, stateLabel(th), th.title);
    if (!th.metric_name.empty()) out << fmt::format("  北极星指标 {}（{}）\n", th.metric_name, goalLabel(th.metric_goal));
    printTree(out, th.issue_id, got->experiments, got->edges);
    return base::Ok();
  }
  const dovrelapi::LineageNode& n = *got->node;
  out << fmt::format("实验 {}（{}）：{}，{}\n", n.slug, n.identifier, stateLabel(n), n.title);
  if (got->thread) out << "  线      " << got->thread->slug << '\n';
  for (const auto& e : got->edges) {
    // Only edges that start at this experiment are listed, so experiments derived from it do not
    // appear here.
    if (e.from_issue != n.issue_id) continue;
    std::string to;
    for (const auto& x : got->experiments) {
      if (x.issue_id == e.to_issue) to = x.slug;
    }
    out << "  " << padRight(edgeKindLabel(e.kind), 7) << ' ' << to << '\n';
  }
  if (n.is_fork) out << "  分叉理由 docs/" << n.decision_path << '\n';
  // An unset branch or start commit shows a dash, whereas an empty final commit or reason drops
  // its line.
  out << "  分支    " << (n.branch.empty() ? "-" : n.branch) << '\n';
  out << "  起点    " << (n.code_sha.empty() ? "-" : shortSHA(n.code_sha)) << '\n';
  if (!n.final_sha.empty()) out << "  定稿    " << shortSHA(n.final_sha) << '\n';
  out << fmt::format("  运行    {} 次，成功 {}，失败 {}，进行中 {}\n", n.runs.total, n.runs.succeeded, n.runs.failed,
                     n.runs.active);
  if (!n.reason.empty()) out << "  放弃理由 " << n.reason << '\n';
  return base::Ok();
}

}  // namespace dovrel::lab
