/*
 * Checks recipes from the inputs on disk to the command that prepares a machine. Tests that touch
 * files build small checkouts below the fixture's temporary root_, run Load on them and compare
 * the result; the plain tests hand ready-made values to Command, ImageName, KindText and the JSON
 * functions. One test also runs a generated command under a real bash. Hashes and command lines
 * are mostly written out in full, so a change of format shows up as a failure here.
 */
#include "research/internal/envrecipe/envrecipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"

namespace dovrel::envrecipe {
namespace {

class EnvRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("", "envrecipe-*");
    ASSERT_TRUE(d) << d.error().message();
    root_ = *d;
  }
  // A failed removal is ignored: it leaves files behind but doesn't change the test's outcome.
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Returns a new, empty checkout below the test's directory.
  std::string checkout(const std::string& name) {
    std::string dir = root_ + "/" + name;
    // EXPECT, because the fatal ASSERT macros return without a value and don't compile in a
    // function that returns a string.
    EXPECT_TRUE(base::MkdirAll(dir, 0755));
    return dir;
  }

  // Makes missing parents first, so "scripts/env.sh" can be written into an empty checkout.
  void write(const std::string& path, std::string_view data) {
    EXPECT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path, data, 0644));
  }

  std::string root_;
};

// Keeps the stored order, so comparing its result checks the sorting as well as the selection.
std::vector<std::string> Paths(const Recipe& r) {
  std::vector<std::string> out;
  for (const File& f : r.Files) out.push_back(f.Path);
  return out;
}

