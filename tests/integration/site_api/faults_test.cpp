#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "framework/clock.h"
#include "site_api/answer.h"
#include "site_api/page_api.h"
#include "site_env.h"

namespace lh::site_api {
namespace {

using testing::kPastTheLimit;
using testing::SiteEnv;

enum class Fault {
  Ok,
  ResetBeforeHead,
  ResetInBody,
  Truncated,
  Oversize,
  SlowHead,
  SlowBody,
  GarbageHead,
  GarbageBody,
  BadChunk,
  ServerError
};
constexpr int kFaultKinds = 11;

// What the page must see for each fault: a sentence, or an ApiResult with this status.
struct Expected {
  std::optional<std::string> sentence;
  int status = 0;
};

Expected expected_for(Fault f) {
  switch (f) {
    case Fault::Ok:
      return {std::nullopt, 200};
    case Fault::ResetBeforeHead:
    case Fault::SlowHead:
    case Fault::GarbageHead:
      return {"CRM service is unavailable"};
    case Fault::ResetInBody:
    case Fault::Truncated:
    case Fault::SlowBody:
    case Fault::BadChunk:
      return {kUnreadable};
    case Fault::Oversize:
      return {kTooLarge};
    case Fault::GarbageBody:
      return {std::nullopt, 200};
    case Fault::ServerError:
      return {std::nullopt, 503};
  }
  return {};
}

// One request's time: its time limit runs on a clock of its own that only the site's script moves,
// and the client side says when the answer's head has reached it.
struct RequestTime {
  framework::FakeClock clock;
  devsite::Latch head_arrived;
};

// What the site sends for each fault. Its outcome follows from the bytes alone: a stalled answer
// ends because the script moves the request's clock past its limit (once the head is in, for a
// stall in the body), and every other answer is read to its end however slowly it moves, since
// its clock stands still.
void play(Fault f, devsite::Exchange& ex, RequestTime& time) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  switch (f) {
    case Fault::Ok:
      ex.respond_json(200, R"({"ok":true,"data":{"n":1}})");
      break;
    case Fault::ResetBeforeHead:
      ex.reset();
      break;
    case Fault::ResetInBody:
      ex.write(head + "Content-Length: 500\r\n\r\n{\"ok\":tr");
      // A reset drops data the peer has not read yet: the head must have arrived first.
      if (ex.wait(time.head_arrived)) ex.reset();
      break;
    case Fault::Truncated:
      ex.write(head + "Content-Length: 500\r\n\r\n{\"ok\":tr");
      break;
    case Fault::Oversize: {
      ex.write(head + "Transfer-Encoding: chunked\r\n\r\n");
      std::string piece(65536, 'x');
      char len[16];
      std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
      for (int i = 0; i < 33; ++i)
        if (!ex.write(len + piece + "\r\n")) return;
      ex.write("0\r\n\r\n");
      break;
    }
    case Fault::SlowHead:
      time.clock.advance(kPastTheLimit);
      ex.hold();
      break;
    case Fault::SlowBody:
      ex.write(head + "Content-Length: 100\r\n\r\n{");
      if (!ex.wait(time.head_arrived)) return;
      time.clock.advance(kPastTheLimit);
      ex.hold();
      break;
    case Fault::GarbageHead:
      ex.write("\x16\x03garbage that is no answer\r\n\r\n");
      break;
    case Fault::GarbageBody:
      ex.respond(200, {}, std::string("\x00\xff{{garbage", 11));
      break;
    case Fault::BadChunk:
      ex.write(head + "Transfer-Encoding: chunked\r\n\r\nnothex\r\n");
      break;
    case Fault::ServerError:
      ex.respond(503, {{"Content-Type", "text/html"}, {"Retry-After", "5"}}, "<h1>down</h1>");
      break;
  }
}

// The index a fault request names last in its path.
std::size_t request_index(std::string_view target) {
  std::size_t i = 0;
  const std::string_view digits = target.substr(target.rfind('/') + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), i);
  return i;
}

