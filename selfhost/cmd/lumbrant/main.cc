// Entry of lumbrant.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: lumbrant (not built yet)\n");
  return 2;
}