TEST_F(EnvRecipe, LoadPicksInputsAndKind) {
  using Paths_ = std::vector<std::string>;
  // One checkout, one env_setup and what Load makes of them. The name also becomes the directory's
  // name, so it must differ from row to row, or files of an earlier row would still be there.
  struct Case {
    std::string name;
    std::vector<std::string> files;  // created with some content; a trailing "/" makes a directory
    std::string env_setup;
    Paths_ want_paths;
    std::string want_script;
    Kind want_kind;
    std::vector<std::string> want_warnings;
  };
  // The common end of the warnings. The path in front of it is the one the caller wrote, not the
  // cleaned one: the last row expects a/../../x.sh.
  const std::string outside = "不在代码仓库目录里，忽略。";
  // Several rows list their files out of order, so the expected paths prove the byte-order sort:
  // Cargo.lock and Pipfile.lock lead because capitals come before small letters, and
  // requirements-dev.txt precedes requirements.txt because "-" comes before ".". The later rows
  // vary env_setup: a missing script is dropped silently, one outside the checkout with a warning,
  // and in both cases the kind falls back to the lock files, if there are some.
  const Case cases[] = {
      {"nothing", {"README.md", "train.py"}, "", {}, "", Kind::kNone, {}},
      {"dev requirements only", {"requirements-dev.txt"}, "", {"requirements-dev.txt"}, "", Kind::kUnsupported, {}},
      {"pip", {"requirements-dev.txt", "requirements.txt"}, "",
       {"requirements-dev.txt", "requirements.txt"}, "", Kind::kPip, {}},
      {"uv wins over pip", {"requirements.txt", "uv.lock", "requirements-dev.txt"}, "",
       {"requirements-dev.txt", "requirements.txt", "uv.lock"}, "", Kind::kUV, {}},
      {"every lock file, sorted by path",
       {"uv.lock", "poetry.lock", "Pipfile.lock", "requirements.txt", "environment.yml",
        "environment.yaml", "conda-lock.yml", "pyproject.toml", "package-lock.json", "pnpm-lock.yaml",
        "Cargo.lock", "go.sum"},
       "",
       {"Cargo.lock", "Pipfile.lock", "conda-lock.yml", "environment.yaml", "environment.yml", "go.sum",
        "package-lock.json", "pnpm-lock.yaml", "poetry.lock", "pyproject.toml", "requirements.txt",
        "uv.lock"},
       "", Kind::kUV, {}},
      {"only the top level, only exact names",
       {"sub/uv.lock", "requirements.txt.bak", "my-uv.lock", "requirements.md", "go.sum/"}, "", {}, "",
       Kind::kNone, {}},
      {"script", {"requirements.txt", "scripts/env.sh"}, "scripts/env.sh",
       {"requirements.txt", "scripts/env.sh"}, "scripts/env.sh", Kind::kScript, {}},
      {"script path is cleaned", {"setup.sh"}, "./scripts/../setup.sh", {"setup.sh"}, "setup.sh",
       Kind::kScript, {}},
      {"script naming a lock file counts once", {"uv.lock"}, "uv.lock", {"uv.lock"}, "uv.lock",
       Kind::kScript, {}},
      {"missing script falls back to lock files", {"requirements.txt"}, "env.sh", {"requirements.txt"},
       "", Kind::kPip, {}},
      {"script that is a directory", {"scripts/"}, "scripts", {}, "", Kind::kNone, {}},
      {"script above the checkout", {"uv.lock"}, "../setup.sh", {"uv.lock"}, "", Kind::kUV,
       {"env_setup ../setup.sh " + outside}},
      {"absolute script", {}, "/opt/setup.sh", {}, "", Kind::kNone, {"env_setup /opt/setup.sh " + outside}},
      {"the checkout itself", {}, ".", {}, "", Kind::kNone, {"env_setup . " + outside}},
      {"dot dot in the middle", {}, "a/../../x.sh", {}, "", Kind::kNone, {"env_setup a/../../x.sh " + outside}},
  };
  for (const Case& c : cases) {
    std::string dir = checkout(c.name);
    for (const std::string& f : c.files) {
      // "go.sum/" takes this branch: its name matches a lock file, and Load has to drop it because
      // it is a directory.
      if (f.ends_with('/')) ASSERT_TRUE(base::MkdirAll(dir + "/" + f, 0755));
      else write(dir + "/" + f, "content of " + f + "\n");
    }
    auto got = Load(dir, c.env_setup);
    // A failed Load ends the whole table, as the result can't be used below; the EXPECT checks let
    // the remaining rows run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(Paths(got->recipe), c.want_paths) << c.name;
    EXPECT_EQ(got->recipe.Script, c.want_script) << c.name;
    EXPECT_EQ(got->recipe.Kind(), c.want_kind) << c.name;
    EXPECT_EQ(got->warnings, c.want_warnings) << c.name;
    // Ties the hash to the inputs: it is empty exactly when no file was taken in, with or without
    // warnings.
    EXPECT_EQ(got->recipe.Hash.empty(), c.want_paths.empty()) << c.name;
  }
}

TEST_F(EnvRecipe, TextAndHash) {
  std::string dir = checkout("a");
  write(dir + "/requirements.txt", "numpy\n");
  auto got = Load(dir, "");
  ASSERT_TRUE(got) << got.error().message();
  const std::string sha = "e09f656c130b9c08b2c5ab7187c891295e449ed77febea2a6ceee9cc98ccb0fc";
  // The 6 is "numpy" and its newline; the digest is that of the content alone, without the name.
  EXPECT_EQ(got->recipe.Files, (std::vector<File>{{"requirements.txt", sha, 6}}));
  EXPECT_EQ(got->recipe.Text(), "requirements.txt\t" + sha + "\n");
  // The first 16 digits of the digest of the Text line above, not of the file. Being a fixed
  // value, it fails when the text format or the cut changes, even if Load still agrees with
  // itself.
  EXPECT_EQ(got->recipe.Hash, "90173300cc5056be");
}

