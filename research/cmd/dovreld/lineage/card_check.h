// The card checker: whether a method card is complete and true to its commit. It reads the card
// folder and the experiment's code at the card's commit and answers what the author must mend.
// It writes nothing and keeps no state; safe on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "research/cmd/dovreld/lineage/card_files.h"

namespace dovrel::dovreld::lineage {

// One finding of a check.
struct cardProblem {
  std::string File;     // card.md, figure, figure.mmd, figure.svg, probes or details.json
  std::string Where;    // the place in that file; empty for the whole file
  std::string Message;  // what to mend, in the author's words

  bool operator==(const cardProblem&) const = default;
};

// Returns the problem as the platform stores it: {"file", "where", "message"}.
nlohmann::ordered_json problemJSON(const cardProblem& p);

// What a check found.
struct cardCheck {
  std::vector<cardProblem> problems;  // in the order found; empty when the card passes
  std::vector<std::string> unverified;  // keys of rows whose probe has measured nothing, sorted
};

// Returns the names of the probe scripts of the card folder rel below docs: the entries of probes/
// that are no folders and end in ".py". An unreadable folder has none.
std::set<std::string> probeSet(const std::string& docs, std::string_view rel);

// Checks the card folder rel below the doc-space folder docs (both read through no link) against
// commit (the full id) with code. Every fault of a card file is a problem; the error is only
// code's failure to read the repository, and then nothing of the check is to be used.
base::Result<cardCheck> checkCard(const std::string& docs, std::string_view rel, std::string_view commit,
                                  codeAt& code);

}  // namespace dovrel::dovreld::lineage
