/*
 * Checks how trace context headers are parsed, normalised and written back, and what the
 * instrumentation wrappers do while tracing is off. The header tests are plain input and output
 * pairs. The last test depends on process-wide state: it needs tracing to be off when it starts,
 * and it sets a current context by hand to show that the wrappers neither send it on nor replace
 * it.
 */
#include "keyfold/internal/opentelemetry/opentelemetry.h"

#include <gtest/gtest.h>

namespace keyfold::opentelemetry {
namespace {

TEST(TraceParent, ParsesOnlyWellFormedHeaders) {
  struct Case {
    std::string header;
    bool valid;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {" 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00 ", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later",
       true},  // a later version may add fields
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // upper case
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero span id
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"", false},
  };
  // Streaming the header names the failing row, as the loop itself has one line for all cases.
  for (const auto& c : cases) EXPECT_EQ(ParseTraceParent(c.header).has_value(), c.valid) << c.header;

  auto parsed = ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Sampled());
  EXPECT_TRUE(parsed->remote);
  EXPECT_EQ(FormatTraceParent(*parsed), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
}

TEST(TraceState, OneMalformedMemberDropsTheList) {
  EXPECT_EQ(NormaliseTraceState("rojo=00f067aa0ba902b7, congo=t61rcWkgMzE"),
            "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  // An empty member between commas is skipped and does not count as malformed.
  EXPECT_EQ(NormaliseTraceState("tenant@vendor=x,,b=y"), "tenant@vendor=x,b=y");
  EXPECT_EQ(NormaliseTraceState("rojo=1,Bad Key=2"), "");
  std::string tooMany;
  // 33 well-formed members, one over the 32 that W3C Trace Context allows, so the count alone is
  // at fault.
  for (int i = 0; i < 33; ++i) tooMany += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(NormaliseTraceState(tooMany), "");
}

TEST(Baggage, KeepsValidMembersWithTheirProperties) {
  // Unlike tracestate, a bad member is dropped alone and its neighbours stay. Blanks around
  // members go, but %20 stays encoded.
  EXPECT_EQ(NormaliseBaggage("userId=alice, serverNode=DF%2028;prop=1 ,bad key=x,novalue"),
            "userId=alice,serverNode=DF%2028;prop=1");
  EXPECT_EQ(NormaliseBaggage(""), "");
}

TEST(Instrumentation, WithoutSetupRequestsPassUnchangedAndNoContextIsMade) {
  ASSERT_FALSE(Enabled());
  net::OutgoingRequest seen;
  auto transport =
      InstrumentTransport([&seen](net::OutgoingRequest& r) -> util::Result<net::IncomingResponse> {
        seen = r;
        return net::IncomingResponse{200, "200 OK", {}, ""};
      });
  // Makes a valid context current, so a wrapper that did inject headers would have something to
  // add.
  ScopedContext scope(
      Context{*ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"), "a=b"});
  net::OutgoingRequest request{"POST", "https://127.0.0.1:1/x", {{"Authorization", "Basic x"}}, "{}"};
  ASSERT_TRUE(transport(request));
  // Just the caller's own header arrived: no traceparent, tracestate or baggage was added.
  ASSERT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].first, "Authorization");

  bool called = false;
  auto handler = InstrumentHandler(
      [&called](net::Request&, net::Response&) {
        called = true;
        EXPECT_TRUE(CurrentContext().span.Valid());  // the scope above, not a new span
      },
      "public TLS");
  net::Request req;
  net::Response res;
  handler(req, res);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace keyfold::opentelemetry
