/*
 * Checks the embedded template sets by rendering them with fixed sample records and inspecting the
 * resulting texts. The helpers at the top build one consistent story, issue DEV-12 in the project
 * "vision", and the tests change single fields of it to switch sections on and off. Some results
 * are read back by the code that consumes such files, project::Parse and the JSON parser, so a
 * template is held to its meaning and not just its wording. The rest covers failures: unknown
 * sets, missing fields and wrong function arguments. Many expectations quote the templates
 * literally, so an edit to a template may need one here.
 */
#include "research/internal/templates/templates.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "research/internal/project/project.h"

namespace dovrel::templates {
namespace {

// Derives the paths and the variable from the name: "label-tool" gives
// "/team/projects/label-tool/code/main" and DOVREL_USES_LABEL_TOOL. The tests below search for
// both strings.
UseInfo use(std::string name, std::string how) {
  std::string var = "DOVREL_USES_" + base::ToUpper(base::ReplaceAll(name, "-", "_"));
  return UseInfo{.Name = name, .MainDir = "/team/projects/" + name + "/code/main", .EnvVar = var, .How = how};
}

// A complete agent record. Datasets and Dev keep their defaults, false and an empty ToolDir, so a
// test that wants those sections sets them itself.
AgentData agentData() {
  return AgentData{
      .AgentName = "数据助手",
      .Agent = "helper",
      .OwnerDisplay = "李雷",
      .Identifier = "DEV-12",
      .Title = "清洗标注",
      .IssueURL = "https://talvora.example/issues/DEV-12",
      .Project = "vision",
      .ProjectDir = "/team/projects/vision",
      .ProjectsDir = "/team/projects",
      .Dir = "/team/projects/vision/code/helper-dev-12",
      .Branch = "exp/helper-dev-12",
      .OutputsDir = "/team/projects/vision/outputs",
      .MainDir = "/team/projects/vision/code/main",
      .Space = {.Path = "/team/projects/vision/docs", .IssueDir = "/team/projects/vision/docs/DEV-12"},
      .Uses = {use("label-tool", "direct"), use("datasets", "always")},
  };
}

// The session counterpart of agentData, with the same issue, project and uses, so one table of
// cases can drive both texts. Here the work copy is a nested record and its branch lacks the
// agent's name.
SessionData sessionData() {
  return SessionData{
      .DisplayName = "李雷",
      .Identifier = "DEV-12",
      .Title = "清洗标注",
      .IssueURL = "https://talvora.example/issues/DEV-12",
      .Project = "vision",
      .ProjectDir = "/team/projects/vision",
      .ProjectsDir = "/team/projects",
      .WorkCopy = {.Path = "/team/projects/vision/code/dev-12", .Branch = "exp/dev-12"},
      .MainDir = "/team/projects/vision/code/main",
      .CodeDir = "/team/projects/vision/code",
      .OutputsDir = "/team/projects/vision/outputs",
      .Space = {.Path = "/team/projects/vision/docs", .IssueDir = "/team/projects/vision/docs/DEV-12"},
      .Uses = {use("label-tool", "direct"), use("datasets", "always")},
  };
}

// The repository name is composed as the record's contract asks: "vision" and "code" give
// "vision-code".
RepoData repoData(std::string project, std::string repo) {
  return RepoData{.RepoName = project + "-" + repo, .Repo = repo, .Project = project, .DVCCache = "/team/dvc"};
}

// Reduces rendered files to their paths, so a comparison shows missing and surplus files alike.
std::set<std::string> keys(const Files& files) {
  std::set<std::string> out;
  for (const auto& [k, v] : files) out.insert(k);
  return out;
}

// The lines of a configuration file that are neither blank nor comments.
std::vector<std::string> entries(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, "\n")) {
    // Trimming comes before the tests, so indented comments are dropped too and an indented
    // setting compares without its indentation. Order and duplicates are kept.
    line = base::TrimSpace(line);
    if (!line.empty() && !line.starts_with("#")) out.emplace_back(line);
  }
  return out;
}

