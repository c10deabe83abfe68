// The login page of the authorization-code flow with machine accounts
// (authentication provider "local-auth"): GET /v1/authorize checks the
// request, parks it and shows the page; POST /v1/authorize/handle checks the
// typed name and password and redirects to the client with a code; /static/
// serves the page's own files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "keyfold/internal/auth/auth.h"
#include "keyfold/internal/authorize/base_handler.h"
#include "keyfold/internal/authorize/page_template.h"
#include "keyfold/internal/server/name_resolver.h"

namespace keyfold::authorize {

// Checks a name and password: the machine's accounts with the failed-login count.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::variant<auth::UserInfo, auth::AuthenticationError> UsernameAndPassword(
      const logging::Logger& log, std::string_view name, std::string_view password) = 0;
};

class OSAuthenticator : public Authenticator {
 public:
  explicit OSAuthenticator(auth::OSAuthenticater inner) : inner_(std::move(inner)) {}
  std::variant<auth::UserInfo, auth::AuthenticationError> UsernameAndPassword(
      const logging::Logger& log, std::string_view name, std::string_view password) override {
    return inner_.UsernameAndPassword(log, name, password);
  }

 private:
  auth::OSAuthenticater inner_;
};

// What the page shows (the template's values).
struct LoginPageData {
  std::string ClientID, RedirectURI, AuthSessionID, ClientName, ClientDescription;
  bool IncorrectCredentials = false;
  bool UserInfoIsMissing = false;
  std::string UserName, Version, BasePath, ServerName, ProductName;
  TemplateData ToTemplateData() const;
};

// Parses "<TemplateDir>/index.html" as the login page.
util::Result<PageTemplate> ParseLoginPage(const std::string& templateDir);

class AuthHandler : public BaseAuthHandler, public OAuth2Handler {
 public:
  AuthHandler(BaseAuthHandler base, std::shared_ptr<Authenticator> auth, PageTemplate page,
              std::string version, server::NameResolver resolver);

  void RegisterRoutes(router::Router& router) override;
  void GetLogin(net::Request& req, net::Response& res);
  void HandleLogin(net::Request& req, net::Response& res);
  void ServeStatic(net::Request& req, net::Response& res) const;

 private:
  // The parked login of a valid post, or none when the answer is written.
  std::shared_ptr<AuthSession> validateLoginParams(net::Request& req, net::Response& res,
                                                   util::Error& why) const;
  void renderTemplate(const net::Request& req, net::Response& res, const oauth2::AuthorizeRequest& request,
                      bool incorrectCredentials, bool userInfoIsMissing, const std::string& userName) const;
  void TimedOut(const net::Request& req, net::Response& res, const std::string& redirectUri) const;

  std::shared_ptr<Authenticator> auth_;
  PageTemplate template_;
  std::string version_;
  server::NameResolver serverNameResolver_;
  std::filesystem::path staticDir_;
};

// The login page handler with the failed-login counter of the "local-auth"
// settings; a start-up fault (threshold, page, product name) is returned.
util::Result<std::shared_ptr<AuthHandler>> NewLoginPageHandler(BaseAuthHandler base,
                                                               server::NameResolver resolver,
                                                               std::shared_ptr<auth::OSVerifier> verifier);

// A file of the static folder for a path below it, or none when the path
// leaves the folder, names no regular file or holds a "." or ".." segment.
std::optional<std::filesystem::path> StaticFile(const std::filesystem::path& folder,
                                                std::string_view relative);

}  // namespace keyfold::authorize
