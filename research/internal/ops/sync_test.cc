// Project sync and initialisation against the Git host, the fake platform and the dvc stand-in.
#include "research/internal/ops/ops_testing.h"

namespace dovrel::ops {
namespace {

// Telling first commits apart by subject is how these tests see where main came from: this text
// for content pushed by the engine, "first commit" for a repository made by the fake host with
// content, "the tool" for an import.
constexpr std::string_view kInitial = "chore: initial content from dovrel template";

// The tests build their state on the fake host, the fake platform and the disk under root, run an
// Env against it, then compare log lines, repositories and files.
class Sync : public testing::World {
 protected:
  // Writes a project file for name on disk.
  void putProject(const std::string& name, const std::string& talvoraProject) {
    // A failed ASSERT in here returns from this helper only, so the calling test still runs on.
    // The values go into the YAML unquoted and must therefore be plain words.
    ASSERT_TRUE(base::MkdirAll(root + "/projects/" + name, 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/" + name + "/project.yaml",
                                      "version: 1\nname: " + name + "\ntalvora_project: " + talvoraProject + "\n",
                                      0644)
                    .has_value());
  }
};

// One InitProject call has to yield two complete projects, the requested one and datasets, so the
// same checks run over both names.
TEST_F(Sync, FirstProjectOfATeamRootBringsDatasets) {
  auto e = newEnv();
  auto made = e->InitProject(ctx(), "alpha", "Alpha", "");
  ASSERT_TRUE(made.has_value()) << made.error().message() << "\n" << log.str();

  for (std::string p : {"alpha", "datasets"}) {
    EXPECT_TRUE(git->HasOrg(p));
    for (std::string r : {p + "-code", p + "-docs"}) {
      auto info = git->Repo(p, r);
      ASSERT_TRUE(info.has_value()) << r;
      EXPECT_TRUE(info->is_private) << r;
      EXPECT_EQ(subject(p, r), kInitial) << r;
    }
    std::string pd = root + "/projects/" + p;
    for (std::string f : {"/project.yaml", "/CLAUDE.md", "/code/main/.git", "/docs/.git", "/outputs"}) {
      EXPECT_TRUE(exists(pd + f)) << pd + f;
    }
    EXPECT_TRUE(exists(root + "/etc/history/" + p + "/project.yaml"));
  }
  EXPECT_EQ(tree("alpha", "alpha-code"), ".gitignore\nCLAUDE.md\nREADME.md");
  EXPECT_EQ(tree("alpha", "alpha-docs"), "README.md");
  // Only a part of the datasets tree is checked, unlike the exact listings above, so other
  // template files can change without breaking this test.
  EXPECT_NE(tree("datasets", "datasets-code").find(".dvc/config"), std::string::npos);
  EXPECT_EQ(gitOut(git->RepoDir("alpha", "alpha-code"), {"log", "-1", "--format=%an <%ae>"}),
            "owner <owner@example.org>");
  // The datasets checkout has a DVC folder, the project's own has none.
  auto calls = testkit::dvc::Calls(home);
  // This must be an ASSERT because calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, root + "/projects/datasets/code/main");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"checkout", "--quiet"}));
  std::vector<std::string> titles;
  for (const auto& p : platform.Projects()) titles.push_back(p.title);
  // The order matters: the requested project comes first under its given title, then datasets,
  // whose title equals its name.
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "datasets"}));
  // Every Gitea and Git request carried the administrator token.
  for (const auto& r : git->Requests()) EXPECT_TRUE(r.ends_with(" token")) << r;

  // A second sync of everything changes nothing.
  auto again = newEnv();
  // The empty name selects every project. A fresh Env is used so that its change count covers this
  // second run alone.
  ASSERT_TRUE(again->sync(ctx(), "", {}).has_value()) << log.str();
  EXPECT_EQ(again->Changes(), 0) << log.str();
}