// The table stores Value rather than records because its rows need different record types; this
// calls the non-template Render directly.
TEST(RenderTest, EverySetGivesItsFiles) {
  struct Case {
    const char* set;
    Value data;
    std::set<std::string> keys;
  } cases[] = {
      {"agent", agentData().Fields(), {"CLAUDE.md"}},
      {"session", sessionData().Fields(), {"system.md"}},
      {"home", HomeData{"/team/projects"}.Fields(), {"claude.json", "claude-settings.json"}},
      {"project", ProjectData{"vision", "Vision"}.Fields(), {"project.yaml", "CLAUDE.md"}},
      {"code", repoData("vision", "code").Fields(), {"CLAUDE.md", "README.md", ".gitignore"}},
      {"datasets",
       repoData("datasets", "code").Fields(),
       {"CLAUDE.md", "README.md", ".gitignore", ".dvcignore", ".dvc/.gitignore", ".dvc/config"}},
      {"plain", repoData("vision", "docs").Fields(), {"README.md"}},
  };
  for (const Case& c : cases) {
    auto files = Render(c.set, c.data);
    // Must be an ASSERT: the lines below dereference the result, which holds no files after a
    // failure.
    ASSERT_TRUE(files) << c.set << ": " << files.error().message();
    EXPECT_EQ(keys(*files), c.keys) << c.set;
    for (const auto& [key, text] : *files) {
      // Leftover braces would mean a template typo that printed itself.
      EXPECT_EQ(text.find("{{"), std::string::npos) << c.set << "/" << key;
      EXPECT_TRUE(base::ValidUTF8(text)) << c.set << "/" << key;
      // An empty file fails this check as well.
      EXPECT_TRUE(text.ends_with("\n")) << c.set << "/" << key;
    }
  }
}

