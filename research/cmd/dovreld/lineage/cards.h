// Method cards on the service side: what a card request is about (the card target) and the
// reading of code at a card's commit through Git.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "research/cmd/dovreld/lineage/card_files.h"
#include "research/cmd/dovreld/lineage/evolution.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

// What one card request is about; built per request, not kept.
struct cardTarget {
  dovrelapi::Credential cred;  // the caller's, for calls on the caller's behalf
  dovrelapi::Caller c;
  dovrelapi::IssueLineage il;
  dovrelapi::LineageNode node;  // the experiment
  lineageScope sc;
  expRepo repo;
  std::string docs;  // absolute doc-space folder; card folders are relative to it

  // Returns the full commit of sha (7 to 64 lower-case hex digits), or of the head when sha is
  // empty: 400 invalid_request for a malformed sha, 404 not_found when the repository lacks it.
  base::Result<std::string> commit(const base::Context& ctx, std::string_view sha) const;
  // Returns how many commits the head has after sha: 0 at the head, -1 when sha is not an
  // ancestor of the head or Git fails.
  int64_t behind(const base::Context& ctx, std::string_view sha) const;
  // Returns the card's folder relative to docs. The folder comes back from the platform, so only
  // a clean relative path is used; anything else is 500 internal_error naming the card.
  base::Result<std::string> cardDir(const dovrelapi::Card& card) const;
};

// Reads files of an experiment's repository at one commit. A commit that is no commit id (it
// comes from the platform) fails every read without running Git.
class gitCode : public codeAt {
 public:
  gitCode(const base::Context& ctx, const expRepo& repo, std::string sha) : ctx_(ctx), repo_(repo), sha_(std::move(sha)) {}
  // A path that is no file at the commit (missing, a folder) is not found, without error.
  base::Result<std::optional<std::string>> blob(const std::string& path) override;

 private:
  const base::Context& ctx_;
  const expRepo& repo_;
  std::string sha_;
};

// Parses the built-in card-writing instructions once; a broken template ends the program.
void loadCardSkill();

// Returns the card-writing instructions for the template's eight values.
base::Result<std::string> renderCardSkill(const nlohmann::json& values);

// Returns the place text of a note target ("第 3 段 ", "细节表 lr ", "图 A ", or "").
std::string notePlace(std::string_view target);

// Returns whether target names a paragraph, a detail row or a figure node (or nothing).
bool validNoteTarget(std::string_view target);

}  // namespace dovrel::dovreld::lineage