TEST_F(EnvRecipe, HashFollowsInputsOnly) {
  // Builds a checkout of its own for each name and returns the recipe's hash. A failed Load gives
  // "", which would satisfy the EXPECT_NE checks below, so the failure is recorded here.
  auto hash = [&](const std::string& name, std::map<std::string, std::string> files, std::string script) {
    std::string dir = checkout(name);
    for (const auto& [path, data] : files) write(dir + "/" + path, data);
    auto got = Load(dir, script);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->recipe.Hash : "";
  };
  std::string base = hash("base", {{"uv.lock", "u"}, {"env.sh", "s"}}, "env.sh");
  // Other files, another checkout path and a differently written script path change nothing.
  EXPECT_EQ(hash("other/deeper", {{"uv.lock", "u"}, {"env.sh", "s"}, {"train.py", "x"}}, "./env.sh"), base);
  // One byte of an input, or a script that is no longer read, changes it.
  EXPECT_NE(hash("byte", {{"uv.lock", "v"}, {"env.sh", "s"}}, "env.sh"), base);
  EXPECT_NE(hash("script", {{"uv.lock", "u"}, {"env.sh", "t"}}, "env.sh"), base);
  // env.sh is still in the checkout, but without env_setup it is no input, so the hash is taken of
  // uv.lock alone.
  EXPECT_NE(hash("no script", {{"uv.lock", "u"}, {"env.sh", "s"}}, ""), base);
}

TEST_F(EnvRecipe, InputsUpTo8MiB) {
  std::string dir = checkout("big");
  // Extends an empty file to the wanted size with truncate. The added bytes read as zeros, so no 8
  // MiB buffer is needed.
  auto sized = [&](const std::string& name, off_t size) {
    write(dir + "/" + name, "");
    ASSERT_EQ(::truncate((dir + "/" + name).c_str(), size), 0);
  };
  // Exactly at the limit, and so still an input; the two files below are one byte over it.
  sized("requirements.txt", kMaxInputBytes);
  sized("uv.lock", kMaxInputBytes + 1);
  sized("setup.sh", kMaxInputBytes + 1);
  auto got = Load(dir, "setup.sh");
  ASSERT_TRUE(got) << got.error().message();
  const std::string zeros = "2daeb1f36095b44b318410b3f4e8b5d989dcc7bb023d1426c492dab0a3053e74";
  EXPECT_EQ(got->recipe.Files, (std::vector<File>{{"requirements.txt", zeros, kMaxInputBytes}}));
  EXPECT_EQ(got->recipe.Script, "");
  // With uv.lock and the script both left out, neither uv nor script may be chosen, and
  // requirements.txt decides.
  EXPECT_EQ(got->recipe.Kind(), Kind::kPip);
  // uv.lock comes first because Load goes through the directory before it turns to the script.
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"uv.lock 超过 8 MiB，没有计入环境配方。",
                                                     "setup.sh 超过 8 MiB，没有计入环境配方。"}));
}

TEST_F(EnvRecipe, LinksAndSpecialFiles) {
  std::string dir = checkout("links");
  write(root_ + "/elsewhere.txt", "numpy\n");
  // A link to a regular file counts as an input, even when its target lies outside the checkout.
  ASSERT_EQ(::symlink((root_ + "/elsewhere.txt").c_str(), (dir + "/requirements.txt").c_str()), 0);
  // Nothing creates "gone", so this link dangles and is treated like a missing file: no input, no
  // warning, no error.
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), (dir + "/uv.lock").c_str()), 0);
  // A FIFO is no input, and looking at it must not block.
  ASSERT_EQ(::mkfifo((dir + "/poetry.lock").c_str(), 0644), 0);
  auto got = Load(dir, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(got->recipe), (std::vector<std::string>{"requirements.txt"}));
  // The size of the link's target, "numpy" and a newline, not of the link itself.
  EXPECT_EQ(got->recipe.Files[0].Size, 6);
  EXPECT_TRUE(got->warnings.empty());
}

