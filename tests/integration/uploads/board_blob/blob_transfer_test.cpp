#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "blob_env.h"
#include "uploads/board/blob_requests.h"
#include "uploads/board/blob_transfer.h"
#include "util/json.h"

namespace lh::board_upload::testing {
namespace {

const std::string kFailed =
    "The original Board upload could not be confirmed. Review it before another upload.";
const std::string kPathname = "att/t_1/2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e-Q3-plan.pdf";
const std::string kPathQuery =
    "pathname=att%2Ft_1%2F2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e-Q3-plan.pdf";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The request as a line: method, target, action and part number.
std::string line_of(const devsite::RecordedRequest& r) {
  std::string out = r.method + " " + r.target;
  if (auto* a = r.header("x-mpu-action")) out += " " + *a;
  if (auto* n = r.header("x-mpu-part-number")) out += " #" + *n;
  out += " " + std::to_string(r.body.size());
  return out;
}

// Runs a transfer and gives the requests and the checks in the order they happened.
struct Run {
  std::expected<void, std::string> result;
  std::vector<std::string> order;
};

Run transfer(BlobEnv& env, const std::vector<std::uint8_t>& bytes,
             std::function<std::expected<void, std::string>(int)> part_check = {},
             std::function<std::expected<void, std::string>(int)> guard = {}) {
  std::vector<std::pair<std::size_t, std::string>> checks;  // requests seen so far, name
  int guards = 0, parts = 0;
  BlobTransferChecks c{[&]() -> std::expected<void, std::string> {
                         checks.emplace_back(env.server.requests().size(), "guard");
                         return guard ? guard(++guards) : std::expected<void, std::string>{};
                       },
                       [&]() -> std::expected<void, std::string> {
                         checks.emplace_back(env.server.requests().size(), "checks");
                         return part_check ? part_check(++parts)
                                           : std::expected<void, std::string>{};
                       }};
  Run run;
  run.result = send_to_blob_storage("vercel_blob_client_store1_token", "store1",
                                    {kPathname, "application/pdf", bytes}, env.network, c);
  auto requests = env.server.requests();
  std::size_t next = 0;
  for (std::size_t i = 0; i <= requests.size(); ++i) {
    while (next < checks.size() && checks[next].first == i)
      run.order.push_back(checks[next++].second);
    if (i < requests.size()) run.order.push_back(line_of(requests[i]));
  }
  return run;
}

TEST(BlobTransfer, RequestOrderBySize) {
  const std::string single = "PUT /api/blob/?" + kPathQuery;
  const std::string mpu = "POST /api/blob/mpu?" + kPathQuery;
  struct Case {
    std::size_t size;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases{
      {5'242'879, {"guard", single + " 5242879"}},
      {5'242'880,
       {"guard", mpu + " create 0", "checks", "guard", mpu + " upload #1 5242880", "checks",
        "guard", mpu + " complete 44"}},
      {8'388'609,
       {"guard", mpu + " create 0", "checks", "guard", mpu + " upload #1 8388608", "checks",
        "guard", mpu + " upload #2 1", "checks", "guard", mpu + " complete 87"}},
      {26'214'400,
       {"guard", mpu + " create 0", "checks", "guard", mpu + " upload #1 8388608", "checks",
        "guard", mpu + " upload #2 8388608", "checks", "guard", mpu + " upload #3 8388608",
        "checks", "guard", mpu + " upload #4 1048576", "checks", "guard", mpu + " complete 173"}},
  };
  for (const auto& c : cases) {
    BlobEnv env;
    auto bytes = file_of(c.size);
    auto run = transfer(env, bytes);
    ASSERT_TRUE(run.result) << c.size << ": " << run.result.error();
    EXPECT_EQ(run.order, c.order) << c.size;
    auto stored = env.blob->object(kPathname);
    ASSERT_TRUE(stored) << c.size;
    EXPECT_TRUE(*stored == std::string(bytes.begin(), bytes.end())) << c.size;
    // One lookup of the host per transfer, and every connection to the tested address.
    EXPECT_EQ(env.looked_up(), std::vector<std::string>{"localhost:443"});
    EXPECT_FALSE(env.connected().empty());
    for (const auto& a : env.connected()) EXPECT_EQ(a, "192.1.2.3");
  }
}

TEST(BlobTransfer, HeadersOfEveryRequest) {
  BlobEnv env;
  auto run = transfer(env, file_of(8'388'609));
  ASSERT_TRUE(run.result) << run.result.error();
  auto single_env = std::make_unique<BlobEnv>();
  ASSERT_TRUE(transfer(*single_env, file_of(10)).result);
  auto requests = single_env->server.requests();
  for (const auto& r : env.server.requests()) requests.push_back(r);
  ASSERT_EQ(requests.size(), 5u);

  const std::vector<std::pair<std::string, std::string>> blob{
      {"authorization", "Bearer vercel_blob_client_store1_token"},
      {"x-vercel-blob-store-id", "store1"},
      {"x-api-version", "12"},
      {"x-vercel-blob-access", "private"},
      {"x-content-type", "application/pdf"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> more, std::string length) {
    std::vector<std::pair<std::string, std::string>> out{{"host", "localhost"}};
    out.insert(out.end(), blob.begin(), blob.end());
    out.insert(out.end(), more.begin(), more.end());
    out.emplace_back("content-length", length);
    return out;
  };
  const std::string key = encode_multipart_key(kPathname);
  const std::vector<std::vector<std::pair<std::string, std::string>>> want{
      with({}, "10"),
      with({{"x-mpu-action", "create"}}, "0"),
      with({{"x-mpu-action", "upload"},
            {"x-mpu-upload-id", "mpu-1"},
            {"x-mpu-key", key},
            {"x-mpu-part-number", "1"}},
           "8388608"),
      with({{"x-mpu-action", "upload"},
            {"x-mpu-upload-id", "mpu-1"},
            {"x-mpu-key", key},
            {"x-mpu-part-number", "2"}},
           "1"),
      with({{"x-mpu-action", "complete"},
            {"x-mpu-upload-id", "mpu-1"},
            {"x-mpu-key", key},
            {"content-type", "application/json"}},
           "87"),
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [n, v] : requests[i].headers) got.emplace_back(lower(n), v);
    EXPECT_EQ(got, want[i]) << "request " << i << ":\n" << requests[i].raw_head;
    EXPECT_EQ(requests[i].version, "HTTP/1.1");
  }
  EXPECT_EQ(
      requests.back().body,
      R"([{"etag":"\"mpu-1-part-1\"","partNumber":1},{"etag":"\"mpu-1-part-2\"","partNumber":2}])");
}

TEST(BlobTransfer, UsesTheCreateAnswersIdAndKey) {
  BlobEnv env;
  env.server.route("POST", "/api/blob/mpu", [&](devsite::Exchange& ex) {
    const auto& r = ex.request();
    std::string action = r.header("x-mpu-action") ? *r.header("x-mpu-action") : "";
    if (action == "create")
      ex.respond_json(200, R"({"uploadId":"id with ~ space","key":"other/x-y.pdf"})");
    else if (action == "upload")
      ex.respond_json(200, R"({"etag":"e"})");
    else
      ex.respond_json(200, util::dump_json(util::Json{{"pathname", kPathname}}));
  });
  auto run = transfer(env, file_of(5'242'880));
  ASSERT_TRUE(run.result) << run.result.error();
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(*requests[i].header("x-mpu-upload-id"), "id with ~ space");
    // The key travels encoded; the URL keeps the reserved pathname.
    EXPECT_EQ(*requests[i].header("x-mpu-key"), "other%2Fx%2Dy%2Epdf");
    EXPECT_EQ(requests[i].target, "/api/blob/mpu?" + kPathQuery);
  }
}

