// Entry of lumbrantd.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: lumbrantd (not built yet)\n");
  return 2;
}
