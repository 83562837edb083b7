// The fixture of the file page's tests: the stand-in platform seeded with one workspace (prefix
// DEV), and a team root whose project "demo" holds a main checkout and a doc space with real Git
// history by several authors, two registered work copies (the owner's, with Git changes, and
// the agent's), an unregistered folder, and a link into the DVC cache.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::dovreld::teamfiles::testing {

namespace fp = testkit::fakeplatform;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using namespace std::chrono_literals;

class FilePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    seed = fp::SeedLocal(fake, "lab", "DEV");
    root = tmp.path() + "/root";
    home = tmp.path() + "/home";
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    for (const char* d : {"projects/demo/code/main/src", "projects/demo/code/dev-1/a", "projects/demo/code/helper-dev-2",
                          "projects/demo/code/stray", "projects/demo/docs", "var/docs-git", "dvc/files/md5/ab"}) {
      ASSERT_TRUE(base::MkdirAll(root + "/" + d, 0755));
    }
    write("projects/demo/project.yaml", "version: 1\nname: demo\ntalvora_project: Demo\n");
    write("dvc/files/md5/ab/cdef", "cached bytes");

    // The main checkout: Ann wrote the README and src/a.py, then Bob src/b.py.
    const std::string main = root + "/projects/demo/code/main";
    git(main, {"init", "--quiet", "--initial-branch=main"});
    commitFiles(main, "Ann", {{"README.md", "readme"}, {"src/a.py", "a"}});
    commitFiles(main, "Bob", {{"src/b.py", "b"}});

    // The doc space keeps its Git folder outside the work tree: Cleo wrote DEV-1's plan.
    const std::string docs = root + "/projects/demo/docs";
    spaceEnv = {"GIT_DIR=" + root + "/var/docs-git/demo.git", "GIT_WORK_TREE=" + docs};
    git(docs, {"init", "--quiet", "--initial-branch=main"}, spaceEnv);
    commitFiles(docs, "Cleo", {{"DEV-1/plan.md", "plan"}, {"notes.md", "n"}}, spaceEnv);
    for (const char* d : {"DEV-01", "dev-1", "DEV-0", "DEV-3", "DEV-999"}) {
      ASSERT_TRUE(base::MkdirAll(docs + "/" + d, 0755));
    }

    // The owner's copy of DEV-1: a modified file, an untracked one in a new folder, an untracked
    // name with a space and a non-ASCII letter, and a link into the cache.
    const std::string copy = root + "/projects/demo/code/dev-1";
    git(copy, {"init", "--quiet", "--initial-branch=exp/dev-1"});
    commitFiles(copy, "Zhang", {{"a/c.txt", "old"}, {"a/keep.txt", "keep"}, {"top.txt", "top"}});
    write("projects/demo/code/dev-1/a/c.txt", "new");
    ASSERT_TRUE(base::MkdirAll(copy + "/a/b", 0755));
    write("projects/demo/code/dev-1/a/b/new.txt", "new");
    write("projects/demo/code/dev-1/naïve name.txt", "x");
    ASSERT_EQ(::symlink((root + "/dvc/files").c_str(), (copy + "/data").c_str()), 0);
    write("projects/demo/code/helper-dev-2/run.py", "print()");

    ownerCopy = registerCopy("dev-1", seed.issues[0].id, seed.owner.id, std::nullopt, "");
    agentCopy = registerCopy("helper-dev-2", seed.issues[1].id, seed.owner.id, seed.agent.id, seed.agent.name);
  }

  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root + "/" + rel, std::ios::binary | std::ios::trunc) << text;
  }

  // Runs git in dir with a clean configuration, as author (when given), with env added.
  std::string git(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& env = {},
                  const std::string& author = "Tester") {
    base::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.env = {"HOME=" + home,
                "PATH=/usr/bin:/bin",
                "GIT_CONFIG_NOSYSTEM=1",
                "GIT_CONFIG_GLOBAL=/dev/null",
                "GIT_AUTHOR_NAME=" + author,
                "GIT_AUTHOR_EMAIL=" + author + "@example.test",
                "GIT_COMMITTER_NAME=" + author,
                "GIT_COMMITTER_EMAIL=" + author + "@example.test"};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto run = base::Run(base::Context::Background(), spec);
    EXPECT_TRUE(run) << base::Join(args, " ") << ": " << run.error().message();
    return run ? run->stdout_text : "";
  }
  void commitFiles(const std::string& dir, const std::string& author,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& env = {}) {
    for (const auto& [name, text] : files) {
      ASSERT_TRUE(base::MkdirAll(base::Dir(dir + "/" + name), 0755));
      std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << text;
      git(dir, {"add", "--", name}, env, author);
    }
    git(dir, {"commit", "--quiet", "-m", "work of " + author}, env, author);
  }

  // Registers a work copy of the demo project in the stand-in platform; returns its id.
  std::string registerCopy(const std::string& dir, const std::string& issueID, const std::string& owner,
                           std::optional<std::string> agentID, const std::string& agentName) {
    ojson w;
    w["id"] = base::NewUUID();
    w["workspace_id"] = seed.workspace.id;
    w["issue_id"] = issueID;
    w["project"] = "demo";
    w["subproject"] = "";
    w["owner_user_id"] = owner;
    w["owner_name"] = "owner";
    w["agent_id"] = agentID ? ojson(*agentID) : ojson(nullptr);
    w["agent_name"] = agentName;
    w["dir_name"] = dir;
    w["path"] = root + "/projects/demo/code/" + dir;
    w["branch"] = "exp/" + dir;
    w["status"] = "active";
    w["state"] = "active";
    w["sync"] = {{".", {{"head", ""}, {"ahead", 2}, {"dirty", true}, {"pushed_at", "2026-01-02T03:04:05.5+08:00"}}}};
    fake.PutWorkCopy(w);
    return w["id"];
  }

  // Returns how many requests the platform's route received.
  size_t calls(std::string_view route) const { return fake.RequestsTo(route).size(); }

  dovreld::testing::TempDir tmp;
  fp::Platform fake;
  fp::Seeded seed;
  std::string root, home, ownerCopy, agentCopy;
  std::vector<std::string> spaceEnv;
};

