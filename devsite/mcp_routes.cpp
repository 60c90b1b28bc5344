/*
 * Serves a demo MCP endpoint and its whoami check, with switches that let tests change what comes
 * back. A request to /api/mcp passes the method and key checks in mcp, is parsed as JSON-RPC and
 * goes to handle, which returns either a test hook's own answer or the result of initialize,
 * list_page or call. answer then applies any fault recorded for that step and frames the message
 * as plain JSON or as one event-stream event. The setters and the handlers share the answer mode,
 * faults, tools, page size, protocol version and hook under one mutex, and copy out what they need
 * before doing the rest of the work.
 */
#include "devsite/mcp_routes.h"

#include <openssl/crypto.h>

#include "devsite/site_routes.h"

namespace lh::devsite {

namespace {

// The body size that AtCap answers are padded to; OverCap pads to one byte more.
constexpr std::size_t kAnswerCap = 2'097'152;

nlohmann::json text_content(const std::string& text) {
  return nlohmann::json::array({{{"type", "text"}, {"text", text}}});
}

nlohmann::json rpc_error(const nlohmann::json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// EventStream wraps the message as a single event whose data line holds all of the JSON, which
// works because dump() without indentation writes one line.
std::string frame(McpDemo::Answers answers, const std::string& json) {
  if (answers == McpDemo::Answers::Json) return json;
  return ": answer\nid: 1\nevent: message\ndata: " + json + "\n\n";
}

// The answer's text with a "_pad" member grown until the whole body has `total` bytes.
std::string padded(McpDemo::Answers answers, nlohmann::json message, std::size_t total) {
  if (!message.is_object()) message = {{"value", message}};
  message["_pad"] = "";
  // Measures the frame with an empty pad first; 'x' needs no escaping, so each pad character adds
  // exactly one byte. Example: a base of 300 and a total of 2,097,152 give a pad of 2,096,852 and
  // a body of exactly 2,097,152 bytes; a base already above the total leaves the pad empty.
  const std::size_t base = frame(answers, message.dump()).size();
  message["_pad"] = std::string(total > base ? total - base : 0, 'x');
  return frame(answers, message.dump());
}

}  // namespace

McpDemo::McpDemo(Settings settings) : settings_(std::move(settings)), tools_(demo_tools()) {}

std::vector<nlohmann::json> McpDemo::demo_tools() {
  auto schema = [](nlohmann::json properties, nlohmann::json required) {
    return nlohmann::json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", std::move(required)}};
  };
  return {
      {{"name", "list_tasks"},
       {"description", "Lists the open tasks of the workspace."},
       {"inputSchema", schema(nlohmann::json::object(), nlohmann::json::array())},
       {"annotations", {{"readOnlyHint", true}}}},
      {{"name", "find_contact"},
       {"description", "Finds contacts by name or e-mail address."},
       {"inputSchema", schema({{"query", {{"type", "string"}}}}, {"query"})},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {{"name", "create_task"},
       {"description", "Creates a task in the workspace."},
       {"inputSchema",
        schema({{"title", {{"type", "string"}}}, {"due", {{"type", "string"}}}}, {"title"})},
       {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}}}},
      {{"name", "archive_contact"},
       {"description", "Archives a contact."},
       {"inputSchema", schema({{"contactId", {{"type", "string"}}}}, {"contactId"})}},
  };
}

void McpDemo::set_answers(Answers answers) {
  std::lock_guard lock(mutex_);
  answers_ = answers;
}

void McpDemo::set_fault(const std::string& step, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[step] = fault;
}

void McpDemo::set_tools(std::vector<nlohmann::json> tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
}

void McpDemo::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

void McpDemo::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
}

