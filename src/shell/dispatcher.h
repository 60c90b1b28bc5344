#pragma once
// The command handler: recognises the 35 page-facing commands by exact name; immediate ones are
// answered before it returns, task ones move whole and unread into a task that answers from a
// worker.
#include "framework/app.h"

namespace lh::shell {

// True for each of the 35 names (the call was taken over and will be answered exactly once); false
// for any other name (the call is left untouched, and the framework answers "Command {} not
// found").
bool dispatch_command(const framework::App& app, framework::Call& call);

}  // namespace lh::shell
