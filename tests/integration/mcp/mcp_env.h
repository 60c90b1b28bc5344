#pragma once
// The program as started by the shell (headless backend, dispatcher, the app's own site-API
// services and an in-memory credential store) whose HTTP client reaches an MCP peer on the
// loopback: https://localhost stays the origin and the certificate name; CURLOPT_CONNECT_TO sends
// it to the peer's port. Commands go through the dispatcher exactly as the page sends them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../unit/shell/shell_fixture.h"
#include "framework/clock.h"
#include "net/http.h"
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

// libcurl with the program's own transport settings, calling a hook of the test's once an answer's
// head has arrived.
class AfterHead final : public net::Transport {
 public:
  AfterHead(net::TransportSettings settings, std::function<void()> hook)
      : inner_(std::move(settings)), hook_(std::move(hook)) {}
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(
      net::Request request) override {
    auto answer = inner_.send(std::move(request));
    if (answer) hook_();
    return answer;
  }

 private:
  net::CurlTransport inner_;
  std::function<void()> hook_;
};

class Program {
 public:
  // The client's time limits run on `limits`, which only the test moves: a peer that stalls is
  // given up on once the test moves it past the limit, and any other answer is read to its end
  // however slowly it comes.
  explicit Program(std::string connect_to) : started_(start(this)) {
    auto services = started_->app().service<site_api::Services>();
    EXPECT_TRUE(services);
    if (!services) return;
    services->transport_settings.connect_to = {std::move(connect_to)};
  }
  // From now on, `hook` runs once an answer's head has arrived (before anything else is sent).
  void after_head(std::function<void()> hook) {
    auto services = started_->app().service<site_api::Services>();
    ASSERT_TRUE(services);
    services->transport =
        std::make_shared<AfterHead>(services->transport_settings, std::move(hook));
  }
  framework::FakeClock limits;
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
  static std::unique_ptr<shell::testing::Started> start(Program* self) {
    shell::RunOptions options;
    options.site_transport_clock = [self] { return self->limits.steady_now(); };
    return shell::testing::start(std::move(options));
  }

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
