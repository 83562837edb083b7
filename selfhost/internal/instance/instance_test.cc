/*
 * Tests the checks, the JSON form and the disk behaviour of the instance file. The check tests
 * start from a small valid File and alter it, comparing the exact error text, so a reworded
 * message has to be changed here as well. The disk tests share a fixture that gives each test its
 * own temporary directory; they save and load real files and look at their modes, key order and
 * escaping.
 */
#include "selfhost/internal/instance/instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"

namespace lumbrant::instance {
namespace {

// The default program is an absolute path, so a component built from a name alone passes check;
// passing a relative program makes it fail.
super::Component component(std::string name, std::string program = "/usr/bin/true") {
  super::Component c;
  c.name = std::move(name);
  c.argv = {std::move(program)};
  return c;
}

// The smallest File that passes check: the required entry fields and an absolute state_dir, with
// no components and no optional sections.
File valid() {
  File f;
  f.state_dir = "/srv/lumbrant/.system";
  f.entry.listen = {"127.0.0.1:18080"};
  f.entry.backend = "127.0.0.1:18081";
  f.entry.frontend = "127.0.0.1:18082";
  f.entry.dovreld = "127.0.0.1:18083";
  return f;
}

// SetUp and TearDown run around each test, so no files carry over from one test to the next.
class InstanceFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("", "instance-test-*"); }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  // Uses the same name on each call, so a second write replaces the first. EXPECT is used because
  // the fatal ASSERT macros work only in functions returning void.
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/instance.json";
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  std::string dir_;
};

// Each row changes a valid file and gives the first message check must return.
TEST(Check, FirstFaultInOrder) {
  struct Case {
    const char* what;
    std::function<void(File&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](File&) {}, ""},
      {"no components at all", [](File& f) { f.components.clear(); }, ""},
      {"relative state_dir", [](File& f) { f.state_dir = "srv/state"; }, "state_dir must be an absolute path"},
      {"empty state_dir", [](File& f) { f.state_dir = ""; }, "state_dir must be an absolute path"},
      {"state_dir is checked first",
       [](File& f) {
         // Two faults at once: the expected message shows that state_dir is reported before the
         // empty listen list.
         f.state_dir = "x";
         f.entry.listen.clear();
       },
       "state_dir must be an absolute path"},
      {"no dovreld", [](File& f) { f.entry.dovreld = ""; }, "entry needs listen, backend, frontend and dovreld"},
      {"no listener", [](File& f) { f.entry.listen.clear(); }, "entry needs listen, backend, frontend and dovreld"},
      {"empty gate", [](File& f) { f.gate = Gate{}; }, "gate needs issuer, audience, subject and service_key_file"},
      {"complete gate",
       [](File& f) {
         // Leaves out origins and local_origin, which a valid gate does not need.
         f.gate = Gate{.issuer = "https://site", .audience = "m", .subject = "s", .service_key_file = "/k"};
       },
       ""},
      {"program without a slash", [](File& f) { f.components = {component("postgres", "postgres")}; },
       "component \"postgres\" needs a name and an absolute program"},
      {"no argv", [](File& f) { f.components = {super::Component{.name = "x"}}; },
       "component \"x\" needs a name and an absolute program"},
      {"no name", [](File& f) { f.components = {component("")}; },
       "component \"\" needs a name and an absolute program"},
      {"name quoted with escapes", [](File& f) { f.components = {component("a\"b\n", "x")}; },
       "component \"a\\\"b\\n\" needs a name and an absolute program"},
      {"a name twice",
       [](File& f) { f.components = {component("gitea"), component("backend"), component("gitea")}; },
       "component \"gitea\" twice"},
  };
  for (const auto& c : cases) {
    // A fresh File for each row keeps one row's change from reaching the next.
    File f = valid();
    // Set before the change runs, so the unchanged row also goes through the component loop and
    // the row that clears the list has something to clear.
    f.components = {component("postgres")};
    c.change(f);
    auto s = f.check();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      // Must be fatal: the next line reads the error, which exists only when check failed.
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), c.error) << c.what;
    }
  }
}

TEST(ControlPath, DefaultsIntoStateDir) {
  File f = valid();
  EXPECT_EQ(f.ControlPath(), "/srv/lumbrant/.system/lumbrantd.sock");
  f.control = "/run/user/1000/lumbrant/lumbrantd.sock";
  EXPECT_EQ(f.ControlPath(), "/run/user/1000/lumbrant/lumbrantd.sock");
  EXPECT_EQ(TunnelComponent("tokyo"), "tunnel-tokyo");
}

