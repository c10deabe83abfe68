/*
 * Tests the key chain, key ids, the published key set, JWT signing and key rotation without a
 * server. The tests draw on three shared RSA keys, and KeyAt gives them a chosen creation time, so
 * expiry by age is checked without waiting. The rotation tests replace the key generator instead
 * and run the real background thread, so state shared with it is guarded by a mutex.
 */
#include "keyfold/internal/tokenizer/key_chain.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::tokenizer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// RSA generation is slow; the tests share a few keys.
const std::vector<PrivateKey>& TestKeys() {
  // A local static is built once, on the first call, and C++ makes that safe between threads; the
  // rotation thread reaches it through KeyAt.
  static const std::vector<PrivateKey> keys = [] {
    std::vector<PrivateKey> out;
    for (int i = 0; i < 3; ++i) out.push_back(*rsa_keys::GenerateRSAPrivateKey(2048));
    return out;
  }();
  return keys;
}

// The index must be 0 to 2. The id stored here comes from the creation time, unlike GetKid, which
// works from the key itself.
RSAKey KeyAt(int index, Clock::time_point createdAt) {
  return RSAKey{TestKeys()[index], createdAt, rsa_keys::KeyId(createdAt)};
}

TEST(KeyChain, SigningKeyIsTheNewestAndEmptyChainFails) {
  KeyChain chain;
  auto none = chain.GetSigningKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "empty keychain");

  auto now = Clock::now();
  ASSERT_TRUE(chain.Append(KeyAt(0, now - 2s)));
  ASSERT_TRUE(chain.Append(KeyAt(1, now - 1s)));
  EXPECT_EQ(chain.GetSigningKey()->key.Key, TestKeys()[1]);
  // The signing kid is the one derived from the key, not the time-based id that KeyAt filled in.
  EXPECT_EQ(chain.GetSigningKey()->kid, *GetKid(TestKeys()[1]));
  EXPECT_EQ(chain.Keys(), (std::vector<PrivateKey>{TestKeys()[0], TestKeys()[1]}));
}

TEST(KeyChain, RemoveExpiredKeepsKeysUpToTheMaximumAgeInOrder) {
  struct Case {
    std::vector<std::chrono::seconds> ages;  // oldest first
    std::vector<int> kept;                   // indexes into ages
  };
  const Case cases[] = {
      {{30s, 20s, 10s}, {1, 2}},  // older than 20 s goes
      {{20s, 10s}, {0, 1}},       // exactly the maximum age stays
      {{25s, 21s}, {}},           // every key may go: the chain can become empty
  };
  for (const auto& c : cases) {
    KeyChain chain;
    auto now = Clock::now();
    // i picks both the age and the shared key, so a case can list three ages at most. Passing the
    // same now to RemoveExpired makes the 20 s boundary exact.
    for (std::size_t i = 0; i < c.ages.size(); ++i)
      ASSERT_TRUE(chain.Append(KeyAt(static_cast<int>(i), now - c.ages[i])));
    chain.RemoveExpired(20s, now);
    std::vector<PrivateKey> expected;
    for (int i : c.kept) expected.push_back(TestKeys()[i]);
    EXPECT_EQ(chain.Keys(), expected) << "ages " << c.ages.size() << " first " << c.ages[0].count();
  }
}

TEST(KeyId, IsTheSameForThePublicHalfAndDiffersBetweenKeys) {
  auto kid = GetKid(TestKeys()[0]);
  ASSERT_TRUE(kid) << kid.error().Text();
  EXPECT_EQ(kid->size(), 40u);
  EXPECT_EQ(kid->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto jwk = jwt::RsaJwk(TestKeys()[0], "");
  // Rebuilding the key from its JWK leaves just the public half. An equal id shows that the
  // private part does not enter into it, so a holder of the public key can compute the same kid.
  auto publicOnly = jwt::RsaPublicKeyFromJwk(*jwk);
  ASSERT_TRUE(publicOnly);
  EXPECT_EQ(*GetKid(*publicOnly), *kid);
  EXPECT_NE(*GetKid(TestKeys()[1]), *kid);
}

TEST(KeySet, ListsEveryKeyOldestFirstWithMembersInOrder) {
  // The keys go in as 1, 0, so the output must follow the order of the input to pass.
  auto set = JWKSetFromRSA({TestKeys()[1], TestKeys()[0]});
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_EQ((*set)["keys"].size(), 2u);
  const auto& first = (*set)["keys"][0];
  std::vector<std::string> names;
  for (const auto& [name, value] : first.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"kty", "kid", "alg", "n", "e"}));
  EXPECT_EQ(first["alg"], "RSA256");
  EXPECT_EQ(first["kid"], *GetKid(TestKeys()[1]));
  EXPECT_EQ((*set)["keys"][1]["kid"], *GetKid(TestKeys()[0]));
  EXPECT_EQ(first["e"], "AQAB");

  EXPECT_EQ(JWKSetFromRSA({})->dump(), R"({"keys":[]})");
}