TEST_F(EnvRecipe, LoadErrors) {
  auto missing = Load(root_ + "/nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "envrecipe: list " + root_ + "/nope: open " + root_ + "/nope: no such file or directory");

  std::string dir = checkout("notdir");
  // A plain file in the place of a directory makes stat fail with "not a directory". That is not
  // the same as a missing script, so Load reports it and doesn't fall back to the lock files.
  write(dir + "/scripts", "a file where a directory is expected");
  auto bad = Load(dir, "scripts/env.sh");
  ASSERT_FALSE(bad);
  std::string full = dir + "/scripts/env.sh";
  // The path appears twice because Load wraps an error that already names it.
  EXPECT_EQ(bad.error().message(), "envrecipe: stat " + full + ": stat " + full + ": not a directory");
}

TEST(Command, Forms) {
  const std::string hash = "0123456789abcdef";
  // The fields are Files, Script and Hash, in that order. Command uses the paths, the script and
  // the hash but neither digests nor sizes, so "x" and 1 do for those.
  Recipe script{{{"scripts/env setup.sh", "x", 1}}, "scripts/env setup.sh", hash};
  Recipe uv{{{"uv.lock", "x", 1}}, "", hash};
  Recipe pip{{{"requirements.txt", "x", 1}}, "", hash};
  Recipe unsupported{{{"poetry.lock", "x", 1}}, "", hash};
  struct Case {
    std::string name;
    Recipe recipe;
    CommandOptions options;
    std::string want;
  };
  const std::string tail = "; exit ${PIPESTATUS[0]}";
  // The options show the trimming: "/data/env//" turns into '/data/env' and "/data/cache/" into
  // '/data/cache'. A lone "/" is trimmed to nothing, so EnvDir takes its default and CacheDir sets
  // no cache variables. The quote in "/w/it's here" closes the string, adds an escaped quote and
  // opens it again.
  const Case cases[] = {
      {"script, defaults", script, {.CodeDir = "/root/code"},
       "mkdir -p '/root/.dovrel/env' && cd '/root/code' && export DOVREL_ENV_HASH='0123456789abcdef' "
       "UV_PROJECT_ENVIRONMENT='/root/.dovrel/venv' && { bash 'scripts/env setup.sh'; } 2>&1 | tee "
       "'/root/.dovrel/env/0123456789abcdef.log'" + tail},
      {"uv with caches and an extra step", uv,
       {.CodeDir = "/w/it's here", .EnvDir = "/data/env//", .Venv = "/v", .CacheDir = "/data/cache/",
        .Extra = "source /etc/profile"},
       "mkdir -p '/data/env' && source /etc/profile && cd '/w/it'\\''s here' && export "
       "DOVREL_ENV_HASH='0123456789abcdef' UV_PROJECT_ENVIRONMENT='/v' UV_CACHE_DIR='/data/cache/uv' "
       "PIP_CACHE_DIR='/data/cache/pip' && { command -v uv >/dev/null 2>&1 || python -m pip install -q "
       "uv; uv sync --frozen; } 2>&1 | tee '/data/env/0123456789abcdef.log'" + tail},
      {"pip, root as environment directory", pip, {.CodeDir = "c", .EnvDir = "/", .CacheDir = "/"},
       "mkdir -p '/root/.dovrel/env' && cd 'c' && export DOVREL_ENV_HASH='0123456789abcdef' "
       "UV_PROJECT_ENVIRONMENT='/root/.dovrel/venv' && { python -m pip install -r requirements.txt; } "
       "2>&1 | tee '/root/.dovrel/env/0123456789abcdef.log'" + tail},
      {"unsupported", unsupported, {.CodeDir = "c"}, ""},
      {"none", Recipe{}, {.CodeDir = "c"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.recipe.Command(c.options), c.want) << c.name;
}

// The command runs under bash as it stands: quoted paths reach the script, the log gets its
// output, and the command ends with the script's own status.
TEST_F(EnvRecipe, CommandRunsUnderBash) {
  std::string code = checkout("it's code");
  // Writes to both streams and ends with 3, so the test sees whether stderr reaches the log and
  // whether the status gets past tee.
  write(code + "/env.sh", "echo \"prepared $DOVREL_ENV_HASH in $(pwd)\"\necho oops >&2\nexit 3\n");
  auto loaded = Load(code, "env.sh");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Recipe& r = loaded->recipe;
  // Not created here; the command's own mkdir -p has to make it, with the spaces and quotes
  // intact.
  std::string env = root_ + "/env 'x'";
  base::ProcessSpec ps;
  ps.argv = {"bash", "-c", r.Command({.CodeDir = code, .EnvDir = env, .Extra = "echo before"})};
  // The command needs mkdir and tee, which bash finds through the inherited PATH.
  ps.inherit_env = true;
  ps.stdout_to = base::Output::Capture();
  auto run = base::Run(base::Context::Background(), ps);
  // A non-zero exit makes Run return an error, and the captured output and exit code are taken
  // from that error.
  ASSERT_FALSE(run);
  const base::ProcessResult* res = run.error().As<base::ProcessResult>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->exit.code, 3);
  const std::string want = "prepared " + r.Hash + " in " + code + "\noops\n";
  // "before" reaches stdout but not the log compared below, because the extra step runs outside
  // the group piped into tee.
  EXPECT_EQ(res->stdout_text, "before\n" + want);
  auto log = base::ReadRegularFile(env + "/" + r.Hash + ".log");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(*log, want);
}

TEST(ImageName, Forms) {
  struct Case {
    std::string prefix, hash, image, want;
  };
  // The hash is cut to 12 characters and put in lower case, so ABCDEF0123456789 becomes
  // abcdef012345. An empty hash or image becomes "x", and "img." loses its final dot. The ten
  // characters of 0123456789 are the longest prefix allowed; the eleven of the call after the loop
  // are refused.
  const Case cases[] = {
      {"kq-", "0123456789abcdef", "ubuntu-22.04-2204", "kq-env-0123456789ab-2204"},
      {"kq-", "ABCDEF0123456789", "x", "kq-env-abcdef012345-x"},
      {"", "", "", "env-x-x"},
      {"0123456789", "ab", "cuda-11.8", "0123456789env-ab-11-8"},
      {"p-", "f00d", "img.", "p-env-f00d-img"},
  };
  for (const Case& c : cases) {
    auto got = ImageName(c.prefix, c.hash, c.image);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.prefix << " " << c.hash << " " << c.image;
  }
  auto bad = ImageName("abcdefghijk", "0123", "img");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "envrecipe.ImageName: prefix \"abcdefghijk\" longer than 10");
}

TEST(Kind, Text) {
  EXPECT_EQ(KindText(Kind::kNone), "none");
  EXPECT_EQ(KindText(Kind::kScript), "script");
  EXPECT_EQ(KindText(Kind::kUV), "uv");
  EXPECT_EQ(KindText(Kind::kPip), "pip");
  EXPECT_EQ(KindText(Kind::kUnsupported), "unsupported");
  // The enum's underlying type is int, so casting a number without an enumerator is well defined
  // and reaches the fallback text.
  EXPECT_EQ(KindText(static_cast<Kind>(7)), "kind(7)");
}

TEST(File, JSON) {
  File f{"requirements.txt", "e09f", 6};
  auto text = base::MarshalJSON(ToJSON(f));
  ASSERT_TRUE(text);
  // ToJSON returns an ordered_json, which keeps the order of insertion, so the text can be
  // compared as a whole.
  EXPECT_EQ(*text, R"({"path":"requirements.txt","sha256":"e09f","size":6})");
  auto back = FileFromJSON(nlohmann::json::parse(R"({"PATH":"a","Sha256":"b","size":3,"other":1})"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (File{"a", "b", 3}));
  // A number written as a string is refused, not converted.
  EXPECT_FALSE(FileFromJSON(nlohmann::json::parse(R"({"size":"3"})")));
  EXPECT_FALSE(FileFromJSON(nlohmann::json::parse("[]")));
}

}  // namespace
}  // namespace dovrel::envrecipe
