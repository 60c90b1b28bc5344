#include "shell/dispatcher.h"

#include <memory>

#include "shell/commands.h"

namespace lh::shell {

namespace {

// Reads the arguments, runs the body and answers. No exception leaves here: a failure anywhere
// still answers the call.
void run_and_answer(const framework::App& app, const CommandSpec& spec, framework::Call& call) {
  try {
    ArgReader reader(app, call, spec.stream_key);
    auto result = spec.read_and_run(reader);
    if (!result) {
      call.responder.reject_message(result.error());
      return;
    }
    std::string json;
    try {
      json = result->dump();
    } catch (const std::exception& e) {
      call.responder.reject_message(e.what());
      return;
    }
    call.responder.resolve(std::move(json));
  } catch (const std::exception& e) {
    call.responder.reject_message(e.what());
  } catch (...) {
    call.responder.reject_message("The command failed.");
  }
}

}  // namespace

bool dispatch_command(const framework::App& app, framework::Call& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  if (spec->mode == RunMode::Immediate) {
    framework::Call owned = std::move(call);
    run_and_answer(app, *spec, owned);
    return true;
  }
  auto owned = std::make_shared<framework::Call>(std::move(call));
  // Past the runtime's bound for page work the call waits its turn; an exit, or the end of the
  // document that made it, drops it unstarted.
  (void)app.runtime().spawn_for_page(
      app.page_work(owned->webview_label),
      [app, spec, owned](std::stop_token) { run_and_answer(app, *spec, *owned); });
  return true;
}

}  // namespace lh::shell