// The file page's service in process over the fixture, with a clock the test sets.
class ServiceTest : public FilePageTest {
 protected:
  void SetUp() override {
    FilePageTest::SetUp();
    if (HasFatalFailure()) return;
    cfg.TeamRoot = root;
    cfg.Owner = "zhang";
    cfg.Home = home;
    cfg.GiteaTokenFile = root + "/etc/gitea-token";
    cfg.ServiceKey = fake.service_key();
    cfg.WorkspaceSlug = "lab";
    cfg.GiteaURL = cfg.CloneBase = "http://127.0.0.1:9";
    http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
    core = std::make_unique<core::workService>(cfg, *base::URL::Parse(fake.URL()), http, log.log(),
                                               dovreld::testing::MapLookup(env), clock);
    auto area = teamfs::FS::Open(root);
    ASSERT_TRUE(area) << area.error().message();
    fs = std::make_unique<fsService>(*core, std::move(*area), log.log());
    owner = *fs->callerFor(ctx, {.Bearer = seed.owner_token});
    member = *fs->callerFor(ctx, {.Bearer = seed.member_token});
  }

  fsListResponse list(const std::string& path, const caller* c = nullptr) {
    auto out = fs->list(ctx, c ? *c : owner, path);
    EXPECT_TRUE(out) << path << ": " << out.error().message();
    return out.value_or(fsListResponse{});
  }
  // Returns name -> field of every entry.
  static std::map<std::string, std::string> by(const fsListResponse& l, std::string fsEntry::*field) {
    std::map<std::string, std::string> out;
    for (const fsEntry& e : l.entries) out[e.name] = e.*field;
    return out;
  }
  std::vector<std::string> Lines(std::string_view text) const { return log.With(text); }
  static std::map<std::string, std::string> issues(const fsListResponse& l) {
    std::map<std::string, std::string> out;
    for (const fsEntry& e : l.entries) out[e.name] = e.issue ? e.issue->identifier + " " + e.issue->title : "-";
    return out;
  }

