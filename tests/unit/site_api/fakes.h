/*
 * Test doubles for the site-API code. FakeTransport records every net::Request it is given and
 * answers with a FakeResponse built from its `next` FakeAnswer. Env wires that transport, an
 * in-memory credential store, session locks and a fake clock into one Services value, and counts
 * calls to the two origin hooks. Tests set `next` before sending and read `sent` under `mutex`
 * afterwards.
 */
#pragma once
// A recording transport and a Services fixture over in-memory fakes.
#include <deque>
#include <mutex>

#include "framework/clock.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/services.h"
#include "site_api/session.h"

namespace lh::site_api::testing {

// The default answer is a 200 JSON reply whose body {"ok":true} arrives as one chunk.
struct FakeAnswer {
  int status = 200;
  net::Headers headers{{"Content-Type", "application/json"}};
  std::vector<std::string> chunks{R"({"ok":true})"};
  bool break_off = false;  // the body fails after the chunks
  bool no_head = false;    // the send itself fails
};

class FakeResponse final : public net::Response {
 public:
  explicit FakeResponse(FakeAnswer a) : a_(std::move(a)) {}
  int status() const override { return a_.status; }
  const net::Headers& headers() const override { return a_.headers; }
  // Hands out the chunks in order. After the last one it returns a read error if break_off is set,
  // and otherwise an empty optional to mark the end. reads counts every call, the final one
  // included.
  std::expected<std::optional<std::string>, net::TransportError> next_chunk() override {
    ++reads;
    if (next_ < a_.chunks.size()) return std::optional<std::string>(a_.chunks[next_++]);
    if (a_.break_off) return std::unexpected(net::TransportError::Read);
    return std::optional<std::string>{};
  }
  int reads = 0;

 private:
  FakeAnswer a_;
  std::size_t next_ = 0;
};

class FakeTransport final : public net::Transport {
 public:
  // The request is recorded and on_send runs before the no_head check, so a failed send still
  // shows in sent. Each call copies next, so later changes to next affect only later sends.
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    std::lock_guard lock(mutex);
    sent.push_back(r);
    if (on_send) on_send(r);
    if (next.no_head) return std::unexpected(net::TransportError::Send);
    return std::make_unique<FakeResponse>(next);
  }
  std::mutex mutex;
  std::vector<net::Request> sent;
  FakeAnswer next;
  std::function<void(const net::Request&)> on_send;
};

struct Env {
  platform::MemoryCredentialStore store;
  SessionLocks locks;
  framework::FakeClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Members initialise in declaration order, and services is built from store, locks and clock, so
  // those must stay declared above it.
  Services services{.store = store, .locks = locks, .clock = clock};
  int streams_stopped = 0;
  int uploads_forgotten = 0;

  Env() {
    services.transport = transport;
    services.stop_origin_streams = [this](const std::string&) { ++streams_stopped; };
    services.forget_origin_board_uploads = [this](const std::string&) { ++uploads_forgotten; };
  }
  std::string service() const { return credential_service_name(services.origin); }
  void put_session(const std::string& v) { (void)store.write(service(), "em_session", v); }
  std::optional<std::string> stored() const { return store.peek(service(), "em_session"); }
};

}  // namespace lh::site_api::testing
