/*
 * Checks the control socket from both ends against real Unix sockets in a temporary directory. The
 * first test pins the JSON text of a status and its round trip; the others start a Server with the
 * fixture's operations and talk to it through ask or through GetStatus and RequestStop. They cover
 * the routes, the answers to an update, what Serve does with a path already taken, and the
 * client's view of a daemon that is absent, stays, stops late or talks nonsense. Within a test the
 * servers share one path, so each must be closed before the next can take it.
 */
#include "selfhost/internal/control/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"

namespace lumbrant::control {
namespace {

using namespace std::chrono_literals;

// The start time has a fraction and an offset of its own, so losing either shows:
// 05:06:07.25+08:00 is 21:06:07.25 UTC on the day before. Optional fields stay empty, which lets
// WireForm see them left out.
Status sample() {
  Status s;
  s.pid = 4242;
  s.version = "0.1.0 (abc1234)";
  s.started = *base::ParseRFC3339("2026-03-04T05:06:07.25+08:00");
  s.phase = "running";
  s.listen = {"127.0.0.1:18080", "192.168.1.5:18080"};
  super::Status pg;
  pg.name = "postgres";
  pg.state = "running";
  pg.pid = 100;
  pg.since = s.started.time;
  s.components = {pg};
  s.remote.state = "off";
  s.update.state = "idle";
  return s;
}

// Every test gets a fresh directory, so no socket file is carried over from another. stops_ is
// atomic because the stop operation runs on a server thread while the test polls the counter.
class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "control-test-*");
    path_ = dir_ + "/lumbrantd.sock";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  // update is left unset, which is what makes POST /update answer 501 in Routes; UpdateAnswers
  // fills it in.
  Server::Operations ops() {
    Server::Operations o;
    o.status = [] { return sample(); };
    o.stop = [this] { stops_++; };
    o.restart = [this](std::string_view name) {
      // The name is recorded before it is judged, so refused restarts leave a trace too.
      restarted_ = std::string(name);
      return name == "backend";
    };
    return o;
  }

  base::http::ClientResponse ask(const std::string& method, const std::string& target) {
    base::http::Client client(base::http::ClientOptions{.timeout = 10s, .unix_socket = path_});
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://lumbrantd" + target;
    auto resp = client.Do(base::Context::Background(), req);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets an empty response and its own checks go on.
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : base::http::ClientResponse{};
  }

  std::string dir_, path_;
  std::atomic<int> stops_{0};
  std::string restarted_;
};

