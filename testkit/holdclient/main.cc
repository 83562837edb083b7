// holdclient: sends one request to a session holder and prints every frame it answers.
//
//   holdclient <socket> '<request JSON>' [input text]...
//
// Each input text is sent as a 'D' frame after the request. Prints one line per frame: "J <json>"
// or "D <length>"; then "closed". Exit status: 0 when at least one frame came, 3 when the holder
// closed the connection without answering, 1 when it could not be reached, 2 on a usage error.
#include <cstdio>
#include <string>

#include "testkit/holdclient/holdclient.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: holdclient <socket> '<request JSON>' [input]...\n");
    return 2;
  }
  auto c = testkit::holdclient::Client::Dial(argv[1]);
  if (!c) {
    std::fprintf(stderr, "holdclient: %s\n", c.error().message().c_str());
    return 1;
  }
  if (auto st = c->SendJSON(argv[2]); !st) {
    std::fprintf(stderr, "holdclient: %s\n", st.error().message().c_str());
    return 1;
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
