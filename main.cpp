// The zorvex program: everything happens in the command line package.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("zorvex v1.49.4\n");
  return 0;
}