// Answers that end a transfer at once: nothing after the failing step is sent.
TEST(BlobTransfer, FailingAnswersStopTheTransfer) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* action;  // the step that answers badly
    int status;
    std::string body;
    devsite::HeaderList headers;
    std::size_t requests;  // sent in all
  };
  const std::string padded_prefix = R"({"pathname":")" + kPathname + R"(","pad":")";
  auto padded = [&](std::size_t total) {
    return padded_prefix + std::string(total - padded_prefix.size() - 2, 'p') + "\"}";
  };
  const std::vector<Case> cases{
      {"302 not followed", 10, "put", 302, "", {{"Location", "https://localhost/elsewhere"}}, 1},
      {"301 not followed", 10, "put", 301, "{}", {{"Location", "/api/blob/"}}, 1},
      {"500", 10, "put", 500, R"({"pathname":"x"})", {}, 1},
      {"another pathname", 10, "put", 200, R"({"pathname":"att/t_1/other.pdf"})", {}, 1},
      {"pathname in another case",
       10,
       "put",
       200,
       util::dump_json(util::Json{{"pathname", lower(kPathname) + "X"}}),
       {},
       1},
      {"an array", 10, "put", 200, "[]", {}, 1},
      {"not JSON", 10, "put", 200, "pathname", {}, 1},
      {"empty body", 10, "put", 200, "", {}, 1},
      {"answer of 32769 bytes", 10, "put", 200, padded(32769), {}, 1},
      {"create without key", 5'242'880, "create", 200, R"({"uploadId":"u"})", {}, 1},
      {"create with empty id", 5'242'880, "create", 200, R"({"uploadId":"","key":"k"})", {}, 1},
      {"etag only as a header",
       8'388'609,
       "upload",
       200,
       R"({"partNumber":1})",
       {{"ETag", "\"e1\""}},
       2},
      {"part refused", 8'388'609, "upload", 403, R"({"etag":"e"})", {}, 2},
      {"complete names another pathname",
       8'388'609,
       "complete",
       200,
       R"({"pathname":"att/x.pdf"})",
       {},
       4},
  };
  for (const auto& c : cases) {
    BlobEnv env;
    std::atomic<bool> elsewhere = false;
    env.server.route("*", "/elsewhere", [&](devsite::Exchange& ex) {
      elsewhere = true;
      ex.respond_json(200, "{}");
    });
    env.blob->script(c.action,
                     [&c](devsite::Exchange& ex) { ex.respond(c.status, c.headers, c.body); });
    auto run = transfer(env, file_of(c.size));
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error(), kFailed) << c.name;
    EXPECT_EQ(env.server.requests().size(), c.requests) << c.name;
    EXPECT_FALSE(elsewhere) << c.name;
  }
}

