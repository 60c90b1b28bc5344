#pragma once
// The demo workspace's MCP service: /api/auth/whoami by MCP key and /api/mcp (JSON-RPC 2.0 over
// POST, without sessions) with a few demo tools, paged tool lists and plain JSON or event-stream
// answers. Tests switch its answers: statuses, oversize and invalid UTF-8 bodies, the tools, the
// page size, or a whole answer of their own.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsite/server.h"

namespace lh::devsite {

class McpDemo {
 public:
  struct Settings {
    std::string key;  // the one accepted MCP key; empty: none is accepted
    std::string workspace_id = "tenant_demo";
    std::string environment = "development";
    std::vector<std::string> capabilities = {"tools"};
  };
  enum class Answers { Json, EventStream };
  enum class BodyFault {
    None,
    AtCap,        // exactly 2,097,152 bytes, still a valid answer
    OverCap,      // 2,097,153 bytes
    InvalidUtf8,  // the answer with one byte that is no UTF-8
  };
  // Applies to the answers of one step: "whoami" or a JSON-RPC method ("initialize", ...).
  struct Fault {
    int status = 0;  // 0: the normal status
    BodyFault body = BodyFault::None;
  };
  // The whole answer to a JSON-RPC request, in place of the service's own; nothing: the usual one.
  using AnswerHook = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

  explicit McpDemo(Settings settings);

  // Two read-only tools and two that change the workspace.
  static std::vector<nlohmann::json> demo_tools();

  void set_answers(Answers answers);
  void set_fault(const std::string& step, Fault fault);
  void set_tools(std::vector<nlohmann::json> tools);
  void set_page_size(std::size_t size);  // tools per tools/list page (0: all at once)
  void set_protocol_version(std::string version);
  void set_answer_hook(AnswerHook hook);
  const Settings& settings() const { return settings_; }

  // Route handlers.
  void whoami(Exchange& ex);
  void mcp(Exchange& ex);

 private:
  bool authorized(const RecordedRequest& request) const;
  void answer(Exchange& ex, const std::string& step, const nlohmann::json& message);
  nlohmann::json handle(const nlohmann::json& request);
  nlohmann::json list_page(const nlohmann::json& params);
  nlohmann::json call(const nlohmann::json& params);

  const Settings settings_;
  mutable std::mutex mutex_;  // guards everything below; leaf lock
  Answers answers_ = Answers::Json;
  std::map<std::string, Fault> faults_;
  std::vector<nlohmann::json> tools_;
  std::size_t page_size_ = 50;
  std::string protocol_version_ = "2025-03-26";
  AnswerHook hook_;
};

// Installs both routes; later installs win over earlier ones, so a test can install its own demo.
std::shared_ptr<McpDemo> install_mcp_routes(Server& server, McpDemo::Settings settings);

}  // namespace lh::devsite