// libcurl's transport with each request's limits on that request's own clock; it releases the
// request's head_arrived once the answer's head is in.
class ClockPerRequest final : public net::Transport {
 public:
  ClockPerRequest(net::TransportSettings settings, std::deque<RequestTime>& times)
      : settings_(std::move(settings)), times_(times) {}
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(
      net::Request request) override {
    RequestTime& time = times_.at(request_index(request.url));
    net::TransportSettings settings = settings_;
    settings.clock = [&clock = time.clock] { return clock.steady_now(); };
    auto answer = net::CurlTransport(std::move(settings)).send(std::move(request));
    if (answer) time.head_arrived.release();
    return answer;
  }

 private:
  const net::TransportSettings settings_;
  std::deque<RequestTime>& times_;
};

// The seed of the random faults: LH_FAULT_SEED when it is given (to replay a failing run), else a
// new one. Printed either way, so that every run can be replayed.
unsigned fault_seed() {
  unsigned seed = 0;
  const char* given = std::getenv("LH_FAULT_SEED");
  const std::string_view text = given ? given : "";
  if (text.empty()) {
    seed = std::random_device{}();
  } else if (auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
             error != std::errc() || end != text.data() + text.size()) {
    ADD_FAILURE() << "LH_FAULT_SEED is not a seed: " << text;
  }
  std::cout << "Fault seed " << seed << " (replay with LH_FAULT_SEED=" << seed << ")" << std::endl;
  return seed;
}

TEST(FaultInjection, TheSeedIsPrintedAndAGivenOneIsReplayed) {
  const char* before = std::getenv("LH_FAULT_SEED");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  setenv("LH_FAULT_SEED", "4242", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fault_seed(), 4242u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Fault seed 4242 (replay with LH_FAULT_SEED=4242)\n");
  unsetenv("LH_FAULT_SEED");
  ::testing::internal::CaptureStdout();
  const unsigned drawn = fault_seed();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Fault seed " + std::to_string(drawn) +
                " (replay with LH_FAULT_SEED=" + std::to_string(drawn) + ")\n");
  if (saved) setenv("LH_FAULT_SEED", saved->c_str(), 1);
}

TEST(FaultInjection, TwoHundredRandomFaultsGiveTheRightSentenceAndKeepTheSession) {
  SiteEnv env;
  env.put_session("keep.sig");
  const unsigned seed = fault_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (replay with LH_FAULT_SEED=" + std::to_string(seed) + ")");
  std::mt19937 rng(seed);
  std::vector<Fault> faults(200);
  for (auto& f : faults) f = Fault(std::uniform_int_distribution<int>(0, kFaultKinds - 1)(rng));
  std::deque<RequestTime> times(faults.size());
  net::TransportSettings settings;
  settings.ca_bundle = net::default_ca_bundle();
  settings.connect_to = {env.server.connect_to()};
  env.services.transport = std::make_shared<ClockPerRequest>(std::move(settings), times);
  // Each request names its fault in the path, so parallel requests cannot mix them up.
  env.server.fallback([&](devsite::Exchange& ex) {
    const std::size_t i = request_index(ex.request().path());
    play(faults.at(i), ex, times.at(i));
  });

  std::vector<std::string> mismatches(faults.size());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = std::size_t(w); i < faults.size(); i += 4) {
        auto r = api_request(env.services, ApiRequestArgs{"https://localhost", "GET",
                                                          "/api/fault/" + std::to_string(i)});
        Expected want = expected_for(faults[i]);
        std::string got = r ? "status " + (*r)["status"].dump() : r.error();
        std::string expect =
            want.sentence ? *want.sentence : "status " + std::to_string(want.status);
        if (got != expect)
          mismatches[i] = "request " + std::to_string(i) + " fault " +
                          std::to_string(int(faults[i])) + ": got '" + got + "'";
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& m : mismatches) EXPECT_TRUE(m.empty()) << m;
  EXPECT_EQ(env.stored(), "keep.sig");
  EXPECT_EQ(env.server.requests().size(), faults.size());
  // A handler may still be serving a request its client gave up on: it reads `faults` and `times`.
  env.server.stop();
}

}  // namespace
}  // namespace lh::site_api
