#pragma once
// Window and cookie work waits for the main thread, so it runs on the runtime's pool for blocking
// work. The application is held weakly: a queued task never keeps it alive, and runs only while
// it still exists.
#include <memory>
#include <stop_token>
#include <utility>

#include "framework/app.h"

namespace lh::site_host {

template <class F>
void on_blocking_pool(const framework::App& app, F fn) {
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking([weak, fn = std::move(fn)](std::stop_token) {
    if (auto core = weak.lock()) fn(framework::App(core));
  });
}

}  // namespace lh::site_host
