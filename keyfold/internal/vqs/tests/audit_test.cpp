// The audit entry, its checks and the encodings of the API's bodies.
#include "keyfold/internal/vqs/audit.h"
#include "keyfold/internal/vqs/telemetry.h"

#include <gtest/gtest.h>

namespace keyfold::vqs {
namespace {

const std::string kLocalSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// The entry is built from a fixed time, so the whole JSON text can be compared, including member
// order and the closing newline.
TEST(AuditEntry, MembersInOrderWithSevenFractionDigits) {
  // 120 milliseconds is 1200000 units of 100 ns, which is why the expected text ends in .1200000.
  auto time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
              std::chrono::minutes{8} + std::chrono::seconds{9} + std::chrono::milliseconds{120};
  auto entry = MakeAuditEntry(AuditInfo{"HOST\\ann", kLocalSid, "User <ann> & co"}, "10.0.0.7", time);
  EXPECT_EQ(EncodeJson(entry).value(),
            "{\"occurrenceTime\":\"2024-03-05 07:08:09.1200000\",\"pluginId\":\"tarv_iam\","
            "\"userDetails\":{\"userName\":\"HOST\\\\ann\",\"userSid\":\"" +
                kLocalSid +
                "\",\"computerName\":\"10.0.0.7\"},"
                "\"message\":\"User \\u003cann\\u003e \\u0026 co\"}\n");
  // A time at midnight still prints all seven fraction digits.
  EXPECT_EQ(OccurrenceTime(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}),
            "2024-01-01 00:00:00.0000000");
}

// Several rows break more than one rule at once, so the single expected error shows which check
// runs first: message, then user name, computer name and user sid.
TEST(AuditEntry, ChecksInOrder) {
  // 255 characters is the longest accepted text and 256 the shortest rejected one.
  const std::string s255(255, 'm'), s256(256, 'm');
  struct Case {
    AuditInfo info;
    std::string computer;
    std::string error;  // empty: valid
  } cases[] = {
      {{"ann", kLocalSid, s255}, "10.0.0.7", ""},
      {{"ann", kLocalSid + "-extra", "m"}, "10.0.0.7", ""},  // anchored at the start only
      {{"ann", kLocalSid, s256}, "10.0.0.7", "message is too long"},
      {{"", "", ""}, "", "message is missing"},
      {{"", "", "m"}, "", "user name is missing"},
      {{s256, "", "m"}, "", "user name is too long"},
      {{"ann", "", "m"}, "", "computer name is missing"},
      {{"ann", "", "m"}, s256, "computer name is too long"},
      {{"ann", "", "m"}, "10.0.0.7", "user sid is missing"},
      {{"ann", "S-1-5-18", "m"}, "10.0.0.7", "user sid is not in the correct format"},
      {{"ann", "S-1-6-21-1004336348-1177238915-682003330-1001", "m"},
       "10.0.0.7",
       "user sid is not in the correct format"},
      {{"ann", "S-1-5-21-1004336348-1177238915-682003330-0999", "m"},
       "10.0.0.7",
       "user sid is not in the correct format"},
  };
  // The sid rows vary one part of a valid sid at a time: with 6 for 5 as the third part, or 0999
  // for 1001 at the end, it is refused.
  for (const auto& c : cases) {
    auto st = ValidateAuditEntry(MakeAuditEntry(c.info, c.computer, std::chrono::system_clock::now()));
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.info.UserSid << " " << c.info.Message.size();
  }
}

// The first member is the peer with its port, the second the forwarded list. Loopback peers, IPv4
// or IPv6, yield the forwarded address.
TEST(AuditEntry, ForwardedAddressTrustedOnlyFromALocalProxy) {
  EXPECT_EQ(ComputerName({"127.0.0.1:40000", "203.0.113.9"}), "203.0.113.9");
  // An entry that is no address does not hide the address listed after it.
  EXPECT_EQ(ComputerName({"[::1]:40000", "bogus,203.0.113.9"}), "203.0.113.9");
  // Any other peer is named by its own address without the port, whatever it forwards.
  EXPECT_EQ(ComputerName({"198.51.100.4:40000", "203.0.113.9"}), "198.51.100.4");
  EXPECT_EQ(ComputerName({"198.51.100.4:40000", ""}), "198.51.100.4");
}

TEST(Json, InvalidTextIsAnEncodingError) {
  EXPECT_FALSE(EncodeJson(nlohmann::ordered_json{{"message", std::string("\xff\xfe")}}));
  // The three bytes are U+2028 in UTF-8, which must come out escaped. The z also ends the hex
  // escape, as it is no hex digit.
  EXPECT_EQ(EncodeJson(nlohmann::ordered_json{{"m", "a\xe2\x80\xa8z"}}).value(), "{\"m\":\"a\\u2028z\"}\n");
}

// An unknown member is skipped and an absent one stays empty, but a member of the wrong type fails
// the whole decoding.
TEST(TelemetrySettings, MembersMatchWithoutCase) {
  auto settings =
      DecodeTelemetrySettings(R"({"mayshareanonymousdata":true,"SESSIONID":"s-1","userId":"u-1","Other":3})");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->MayShareAnonymousData);
  EXPECT_EQ(settings->SessionId, "s-1");
  EXPECT_EQ(settings->UserId, "u-1");
  EXPECT_EQ(settings->DeploymentEnvironment, "");
  EXPECT_FALSE(DecodeTelemetrySettings(R"({"MayShareAnonymousData":"yes"})"));
  EXPECT_FALSE(DecodeTelemetrySettings("<html>"));
}

}  // namespace
}  // namespace keyfold::vqs
