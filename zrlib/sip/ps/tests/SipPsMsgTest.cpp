// The short-message mapping on plain values: the answer a first result gives, and which texts pass
// as UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "zrlib/sip/ps/SipPs.h"

namespace {

// Both tests are tables of rows run against the two plain functions of the message mapping, with
// no kernel, thread or message involved. The first maps a result code to the SIP status of the
// answer, where unlisted values such as -1 share the status of the temporary failures. The second
// hands over raw bytes and expects a yes or no. A failing row does not stop the loop, and its
// result code or name is printed with the failure.
TEST(SipPsMsg, TheFirstResultGivesTheAnswerAndAnythingElseIsTemporarilyUnavailable) {
  struct Row {
    int32_t result, status;
  } rows[] = {
      {MS_E_RESULT_PROCEEDING, SIP_E_MSG_STATUS_ACCEPTED},
      {MS_E_RESULT_SENDED, SIP_E_MSG_STATUS_OK},
      {MS_E_RESULT_DESTINATION_UNKNOWN, SIP_E_MSG_STATUS_NOT_FOUND},
      {MS_E_RESULT_DISABLED, SIP_E_MSG_STATUS_FORBIDDEN},
      {MS_E_RESULT_TRY_AGAIN_LATER, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE},
      {MS_E_RESULT_POSTPONED, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE},
      {MS_E_RESULT_DESTINATION_INVALID, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE},
      {-1, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE},
  };
  for (const Row& r : rows) EXPECT_EQ(SipPsMsgStatusOfResult(r.result), r.status) << "result " << r.result;
}

// The refused rows include sequences whose bits do add up to a value. C0 AF would give 0x2F, a
// slash that must be written in one byte, ED A0 80 gives U+D800, and F4 90 80 80 gives U+110000,
// one past the highest code point.
TEST(SipPsMsg, OnlyWellFormedUtf8Passes) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"ASCII", "hello", true},
      {"two, three and four bytes", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "a\x80", false},
      {"cut short at the end", "a\xE2\x82", false},
      {"continuation missing inside", "\xC3(", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"never a lead byte", "\xFF", false},
  };
  // The length goes in separately, so a sequence may run into the end of the text: in "a\xE2\x82"
  // the lead byte E2 needs two continuation bytes and the three bytes hold just one.
  for (const Row& r : rows) EXPECT_EQ(SipPsMsgTextIsUtf8(r.text.data(), r.text.size()), r.ok) << r.name;
}

}  // namespace
