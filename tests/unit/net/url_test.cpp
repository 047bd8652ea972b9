#include <gtest/gtest.h>

#include "net/http.hpp"
#include "support/loop.hpp"

namespace hl::net {
namespace {

TEST(Url, ErrorTextsNeverCarryUserInformation) {
  // URLs that do not parse.
  for (const char* bad : {"http://user:s3cret@host:99x/path", "user:s3cret@host/x", "http://user:s3cret@[::1/x"}) {
    auto u = parseUrl(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().msg.find("s3cret"), std::string::npos) << u.error().msg;
  }
  EXPECT_EQ(redactUrl("https://user:s3cret@example.com:8443/a@b?q=1"), "https://example.com:8443/a@b?q=1");
  EXPECT_EQ(redactUrl("https://example.com/a@b"), "https://example.com/a@b");
  EXPECT_EQ(parseUrl("https://user:s3cret@example.com/x")->redacted(), "https://example.com/x");

  // A request that fails, and one with a scheme the client does not speak.
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  HttpClient http(ioc.get_executor());
  test::runAsync(ioc, [&]() -> awaitable<void> {
    for (const char* url : {"http://user:s3cret@127.0.0.1:1/info", "ftp://user:s3cret@127.0.0.1/info"}) {
      auto r = co_await http.get(background(stop), url);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().msg.find("s3cret"), std::string::npos) << r.error().msg;
        EXPECT_NE(r.error().msg.find("127.0.0.1"), std::string::npos) << r.error().msg;
      }
    }
  });
}

}  // namespace
}  // namespace hl::net