void McpDemo::set_answer_hook(AnswerHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// An empty configured key rejects every caller. Lengths are compared first because CRYPTO_memcmp
// compares a fixed count of bytes, and its time does not depend on where they differ.
bool McpDemo::authorized(const RecordedRequest& request) const {
  auto key = request_bearer(request);
  return key && !settings_.key.empty() && key->size() == settings_.key.size() &&
         CRYPTO_memcmp(key->data(), settings_.key.data(), key->size()) == 0;
}

void McpDemo::answer(Exchange& ex, const std::string& step, const nlohmann::json& message) {
  Fault fault;
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    answers = answers_;
    if (auto it = faults_.find(step); it != faults_.end()) fault = it->second;
  }
  // A status fault replaces the whole answer with a fixed body and ignores any body fault; 3xx
  // statuses get a Location header and 429 gets a Retry-After so clients have those headers to act
  // on.
  if (fault.status != 0) {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (fault.status >= 300 && fault.status < 400) headers.push_back({"Location", "/elsewhere"});
    if (fault.status == 429) headers.push_back({"Retry-After", "5"});
    ex.respond(fault.status, headers, R"({"error":"switched"})");
    return;
  }
  std::string body;
  switch (fault.body) {
    case BodyFault::None:
      body = frame(answers, message.dump());
      break;
    case BodyFault::AtCap:
      body = padded(answers, message, kAnswerCap);
      break;
    case BodyFault::OverCap:
      body = padded(answers, message, kAnswerCap + 1);
      break;
    case BodyFault::InvalidUtf8: {
      nlohmann::json marked = message.is_object() ? message : nlohmann::json{{"value", message}};
      // nlohmann's dump throws on invalid UTF-8 by default, so an ASCII placeholder is serialized
      // and then swapped for the byte 0xff.
      marked["_pad"] = "@@";
      body = frame(answers, marked.dump());
      body.replace(body.find("@@"), 2, "\xff");
      break;
    }
  }
  const char* type = answers == Answers::Json ? "application/json" : "text/event-stream";
  ex.respond(200, {{"Content-Type", type}, {"Cache-Control", "no-cache"}}, body);
}

void McpDemo::whoami(Exchange& ex) {
  if (!authorized(ex.request())) {
    ex.respond_json(401,
                    R"({"ok":false,"error":{"code":"unauthenticated","message":"Unknown key"}})");
    return;
  }
  // Goes through answer under the step "whoami", so faults and the event-stream mode apply here
  // too.
  answer(ex, "whoami",
         {{"ok", true},
          {"data",
           {{"organizationId", settings_.workspace_id},
            {"environment", settings_.environment},
            {"capabilities", settings_.capabilities}}}});
}

void McpDemo::mcp(Exchange& ex) {
  // The route is registered for any method, so requests other than POST are turned away here with
  // 405.
  if (ex.request().method != "POST") {
    ex.respond(405, {{"Allow", "POST"}}, "");
    return;
  }
  if (!authorized(ex.request())) {
    ex.respond_json(401, R"({"error":"invalid_token"})",
                    {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}});
    return;
  }
  auto request = nlohmann::json::parse(ex.request().body, nullptr, false);
  // Unparseable JSON, a non-object and an object without "method" all get the parse-error code
  // with a null id.
  if (request.is_discarded() || !request.is_object() || !request.contains("method")) {
    ex.respond_json(400, rpc_error(nullptr, -32700, "Parse error").dump());
    return;
  }
  if (!request.contains("id")) {  // a notification: nothing to answer
    ex.respond(202, {}, "");
    return;
  }
  // The method name also serves as the fault step; a method that is not a string gives an empty
  // step and, in handle, Method not found.
  const std::string method =
      request["method"].is_string() ? request["method"].get<std::string>() : "";
  nlohmann::json message;
  // Any exception from handle, such as one from a hook, a bad cursor or a non-string title,
  // becomes a 500 with -32603, and that answer skips the fault table.
  try {
    message = handle(request);
  } catch (const std::exception&) {
    ex.respond_json(500, rpc_error(request["id"], -32603, "Internal error").dump());
    return;
  }
  answer(ex, method, message);
}

