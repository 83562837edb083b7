// Entry of dovreld.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: dovreld (not built yet)\n");
  return 2;
}
