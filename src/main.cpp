#include "shell/run.h"

int main(int argc, char** argv) {
  return lh::shell::run_main(argc, argv);
}
