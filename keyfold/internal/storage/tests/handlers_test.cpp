/*
 * Tests client registration, client deletion and the backup endpoint as a caller would see them,
 * from request to status, headers and body. The fixture builds a router over a real store and
 * registers both handlers on it; Send then passes a request straight to the router without a
 * network connection. Register and Delete wrap Send for the two client routes. Tests also look
 * into the shared store to confirm what a request left behind. Every test gets a fresh store and
 * folder, so ids and secrets may repeat between tests.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/storage/backup_handler.h"
#include "keyfold/internal/storage/client_handler.h"
#include "keyfold/internal/validators/validators.h"

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Base64(const std::string& text) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero
  // byte at the end. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned length leaves out the final zero byte, so this trims it off; it would otherwise
  // end up in the header.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The mutual-TLS router with the registration and backup routes over a store in a temporary folder.
class MtlsRoutes : public ::testing::Test {
 protected:
  // The order follows the dependencies: the router needs the limiter and configuration, and the
  // handlers need the store and validator before they can add their routes.
  void SetUp() override {
    char pattern[] = "/tmp/keyfold-handlers-XXXXXX";
    dataDir_ = ::mkdtemp(pattern);
    cfg_ = config::NewConfiguration();
    cfg_.Server.MaxContentLength = 1 << 20;
    limiter_ = middleware::NewLimiter(logging::Logger(), 10000, std::chrono::seconds(180),
                                      std::chrono::seconds(300), 10000)
                   .value();
    router_ = router::New(logging::Logger(), limiter_, cfg_);
    // The fixture and both handlers work on this one store, so a test sees at once what a request
    // has written.
    db_ = std::shared_ptr<EmbeddedDatabase>(
        NewEmbeddedDatabase(dataDir_, std::chrono::hours(24), logging::Logger()).value());
    validator_ = std::make_shared<validator::Validator>(validators::NewValidator().value());
    clients_ = std::make_unique<ClientHandler>(logging::Logger(), db_, validator_);
    clients_->RegisterRoutes(*router_);
    backup_ = std::make_unique<BackupHandler>(
        BackupHandler{logging::Logger(), std::make_shared<Archiver>(*db_, dataDir_)});
    backup_->RegisterRoutes(*router_);
  }
  // The handlers go first because the client handler shares ownership of the store; resetting db_
  // alone would not close it. The folder is removed last, when the files are no longer in use.
  void TearDown() override {
    backup_.reset();
    clients_.reset();
    db_.reset();
    fs::remove_all(dataDir_);
  }

  // The default header applies only if the caller gives none. Passing an empty map sends no
  // Content-Type at all, which the tests without a body do.
  net::Response Send(net::http::verb method, const std::string& target, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {
                         {"Content-Type", "application/json"}}) {
    net::Request req;
    req.message.method(method);
    req.message.target(target);
    // Boost.Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    req.message.version(11);
    for (const auto& [name, value] : headers) req.message.set(name, value);
    req.message.body() = body;
    // Comes after the body is set, because it derives the Content-Length from it.
    req.message.prepare_payload();
    // There is no real connection to take an address from, so the request gets a loopback one.
    req.remoteAddr = "127.0.0.1:40000";
    net::Response res;
    router_->Serve(req, res);
    return res;
  }
  net::Response Register(const json& body) { return Send(net::http::verb::post, "/v1/clients", body.dump()); }
  // Without a value no Authorization header is sent, which is a different case from sending empty
  // credentials. The text is joined as user, colon and password by the caller.
  net::Response Delete(const std::string& id, const std::optional<std::string>& userAndPassword) {
    std::map<std::string, std::string> headers;
    if (userAndPassword) headers["Authorization"] = "Basic " + Base64(*userAndPassword);
    return Send(net::http::verb::delete_, "/v1/clients/" + id, "", headers);
  }

  std::string dataDir_;
  config::Configuration cfg_;
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  std::shared_ptr<EmbeddedDatabase> db_;
  std::shared_ptr<validator::Validator> validator_;
  std::unique_ptr<ClientHandler> clients_;
  std::unique_ptr<BackupHandler> backup_;
};

// A registration that is accepted as it stands; tests copy it and add the members they are about.
// The inner braces with a single string become a JSON array of one element.
const json kServiceClient = {{"grant_types", {"client_credentials"}},
                             {"client_name", "Svc"},
                             {"token_endpoint_auth_method", "client_secret_basic"}};

TEST_F(MtlsRoutes, ConfidentialRegistrationAnswersIdAndSecretOnce) {
  auto res = Register(kServiceClient);
  ASSERT_EQ(res.result_int(), 201u) << res.body();
  EXPECT_EQ(res[net::http::field::content_type], "application/json");
  auto answer = json::parse(res.body());
  // No secret was sent, so the server made one, 40 characters long.
  EXPECT_EQ(answer["client_secret"].get<std::string>().size(), 40u);
  EXPECT_EQ(answer["client_secret_expires_at"], 0);
  // Members that the request did not give are left out of the answer, not sent as null or empty
  // lists.
  EXPECT_FALSE(answer.contains("redirect_uris"));
  EXPECT_FALSE(answer.contains("response_types"));
  // The order is checked on the raw text, because the parsed object sorts its members by name and
  // would hide it.
  EXPECT_EQ(res.body().rfind("{\"client_id\":\"", 0), 0u) << "members keep their order";
  EXPECT_NE(res.body().find("\"token_endpoint_auth_method\":\"client_secret_basic\",\"client_secret\":"),
            std::string::npos);

  auto stored = db_->FindClient(answer["client_id"]);
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(stored.value().HashedClientSecret, answer["client_secret"].get<std::string>())
      << "only the hash is kept";
  // Ties both ends together: the secret handed to the caller must be the one whose hash was
  // stored.
  EXPECT_TRUE(models::SecretMatchesHash(answer["client_secret"].get<std::string>(),
                                        stored.value().HashedClientSecret));
}

TEST_F(MtlsRoutes, RegistrationRulesAndTheirMessages) {
  const std::string https = "https://app.example/cb";
  // One row is one registration with the expected answer. Rows that expect 400 compare the whole
  // description, so its spelling, the order of the failed rules and the semicolon between them are
  // all fixed by this table.
  struct Case {
    std::string name;
    json body;
    unsigned status;
    std::string description;  // checked when not empty
  } cases[] = {
      {"client_credentials needs basic",
       {{"grant_types", {"client_credentials"}}, {"client_name", "Svc"}},
       400,
       "grant_types failed on the client_credentials grant requires token_endpoint_auth_method: "
       "client_secret_basic rule"},
      {"authorization_code needs code and a redirect",
       {{"grant_types", {"authorization_code"}}, {"client_name", "Web"}},
       400,
       "redirect_uirs failed on the grant authorization_code requires at least one redirect uri rule;"
       "respone_types failed on the grant_type authorization_code requires response_types code rule"},
      {"plain http redirect",
       {{"grant_types", {"authorization_code"}},
        {"response_types", {"code"}},
        {"redirect_uris", {"http://app/cb"}},
        {"client_name", "Web"},
        {"token_endpoint_auth_method", "none"}},
       400,
       "redirect_uris[0] is not valid"},
      {"redirect with a fragment",
       {{"grant_types", {"authorization_code"}},
        {"response_types", {"code"}},
        {"redirect_uris", {https, "https://app.example/cb#code"}},
        {"client_name", "Web"},
        {"token_endpoint_auth_method", "none"}},
       400,
       "redirect_uris[1] is not valid"},
      {"hyphen in name",
       {{"grant_types", {"client_credentials"}},
        {"client_name", "my-app"},
        {"token_endpoint_auth_method", "client_secret_basic"}},
       400,
       "client_name contains invalid characters"},
      {"secret of 39",
       {{"grant_types", {"client_credentials"}},
        {"client_name", "Svc"},
        {"token_endpoint_auth_method", "client_secret_basic"},
        {"client_secret", std::string(39, 's')}},
       400,
       "client_secret does not contain enough elements"},
      {"empty redirect list",
       {{"grant_types", {"client_credentials"}},
        {"client_name", "Svc"},
        {"token_endpoint_auth_method", "client_secret_basic"},
        {"redirect_uris", json::array()}},
       400,
       "redirect_uris does not contain enough elements"},
      {"id not a uuid",
       {{"grant_types", {"client_credentials"}},
        {"client_name", "Svc"},
        {"token_endpoint_auth_method", "client_secret_basic"},
        {"client_id", "not-a-uuid"}},
       400,
       "client_id failed on the uuid rule"},
      {"unknown grant",
       {{"grant_types", {"password"}}, {"client_name", "Svc"}},
       400,
       "grant_types[0] contains an invalid grant type"},
      {"native application",
       {{"grant_types", {"refresh_token"}}, {"client_name", "Svc"}, {"application_type", "native"}},
       400,
       "Value for application_type is not a valid application type"},
      {"missing name and grants", json::object(), 400,
       "client_name must have a value;grant_types must have a value"},
      {"unknown method",
       {{"grant_types", {"refresh_token"}},
        {"client_name", "Svc"},
        {"token_endpoint_auth_method", "private_key_jwt"}},
       400,
       "token_endpoint_auth_method has an invalid value"},
      {"empty response type passes",
       {{"grant_types", {"authorization_code"}},
        {"response_types", {"code", ""}},
        {"redirect_uris", {https}},
        {"client_name", "Web"},
        {"token_endpoint_auth_method", "none"}},
       201,
       ""},
  };
  for (const auto& c : cases) {
    // The rows share one store, but none gives a valid id of its own, so no row can fail because
    // of an earlier one.
    auto res = Register(c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    // Accepted rows stop at the status, as their answers have no error members to compare.
    if (c.status == 400) {
      auto answer = json::parse(res.body());
      EXPECT_EQ(answer["error"], "invalid_client_metadata") << c.name;
      EXPECT_EQ(answer["error_description"], c.description) << c.name;
    }
  }
}

TEST_F(MtlsRoutes, GivenSecretPublicClientsAndRefusedBodies) {
  json withSecret = kServiceClient;
  // Forty characters is the shortest secret accepted; the table above shows 39 being refused.
  withSecret["client_secret"] = std::string(40, 'k');
  withSecret["client_id"] = "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10";
  auto res = Register(withSecret);
  ASSERT_EQ(res.result_int(), 201u) << res.body();
  // A secret chosen by the caller is used and returned unchanged, not replaced by a generated one.
  EXPECT_EQ(json::parse(res.body())["client_secret"], std::string(40, 'k'));

  res = Register(withSecret);
  EXPECT_EQ(res.result_int(), 400u) << "the id is already registered";
  // The answer is the same as for unreadable JSON below, so it does not tell the caller that the
  // id is taken.
  EXPECT_EQ(res.body(), R"({"error":"invalid_client_metadata","error_description":"Invalid body"})");

  res = Register({{"grant_types", {"authorization_code", "refresh_token"}},
                  {"response_types", {"code"}},
                  {"redirect_uris", {"https://app.example/cb"}},
                  {"client_name", "Web App"},
                  {"token_endpoint_auth_method", "none"}});
  ASSERT_EQ(res.result_int(), 201u) << res.body();
  // Searching the raw text for the name covers client_secret_expires_at as well, so neither member
  // may appear for a public client.
  EXPECT_EQ(res.body().find("client_secret"), std::string::npos);
  auto stored = db_->FindClient(json::parse(res.body())["client_id"]);
  ASSERT_TRUE(stored.ok());
  // The request names no client type; the method "none" is what makes the stored client public.
  EXPECT_TRUE(stored.value().IsPublic());

  res = Send(net::http::verb::post, "/v1/clients", "{not json");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), R"({"error":"invalid_client_metadata","error_description":"Invalid body"})");

  res = Send(net::http::verb::post, "/v1/clients", kServiceClient.dump(),
             {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(res.result_int(), 405u) << "only exactly application/json reaches the registration";
  // An OPTIONS request without any headers is answered with an empty 204 and needs no JSON content
  // type.
  res = Send(net::http::verb::options, "/v1/clients", "", {});
  EXPECT_EQ(res.result_int(), 204u);
  EXPECT_TRUE(res.body().empty());
}

TEST_F(MtlsRoutes, DeletionNeedsTheClientsOwnSecret) {
  json body = kServiceClient;
  // A known secret lets the test build both right and wrong credentials.
  body["client_secret"] = std::string(40, 'k');
  auto registered = json::parse(Register(body).body());
  const std::string id = registered["client_id"];
  const std::string invalidClient =
      R"({"error":"invalid_client","error_description":"Missing or invalid authorization header"})";

  auto res = Delete(id, std::nullopt);
  EXPECT_EQ(res.result_int(), 401u);
  // A 401 has to name the scheme and realm, so that the caller knows to send Basic credentials.
  EXPECT_EQ(res[net::http::field::www_authenticate], "Basic realm=\"Keyfold\"");
  EXPECT_EQ(res.body(), invalidClient);

  EXPECT_EQ(Delete(id, id + ":" + std::string(40, 'x')).result_int(), 401u) << "wrong secret";
  // The secret is right but the user is not the id in the path. Both have to match, so knowing one
  // client's credentials does not allow deleting another.
  EXPECT_EQ(Delete(id, "5d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11:" + std::string(40, 'k')).result_int(), 401u)
      << "another client's id as user";
  // The first is no UUID, the second is in upper case, and the third has version digit 1 where 4
  // is required, at the start of its third group.
  for (const std::string bad :
       {"not-a-uuid", "0B5C1A9E-1F4D-4C4E-9A51-3F2D7E6B8A10", "0b5c1a9e-1f4d-1c4e-9a51-3f2d7e6b8a10"}) {
    // User and path agree here, so the credentials give no ground of their own for refusal; the
    // form of the id alone must lead to 404.
    res = Delete(bad, bad + ":" + std::string(40, 'k'));
    EXPECT_EQ(res.result_int(), 404u) << bad;
    EXPECT_EQ(res.body(), R"({"error":"not_found","error_description":"Not Found"})");
  }
  // After all the refused attempts the client must still be there.
  EXPECT_TRUE(db_->FindClient(id).ok());

  res = Delete(id, id + ":" + std::string(40, 'k'));
  EXPECT_EQ(res.result_int(), 204u);
  EXPECT_TRUE(res.body().empty());
  EXPECT_FALSE(db_->FindClient(id).ok());
  // A well-formed id that is no longer stored gives 401, the same as a wrong secret, and not 404.
  // The answer thus does not show whether a client exists.
  EXPECT_EQ(Delete(id, id + ":" + std::string(40, 'k')).result_int(), 401u) << "the client is gone";

  auto publicClient = json::parse(Register({{"grant_types", {"refresh_token"}},
                                            {"client_name", "Pub"},
                                            {"token_endpoint_auth_method", "none"}})
                                      .body());
  const std::string publicId = publicClient["client_id"];
  // An empty password must not pass as a match for the secret that a public client does not have.
  EXPECT_EQ(Delete(publicId, publicId + ":").result_int(), 401u) << "a public client has no secret to prove";
}

TEST_F(MtlsRoutes, BackupEndpoint) {
  auto res = Send(net::http::verb::post, "/v1/backup", "", {});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  // The answer body is the bare path of the new backup folder, which must lie directly in the data
  // directory.
  EXPECT_EQ(fs::path(res.body()).parent_path(), fs::path(dataDir_));
  EXPECT_TRUE(fs::exists(fs::path(res.body()) / "database.bak"));
  // A line break at the end would become part of the path for a caller that uses the body as it
  // is.
  EXPECT_EQ(res.body().find('\n'), std::string::npos);

  // The path exists, but only for POST, so the answer is 405 and not 404.
  EXPECT_EQ(Send(net::http::verb::get, "/v1/backup", "", {}).result_int(), 405u);

  std::ofstream(dataDir_ + "/file") << "x";
  // This handler is called directly, without the router, because the fixture's route is bound to
  // an archiver whose folder works. Its data directory is a regular file, so no backup folder can
  // be created in it.
  BackupHandler failing{logging::Logger(), std::make_shared<Archiver>(*db_, dataDir_ + "/file")};
  net::Request req;
  net::Response out;
  failing.HandleBackup(req, out);
  EXPECT_EQ(out.result_int(), 500u);
  // Only the start of the message is compared, since the folder name goes on with the current time
  // and the system's reason follows.
  EXPECT_EQ(
      out.body().rfind("unable to create the backup directory '" + dataDir_ + "/file/TARV_IAM_backup_", 0),
      0u)
      << out.body();
}

}  // namespace
}  // namespace keyfold::storage