  base::Context ctx = base::Context::Background();
  // The clock of the caches and the search's time limit: it stands at `at` and, while step is
  // set, moves on by step at every reading.
  struct testClock final : base::Clock {
    base::Time at = base::Now();
    base::Duration step{0};
    mutable int64_t reads = 0;
    base::Time Now() const override { return at + step * reads++; }
    bool Sleep(const base::Context& ctx, base::Duration d) const override { return base::SystemClock().Sleep(ctx, d); }
    std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) const override {
      return base::SystemClock().AfterFunc(d, std::move(fn));
    }
  } clock;
  dovreld::testing::Env env{{"PATH", "/usr/bin:/bin"}};
  workConfig cfg;
  std::shared_ptr<base::http::Client> http;
  dovreld::testing::CapturedLog log;
  std::unique_ptr<core::workService> core;
  std::unique_ptr<fsService> fs;
  caller owner, member;
};

// Sends "PUT target" to addr as token, declaring a body of `declared` bytes and sending only the
// first `sent` of them: a request whose body stays in progress while the connection stays open.
inline std::unique_ptr<base::http::testing::RawConn> stalledPut(const std::string& addr, const std::string& target,
                                                                const std::string& token, size_t declared,
                                                                size_t sent) {
  auto c = std::make_unique<base::http::testing::RawConn>(addr);
  if (c->ok()) {
    c->Send("PUT " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + token +
            "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'x'));
  }
  return c;
}

// One answer of the program.
struct answer {
  int status = 0;
  base::http::Headers headers;
  std::string body;
  json value() const { return base::ParseJSON(body).value_or(json()); }
  std::string code() const { return value().value("error", json::object()).value("code", ""); }
  std::string message() const { return value().value("error", json::object()).value("message", ""); }
};

// The file page in the real program over the fixture, with calls as the owner or anyone.
class ProgramTest : public FilePageTest {
 protected:
  void SetUp() override {
    FilePageTest::SetUp();
    if (HasFatalFailure()) return;
    start(root);
  }

  std::vector<std::string> env(const std::string& teamRoot) const {
    std::vector<std::string> more = {"DOVREL_PUBLISH_INTERVAL=0", "DOVRELD_SPACE_SWEEP=0",
                                     "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h"};
    more.insert(more.end(), extraEnv.begin(), extraEnv.end());
    return dovreld::testing::programEnv(
        fake, {.addr = addr, .root = teamRoot, .home = home, .sockets = tmp.path(), .more = std::move(more)});
  }
  void start(const std::string& teamRoot) {
    d.reset();
    d.emplace(tmp.path(), env(teamRoot));
    ASSERT_TRUE(d->AwaitHealthy()) << d->Log();
  }

  answer get(const std::string& target, const std::string& token, base::http::Headers headers = {},
             const std::string& method = "GET") {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + target, .headers = std::move(headers)};
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto got = client.Do(base::Context::Background(), req);
    if (!got) return {};
    return {got->status, got->headers, got->body};
  }
  answer owner(const std::string& target, base::http::Headers headers = {}) {
    return get(target, seed.owner_token, std::move(headers));
  }
  // Downloads target to a file, streaming; returns the status.
  int download(const std::string& target, const std::string& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    base::http::ClientRequest req{.method = "GET", .url = "http://" + addr + target};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    req.on_body = [&](std::string_view b) {
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
      return true;
    };
    auto got = client.Do(base::Context::Background(), req);
    return got ? got->status : 0;
  }
  // Runs python3 with a program and arguments; returns its standard output.
  std::string python(const std::string& program, std::vector<std::string> args) {
    base::ProcessSpec spec{.argv = {"python3", "-c", program}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto run = base::Run(base::Context::Background(), spec);
    EXPECT_TRUE(run) << run.error().message();
    return run ? run->stdout_text : "";
  }
  void touch(const std::string& rel, const std::string& text = "") {
    ASSERT_TRUE(base::MkdirAll(base::Dir(root + "/projects/" + rel), 0755));
    write("projects/" + rel, text);
  }

  std::vector<std::string> extraEnv;  // added to the program's environment at the next start
  std::string addr = dovreld::testing::freeAddr();
  std::optional<dovreld::testing::Dovreld> d;
  base::http::Client client{base::http::ClientOptions{.timeout = 300s, .env_proxy = false, .keep_alive = false}};
};

}  // namespace dovrel::dovreld::teamfiles::testing