// Looks for the sample values in the agent, session and datasets texts.
TEST(RenderTest, RecordFieldsReachTheText) {
  // Every value given must appear; a template that printed one field in place of another
  // would still render.
  auto agent = Render("agent", agentData());
  ASSERT_TRUE(agent);
  // The expected paths include their backquotes. Without the closing one, "/team/projects/vision"
  // would also be found inside "/team/projects/vision/outputs", and a missing project directory
  // would go unnoticed.
  const std::string& brief = agent->at("CLAUDE.md");
  for (std::string_view want :
       {"数据助手", "`helper`", "李雷", "DEV-12", "清洗标注", "https://talvora.example/issues/DEV-12",
        "`/team/projects/vision`", "`/team/projects/vision/code/helper-dev-12`",
        "`exp/helper-dev-12`", "`/team/projects/vision/outputs`", "`/team/projects/vision/code/main`",
        "`/team/projects`", "`/team/projects/vision/docs`", "`/team/projects/vision/docs/DEV-12`"}) {
    EXPECT_NE(brief.find(want), std::string::npos) << want;
  }
  auto session = Render("session", sessionData());
  ASSERT_TRUE(session);
  // The record has no field for the path of project.yaml, so finding it shows that the text
  // composes it correctly.
  const std::string& text = session->at("system.md");
  for (std::string_view want :
       {"李雷", "DEV-12", "清洗标注", "`/team/projects/vision/code/dev-12`", "`exp/dev-12`",
        "`/team/projects/vision/project.yaml`", "`/team/projects/vision/code`",
        "`/team/projects/vision/docs/DEV-12`"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  auto repo = Render("datasets", repoData("datasets", "code"));
  ASSERT_TRUE(repo);
  // The cache path comes from DVCCache, the project part of the next path from the record's
  // project name.
  EXPECT_NE(repo->at("README.md").find("`/team/dvc`"), std::string::npos);
  EXPECT_NE(repo->at("CLAUDE.md").find("`projects/datasets/code/main/`"), std::string::npos);
}

TEST(RenderTest, BriefsShowUsesDatasetsAndToolChainByData) {
  // The agent brief and the session text follow the same rules for these sections.
  struct Case {
    const char* name;
    bool datasets;
    bool uses;
    const char* toolDir;
    bool wantDataLine, wantUses, wantTools;
  } cases[] = {
      {"plain project", false, false, "", false, false, false},
      {"with uses", false, true, "", false, true, false},
      {"datasets ignores uses", true, true, "", true, false, false},
      {"tool chain", false, false, "/opt/devtools", false, false, true},
  };
  // Both records get the same switches, so one row states what the agent brief and the session
  // text must show. The row with datasets and uses both set expects the data line and no uses: the
  // first switch overrides the second.
  for (const Case& c : cases) {
    AgentData a = agentData();
    SessionData s = sessionData();
    a.Datasets = s.Datasets = c.datasets;
    // Clears both lists, as the sample records come with two used projects.
    if (!c.uses) a.Uses = s.Uses = {};
    a.Dev.ToolDir = s.Dev.ToolDir = c.toolDir;
    auto agent = Render("agent", a);
    auto session = Render("session", s);
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(session) << session.error().message();
    for (const std::string& text : {agent->at("CLAUDE.md"), session->at("system.md")}) {
      // Comparing "was found" with "is wanted" checks absence as strictly as presence, so a
      // section that leaks into the wrong case fails too.
      EXPECT_EQ(text.find("这是数据项目") != std::string::npos, c.wantDataLine) << c.name;
      EXPECT_EQ(text.find("DOVREL_USES_LABEL_TOOL") != std::string::npos, c.wantUses) << c.name;
      EXPECT_EQ(text.find("/team/projects/label-tool/code/main") != std::string::npos, c.wantUses) << c.name;
      EXPECT_EQ(text.find("PYTHONPATH") != std::string::npos, c.wantUses) << c.name;
      EXPECT_EQ(text.find("## 工具链") != std::string::npos, c.wantTools) << c.name;
      EXPECT_EQ(text.find("0.0.0.0") != std::string::npos, c.wantTools) << c.name;
      EXPECT_EQ(text.find("/opt/devtools") != std::string::npos, c.wantTools) << c.name;
    }
    // Stands outside the loop because this text is expected of the session alone; nothing is
    // claimed about the agent brief.
    EXPECT_EQ(session->at("system.md").find("lab preview") != std::string::npos, c.wantTools) << c.name;
  }
}

// Feeds the rendered file to the real project parser, once for the special name "datasets" and
// once for an ordinary project.
TEST(RenderTest, ProjectFileParsesForEveryName) {
  struct Case {
    const char* name;
    bool datasets;
  } cases[] = {{"datasets", true}, {"vision", false}};
  for (const Case& c : cases) {
    auto files = Render("project", ProjectData{c.name, "视觉 Vision"});
    ASSERT_TRUE(files) << files.error().message();
    const std::string& yaml = files->at("project.yaml");
    auto p = project::Parse(yaml);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message() << "\n" << yaml;
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->TalvoraProject, "视觉 Vision");
    // The gpu and uses examples are comments in the file, so the parser must see neither of them.
    EXPECT_FALSE(p->GPU.has_value());
    EXPECT_TRUE(p->Uses.empty());
    // The two searches are opposites: the file for "datasets" carries the note that it has no
    // uses, other projects get the commented example instead.
    EXPECT_EQ(yaml.find("没有 uses") != std::string::npos, c.datasets) << c.name;
    EXPECT_EQ(yaml.find("# uses:") != std::string::npos, !c.datasets) << c.name;
    EXPECT_NE(yaml.find("ops check " + std::string(c.name)), std::string::npos);
    EXPECT_NE(files->at("CLAUDE.md").find("projects/" + std::string(c.name) + "/"), std::string::npos);
  }
}

// Returns the lines of yaml from the first one that starts with start up to the next blank line,
// with the leading "# " of each removed: the commented example made live.
std::string uncomment(std::string_view yaml, std::string_view start) {
  // Copying begins at the line with the wanted start and ends at the first empty line after it; a
  // line holding a bare "#" does not end it. "# gpu:" and "#   amount: 1" become "gpu:" and "
  // amount: 1", so the nesting survives. Without a match the result is empty.
  std::string out;
  bool in = false;
  for (std::string_view line : base::Split(yaml, "\n")) {
    if (!in && line.starts_with(start)) in = true;
    if (!in) continue;
    if (line.empty()) break;
    out += std::string(base::TrimPrefix(line, "# ")) + "\n";
  }
  return out;
}

// Keeps the commented examples in step with the parser: a person who removes the comment signs
// must get a file that loads.
TEST(RenderTest, ProjectFileExamplesAreValidOnceUncommented) {
  auto files = Render("project", ProjectData{"vision", "Vision"});
  ASSERT_TRUE(files);
  const std::string& yaml = files->at("project.yaml");
  std::string gpu = uncomment(yaml, "# gpu:");
  std::string uses = uncomment(yaml, "# uses:");
  // An empty result means that the start line was not found. Without these checks a lost example
  // would surface later as a confusing parse result.
  ASSERT_FALSE(gpu.empty());
  ASSERT_FALSE(uses.empty());
  // The examples are fragments, so a short header supplies the version, name and platform project
  // around them.
  auto p = project::Parse("version: 1\nname: vision\ntalvora_project: V\n" + gpu + uses);
  ASSERT_TRUE(p) << p.error().message() << "\n" << gpu << uses;
  ASSERT_TRUE(p->GPU.has_value());
  // These values repeat the example in the template, so changing one means changing the other.
  EXPECT_EQ(p->GPU->Spec, (std::vector<std::string>{"4090-48G", "3090-48G"}));
  EXPECT_EQ(p->GPU->Amount, 1);
  EXPECT_EQ(p->GPU->Image, "base-image-l2t43iu6uk");
  EXPECT_EQ(p->GPU->CUDAFrom, 118);
  EXPECT_EQ(p->GPU->IdleMinutes, 30);
  EXPECT_EQ(p->GPU->EnvSetup, "env-setup.sh");
  EXPECT_EQ(p->Uses.size(), 1u);
}

TEST(RenderTest, PlatformProjectTitleReadsBackUnchanged) {
  // Each title would suffer in plain YAML or careless quoting: "# not: a comment" would vanish as
  // a comment, "  spaced  " would lose its outer spaces, and quotes, backslashes, line feeds and
  // control characters need escapes.
  for (std::string title : {"Alpha", "Say \"hi\"", "back\\slash", "tab\there\nnewline", "# not: a comment",
                            "'single' & <angle>", "  spaced  ", "中文标题 – 测试", "nbsp\u00a0x\x01y"}) {
    auto files = Render("project", ProjectData{"vision", title});
    ASSERT_TRUE(files) << files.error().message();
    auto p = project::Parse(files->at("project.yaml"));
    ASSERT_TRUE(p) << title << ": " << p.error().message();
    EXPECT_EQ(p->TalvoraProject, title);
  }
  auto files = Render("project", ProjectData{"vision", "Say \"hi\""});
  // Pins the written form as well, since reading back would accept other quoting styles: Say "hi"
  // must stand in double quotes with its inner quotes escaped.
  EXPECT_NE(files->at("project.yaml").find("talvora_project: \"Say \\\"hi\\\"\"\n"), std::string::npos);
}

TEST(RenderTest, HomeFilesAreExactJSON) {
  auto files = Render("home", HomeData{"/srv/a&b <team>/projects"});
  ASSERT_TRUE(files) << files.error().message();
  const std::string& claude = files->at("claude.json");
  // The path holds &, < and > on purpose, to show that the json function's escapes reach the file.
  EXPECT_NE(claude.find("\"/srv/a\\u0026b \\u003cteam\\u003e/projects\": {"), std::string::npos) << claude;
  auto parsed = base::ParseJSON<nlohmann::json>(claude);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // This JSON type keeps its keys sorted, so the comparison is about content and ignores the order
  // in the file.
  nlohmann::json want = {{"hasCompletedOnboarding", true},
                         {"theme", "dark"},
                         {"projects", {{"/srv/a&b <team>/projects", {{"hasTrustDialogAccepted", true}}}}}};
  EXPECT_EQ(*parsed, want);
  // Two-space indentation and a final newline, as the program writes JSON files.
  nlohmann::ordered_json file = {{"hasCompletedOnboarding", true},
                                 {"theme", "dark"},
                                 {"projects", {{"/srv/a&b <team>/projects", {{"hasTrustDialogAccepted", true}}}}}};
  // Compares byte for byte. The expected value is an ordered_json because the key order must now
  // match the file.
  EXPECT_EQ(claude, *base::MarshalJSON(file, base::kJSONFile));

  auto settings = base::ParseJSON<nlohmann::json>(files->at("claude-settings.json"));
  ASSERT_TRUE(settings);
  // Equality with a whole object also rules out additional settings.
  EXPECT_EQ(*settings, (nlohmann::json{{"cleanupPeriodDays", 36500}}));
}

// Compares the full lists in order, so an added, dropped or moved entry fails; comments and blank
// lines may change freely.
TEST(RenderTest, ConfigurationFilesHoldExactlyTheirEntries) {
  auto code = Render("code", repoData("vision", "code"));
  auto data = Render("datasets", repoData("datasets", "code"));
  ASSERT_TRUE(code);
  ASSERT_TRUE(data);
  std::vector<std::string> gitignore = {".venv/", "venv/", "__pycache__/", "*.py[cod]", "*.egg-info/",
                                        ".ipynb_checkpoints/", ".pytest_cache/", ".mypy_cache/",
                                        ".ruff_cache/", "/outputs/", "/wandb/"};
  EXPECT_EQ(entries(code->at(".gitignore")), gitignore);
  // Here the whole texts must agree, comments included, so an edit to one file has to be repeated
  // in the other.
  EXPECT_EQ(data->at(".gitignore"), code->at(".gitignore"));
  EXPECT_EQ(entries(data->at(".dvcignore")), std::vector<std::string>{".venv/"});
  EXPECT_EQ(entries(data->at(".dvc/.gitignore")), (std::vector<std::string>{"/config.local", "/tmp", "/cache"}));
  // The cache directory is the one entry that comes from the sample record, through DVCCache.
  EXPECT_EQ(entries(data->at(".dvc/config")),
            (std::vector<std::string>{"[core]", "autostage = true", "analytics = false", "[cache]",
                                      "dir = /team/dvc", "type = symlink"}));
}

TEST(RenderTest, UnknownSetFails) {
  // "nope" and "Agent" pass the name check but match no folder, as matching is case-sensitive.
  // "agent/" and "datasets/.dvc" are refused for their slash, although the second names a folder
  // that exists.
  for (std::string_view set : {"nope", "", ".", "..", "agent/", "datasets/.dvc", "Agent"}) {
    auto files = Render(set, agentData());
    ASSERT_FALSE(files) << set;
    // Callers can tell a missing set by the code, so it is checked apart from the message.
    EXPECT_TRUE(files.error().Is(base::kNotExist)) << set;
    EXPECT_EQ(files.error().message(), "open " + std::string(set) + ": file does not exist");
  }
}

TEST(RenderTest, MissingFieldFailsTheWholeSet) {
  // The agent brief's first field is the issue key, which a home record lacks.
  auto files = Render("agent", HomeData{"/team/projects"});
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().message().starts_with(
      "render agent: template: CLAUDE.md.tmpl:2: executing \"CLAUDE.md.tmpl\" at <.Identifier>: "
      "can't evaluate field Identifier"))
      << files.error().message();

  // Files are met in walk order, so the first failure is the one in `.dvc/`.
  files = Render("datasets", HomeData{"/team/projects"});
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("template: config.tmpl:"), std::string::npos)
      << files.error().message();

  // A nested record missing a field fails as well.
  Value agent = agentData().Fields();
  // Works on the JSON value because a C++ record cannot lack a member.
  agent["Dev"].erase("ToolDir");
  files = Render("agent", agent);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("at <.Dev.ToolDir>"), std::string::npos) << files.error().message();
}

