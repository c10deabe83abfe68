/*
 * Stores requests in the in-memory token store and checks that they come back equal, as
 * independent copies, and that each way of ending an entry has its own effect. One fully populated
 * request and one with only an ID go in under three signatures that share one expiry. The single
 * test runs as a chain: the counts checked at its end depend on the earlier take and revoke steps.
 */
#include "keyfold/internal/oauth2/store.h"

#include <gtest/gtest.h>

namespace keyfold::oauth2 {
namespace {

// A request with every member set, times to the nanosecond.
Requester FullRequest() {
  // The nanosecond part, 123456789, is non-zero down to its last digit, so rounding to micro- or
  // milliseconds would fail the comparison.
  TimePoint t = TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  auto session = std::make_shared<Session>();
  IDTokenClaims& c = session->Claims;
  c.JTI = "jti";
  c.Issuer = "https://idp.example:8443";
  c.Subject = "VM\\alice";
  c.Audience = {"client-1", "client-2"};
  c.Nonce = "nonce-123";
  c.ExpiresAt = t + std::chrono::hours(1);
  c.IssuedAt = t;
  c.RequestedAt = t - std::chrono::seconds(5);
  c.AuthTime = t - std::chrono::seconds(4);
  c.AccessTokenHash = "at";
  c.CodeHash = "ch";
  c.Extra = {{"username", "VM\\alice"}, {"nbf", 1700000000}, {"ratio", 0.5}, {"neg", -3}};
  session->Headers = {{"kid", "k1"}};
  session->SetExpiresAt(TokenType::AccessToken, t + std::chrono::minutes(5));
  session->SetExpiresAt(TokenType::RefreshToken, t + std::chrono::hours(24));
  session->Subject = "VM\\alice";
  // The bytes ff and fe never occur in valid UTF-8, so this value survives only if strings are
  // kept as raw bytes.
  session->Username = "bytes \xff\xfe not UTF-8";
  session->Extra = {{"groups", {"S-1-5-21-1-2-3-1001"}}, {"groupsNiceName", {"caf\xc3\xa9"}}, {"nested", {{"a", nullptr}}}};
  Requester r;
  r.ID = "request-1";
  r.RequestedAt = t;
  r.ClientID = "client-1";
  r.RequestedScope = {"openid", "offline"};
  r.GrantedScope = {"openid"};
  r.GrantedAudience = {"aud"};
  r.Form = {{"redirect_uri", "https://app/cb"}, {"nonce", "nonce-123"}};
  r.Session = session;
  return r;
}

// Compares sessions by content, not by pointer, because a stored copy has its own Session object.
// The claim times are also compared directly, so their precision does not depend on what ToJson
// writes.
void ExpectSame(const Requester& a, const Requester& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.RequestedAt, b.RequestedAt);
  EXPECT_EQ(a.ClientID, b.ClientID);
  EXPECT_EQ(a.RequestedScope, b.RequestedScope);
  EXPECT_EQ(a.GrantedScope, b.GrantedScope);
  EXPECT_EQ(a.GrantedAudience, b.GrantedAudience);
  EXPECT_EQ(a.Form, b.Form);
  // A mismatch ends this function before the dereferences below; the calling test still carries
  // on.
  ASSERT_EQ(a.Session == nullptr, b.Session == nullptr);
  if (!a.Session) return;
  const Session &x = *a.Session, &y = *b.Session;
  EXPECT_EQ(x.Claims.ToJson(), y.Claims.ToJson());
  EXPECT_EQ(x.Claims.ExpiresAt, y.Claims.ExpiresAt);
  EXPECT_EQ(x.Claims.IssuedAt, y.Claims.IssuedAt);
  EXPECT_EQ(x.Claims.RequestedAt, y.Claims.RequestedAt);
  EXPECT_EQ(x.Claims.AuthTime, y.Claims.AuthTime);
  EXPECT_EQ(x.Headers, y.Headers);
  EXPECT_EQ(x.ExpiresAt, y.ExpiresAt);
  EXPECT_EQ(x.Subject, y.Subject);
  EXPECT_EQ(x.Username, y.Username);
  EXPECT_EQ(x.Extra, y.Extra);
}

TEST(MemoryStore, EntriesComeBackAsStoredAndAsCopiesOfTheirOwn) {
  MemoryStore store;
  Requester full = FullRequest();
  Requester bare;
  bare.ID = "request-2";
  TimePoint expiry = full.RequestedAt + std::chrono::hours(1);
  store.CreateAccessToken("sig-a", full, expiry);
  store.CreateRefreshToken("sig-r", bare, expiry);
  store.CreateAuthorizeCode("sig-c", full, expiry);

  auto access = store.GetAccessToken("sig-a");
  ASSERT_TRUE(access);
  ExpectSame(access->request, full);
  EXPECT_EQ(access->expiresAt, expiry);
  auto refresh = store.GetRefreshToken("sig-r");
  ASSERT_TRUE(refresh);
  ExpectSame(refresh->request, bare);

  // Changing what a look-up returned leaves the stored entry as it was.
  access->request.Session->Extra["groups"] = nlohmann::json::array();
  ExpectSame(store.GetAccessToken("sig-a")->request, full);

  EXPECT_TRUE(store.InvalidateAuthorizeCode("sig-c"));
  // An invalidated code stays readable with active cleared, so it differs from a code that was
  // never stored.
  EXPECT_FALSE(store.GetAuthorizeCode("sig-c")->active);
  ExpectSame(store.GetAuthorizeCode("sig-c")->request, full);

  // A taken refresh token is remembered by its grant; revoking the grant removes the access token.
  EXPECT_TRUE(store.TakeRefreshToken("sig-r"));
  EXPECT_EQ(store.UsedRefreshToken("sig-r"), "request-2");
  store.RevokeRequest("request-1");
  EXPECT_FALSE(store.GetAccessToken("sig-a"));
  // The authorize code outlives the revocation although it belongs to request-1 too, so bytes
  // remain in use.
  EXPECT_GT(store.StoredBytes(), 0u);
  // Three entries were created and the access token is already gone, which leaves two to sweep one
  // second past the expiry.
  EXPECT_EQ(store.SweepExpired(expiry + std::chrono::seconds(1)), 2u);  // the code and the used refresh token
  EXPECT_EQ(store.StoredBytes(), 0u);
}

}  // namespace
}  // namespace keyfold::oauth2
