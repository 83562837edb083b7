// Method cards and inbox notices: the records of the stale-card check that the work-copy sync
// makes when a copy's branch moves, and of the notice it leaves in the platform inbox.
//
// Records follow the conventions of caller.h (ToJSON in wire order, <Record>FromJSON decoders).
// Plain values; safe to copy between threads.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "research/internal/dovrelapi/caller.h"

namespace dovrel::dovrelapi {

// A method card of one commit of an experiment.
struct Card {
  std::string id;
  std::string issue_id;  // the experiment's issue
  std::string sha;       // the commit the card is pinned to
  std::string dir;       // the card's folder in the docs space
  std::string state;     // "drafting" while written, "ready" when written
  nlohmann::ordered_json problems;       // passed on as received
  nlohmann::ordered_json probe_summary;  // passed on as received
  bool verified = false;
  std::optional<std::string> verified_at;
  std::string created_at;
  std::string updated_at;
};

// Answer of the stale check: the card whose stale notice is due (none when no notice is due),
// and the experiment's slug.
struct CardStale {
  std::optional<Card> card;
  std::string slug;
};

// The body that changes a card; only the members that are set are sent.
struct CardPatch {
  std::optional<std::string> state;
  nlohmann::ordered_json problems;       // sent unless null
  nlohmann::ordered_json probe_summary;  // sent unless null
  std::optional<bool> verified;
  std::optional<bool> stale_noticed;  // the notice that the card is stale was given
};

// A notice to members in the platform inbox.
struct InboxRequest {
  std::string workspace_id;
  std::string type;
  std::string severity;
  std::string title;
  std::string body;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();  // {} when none
  std::string member;    // the one member it is for; left out when empty
  std::string issue_id;  // the issue it concerns; left out when empty
  bool read = false;     // create it as already read; left out when false
};

const Record& recordOf(const Card*);
const Record& recordOf(const CardStale*);
const Record& recordOf(const CardPatch*);
const Record& recordOf(const InboxRequest*);

nlohmann::ordered_json ToJSON(const Card& c);
nlohmann::ordered_json ToJSON(const CardStale& s);
nlohmann::ordered_json ToJSON(const CardPatch& p);
nlohmann::ordered_json ToJSON(const InboxRequest& r);

base::Result<Card> CardFromJSON(const nlohmann::json& j);
base::Result<CardStale> CardStaleFromJSON(const nlohmann::json& j);

}  // namespace dovrel::dovrelapi