// Each row prepares one state a repository can be in before ensureRepo, and compares the full list
// of log lines, so an unexpected extra line fails as well.
TEST_F(Sync, RepositoriesThatExist) {
  ASSERT_TRUE(git->CreateRepo("beta", "public").has_value());     // content, public
  ASSERT_TRUE(git->CreateRepo("beta", "empty", false).has_value());
  ASSERT_TRUE(git->CreateRepo("beta", "lagging").has_value());   // content, but flagged empty
  // Being private already, this repository needs no "make private" line, which leaves the note
  // about its branches as the only expected output.
  git->SetPrivate("beta", "lagging", true);
  // The flag contradicts the content on purpose: ensureRepo has to notice the branches, or it
  // would push an initial commit onto existing history.
  git->SetEmptyFlag("beta", "lagging", true);
  // A 500 answer must be reported as an error and not be taken for a repository that is absent,
  // which would lead to creating it as in the "missing" row.
  git->FailAPI("GET repos/beta/broken", 500, R"({"message":"database is locked"})");
  templates::RepoData data{"x-docs", "docs", "beta", root + "/dvc"};
  struct Case {
    std::string repo;
    std::vector<std::string> lines;
    std::string subject;  // of main afterwards; "" when there is no repository
  } cases[] = {
      {"public", {"gitea:   make beta/public private"}, "first commit"},
      {"empty", {"gitea:   make beta/empty private", "gitea:   push initial commit to empty repo beta/empty"},
       std::string(kInitial)},
      {"lagging", {"note:    beta/lagging has branches; no initial commit"}, "first commit"},
      {"missing", {"gitea:   create private repo beta/missing (template plain)"}, std::string(kInitial)},
      {"broken", {"error:   gitea GET repos/beta/broken: 500 database is locked"}, ""},
  };
  for (const auto& tc : cases) {
    auto e = newEnv(false, true);
    e->ensureRepo(ctx(), "beta", tc.repo, "plain", data);
    EXPECT_EQ(lines(), tc.lines) << tc.repo;
    // The broken repository was never created, so the lookup has no value, and going on would
    // dereference it below.
    if (tc.subject.empty()) {
      EXPECT_FALSE(git->Repo("beta", tc.repo).has_value());
      continue;
    }
    EXPECT_TRUE(git->Repo("beta", tc.repo)->is_private) << tc.repo;
    EXPECT_EQ(subject("beta", tc.repo), tc.subject) << tc.repo;
  }
}

TEST_F(Sync, CheckoutsAreMadeOnlyWhereNothingIs) {
  // No platform project has this title, which triggers the warning, while Beta is added below and
  // must stay without one.
  putProject("alpha", "Nowhere");
  putProject("beta", "Beta");
  platform.AddProject(ws.id, "Beta");
  std::string alpha = root + "/projects/alpha";
  ASSERT_TRUE(base::MkdirAll(alpha + "/code/main", 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(alpha + "/code/main/mine.txt", "mine\n", 0644).has_value());
  // A docs folder with foreign files is left as it is and, unlike code/main, is not counted as an
  // error.
  ASSERT_TRUE(base::MkdirAll(alpha + "/docs", 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(alpha + "/docs/notes.txt", "notes\n", 0644).has_value());

  auto e = newEnv();
  auto s = e->sync(ctx(), "", {});
  ASSERT_FALSE(s.has_value());
  // The count is one because only code/main is an error; the unknown Talvora project is just a
  // warning.
  EXPECT_EQ(s.error().message(), "1 error(s)") << log.str();
  EXPECT_TRUE(logged("error:   " + alpha + "/code/main exists but is not a git checkout; move it away and re-run sync"));
  EXPECT_TRUE(logged("warning: project alpha: Talvora project \"Nowhere\" not found in the workspace "
                     "(talvora_project in project.yaml)"));
  EXPECT_FALSE(logged("project beta: Talvora project"));
  EXPECT_EQ(read(alpha + "/code/main/mine.txt"), "mine\n");
  EXPECT_EQ(names(alpha + "/docs"), std::vector<std::string>{"notes.txt"});
  // The error on code/main does not stop the rest: alpha still gets its outputs folder and
  // repositories, and the other projects are synced.
  EXPECT_TRUE(exists(alpha + "/outputs"));
  EXPECT_EQ(subject("alpha", "alpha-code"), kInitial);  // its repositories are still made
  EXPECT_TRUE(exists(root + "/projects/beta/code/main/.git"));
  EXPECT_TRUE(exists(root + "/projects/beta/docs/.git"));
  EXPECT_TRUE(exists(root + "/projects/datasets/code/main/.git"));
}

TEST_F(Sync, DVCCheckout) {
  std::string checkout = root + "/co";
  ASSERT_TRUE(base::MkdirAll(checkout + "/.dvc", 0755).has_value());
  auto cfg = config();
  // With no program configured the engine searches for dvc, so the outcome depends on PATH.
  cfg.DVCBin = "";
  // The value is copied before setenv, which may invalidate the pointer getenv returned. PATH must
  // be set, as a std::string cannot be built from null.
  std::string oldPath = ::getenv("PATH");
  ::setenv("PATH", (dir + "/nothing").c_str(), 1);
  // Both the construction and the checkout run under the changed PATH, which is process-wide and
  // is put back before any check.
  auto e = Env::New(cfg, false, false, log).value();
  e->dvcCheckout(ctx(), checkout);
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"note:    dvc is not installed; skipped dvc checkout in " + checkout});
  // A missing dvc program is only a note and does not make the run fail.
  EXPECT_TRUE(e->Err().has_value());

  // The log is emptied because lines() is compared as a whole below.
  log.str("");
  // The trailing newline of the program's output is expected to be trimmed: exit code 3 with
  // "boom\n" is logged as "exit status 3: boom".
  testkit::dvc::FailWith(home, 3, "boom\n");
  auto failing = newEnv();
  failing->dvcCheckout(ctx(), checkout);
  EXPECT_EQ(lines(), std::vector<std::string>{"error:   dvc checkout in " + checkout + ": exit status 3: boom"});
  failing->dvcCheckout(ctx(), root);  // no .dvc: nothing to do
  // Only the failing run reached dvc; the folder without .dvc added no call.
  EXPECT_EQ(testkit::dvc::Calls(home).size(), 1u);
}

