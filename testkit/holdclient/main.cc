// holdclient: sends one request to a session holder and prints every frame it answers.
//
//   holdclient <socket> '<request JSON>' [input text]...
//
// Each input text is sent as a 'D' frame after the request. Prints one line per frame: "J <json>"
// or "D <length>"; then "closed". Exit status: 0 when at least one frame came, 3 when the holder
// closed the connection without answering (also when it did so before the request went out), 1
// when it could not be reached, 2 on a usage error.
//
// With HOLDCLIENT_SEND_AFTER_CLOSE=1 in the environment the request is sent only once the holder
// has closed the connection (at most 10 s after connecting): the order a refused peer meets when
// the holder is quicker than the client.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testkit/holdclient/holdclient.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: holdclient <socket> '<request JSON>' [input]...\n");
    return 2;
  }
  // A holder that has already closed the connection makes a send fail; that is its answer, not
  // a reason to die of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto c = testkit::holdclient::Client::Dial(argv[1]);
  if (!c) {
    std::fprintf(stderr, "holdclient: %s\n", c.error().message().c_str());
    return 1;
  }
  if (const char* v = std::getenv("HOLDCLIENT_SEND_AFTER_CLOSE"); v != nullptr && std::string(v) == "1") {
    struct pollfd p {c->fd(), POLLRDHUP, 0};
    (void)::poll(&p, 1, 10000);
  }
  if (auto st = c->SendJSON(argv[2]); !st) {
    const auto* e = st.error().As<base::Errno>();
    if (e == nullptr || (e->value != EPIPE && e->value != ECONNRESET)) {
      std::fprintf(stderr, "holdclient: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  for (int i = 3; i < argc; ++i) (void)c->SendInput(argv[i]);
  int frames = 0;
  for (const auto& f : c->ReadAll(std::chrono::seconds(10))) {
    ++frames;
    if (f.type == 'J') {
      std::printf("J %s\n", f.payload.c_str());
    } else {
      std::printf("D %zu\n", f.payload.size());
    }
  }
  std::printf("closed\n");
  return frames > 0 ? 0 : 3;
}
