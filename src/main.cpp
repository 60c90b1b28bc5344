/*
 * Starts the program: with LH_WITH_GTK it passes the arguments and the current directory to
 * run_program, otherwise argc and argv to run_main.
 */
#include <filesystem>
#include <string>
#include <vector>

#ifdef LH_WITH_GTK
#include "program.h"
#else
#include "shell/run.h"
#endif

int main(int argc, char** argv) {
#ifdef LH_WITH_GTK
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return lh::program::run_program(std::move(args), std::move(cwd));
#else
  return lh::shell::run_main(argc, argv);
#endif
}
