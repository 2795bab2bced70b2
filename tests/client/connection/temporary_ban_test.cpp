// A temporary ban at login: the expiry comes from the service in seconds and
// is carried as a duration, saturated where the seconds do not fit instead
// of wrapping.
#include <mutex>
#include <optional>

#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "types/events/connection.h"

namespace clienttest {
namespace {

TEST_F(ClientFixture, TemporaryBanExpiryIsSaturated) {
  struct Case {
    const char* expire;
    types::Duration want;
    const char* text_end;  // of the event's String(); null: no expiry told
  };
  const Case cases[] = {
      {"0", types::Duration::zero(), nullptr},
      {"3600", std::chrono::hours(1), ". The ban expires in 1h0m0s"},
      {"9223372036", std::chrono::seconds(9223372036), ". The ban expires in 2562047h47m16s"},
      {"9223372037", types::Duration::max(), ". The ban expires in 2562047h47m16.854775807s"},
      {"9999999999999", types::Duration::max(), ". The ban expires in 2562047h47m16.854775807s"},
      {"9223372036854775807", types::Duration::max(),
       ". The ban expires in 2562047h47m16.854775807s"},
      {"-9999999999999", types::Duration::min(), ". The ban expires in -2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire);
    TearDown();
    SetUp();
    client = MakeClient();
    std::mutex mu;
    std::optional<events::TemporaryBan> ban;
    client->AddEventHandler([&](const events::Event& e) {
      if (auto* b = events::As<events::TemporaryBan>(e)) {
        std::lock_guard<std::mutex> lk(mu);
        ban = *b;
      }
    });
    ConnectAndLogin();
    ASSERT_OK(service->SendFailure(402, binary::AttrMap{{"code", "101"}, {"expire", c.expire}}));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lk(mu);
      return ban.has_value();
    }));
    const events::TemporaryBan got = [&] {
      std::lock_guard<std::mutex> lk(mu);
      return *ban;
    }();
    EXPECT_EQ(got.Expire, c.want);
    const std::string text = got.String();
    if (c.text_end) {
      EXPECT_TRUE(text.ends_with(c.text_end)) << text;
    } else {
      EXPECT_EQ(text.find("expires"), std::string::npos) << text;
    }
    client->Disconnect();
  }
}

}  // namespace
}  // namespace clienttest