// Fills all the sections, saves, loads and compares, then inspects the written text itself.
TEST_F(InstanceFile, SaveAndLoadAgree) {
  File f = valid();
  f.control = dir_ + "/run/lumbrantd.sock";
  f.entry.listen.push_back("192.168.1.5:18080");
  f.entry.gitea_socket = "/run/gitea.sock";
  // These three characters are the ones the writer escapes; the last expectation below looks for
  // their escaped form.
  f.entry.entry_key = "k<&>";
  super::Component pg = component("postgres", "/opt/pgsql/bin/postgres");
  pg.env = std::vector<std::string>{"LANG=C.UTF-8"};
  pg.before = {{"/bin/sh", "-c", "test -s PG_VERSION || initdb"}};
  pg.ready.exec = {"/opt/pgsql/bin/pg_isready", "-q"};
  pg.stop = {"/opt/pgsql/bin/pg_ctl", "stop", "-m", "fast"};
  f.components = {pg, component("backend")};
  // The list holds copies, so the backend's readiness URL is set on the element in the list.
  f.components[1].ready.http = "http://127.0.0.1:18081/health";
  f.account = Account{.credentials = "/h/credentials.json", .local_url = "http://127.0.0.1:18080",
                      .lan_urls = {"http://192.168.1.5:18080"}};
  f.remote = Remote{.listen = "127.0.0.1:18085",
                    .url = "https://m.example",
                    .relays = {{.name = "tokyo", .region = "jp", .url = "https://tokyo.example"}},
                    .hosts = {"m.example"},
                    .cert_chain = "/c",
                    .cert_key = "/k",
                    .cert_meta = "/m",
                    .service_key_file = "/s",
                    .workspace_slug = "lab"};
  f.update = Update{.lumbrant = "/h/bin/lumbrant", .state_file = "/d/update.json", .log = "/d/update.log"};
  f.gate = Gate{.issuer = "https://site", .audience = "m1", .subject = "u", .origins = {"https://site"},
                .local_origin = "http://127.0.0.1:18080", .service_key_file = "/s"};

  // Neither new nor new/dir exists yet, so Save has to create both levels.
  const std::string path = dir_ + "/new/dir/instance.json";
  ASSERT_TRUE(Save(path, f));
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The defaulted comparison covers every field, but one left empty above would compare equal even
  // if its record row were missing. Give a new field a value above to have it covered.
  EXPECT_EQ(*loaded, f);

  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir_ + "/new/dir")->st_mode & 0777, 0700u);
  std::string text = *base::ReadFileLimited(path, 1 << 20);
  // control comes second only because it was set above.
  EXPECT_TRUE(text.starts_with("{\n  \"state_dir\": \"/srv/lumbrant/.system\",\n  \"control\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // Keys in file order; the key text is HTML-safe as the other readers expect.
  EXPECT_LT(text.find("\"entry\""), text.find("\"components\""));
  EXPECT_LT(text.find("\"update\""), text.find("\"gate\""));
  EXPECT_NE(text.find("\"entry_key\": \"k\\u003c\\u0026\\u003e\""), std::string::npos);
}

// Unknown keys are skipped both inside entry and at the top level. A null components reads as an
// empty list, and a null gate as absent, just like the account key that is not there at all.
TEST_F(InstanceFile, MinimalFileAndUnknownKeys) {
  auto f = Load(write(R"({"state_dir":"/s","entry":{"listen":["127.0.0.1:1"],"backend":"b","frontend":"f",)"
                      R"("dovreld":"d","future":1},"components":null,"gate":null,"newer_section":{"x":[1]}})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->components.empty());
  EXPECT_FALSE(f->gate.has_value());
  EXPECT_FALSE(f->account.has_value());
  EXPECT_EQ(f->ControlPath(), "/s/lumbrantd.sock");
  // An empty component list is written as a list.
  File saved = *f;
  ASSERT_TRUE(Save(dir_ + "/again.json", saved));
  EXPECT_NE(base::ReadFileLimited(dir_ + "/again.json", 1 << 20)->find("\"components\": []"), std::string::npos);
}

TEST_F(InstanceFile, LoadErrorsNameTheFile) {
  const std::string missing = dir_ + "/missing.json";
  auto r = Load(missing);
  ASSERT_FALSE(r);
  // The path appears once: Load must not add its prefix to a read error.
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(base::kNotExist));

  // The rows fail at different stages: parsing, decoding, then check. The one with state_dir "rel"
  // also has an empty entry, yet only the first fault is reported.
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"{", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into File (want an object)"},
      {R"({"state_dir":"rel","entry":{}})", "state_dir must be an absolute path"},
      {R"({"state_dir":"/s","entry":{"listen":"127.0.0.1:1"}})",
       "json: cannot unmarshal string into field listen of type []string"},
      {R"({"state_dir":"/s","entry":{"listen":["a"],"backend":"b","frontend":"f","dovreld":"d"},"gate":{}})",
       "gate needs issuer, audience, subject and service_key_file"},
      {R"({"state_dir":"/s","entry":{"listen":["a"],"backend":"b","frontend":"f","dovreld":"d"},)"
       R"("components":[{"name":"pg","argv":["postgres"]}]})",
       "component \"pg\" needs a name and an absolute program"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.text);
    auto f = Load(path);
    ASSERT_FALSE(f) << c.text;
    // Whatever the stage, the message is the path, a colon and the inner error.
    EXPECT_EQ(f.error().message(), path + ": " + c.error) << c.text;
  }
}

// The old content is deliberately not JSON: Save never reads it, and it only has to survive byte
// for byte.
TEST_F(InstanceFile, SaveRefusesAnInvalidFileAndKeepsTheOld) {
  const std::string path = write("old\n");
  File f = valid();
  f.state_dir = "relative";
  auto s = Save(path, f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "state_dir must be an absolute path");
  EXPECT_EQ(*base::ReadFileLimited(path, 100), "old\n");
  // The directory listing shows that the refused Save left no temporary file beside the old one.
  EXPECT_EQ(*base::ReadDirNames(dir_), std::vector<std::string>{"instance.json"});
}

}  // namespace
}  // namespace lumbrant::instance