TEST(StatusJSON, WireForm) {
  Status s = sample();
  auto text = base::MarshalJSON(ToJSON(s));
  ASSERT_TRUE(text);
  // The daemon's start keeps the offset it carries; component times are in the local zone.
  const std::string t = base::FormatRFC3339Nano(s.started.time, base::Zone::kLocal);
  // The comparison is on the exact text, so key order counts. The component's zero restarts is
  // written, whereas the update's zero percent is left out.
  EXPECT_EQ(*text, R"x({"pid":4242,"version":"0.1.0 (abc1234)","started":"2026-03-04T05:06:07.25+08:00")x"
                   R"(,"phase":"running","listen":["127.0.0.1:18080","192.168.1.5:18080"],)"
                       R"("components":[{"name":"postgres","state":"running","pid":100,"since":")" + t +
                       R"(","restarts":0}],"remote":{"enabled":false,"state":"off"},"update":{"state":"idle"}})");
  // No component yet is an empty list; the error of a failed start is shown.
  Status failed;
  failed.phase = "failed";
  failed.error = "postgres: context canceled";
  failed.remote.state = "off";
  failed.update.state = "idle";
  text = base::MarshalJSON(ToJSON(failed));
  EXPECT_NE(text->find(R"("phase":"failed","error":"postgres: context canceled","listen":[],"components":[])"),
            std::string::npos)
      << *text;

  // Everything survives a round trip, the optional parts included.
  s.error = "x";
  // The optional fields of remote and update all get a value here. The relay's error stays unset,
  // which shows that a left-out key reads back as the empty string.
  s.remote = RemoteStatus{.enabled = true, .url = "https://m.example", .cert_not_after = s.started.time, .state = "error",
                          .error = "no cert", .relays = {{.name = "tokyo", .region = "jp", .url = "u", .state = "on"}}};
  s.update = UpdateStatus{.available = "v1.2.3", .state = "downloading", .version = "v1.2.3", .percent = 40,
                          .error = "e", .rolled_back = true};
  auto back = StatusFromJSON(*base::ParseJSON(*base::MarshalJSON(ToJSON(s))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST_F(ControlSocket, Routes) {
  Server server(path_, ops());
  ASSERT_TRUE(server.Serve());
  auto st = base::Stat(path_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  // A single name in the directory proves that the temporary socket was renamed and not left
  // beside the final one.
  EXPECT_EQ(*base::ReadDirNames(dir_), std::vector<std::string>{"lumbrantd.sock"});

  auto status = ask("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.body, *base::MarshalJSON(ToJSON(sample()), base::kJSONLine));

  // A known path with the wrong method gives 405, an unknown path 404. The order matters: the
  // restart without a name must be the last restart, for the check of restarted_ after the loop.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/restart?name=backend", 202, ""},
      {"POST", "/restart?name=nope", 404, "no such component\n"},
      {"POST", "/restart", 404, "no such component\n"},
      {"POST", "/update", 501, "this installation cannot update itself\n"},
      {"GET", "/stop", 405, "Method Not Allowed\n"},
      {"POST", "/status", 405, "Method Not Allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto resp = ask(c.method, c.target);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    }
  }
  EXPECT_EQ(restarted_, "");  // the last restart asked for the empty name
  // GET /stop was among the cases, and its 405 must not have reached the operation.
  EXPECT_EQ(stops_, 0);
  auto stop = ask("POST", "/stop");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "");
  // The stop proceeds after the answer.
  for (int i = 0; i < 1000 && stops_ == 0; i++) std::this_thread::sleep_for(10ms);
  // The loop above waits about 10 s at most (1000 times 10 ms), as the operation may run after the
  // client has its answer.
  EXPECT_EQ(stops_, 1);

  server.Close();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  // A second Close finds no server and must do nothing.
  server.Close();
}

// One case for each way an update operation can end; the plain text error carries no code and so
// falls through to 500.
TEST_F(ControlSocket, UpdateAnswers) {
  struct Case {
    base::Status result;
    int status;
    std::string body;
  } cases[] = {
      {base::Ok(), 202, ""},
      {base::Fail(UpdateRunning()), 409, "an update is running already\n"},
      {base::Fail("open /x/update.log: permission denied"), 500, "open /x/update.log: permission denied\n"},
  };
  for (const auto& c : cases) {
    Server::Operations o = ops();
    o.update = [&] { return c.result; };
    // The server of the round before was closed by its destructor, which removed the socket;
    // otherwise Serve would meet a live daemon here.
    Server server(path_, o);
    auto served = server.Serve();
    ASSERT_TRUE(served) << served.error().message();
    auto resp = ask("POST", "/update");
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST_F(ControlSocket, OneDaemonPerSocket) {
  Server first(path_, ops());
  ASSERT_TRUE(first.Serve());
  Server second(path_, ops());
  auto s = second.Serve();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), path_ + ": another lumbrantd answers there");
  // second never served, so its Close must leave the socket file of first in place.
  second.Close();
  // The first one is undisturbed.
  EXPECT_EQ(ask("GET", "/status").status, 200);
  first.Close();

  // A socket left by a daemon that died is replaced.
  {
    // The socket is bound but never listens, so a connection to it is refused. Closing the
    // descriptor at the end of the block does not unlink the file, which leaves just what a dead
    // daemon would.
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The terminating zero comes from the zeroed struct; the path must be shorter than sun_path.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    // Wide rights on the leftover make the 0600 check below prove that the socket is a new one.
    ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  }
  Server third(path_, ops());
  ASSERT_TRUE(third.Serve());
  EXPECT_EQ(base::Stat(path_)->st_mode & 0777, 0600u);
  EXPECT_EQ(ask("GET", "/status").status, 200);
  third.Close();

  // Anything else at the path is left alone.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "notes\n", 0644));
  Server fourth(path_, ops());
  auto refused = fourth.Serve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "listen unix " + path_ + ": bind: address already in use");
  // The content shows that the refused Serve neither removed nor replaced the file.
  EXPECT_EQ(*base::ReadFileLimited(path_, 100), "notes\n");
}

TEST_F(ControlSocket, Client) {
  auto none = GetStatus(path_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lumbrantd is not running");
  EXPECT_TRUE(none.error().Is(kNotRunning));
  // The long wait is never used: the POST itself fails, and RequestStop returns at once.
  auto no_stop = RequestStop(path_, 2min);
  ASSERT_FALSE(no_stop);
  EXPECT_TRUE(no_stop.error().Is(kNotRunning));

  {
    // The block's end destroys the server and so frees the path for the next part.
    Server server(path_, ops());
    ASSERT_TRUE(server.Serve());
    auto got = GetStatus(path_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, sample());
    // A daemon that never goes away.
    auto late = RequestStop(path_, 300ms);
    // The fixture's stop only counts, so the socket goes on answering until the wait is over.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "lumbrantd did not stop within 300ms");
  }

  // A daemon that stops a little after the request: success once its socket is gone.
  std::unique_ptr<Server> server;
  std::thread stopper;
  Server::Operations o = ops();
  // The closing is handed to another thread so that the request's handler can return. It reaches
  // server by reference, which is assigned before any request is sent.
  o.stop = [&] {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      server->Close();
    });
  };
  server = std::make_unique<Server>(path_, o);
  auto served = server->Serve();
  ASSERT_TRUE(served) << served.error().message();
  // With the close about 300 ms after the request, polls near 0 and 200 ms still get a status and
  // one near 400 ms finds the socket gone.
  auto stopped = RequestStop(path_, 2min);
  EXPECT_TRUE(stopped) << stopped.error().message();
  // Joined before the test leaves the scope, since destroying a joinable std::thread ends the
  // program.
  stopper.join();

  // An answer that is not a status is returned as its decoding error.
  base::http::Server garbage([](base::http::Request&, base::http::ResponseWriter& w) { (void)w.Write("hello"); });
  ASSERT_TRUE(garbage.ListenUnix(path_));
  auto bad = GetStatus(path_);
  ASSERT_FALSE(bad);
  // The socket was reached, so the failure must not pass for a daemon that is not running.
  EXPECT_FALSE(bad.error().Is(kNotRunning));
  EXPECT_EQ(bad.error().message(), "invalid character 'h' looking for beginning of value");
  garbage.Close();
}

}  // namespace
}  // namespace lumbrant::control
