// The lineage export over the stand-in platform: the document's layout, its one-rename write into
// the doc space, and what stays when the cards cannot be read.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Export : public Lineage {
 protected:
  base::Result<exportAnswer> Run() { return Service().handleLineageExport(ctx, Owner(), {.project = "alpha"}); }
  std::string File() { return base::ReadRegularFile(docs() + "/lineage.json").value_or("<none>"); }
  void CardFor(const std::string& issue, const std::string& sha) {
    fake.PutRow("cards", {{"id", base::NewUUID()}, {"issue_id", issue}, {"sha", sha}, {"dir", "exp/x/card/" + sha},
                          {"state", "ready"}, {"problems", nlohmann::ordered_json::array()}, {"probe_summary", nullptr},
                          {"verified", false}, {"verified_at", nullptr}, {"created_at", "c"}, {"updated_at", "u"}});
  }
};

TEST_F(Export, WritesTheWholeLineageInOneDocument) {
  ASSERT_TRUE(Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "t", .title = "a<b & c>"}));
  // No experiment yet: an empty card list.
  auto first = Run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(base::WriteRecord(*first).dump(),
            nlohmann::ordered_json({{"path", docs() + "/lineage.json"}, {"rel", "lineage.json"}, {"threads", 1},
                                    {"experiments", 0}, {"edges", 0}, {"cards", 0}})
                .dump());
  EXPECT_THAT(File(), HasSubstr("\"cards\": []\n}\n"));
  EXPECT_THAT(File(), HasSubstr("\"title\": \"a\\u003cb \\u0026 c\\u003e\""));

  auto e1 = Experiment({.slug = "e1"});
  auto e2 = Experiment({.slug = "e2"});
  ASSERT_TRUE(e1 && e2);
  CardFor(e2->experiment.issue_id, "bbbbbbbb");
  CardFor(e1->experiment.issue_id, "aaaaaaaa");
  CardFor(e2->experiment.issue_id, "cccccccc");
  // One node without a plan snapshot, one with an empty one.
  for (auto n : fake.Rows("lineage")) {
    if (n["issue_id"] == e1->experiment.issue_id) n.erase("plan_snapshot");
    if (n["issue_id"] == e2->experiment.issue_id) n["plan_snapshot"] = "";
    fake.PutRow("lineage", n, "issue_id");
  }

  auto second = Run();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->experiments, 2);
  EXPECT_EQ(second->cards, 3);
  const std::string text = File();
  EXPECT_THAT(text, StartsWith("{\n  \"format\": \"lumbrant-lineage/1\",\n  \"exported_at\": \""));
  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("format", "exported_at", "project", "threads", "experiments",
                                                    "edges", "cards"));
  EXPECT_EQ((*doc)["project"], nlohmann::json({{"name", "alpha"}, {"talvora_project_id", alpha.id}}));
  EXPECT_THAT(std::string((*doc)["exported_at"]), ::testing::EndsWith("Z"));
  // Experiment after experiment, in the tree's order, each experiment's cards as the platform gave them.
  std::vector<std::string> shas;
  for (const auto& c : (*doc)["cards"]) shas.push_back(c["sha"]);
  const bool e1First = (*doc)["experiments"][0]["slug"] == "e1";
  const std::vector<std::string> want =
      e1First ? std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "cccccccc"}
              : std::vector<std::string>{"bbbbbbbb", "cccccccc", "aaaaaaaa"};
  EXPECT_EQ(shas, want);
  for (const auto& n : (*doc)["experiments"]) {
    EXPECT_EQ(n.contains("plan_snapshot"), n["slug"] == "e2") << n["slug"];
  }
  EXPECT_TRUE((*doc)["cards"][0]["problems"].is_array()) << "passed on as the platform sent it";

  // Links planted at the name or at a fixed temporary name are never written through.
  const std::string outside = tmp.path() + "/outside.json";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "keep", 0644));
  ASSERT_TRUE(base::Remove(docs() + "/lineage.json"));
  ASSERT_EQ(::symlink(outside.c_str(), (docs() + "/lineage.json").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (docs() + "/lineage.json.tmp").c_str()), 0);
  ASSERT_TRUE(Run());
  EXPECT_EQ(base::ReadRegularFile(outside).value_or(""), "keep");
  EXPECT_TRUE(S_ISREG(base::Lstat(docs() + "/lineage.json")->st_mode));
  ASSERT_TRUE(base::Remove(docs() + "/lineage.json.tmp"));

  // Cards that cannot be read leave the last document as it was, and no temporary file behind.
  const std::string before = File();
  fake.SetFault("GET /api/dovrel/cards", {.status = 500, .body = "{}"});
  auto failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(File(), before);
  auto names = base::ReadDirNames(docs());
  ASSERT_TRUE(names);
  for (const std::string& n : *names) EXPECT_THAT(n, ::testing::Not(HasSubstr("tmp"))) << n;
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
