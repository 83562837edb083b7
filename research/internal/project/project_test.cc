/*
 * Feeds YAML texts to Parse and hand-built records to the functions that follow used projects, and
 * compares results and messages word for word. Most file texts start from kHead and append the
 * lines under test. A text that cannot be decoded gives one plain message with a line, while one
 * that decodes but breaks rules gives a ValidationError with all its problems; the tests keep the
 * two apart through As<ValidationError>(). The closure and cycle tests skip Parse and look
 * projects up in a Set instead.
 */
#include "research/internal/project/project.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace dovrel::project {
namespace {

constexpr const char* kHead = "version: 1\nname: alpha\ntalvora_project: Alpha\n";

// The key after `---` would be refused as unknown if it were read, so success shows that the
// reader stops after the first document.
TEST(ProjectFile, ReadsGoodFiles) {
  auto p = Parse(std::string(kHead) +
                 "# GPU machines\n"
                 "gpu:\n"
                 "  spec: [4090-48G, 3090]\n"
                 "  amount: 2\n"
                 "  image: base-img\n"
                 "  cuda_from: 118\n"
                 "  idle_minutes: 30\n"
                 "  env_setup: scripts/env.sh\n"
                 "uses: [beta, gamma]\n"
                 "---\n"
                 "ignored: second document\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Name, "alpha");
  EXPECT_EQ(p->TalvoraProject, "Alpha");
  EXPECT_EQ(p->Uses, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(p->CodeRepo(), "alpha-code");
  EXPECT_EQ(p->SpaceRepo(), "alpha-docs");
  auto [gpu, can] = p->GPUFor();
  EXPECT_TRUE(can);
  // An unquoted 3090 looks like a number in YAML but has to arrive as the text "3090".
  EXPECT_EQ(gpu.Spec, (StringList{"4090-48G", "3090"}));
  EXPECT_EQ(gpu.Amount, 2);
  EXPECT_EQ(gpu.CUDAFrom, 118);
  EXPECT_EQ(gpu.IdleMinutes, 30);
  EXPECT_FALSE(gpu.PullExclude.has_value());
  // The size and the entry at index 15 pin the default list: adding or removing a pattern, or
  // moving this one, means changing these two checks.
  EXPECT_EQ(gpu.PullExcludes().size(), 18u);
  EXPECT_EQ(gpu.PullExcludes()[15], ".lightning_logs/");
}

TEST(ProjectFile, SpecAndPullExcludeForms) {
  struct Case {
    std::string gpu;
    StringList spec;
    bool can;
    std::optional<size_t> excludes;  // none: absent
  };
  // A key with nothing after it is a YAML null and reads like a missing key, so a bare
  // `pull_exclude:` leaves the defaults in force. `[]` is a value: it is present and gives 0
  // patterns.
  const Case cases[] = {
      {"gpu:\n  spec: 4090-48G\n", {"4090-48G"}, true, std::nullopt},
      {"gpu:\n  spec:\n    - 4090\n    - 3090\n", {"4090", "3090"}, true, std::nullopt},
      {"gpu:\n  spec:\n", {}, false, std::nullopt},
      {"gpu:\n  spec: 4090\n  pull_exclude: []\n", {"4090"}, true, 0},
      {"gpu:\n  spec: 4090\n  pull_exclude: [\"*.bin\", logs/]\n", {"4090"}, true, 2},
      {"gpu:\n  spec: 4090\n  pull_exclude:\n", {"4090"}, true, std::nullopt},
      {"gpu:\n", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = Parse(std::string(kHead) + c.gpu);
    ASSERT_TRUE(p.has_value()) << c.gpu << p.error().message();
    auto [gpu, can] = p->GPUFor();
    EXPECT_EQ(gpu.Spec, c.spec) << c.gpu;
    EXPECT_EQ(can, c.can) << c.gpu;
    EXPECT_EQ(gpu.PullExclude.has_value(), c.excludes.has_value()) << c.gpu;
    if (c.excludes) {
      EXPECT_EQ(gpu.PullExcludes().size(), *c.excludes) << c.gpu;
    }
  }
}

// Decoding problems: one error, naming the line (and the key where there is one).
TEST(ProjectFile, DecodingProblems) {
  const std::map<std::string, std::string> cases = {
      {"", "project.yaml is empty"},
      {"# only a comment\n\n", "project.yaml is empty"},
      {std::string(kHead) + "colour: red\n", "project.yaml: line 4: unknown key \"colour\""},
      {std::string(kHead) + "gpu:\n  spec: 4090\n  disk: 50\n", "project.yaml: line 6: unknown key \"disk\" in gpu"},
      {std::string(kHead) + "gpu:\n  spec: {a: b}\n", "project.yaml: line 5: spec must be a string or a list of strings"},
      {std::string(kHead) + "gpu:\n  spec:\n    - 4090\n    - [a]\n",
       "project.yaml: line 7: spec entries must be strings"},
      {"version: one\nname: a\n", "project.yaml: line 1: version must be a whole number"},
      {"version: \"1\"\nname: a\n", "project.yaml: line 1: version must be a whole number"},
      {std::string(kHead) + "gpu:\n  amount: 1.5\n", "project.yaml: line 5: gpu.amount must be a whole number"},
      {std::string(kHead) + "uses: beta\n", "project.yaml: line 4: uses must be a list of texts"},
      {std::string(kHead) + "name: again\n", "project.yaml: line 4: key \"name\" given twice"},
      {"- a\n- b\n", "project.yaml: line 1: the top level must be a mapping"},
      {std::string(kHead) + "gpu: [1]\n", "project.yaml: line 4: gpu must be a mapping"},
  };
  for (const auto& [file, want] : cases) {
    auto p = Parse(file);
    ASSERT_FALSE(p.has_value()) << file;
    EXPECT_EQ(p.error().message(), want) << file;
    // No payload: a caller can tell a file that did not decode from one that broke the rules.
    EXPECT_EQ(p.error().As<ValidationError>(), nullptr);
  }
  // For the unclosed list only the prefix is pinned; the line number and the parser's wording are
  // left open.
  auto syntax = Parse("version: 1\nname: [a\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().message().starts_with("project.yaml: line ")) << syntax.error().message();
}

// Validation collects every problem, in order, into one error.
TEST(ProjectFile, ValidationProblems) {
  // Breaks many rules at once to show that validation does not stop at the first. Blanks alone
  // count as a missing talvora_project, and `admin` has the form of a slug but is reserved. The
  // `\\n` reaches YAML as an escape inside double quotes, so that pattern holds a real line break.
  auto p = Parse(
      "version: 2\n"
      "name: admin\n"
      "talvora_project: '  '\n"
      "gpu:\n"
      "  spec: [4090, A100]\n"
      "  amount: 0\n"
      "  image: Big_Image\n"
      "  cuda_from: 89\n"
      "  idle_minutes: 0\n"
      "  env_setup: ./env.sh\n"
      "  pull_exclude: ['ok/', ' lead', '!', '+ keep', '- drop', '', \"a\\nb\"]\n"
      "uses: [b, b, admin, Bad]\n");
  ASSERT_FALSE(p.has_value());
  const ValidationError* v = p.error().As<ValidationError>();
  ASSERT_NE(v, nullptr);
  const std::string rsync = " must be a plain rsync pattern (non-empty, no surrounding spaces, no \"+ \"/\"- \" rule prefix)";
  // Compared whole, so a problem added, lost or moved fails the test. Positions count from 0:
  // 'ok/' is entry 0 and passes, so the first bad pattern is [1]. In `uses`, the second b is the
  // duplicate, and admin is reported as the project itself although the name is refused as well.
  const std::vector<std::string> want = {
      "version: must be 1 (got 2)",
      "name: \"admin\" is reserved by Gitea; choose another",
      "talvora_project: required (title or id of the Talvora project)",
      "gpu.spec: \"A100\" is not a known GPU spec",
      "gpu.amount: must be between 1 and 4 (got 0)",
      "gpu.image: \"Big_Image\" must be 3 to 64 lowercase letters, digits or '-'",
      "gpu.cuda_from: must be between 90 and 140 (got 89; 118 = CUDA 11.8)",
      "gpu.idle_minutes: must be at least 1 (got 0)",
      "gpu.env_setup: \"./env.sh\" must be a relative, slash-separated path inside the code repo without '..'",
      "gpu.pull_exclude[1]: \" lead\"" + rsync,
      "gpu.pull_exclude[2]: \"!\"" + rsync,
      "gpu.pull_exclude[3]: \"+ keep\"" + rsync,
      "gpu.pull_exclude[4]: \"- drop\"" + rsync,
      "gpu.pull_exclude[5]: \"\"" + rsync,
      "gpu.pull_exclude[6]: \"a\\nb\"" + rsync,
      "uses: \"b\" listed twice",
      "uses: a project cannot use itself",
      "uses: \"Bad\" is not a project name",
  };
  EXPECT_EQ(v->Problems, want);
  EXPECT_TRUE(p.error().message().starts_with("project.yaml is invalid:\n  - version: must be 1 (got 2)\n  - name:"));
}

TEST(ProjectFile, FieldRules) {
  // Tells only whether the file was accepted, not why it was refused. The lines passed in need two
  // spaces of indent to fall inside the gpu section.
  auto with_gpu = [](const std::string& lines) { return Parse(std::string(kHead) + "gpu:\n" + lines).has_value(); };
  for (std::string ok : {"env-setup.sh", "scripts/env.sh"}) EXPECT_TRUE(with_gpu("  env_setup: " + ok + "\n")) << ok;
  // Single quotes keep the backslash as it is in YAML, so the last path is a\b.sh.
  for (std::string bad : {"/abs.sh", "./env.sh", "scripts//env.sh", "scripts/", ".", "../env.sh", "a/../b.sh",
                          "'a\\b.sh'"}) {
    EXPECT_FALSE(with_gpu("  env_setup: " + bad + "\n")) << bad;
  }
  // The ends of the ranges are allowed: 1 and 4 for amount, 90 and 140 for cuda_from. The values
  // just below them, 0 and 89, are refused in ValidationProblems.
  EXPECT_TRUE(with_gpu("  amount: 4\n  cuda_from: 90\n  idle_minutes: 1\n"));
  EXPECT_TRUE(with_gpu("  cuda_from: 140\n  amount: 1\n"));
  EXPECT_FALSE(with_gpu("  amount: 5\n"));
  EXPECT_FALSE(with_gpu("  cuda_from: 141\n"));

  // `admin` and `gitea-actions` pass here and fail ValidName below, which is the whole difference
  // between the two functions. The list type is spelled out because literals and a std::string in
  // one braced list have no common type to deduce.
  for (const std::string& ok : std::initializer_list<std::string>{"a", "alpha", "a1-b2", "admin", "gitea-actions", std::string(40, 'a')}) {
    EXPECT_TRUE(IsSlug(ok)) << ok;
  }
  for (const std::string& bad : std::initializer_list<std::string>{"Api-x", "1abc", "a--b", "a-", "", std::string(41, 'a')}) EXPECT_FALSE(IsSlug(bad)) << bad;
  EXPECT_FALSE(ValidName("admin"));
  EXPECT_FALSE(ValidName("gitea-actions"));
  EXPECT_TRUE(ValidName("alpha"));
}

// `alpha` is a good name, so the one problem reported is that datasets lists a used project at
// all.
TEST(ProjectFile, DatasetsUsesNothing) {
  auto p = Parse("version: 1\nname: datasets\ntalvora_project: Data\nuses: [alpha]\n");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().As<ValidationError>()->Problems,
            std::vector<std::string>{"uses: datasets cannot use other projects"});
}

// A small set of projects by name, for the closure and the check of used projects.
struct Set {
  // List and ByName hand out pointers into this vector, so the Set must outlive their results and
  // must not grow while they are in use.
  std::vector<Project> all;
  std::vector<const Project*> List() const {
    std::vector<const Project*> out;
    for (const Project& p : all) out.push_back(&p);
    return out;
  }
  Lookup ByName() const {
    return [this](std::string_view n) -> const Project* {
      for (const Project& p : all) {
        if (p.Name == n) return &p;
      }
      return nullptr;
    };
  }
};

// Leaves Version at 0 and TalvoraProject empty, which Validate would refuse; such records suit
// only code that looks at Name and Uses.
Project Named(std::string name, std::vector<std::string> uses) {
  Project p;
  p.Name = std::move(name);
  p.Uses = std::move(uses);
  return p;
}

TEST(ProjectUses, Closure) {
  // From a: b is direct, x is no project and is left out, c comes through b, and b's use of a does
  // not list the start again.
  Set s{{Named("a", {"b", "x"}), Named("b", {"c", "a"}), Named("c", {}), Named("datasets", {})}};
  EXPECT_EQ(Closure(s.ByName(), "a"), (std::vector<Use>{{"b", "direct"}, {"c", "indirect"}, {"datasets", "always"}}));
  // datasets is not listed as used by itself, while a name that is no project still gets it.
  EXPECT_EQ(Closure(s.ByName(), "datasets"), std::vector<Use>{});
  EXPECT_EQ(Closure(s.ByName(), "nothing"), (std::vector<Use>{{"datasets", "always"}}));

  // Listed by a itself, datasets keeps its place and its "direct" and is not added again as
  // "always".
  Set direct{{Named("a", {"datasets", "b"}), Named("b", {"datasets"}), Named("datasets", {})}};
  EXPECT_EQ(Closure(direct.ByName(), "a"), (std::vector<Use>{{"datasets", "direct"}, {"b", "direct"}}));

  Set no_data{{Named("a", {"b"}), Named("b", {})}};
  EXPECT_EQ(Closure(no_data.ByName(), "a"), (std::vector<Use>{{"b", "direct"}}));
}

TEST(ProjectUses, CheckReportsMissingAndFirstCycle) {
  // There are two cycles, a with b and c with d; the missing x comes first, then the first cycle
  // alone.
  Set s{{Named("a", {"b", "x"}), Named("b", {"a"}), Named("c", {"d"}), Named("d", {"c"})}};
  EXPECT_EQ(CheckUses(s.List()),
            (std::vector<std::string>{"a: uses: \"x\" is not a project", "uses: cycle a -> b -> a"}));

  // The cycle is reported from where it closes, not from where the search began.
  Set tail{{Named("a", {"b"}), Named("b", {"c"}), Named("c", {"b"})}};
  EXPECT_EQ(CheckUses(tail.List()), std::vector<std::string>{"uses: cycle b -> c -> b"});

  // b is reached from both a and c, which is sharing and not a cycle.
  Set fine{{Named("a", {"b"}), Named("b", {}), Named("c", {"b"})}};
  EXPECT_TRUE(CheckUses(fine.List()).empty());
}

}  // namespace
}  // namespace dovrel::project