TEST(BlobTransfer, AnswerOfExactlyTheCapIsRead) {
  BlobEnv env;
  const std::string prefix = R"({"pathname":")" + kPathname + R"(","pad":")";
  const std::string body = prefix + std::string(32768 - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 32768u);
  env.blob->script("put", [&](devsite::Exchange& ex) { ex.respond_json(200, body); });
  auto run = transfer(env, file_of(10));
  EXPECT_TRUE(run.result) << run.result.error();
}

TEST(BlobTransfer, ACheckThatFailsStopsTheTransferWithItsText) {
  {
    // A part check refusing before the second part: no second part, no completion.
    BlobEnv env;
    auto run = transfer(env, file_of(8'388'609), [&](int n) -> std::expected<void, std::string> {
      if (n == 2) return std::unexpected(kFailed);
      return {};
    });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), kFailed);
    ASSERT_EQ(env.server.requests().size(), 2u);
    EXPECT_EQ(run.order.back(), "checks");
  }
  {
    // The guard's own text reaches the caller; the request it guards is not sent.
    BlobEnv env;
    auto run =
        transfer(env, file_of(8'388'609), {}, [&](int n) -> std::expected<void, std::string> {
          if (n == 3) return std::unexpected(std::string("OS credential storage is unavailable"));
          return {};
        });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "OS credential storage is unavailable");
    EXPECT_EQ(env.server.requests().size(), 2u);
  }
}