nlohmann::json McpDemo::handle(const nlohmann::json& request) {
  AnswerHook hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied out and called without the lock, so a hook may call the setters without
    // deadlocking on the non-recursive mutex.
    hook = hook_;
  }
  if (hook)
    if (auto own = hook(request)) return *own;
  const nlohmann::json& id = request["id"];
  const std::string method =
      request["method"].is_string() ? request["method"].get<std::string>() : "";
  const nlohmann::json params = request.value("params", nlohmann::json::object());
  nlohmann::json result;
  if (method == "initialize") {
    std::lock_guard lock(mutex_);
    result = {{"protocolVersion", protocol_version_},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "lanternhook-devsite"}, {"version", "0.2.5"}}}};
  } else if (method == "tools/list") {
    result = list_page(params);
  } else if (method == "tools/call") {
    result = call(params);
    // call marks an unknown tool with an "error" member, which becomes an invalid-params error
    // here.
    if (result.contains("error")) return rpc_error(id, -32602, result["error"].get<std::string>());
  } else {
    return rpc_error(id, -32601, "Method not found");
  }
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

nlohmann::json McpDemo::list_page(const nlohmann::json& params) {
  std::lock_guard lock(mutex_);
  std::size_t offset = 0;
  if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
    const std::string cursor = params["cursor"];
    // A cursor "page-N" starts at N; any other string starts past the end and yields an empty
    // page. The prefix followed by no number makes stoul throw, which mcp answers with 500.
    offset = cursor.rfind("page-", 0) == 0 ? std::stoul(cursor.substr(5)) : tools_.size();
  }
  offset = std::min(offset, tools_.size());
  // Example: four tools and a page size of 3 give tools 0 to 2 with nextCursor "page-3", then tool
  // 3 with no cursor; a size of 0 returns all four at once.
  const std::size_t size = page_size_ == 0 ? tools_.size() : page_size_;
  const std::size_t end = std::min(tools_.size(), offset + size);
  nlohmann::json page = nlohmann::json::array();
  for (std::size_t i = offset; i < end; ++i) page.push_back(tools_[i]);
  nlohmann::json result = {{"tools", page}};
  if (end < tools_.size()) result["nextCursor"] = "page-" + std::to_string(end);
  return result;
}

nlohmann::json McpDemo::call(const nlohmann::json& params) {
  const std::string name =
      params.is_object() && params.contains("name") && params["name"].is_string()
          ? params["name"].get<std::string>()
          : "";
  const nlohmann::json arguments = params.is_object()
                                       ? params.value("arguments", nlohmann::json::object())
                                       : nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    // Only tools currently in the list can be called, so set_tools also changes what tools/call
    // accepts.
    bool listed = false;
    for (const auto& t : tools_)
      if (t.value("name", "") == name) listed = true;
    if (!listed) return {{"error", "Unknown tool: " + name}};
  }
  std::string text = "Ran " + name + ".";
  if (name == "list_tasks") text = "2 open tasks.";
  if (name == "create_task" && arguments.is_object())
    text = "Created the task \"" + arguments.value("title", "") + "\".";
  return {{"content", text_content(text)},
          {"structuredContent", {{"tool", name}, {"arguments", arguments}}},
          {"isError", false}};
}

std::shared_ptr<McpDemo> install_mcp_routes(Server& server, McpDemo::Settings settings) {
  // Both lambdas hold the shared pointer, so the demo lives as long as its routes while the caller
  // can still adjust it.
  auto demo = std::make_shared<McpDemo>(std::move(settings));
  server.route("GET", "/api/auth/whoami", [demo](Exchange& ex) { demo->whoami(ex); });
  server.route("*", "/api/mcp", [demo](Exchange& ex) { demo->mcp(ex); });
  return demo;
}

}  // namespace lh::devsite
