// Method cards as lab sees them: the options and flags shared by `lab card` and `lab probe`, the
// experiment's card list, the choice of one card and the check report.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "research/cmd/lab/client.h"
#include "research/internal/dovrelapi/lineage.h"

namespace dovrel::lab {

// The options of `lab card` and `lab probe`.
struct cardOpts {
  opts common;      // issue and json
  std::string sha;  // a commit or a prefix of one; empty: the current commit or the newest card
};

// One card of the list: a Card plus where its folder is and how far its commit is behind.
struct cardItem {
  dovrelapi::Card card;
  std::string abs_dir;
  int64_t behind = 0;  // negative when the commit left the branch
};

// GET /dovrel/api/cards.
struct cardListAnswer {
  dovrelapi::LineageNode experiment;
  std::string card_mode;
  std::string work_copy;  // the repository's directory
  std::string source;     // work_copy or main
  std::vector<cardItem> cards;  // newest first

  // Returns the newest card, or the first whose commit begins with sha.
  base::Result<cardItem> pick(const std::string& sha) const;
};

// One finding of the card checker.
struct cardProblem {
  std::string file;
  std::string where;
  std::string message;
};

// The answer of the check and probes routes.
struct cardChecked {
  dovrelapi::Card card;
  std::vector<cardProblem> problems;
  std::vector<std::string> unverified;
};

const base::Record& recordOf(const cardItem*);
const base::Record& recordOf(const cardListAnswer*);
const base::Record& recordOf(const cardProblem*);
const base::Record& recordOf(const cardChecked*);

// Returns the card usage text, shared with `lab probe`.
const std::string& cardUsage();

// Registers --json, --issue and --sha, with errors and usage going to e's standard error.
void cardFlags(base::FlagSet& flags, cardOpts* o, const env& e);

// Returns the experiment's card list (with json the raw answer is printed as well).
base::Result<cardListAnswer> cards(const client& c, const cardOpts& o);

// Writes the check report; fails when the card still has problems.
base::Status printChecked(std::ostream& out, const cardChecked& checked);

// Runs `lab card [check|list|notes]` and `lab probe`.
int runCard(const std::vector<std::string>& args, const env& e);
int runProbe(const std::vector<std::string>& args, const env& e);

// One probe's outcome.
struct probeOutcome {
  std::string name;
  std::string status;  // pass, fail, unknown, error
  int64_t exit_code = 0;
  double seconds = 0;
  std::string output;
  nlohmann::ordered_json values;  // an object, or null
};

// Runs one probe script with python in dir under limit, waiting at most wait_delay for its
// output after its end or the limit; env is the whole environment it gets before PYTHONPATH and
// LAB_PROBE. The outcome's name is left empty.
probeOutcome runProbeScript(const std::string& python, const std::string& script, const std::string& dir,
                            const std::vector<std::string>& env, std::chrono::nanoseconds limit,
                            std::chrono::nanoseconds wait_delay);

}  // namespace dovrel::lab