TEST_F(Sync, ImportWithoutMainGetsMainFromItsDefaultBranch) {
  haveDatasets();
  std::string url = upstream();
  std::string shown = url;
  // The URL has to contain the token, since replace throws when find returns npos.
  shown.replace(shown.find(giteaToken), giteaToken.size(), "xxxxx");
  auto e = newEnv();
  auto made = e->InitProject(ctx(), "alpha", "Alpha", url);
  ASSERT_TRUE(made.has_value()) << made.error().message() << "\n" << log.str();
  std::string bare = git->RepoDir("alpha", "alpha-code");
  // The upstream's trunk and tag arrive unchanged, and main is added beside them.
  EXPECT_EQ(gitOut(bare, {"for-each-ref", "--format=%(refname)"}),
            "refs/heads/main\nrefs/heads/trunk\nrefs/tags/v1");
  EXPECT_EQ(subject("alpha", "alpha-code"), "the tool");
  EXPECT_EQ(read(root + "/projects/alpha/code/main/tool.py"), "print('tool')\n");
  EXPECT_TRUE(logged("gitea:   create private repo alpha/alpha-code (import of " + shown + ")"));
  EXPECT_TRUE(logged("gitea:   push " + shown + " into alpha/alpha-code"));
  // The token must not appear anywhere in the log, not just be masked in the two lines above.
  EXPECT_FALSE(logged(giteaToken));
  EXPECT_TRUE(git->Repo("alpha", "alpha-code")->is_private);
}

TEST_F(Sync, ImportIntoAnExistingRepository) {
  haveDatasets();
  std::string url = upstream();
  ASSERT_TRUE(git->CreateRepo("alpha", "alpha-code").has_value());  // has content
  auto e = newEnv();
  auto refused = e->InitProject(ctx(), "alpha", "Alpha", url);
  ASSERT_FALSE(refused.has_value());
  std::string shown = MaskURL(url);
  EXPECT_EQ(refused.error().message(), "Gitea repo alpha/alpha-code already has content; not importing " + shown);
  // The refusal comes before any push, so the existing history stays as it was.
  EXPECT_EQ(subject("alpha", "alpha-code"), "first commit");
  EXPECT_FALSE(logged("push "));

  // An empty one takes the import without a line for its creation.
  ASSERT_TRUE(base::RemoveAll(git->RepoDir("alpha", "alpha-code")).has_value());
  ASSERT_TRUE(git->CreateRepo("alpha", "alpha-code", false).has_value());
  // The project folder is cleared so that the second InitProject does not meet anything from the
  // refused run.
  ASSERT_TRUE(base::RemoveAll(root + "/projects/alpha").has_value());
  auto again = newEnv();
  auto made = again->InitProject(ctx(), "alpha", "Alpha", url);
  ASSERT_TRUE(made.has_value()) << made.error().message() << "\n" << log.str();
  EXPECT_FALSE(logged("create private repo alpha/alpha-code"));
  EXPECT_TRUE(logged("gitea:   push " + shown + " into alpha/alpha-code"));
  EXPECT_EQ(subject("alpha", "alpha-code"), "the tool");
}

TEST_F(Sync, DryRunOnlyLooks) {
  std::string url = upstream();
  // Counted after upstream(), so requests made while preparing it are not held against the dry
  // run.
  size_t gitBefore = git->Requests().size();
  auto e = newEnv(true);
  auto planned = e->InitProject(ctx(), "alpha", "Alpha", url);
  ASSERT_TRUE(planned.has_value()) << planned.error().message() << "\n" << log.str();
  for (std::string want : {"gitea:   would create organization alpha",
                           "gitea:   would create private repo alpha/alpha-code (template code)",
                           "gitea:   would create private repo datasets/datasets-code (template datasets)",
                           "talvora: would create project \"datasets\""}) {
    EXPECT_TRUE(logged(want)) << want << "\n" << log.str();
  }
  EXPECT_TRUE(logged("dir:     would clone alpha/alpha-code main into " + root + "/projects/alpha/code/main"));
  EXPECT_FALSE(logged("import") || logged("dvc checkout"));
  // Nothing may be written under the team root, not even an empty folder.
  EXPECT_TRUE(names(root).empty());
  EXPECT_TRUE(platform.Projects().empty());
  EXPECT_FALSE(git->HasOrg("alpha"));
  auto requests = git->Requests();
  for (size_t i = gitBefore; i < requests.size(); i++) {
    // Each request since the count must be an API read; a write, or Git traffic outside /api/v1/,
    // would fail here.
    EXPECT_TRUE(requests[i].starts_with("GET /api/v1/")) << requests[i];
  }
  EXPECT_TRUE(testkit::dvc::Calls(home).empty());
}

}  // namespace
}  // namespace dovrel::ops
