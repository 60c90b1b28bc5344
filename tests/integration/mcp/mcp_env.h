#pragma once
// The program as started by the shell (headless backend, dispatcher, the app's own site-API
// services and an in-memory credential store) whose HTTP client reaches an MCP peer on the
// loopback: https://localhost stays the origin and the certificate name; CURLOPT_CONNECT_TO sends
// it to the peer's port. Commands go through the dispatcher exactly as the page sends them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../../unit/shell/shell_fixture.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "util/json.h"

namespace lh::mcp::testing {

inline constexpr char kOrigin[] = "https://localhost";

// One answer of a page call: whether it succeeded and its JSON text (an error's sentence as a JSON
// string).
struct PageAnswer {
  bool ok = false;
  std::string json;
  // The error sentence, or the answer text when it succeeded.
  std::string text() const {
    if (ok) return json;
    auto parsed = util::parse_json(json);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : json;
  }
};

class Program {
 public:
  // `timeout_cap` shortens the client's time limit, for peers that stall.
  explicit Program(std::string connect_to,
                   std::optional<std::chrono::milliseconds> timeout_cap = std::nullopt)
      : started_(shell::testing::start()) {
    auto services = started_->app().service<site_api::Services>();
    EXPECT_TRUE(services);
    if (!services) return;
    services->transport_settings.connect_to = {std::move(connect_to)};
    services->transport_settings.timeout_cap = timeout_cap;
  }
  ~Program() { started_->app().runtime().shutdown(); }

  PageAnswer call(const std::string& command, const util::Json& arguments) {
    auto answer = started_->await(started_->backend->invoke("main", command, arguments.dump()));
    answers_.push_back(answer.json);
    return {answer.ok, answer.json};
  }
  PageAnswer store_token(const std::string& token, const std::string& workspace) {
    return call("mcp_store_token",
                {{"apiOrigin", kOrigin}, {"workspaceId", workspace}, {"token", token}});
  }
  PageAnswer verify_stored() { return call("mcp_verify_stored", {{"apiOrigin", kOrigin}}); }
  PageAnswer has_token() { return call("mcp_has_token", {{"apiOrigin", kOrigin}}); }
  PageAnswer clear_token() { return call("mcp_clear_token", {{"apiOrigin", kOrigin}}); }
  PageAnswer call_tool(const std::string& workspace, const std::string& tool,
                       const util::Json& arguments, bool confirmed) {
    return call("mcp_call_tool", {{"apiOrigin", kOrigin},
                                  {"workspaceId", workspace},
                                  {"toolName", tool},
                                  {"arguments", arguments},
                                  {"confirmed", confirmed}});
  }

  std::string service() const { return site_api::credential_service_name(kOrigin); }
  std::optional<std::string> stored_key() const {
    return started_->store->peek(service(), site_api::kMcpEntry);
  }
  void put_key(const std::string& key) {
    ASSERT_TRUE(started_->store->write(service(), site_api::kMcpEntry, key));
  }
  platform::MemoryCredentialStore& store() { return *started_->store; }
  // Every answer text the page has received so far.
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  std::unique_ptr<shell::testing::Started> started_;
  std::vector<std::string> answers_;
};

// Everything this process writes to its standard output and error while it lives, file
// descriptors included (libcurl, stray prints of any library).
class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(::fileno(file_), 1);
    ::dup2(::fileno(file_), 2);
  }
  ~OutputCapture() { finish(); }
  std::string finish() {
    if (file_) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_out_, 1);
      ::dup2(saved_err_, 2);
      ::close(saved_out_);
      ::close(saved_err_);
      std::rewind(file_);
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string text_;
};

}  // namespace lh::mcp::testing