TEST(RenderTest, FunctionsJoinAndJSON) {
  // Covers the call form and the pipe form of json, which must give the same literal, and join
  // with an empty list, which must give an empty text.
  auto t = Template::Parse("t", "{{join .L \", \"}}|{{join .E \"-\"}}|{{json .S}}|{{.S | json}}", Functions());
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute(Value{{"L", {"a", "b", "c"}}, {"E", Value::array()}, {"S", "<a & \"b\">\u2028"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "a, b, c||\"\\u003ca \\u0026 \\\"b\\\"\\u003e\\u2028\"|\"\\u003ca \\u0026 \\\"b\\\"\\u003e\\u2028\"");

  struct Case {
    const char* text;
    const char* want;
  } errors[] = {
      {"{{join .S \",\"}}", "join: the first argument must be a list of texts"},
      {"{{join .N \",\"}}", "join: the first argument must be a list of texts"},
      {"{{join .L}}", "join takes 2 arguments, got 1"},
      {"{{json .L}}", "json: the argument must be a text"},
  };
  // The last argument decides each failure: .N is a list, but of numbers, so it passes the list
  // check and fails at its first element.
  for (const Case& c : errors) {
    auto e = Template::Parse("t", c.text, Functions());
    // Parsing succeeds even with a wrong number of arguments; the functions count them when they
    // are called.
    ASSERT_TRUE(e);
    auto r = e->Execute(Value{{"L", {"a"}}, {"S", "x"}, {"N", {1, 2}}});
    ASSERT_FALSE(r) << c.text;
    // The engine puts the template position in front, so just the end of the message is compared.
    EXPECT_TRUE(r.error().message().ends_with(c.want)) << r.error().message();
  }
}

}  // namespace
}  // namespace dovrel::templates
