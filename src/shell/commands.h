#pragma once
// The command table: each of the 35 page-facing commands with how it runs and the reader that takes
// its arguments in order and calls its body (command_bodies.h).
#include <span>
#include <string_view>

#include "shell/args.h"
#include "shell/command_bodies.h"

namespace lh::shell {

enum class RunMode { Immediate, Task };

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  // The argument streamed into bytes without a JSON DOM ("bytes"), or empty.
  std::string_view stream_key;
  bodies::Body (*read_and_run)(ArgReader&);
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup.
const CommandSpec* find_command(std::string_view name);

}  // namespace lh::shell
