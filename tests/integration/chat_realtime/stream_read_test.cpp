// Streaming reads of the network layer against a scripted site: the bound between reads, the
// bound on the answer head and the stop request, each in the wait where it matters. Every route
// says nothing more until the client hangs up, so only a bound or the stop can end the exchange;
// the bounds run on a clock that stands until the test lets it run.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "../support/stepping_clock.h"
#include "devsite/server.h"
#include "net/http.h"

namespace lh {
namespace {

using namespace std::chrono_literals;

constexpr char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";

struct Site {
  test_support::SteppingClock limits;
  devsite::Server server;

  Site() {
    server.route("GET", "/slow-body", [](devsite::Exchange& ex) {
      ex.write(kHead);
      ex.write("6\r\nfirst\n\r\n");
      ex.hold();
    });
    server.route("GET", "/slow-head", [](devsite::Exchange& ex) { ex.hold(); });
    EXPECT_TRUE(server.start());
  }
  net::CurlTransport transport() {
    net::TransportSettings settings{net::default_ca_bundle(), {server.connect_to()}};
    settings.clock = limits.for_transport();
    return net::CurlTransport(std::move(settings));
  }
  // Until the site has received `n` requests (a bound made for loaded machines).
  bool received(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (server.requests().size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static net::Request get(const std::string& path) {
    net::Request r;
    r.method = "GET";
    r.url = "https://localhost" + path;
    r.timeout = 60s;
    return r;
  }
};

// The read bound passes at each look once the clock runs, the total (60 s) only after 200 looks:
// the read bound is what ends these waits.
TEST(StreamingRead, TheReadBoundEndsASilentBody) {
  Site site;
  auto t = site.transport();
  auto r = Site::get("/slow-body");
  r.read_timeout = 300ms;
  r.connect_timeout = 60s;
  auto answer = t.send(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)->status(), 200);
  auto first = (*answer)->next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first\n");
  site.limits.run(300ms);
  auto second = (*answer)->next_chunk();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), net::TransportError::Read);
}

TEST(StreamingRead, TheReadBoundEndsTheWaitForTheHead) {
  Site site;
  auto t = site.transport();
  auto r = Site::get("/slow-head");
  r.read_timeout = 300ms;
  auto sender = std::async(std::launch::async, [&] { return t.send(r); });
  ASSERT_TRUE(site.received(1));
  site.limits.run(300ms);
  auto answer = sender.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), net::TransportError::Send);
}

TEST(StreamingRead, AStopRequestEndsEveryWait) {
  Site site;
  auto t = site.transport();
  {
    // Waiting for the body, from another thread.
    std::stop_source stop;
    auto r = Site::get("/slow-body");
    r.stop = stop.get_token();
    auto answer = t.send(r);
    ASSERT_TRUE(answer);
    std::promise<void> read_first;
    auto reader = std::async(std::launch::async, [&] {
      auto first = (*answer)->next_chunk();
      EXPECT_TRUE(first && *first);
      read_first.set_value();
      return (*answer)->next_chunk();
    });
    read_first.get_future().wait();
    stop.request_stop();
    auto second = reader.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), net::TransportError::Aborted);
  }
  {
    // Waiting for the head.
    std::stop_source stop;
    auto r = Site::get("/slow-head");
    r.stop = stop.get_token();
    auto sender = std::async(std::launch::async, [&] { return t.send(r); });
    ASSERT_TRUE(site.received(2));
    stop.request_stop();
    auto answer = sender.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), net::TransportError::Aborted);
  }
  {
    // Already stopped: nothing is sent.
    std::stop_source stop;
    stop.request_stop();
    auto r = Site::get("/slow-head");
    r.stop = stop.get_token();
    auto answer = t.send(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), net::TransportError::Aborted);
    EXPECT_EQ(site.server.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace lh
