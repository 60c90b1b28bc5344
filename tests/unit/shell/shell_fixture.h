#pragma once
// Starts the shell on the headless backend, with the loop under the test's control.
#include <memory>
#include <string>
#include <vector>

#include "framework/headless/headless_backend.h"
#include "shell/run.h"
#include "util/json.h"

namespace lh::shell::testing {

struct Started {
  std::shared_ptr<framework::headless::HeadlessBackend> backend;
  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>();
  std::vector<std::string> fatal_lines;
  RunOutcome outcome;

  framework::App& app() { return *outcome.app; }

  // Answer of a call, pumping the main queue until it arrives.
  framework::headless::Answer await(std::uint32_t callback) {
    backend->run_until([&] { return backend->answer(callback).has_value(); });
    auto answer = backend->answer(callback);
    return answer ? *answer : framework::headless::Answer{false, "<no answer>"};
  }
  // What a call whose document has gone would have been answered (the page never hears it).
  framework::headless::Answer await_dropped(std::uint32_t callback) {
    backend->run_until([&] { return backend->dropped_answer(callback).has_value(); });
    auto answer = backend->dropped_answer(callback);
    return answer ? *answer : framework::headless::Answer{false, "<no answer>"};
  }
  // A call's answer text (a JSON string's content for errors).
  std::string call(const std::string& label, const std::string& command,
                   const std::string& payload) {
    return await(backend->invoke(label, command, payload)).json;
  }
};

inline std::unique_ptr<Started> start(
    RunOptions options = {}, framework::headless::HeadlessBackend::Options backend_options = {}) {
  auto s = std::make_unique<Started>();
  s->backend = std::make_shared<framework::headless::HeadlessBackend>(backend_options);
  options.backend = s->backend;
  if (!options.credential_store) options.credential_store = s->store;
  if (!options.clock) options.clock = s->clock;
  if (!options.getenv) options.getenv = [](const char*) { return std::optional<std::string>(); };
  if (options.args.empty()) options.args = {"/usr/bin/lanternhook-desktop"};
  options.error_sink = [raw = s.get()](std::string_view line) {
    raw->fatal_lines.emplace_back(line);
  };
  s->outcome = run(std::move(options));
  return s;
}

// JSON text of an error sentence as the page receives it.
inline std::string err(const std::string& text) {
  return util::json_string(text);
}

}  // namespace lh::shell::testing