TEST(Sign, WritesHeaderAndClaimsInOrderAndVerifiesWithThePublicKey) {
  oauth2::IntrospectionResponse response;
  response.Active = true;
  response.ClientID = "client-1";
  response.Subject = "alice";
  response.Audience = {"api"};
  response.Groups = {"S-1-5-32-544"};
  response.UserSID = "S-1-5-21-1-2-3-1001";
  // A fixed issue time makes the claims text below predictable: exp is 1700000000 + 60.
  auto unsignedToken = response.MakeJWT(Clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(unsignedToken);

  auto token = Sign(TestKeys()[0], *unsignedToken);
  ASSERT_TRUE(token) << token.error().Text();
  auto dot = token->find('.');
  auto header = jwt::Base64UrlDecode(token->substr(0, dot));
  auto claims = jwt::Base64UrlDecode(token->substr(dot + 1, token->rfind('.') - dot - 1));
  // Comparing the decoded text, not parsed JSON, also pins the order of the members.
  EXPECT_EQ(std::string(header->begin(), header->end()),
            R"({"alg":"RS256","kid":")" + *GetKid(TestKeys()[0]) + R"(","typ":"JWT"})");
  EXPECT_EQ(std::string(claims->begin(), claims->end()),
            R"({"client_id":"client-1","exp":1700000060,"iat":1700000000,"sub":"alice","aud":["api"],)"
            R"("iss":"Tokenizer","groups":["S-1-5-32-544"],"uid":"S-1-5-21-1-2-3-1001"})");
  EXPECT_TRUE(jwt::VerifyRS256(*jwt::PublicKeyOf(TestKeys()[0]), *token));
  EXPECT_FALSE(jwt::VerifyRS256(*jwt::PublicKeyOf(TestKeys()[1]), *token));

  // A chain key signs the same token with its stored id, from any thread.
  KeyChain chain;
  ASSERT_TRUE(chain.Append(KeyAt(0, Clock::now())));
  std::string fromThread;
  // join comes before fromThread is read, so the string needs no lock.
  std::thread([&] { fromThread = *Sign(*chain.GetSigningKey(), *unsignedToken); }).join();
  // Up to the last dot lie the header and claims, which must match the first token; the signature
  // is verified by itself on the next line.
  EXPECT_EQ(fromThread.substr(0, fromThread.rfind('.')), token->substr(0, token->rfind('.')));
  EXPECT_TRUE(jwt::VerifyRS256(*jwt::PublicKeyOf(TestKeys()[0]), fromThread));
}

TEST(FormatDuration, PrintsHoursMinutesAndSeconds) {
  // Once a larger unit appears the smaller ones stay even at zero, as in 24h0m0s, and a value
  // below one second is given in milliseconds.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {24h, "24h0m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {0s, "0s"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

TEST(KeyRotation, AddsAKeyEveryIntervalAndKeepsRotatedKeysForTheTokenLifetime) {
  auto chain = std::make_shared<KeyChain>();
  std::mutex mutex;
  int made = 0;
  KeyRotation::Options options;
  options.interval = 200ms;
  options.retainAfterRotation = 200ms;
  // The rotation thread calls this while the test owns made, hence the lock. The three keys are
  // reused in turn, each time with a new creation time.
  options.generate = [&]() -> util::Result<RSAKey> {
    std::lock_guard lock(mutex);
    return KeyAt(made++ % 3, Clock::now());
  };
  KeyRotation rotation(logging::Logger(), chain, options);
  rotation.Start();
  ASSERT_EQ(chain->Keys().size(), 1u);
  // At 200 ms a tick, 1.1 s allows about five keys after the one made by Start. Asking for just 3
  // leaves room for late ticks.
  std::this_thread::sleep_for(1100ms);
  rotation.Stop();

  std::lock_guard lock(mutex);
  EXPECT_GE(made, 3);
  // Keys up to interval + retention (400 ms) old stay: the newest two or three.
  auto keys = chain->Keys();
  EXPECT_GE(keys.size(), 2u);
  EXPECT_LE(keys.size(), 3u);
  // made was raised after the last key was picked, so that key's index is made - 1: after 6 keys
  // it is 5 % 3 = 2.
  EXPECT_EQ(chain->GetSigningKey()->key.Key, TestKeys()[(made - 1) % 3]);
}

TEST(KeyRotation, FailedGenerationIsLoggedAndAddsNothing) {
  std::vector<std::string> lines;
  std::mutex mutex;
  auto logger = logging::NewToWriter("production", [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(logger);
  auto chain = std::make_shared<KeyChain>();
  KeyRotation::Options options;
  options.generate = []() -> util::Result<RSAKey> { return util::Error("no entropy"); };
  KeyRotation rotation(*logger, chain, options);
  // Start makes its first attempt before it returns, so the failure is logged even though Stop
  // follows at once. The error is not passed to the caller, and the chain stays empty.
  rotation.Start();
  rotation.Stop();
  EXPECT_TRUE(chain->Keys().empty());
  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("failed to create new key no entropy"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace keyfold::tokenizer
