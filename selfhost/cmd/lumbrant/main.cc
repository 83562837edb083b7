// Entry of lumbrant, the installer and manager of an instance.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "selfhost/cmd/lumbrant/frame.h"

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the process,
  // so commands can still finish or report an error.
  signal(SIGPIPE, SIG_IGN);
  lumbrant::cli::App app{.out = &std::cout,
                         .err = &std::cerr,
                         .env = lumbrant::product::Environ::Current(),
                         .program = lumbrant::product::ProgramPath(),
                         .release_keys = lumbrant::sign::Keys()};
  return lumbrant::cli::Main(app, std::vector<std::string>(argv + 1, argv + argc));
}