TEST(BlobTransfer, TheAddressTestRefusesBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::vector<net::IpAddress> addresses;
  };
  const std::vector<Case> cases{
      {"one public, one private", {stand_in_address(), *net::IpAddress::parse("10.0.0.5")}},
      {"mapped private IPv4", {*net::IpAddress::parse("::ffff:192.168.1.1")}},
      {"loopback", {net::IpAddress::v4(127, 0, 0, 1)}},
      {"no address", {}},
  };
  for (const auto& c : cases) {
    BlobEnv env(c.addresses);
    auto run = transfer(env, file_of(10));
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error(), kFailed) << c.name;
    EXPECT_EQ(run.order, std::vector<std::string>{}) << c.name;  // not even the guard ran
    EXPECT_TRUE(env.connected().empty()) << c.name;
  }
}

TEST(PinnedClient, RefusesToConnectToAnAddressThatWasNotTested) {
  // The URL names an address literal; the resolver vouches for another (public) address, so the
  // only address libcurl can try is one that was never tested: the socket is refused.
  BlobEnv env;
  auto url = util::parse_url("https://127.0.0.1/api/blob/?pathname=x");
  ASSERT_TRUE(url);
  auto client = net::resolve_public_addrs(*url, env.network);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->addresses(), std::vector<net::IpAddress>{stand_in_address()});
  auto answer = client->send({"PUT", {}, "x"}, 100);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), net::TransferError::Send);
  EXPECT_TRUE(env.connected().empty());
  EXPECT_TRUE(env.server.requests().empty());
}

TEST(PinnedClient, RefusesUrlsItCannotPin) {
  BlobEnv env;
  for (const char* text : {"http://localhost/api/blob/", "https://localhost:8443/api/blob/",
                           "https://user@localhost/api/blob/"}) {
    auto url = util::parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_FALSE(net::resolve_public_addrs(*url, env.network)) << text;
  }
  // Port 443 written out is the default port.
  EXPECT_TRUE(net::resolve_public_addrs(*util::parse_url("https://localhost:443/x"), env.network));
}

TEST(PinnedClient, IgnoresTheEnvironmentsProxy) {
  BlobEnv env;
  // A proxy that does not exist: a client that used it could not reach the stand-in.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  auto run = transfer(env, file_of(10));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  EXPECT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST(PresignedUpload, OnePutWithItsOneHeader) {
  const std::string path = "/bucket/" + kPathname;
  auto url = util::parse_url("https://uploads.lanternhook.test" + path +
                             "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=c&"
                             "X-Amz-Date=20250101T000000Z&X-Amz-Expires=900&X-Amz-Signature=s");
  ASSERT_TRUE(url);
  const net::Headers headers{{"Content-Type", "application/pdf"}};
  struct Case {
    const char* name;
    int status;  // 0: the stand-in's own answer
    const char* body;
    bool ok;
  };
  for (const Case& c : {Case{"stored", 0, "", true}, Case{"204 with a body", 204, "ignored", true},
                        Case{"201 with a large body", 201, nullptr, true},
                        Case{"403", 403, "<Error/>", false}, Case{"302", 302, "", false}}) {
    BlobEnv env;
    env.blob->accept_presigned(env.server, path);
    if (c.status)
      env.server.route("PUT", path, [&c](devsite::Exchange& ex) {
        std::string body = c.body ? c.body : std::string(1 << 20, 'x');
        ex.respond(c.status, {{"Location", "https://localhost/elsewhere"}}, body);
      });
    auto bytes = file_of(6'000'000);
    int guards = 0;
    auto result = send_to_presigned_url(*url, headers, bytes, env.network,
                                        [&]() -> std::expected<void, std::string> {
                                          ++guards;
                                          return {};
                                        });
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    EXPECT_EQ(guards, 1) << c.name;
    auto requests = env.server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [n, v] : requests[0].headers) got.emplace_back(lower(n), v);
    EXPECT_EQ(
        got, (std::vector<std::pair<std::string, std::string>>{{"host", "uploads.lanternhook.test"},
                                                               {"content-type", "application/pdf"},
                                                               {"content-length", "6000000"}}))
        << c.name;
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, url->path + "?" + *url->query);
    EXPECT_EQ(env.looked_up(), std::vector<std::string>{"uploads.lanternhook.test:443"});
    if (!c.status) {
      EXPECT_TRUE(env.blob->object(path) == std::string(bytes.begin(), bytes.end()));
    }
  }
}

}  // namespace
}  // namespace lh::board_upload::testing
