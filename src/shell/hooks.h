#pragma once
// Window-event, page-load and second-instance hooks. They report no failure.
#include <string>
#include <vector>

#include "framework/app.h"

namespace lh::shell {

void handle_window_event(const framework::Window& window, const framework::WindowEvent& event);
void handle_page_load(const framework::Webview& webview, const std::string& url,
                      framework::PageLoadEvent event);
void handle_second_instance(const framework::App& app, std::vector<std::string> args,
                            std::string cwd);

}  // namespace lh::shell
