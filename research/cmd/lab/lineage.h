// The research lineage as `lab thread` and `lab exp` read and show it: the options of one
// invocation, the labels of node states and edge kinds, and the read-only views (thread list,
// experiment tree, status of one thread or experiment).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/client.h"
#include "research/internal/dovrelapi/lineage.h"

namespace dovrel::lab {

// The options of one `lab thread` or `lab exp` invocation.
struct lineageOpts {
  opts common;  // only json is used
  std::string project;
  std::string title;
  std::string desc;
  std::string metric;
  std::string goal;
  std::string thread;
  std::string from;
  std::string decision;
  std::string reason;
  std::string note;
  std::string op;
  std::string change;
  bool merge = false;
};

// Returns the label of a node state, edge kind and metric goal.
const labels& nodeStateLabels();
std::string_view edgeKindLabel(std::string_view kind);
std::string_view goalLabel(std::string_view goal);

// Returns the first 8 characters of a commit hash (the whole hash when shorter).
std::string shortSHA(std::string_view sha);

// `lab thread list`, `lab exp list` and the two status views (thread view when thread_view or
// when ref names a thread). With json the raw answer has been printed and nothing else is.
base::Status threadList(const client& c, const lineageOpts& o);
base::Status expList(const client& c, const lineageOpts& o);
base::Status lineageStatus(const client& c, const std::string& ref, bool thread_view, const lineageOpts& o);

// Writes the experiment tree of the thread with issue id thread_id.
void printTree(std::ostream& out, const std::string& thread_id, const std::vector<dovrelapi::LineageNode>& experiments,
               const std::vector<dovrelapi::LineageEdge>& edges);

// Returns the thread that --thread names, by the one rule of every command that takes it: the
// thread's name (in the project of the working directory, or of project) or its issue (id or key),
// as the service resolves it. Fails with the service's message, or when ref is no thread.
base::Result<dovrelapi::LineageNode> findThread(const client& c, const std::string& ref, const std::string& project);

// Returns the working directory, or "" when it cannot be determined (requests still go out).
std::string cwdOrEmpty(const client& c);

}  // namespace dovrel::lab
