// Entry of lab.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: lab (not built yet)\n");
  return 2;
}
