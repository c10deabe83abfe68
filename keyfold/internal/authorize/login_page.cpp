/*
 * Runs the login step of the authorization-code flow, from a checked GET to the redirect that
 * carries the code. GetLogin parks the request under its own ID and writes that ID into the page;
 * the post brings it back, validateLoginParams looks the login up, and HandleLogin checks the
 * password before taking the login out of the store. A refused password leaves the login parked,
 * so the same page can be posted again until it expires. The page template is parsed once at
 * start-up, whereas static files are read from disk on each request.
 */
#include "keyfold/internal/authorize/login_page.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/oauth2/session.h"
#include "keyfold/pkg/util/util.h"

namespace keyfold::authorize {
namespace {

using validator::FieldValue;

constexpr const char* kTimedOut = "Login attempt timed out. Please try again.";

// The names index.html may use as values. A new value must be added both here and in
// ToTemplateData: without the entry here, a page that uses it fails to parse at start-up; without
// the one there, it renders as nothing.
const std::set<std::string>& PageTexts() {
  static const std::set<std::string> names = {
      "ClientID", "RedirectURI", "AuthSessionID", "ClientName", "ClientDescription",
      "UserName", "Version",     "BasePath",      "ServerName", "ProductName"};
  return names;
}
const std::set<std::string>& PageFlags() {
  static const std::set<std::string> names = {"IncorrectCredentials", "UserInfoIsMissing"};
  return names;
}

// Each entry pairs the form key with the field name, the rules and the posted value. Username and
// password carry no "required", so judging empty ones is left to the authenticator.
validator::Record PostLoginRecord(const net::Values& form) {
  return validator::Record{
      "PostLoginRequest",
      {
          {"client_id", "ClientID", "required,uuid4,clientExist", FieldValue::Text(form.Get("client_id"))},
          {"redirect_uri", "RedirectURI", "required,max=2000,clientHasRedirectURI",
           FieldValue::Text(form.Get("redirect_uri"))},
          {"username", "Username", "max=255", FieldValue::Text(form.Get("username"))},
          {"password", "Password", "max=255", FieldValue::Text(form.Get("password"))},
          {"auth_session_id", "AuthSessionID", "required,uuid4",
           FieldValue::Text(form.Get("auth_session_id"))},
      }};
}

// The extension is lowered first, so LOGO.PNG is served as image/png; an extension missing from
// the table becomes application/octet-stream.
std::string ContentTypeOf(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {{".css", "text/css; charset=utf-8"},
                                                           {".js", "text/javascript; charset=utf-8"},
                                                           {".svg", "image/svg+xml"},
                                                           {".png", "image/png"},
                                                           {".ico", "image/x-icon"},
                                                           {".woff2", "font/woff2"},
                                                           {".html", "text/html; charset=utf-8"},
                                                           {".txt", "text/plain; charset=utf-8"},
                                                           {".json", "application/json"}};
  auto it = types.find(util::ToLower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

TemplateData LoginPageData::ToTemplateData() const {
  return TemplateData{
      {{"ClientID", ClientID},
       {"RedirectURI", RedirectURI},
       {"AuthSessionID", AuthSessionID},
       {"ClientName", ClientName},
       {"ClientDescription", ClientDescription},
       {"UserName", UserName},
       {"Version", Version},
       {"BasePath", BasePath},
       {"ServerName", ServerName},
       {"ProductName", ProductName}},
      {{"IncorrectCredentials", IncorrectCredentials}, {"UserInfoIsMissing", UserInfoIsMissing}}};
}

util::Result<PageTemplate> ParseLoginPage(const std::string& templateDir) {
  return PageTemplate::ParseFile((std::filesystem::path(templateDir) / "index.html").string(), PageTexts(),
                                 PageFlags());
}

// The base is initialised before the members, so staticDir_ can read conf from it. conf is a
// reference, so the configuration must outlive this handler.
AuthHandler::AuthHandler(BaseAuthHandler base, std::shared_ptr<Authenticator> auth, PageTemplate page,
                         std::string version, server::NameResolver resolver)
    : BaseAuthHandler(std::move(base)),
      auth_(std::move(auth)),
      template_(std::move(page)),
      version_(std::move(version)),
      serverNameResolver_(std::move(resolver)),
      staticDir_(std::filesystem::path(conf.Server.TemplateDir) / "static") {}

// The lambdas hold a bare this, so the handler must stay alive as long as the router can call
// them.
void AuthHandler::RegisterRoutes(router::Router& router) {
  router.Handle("POST", "/v1/authorize/handle",
                [this](net::Request& req, net::Response& res) { HandleLogin(req, res); });
  router.Handle("GET", "/v1/authorize",
                [this](net::Request& req, net::Response& res) { GetLogin(req, res); });
  router.Handle("GET", "/static/*", [this](net::Request& req, net::Response& res) { ServeStatic(req, res); });
}

void AuthHandler::GetLogin(net::Request& req, net::Response& res) {
  logging::Logger rlog = req.Log(log);
  auto request = NewAuthorizeRequest(req, res);
  if (!request) {
    rlog.Info("errors occured when validating request: " + request.error().Text());
    return;
  }
  auto session = std::make_shared<AuthSession>();
  // Expires is an absolute unix second, and the cast drops fractions: with an expiry of 90.5
  // seconds, a login parked at 1000 gets 1090.
  session->Expires =
      NowUnix() +
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(conf.Server.AuthSessionExpiry).count());
  session->Request = *request;
  // Parked before the page is rendered, under the ID that renderTemplate writes as AuthSessionID,
  // so the post can find it.
  store->PutSession(request->Request.ID, session);
  rlog.Info(fmt::format("client {} initiated new login attempt", request->Request.ClientID));
  renderTemplate(req, res, *request, false, false, "");
}

void AuthHandler::HandleLogin(net::Request& req, net::Response& res) {
  logging::Logger rlog = req.Log(log);
  // Has to come first: the Host header feeds both the "iss" of the error redirects and the session
  // behind the code.
  if (!CheckHost(req, res)) {
    rlog.Info("errors when validating request parameters: invalid host");
    return;
  }
  util::Error why;
  auto parked = validateLoginParams(req, res, why);
  if (!parked) {
    rlog.Info("errors when validating request parameters: " + why.Text());
    return;
  }
  auto form = req.Form();
  std::string username = form ? form->Get("username") : "";
  std::string password = form ? form->Get("password") : "";
  rlog.Debug("validating user " + username);
  auto result = auth_->UsernameAndPassword(rlog, username, password);
  // Both failure branches show the page again for the same login, which is still in the store, so
  // the user can retry. Missing user information has its own flag and keeps the typed name; every
  // other kind of failure shows as incorrect credentials.
  if (auto* failure = std::get_if<auth::AuthenticationError>(&result)) {
    if (failure->Kind == auth::AuthenticationErrorKind::UserInfoUnavailable) {
      rlog.Warn(fmt::format("failed to find user information for {}, reason: {}", util::Quote(username),
                            failure->Message));
      rlog.Debug(
          "hint: check that the server can reach the domain controller, from a powershell terminal run: "
          "nltest "
          "/dsgetdc:domainname");
      renderTemplate(req, res, parked->Request, false, true, username);
      return;
    }
    rlog.Info("error validating user credentials");
    renderTemplate(req, res, parked->Request, true, false, "");
    return;
  }
  const auto& user = std::get<auth::UserInfo>(result);

  // Only the post that takes the parked login goes on to a code.
  auto taken = std::dynamic_pointer_cast<AuthSession>(TakeSession(parked->Request.Request.ID));
  // validateLoginParams only looked at the login, which may since have expired or been taken by
  // another post. If the same page is posted twice with the right password, the later one finds
  // null here and gets the timed-out error, not a second code.
  if (!taken || SessionHasExpired(*taken)) {
    rlog.Info("errors when validating request parameters: login attempted with invalid session id");
    TimedOut(req, res, form ? form->Get("redirect_uri") : "");
    return;
  }
  oauth2::AuthorizeRequest& request = taken->Request;
  // There is no consent step: each requested scope is granted. request refers into taken, so
  // NewAuthorizeResponse below sees the grants.
  for (const auto& scope : request.Request.RequestedScope) request.GrantScope(scope);
  auto nonce = request.Request.Form.find("nonce");
  auto session = std::make_shared<oauth2::Session>(
      oauth2::NewSession(user, request.Request.ClientID,
                         nonce == request.Request.Form.end() ? "" : nonce->second, req.Header("Host")));
  auto response = NewAuthorizeResponse(res, request, session);
  if (!response) {
    rlog.Error(response.error().Text());
    return;
  }
  auditApi->Send(req, vqs::AuditInfo{user.Username, user.UserSID, "User logged in"});
  rlog.Info(fmt::format("AUDIT: Authorized {} for client {}, redirecting to {}", user.Username,
                        util::Quote(request.Request.ClientID), request.RedirectURI));
  WriteAuthorizeResponse(req, res, std::move(response).value());
}

// The order of the checks decides where an error may go: until the client and its redirect URI
// have passed, the answer is a plain 400, and only then may a redirect carry the error. Each null
// return has written the answer and filled `why` for the caller's log. The login stays in the
// store.
std::shared_ptr<AuthSession> AuthHandler::validateLoginParams(net::Request& req, net::Response& res,
                                                              util::Error& why) const {
  auto form = req.Form();
  net::Values values = form ? *form : net::Values{};
  auto context = ClientContext(*store, values.Get("client_id"));
  auto bag = validator::Validator::GetErrorBag(validator->Validate(PostLoginRecord(values), context));
  auto untrusted = bag.GetErrorsFor({"client_id", "redirect_uri"});
  if (!untrusted.Empty()) {
    std::string text = validator->BagToString(untrusted, "\n");
    PlainError(res, 400, text);
    why = util::Error(text);
    return nullptr;
  }
  std::string redirectUri = values.Get("redirect_uri");
  // Adding no values serves purely as a parse test, before the redirects below depend on the URI.
  if (!AddQuery(redirectUri, {})) {
    PlainError(res, 400, "Malformed redirect_uri");
    why = util::Error("client used malformed redirect_uri");
    return nullptr;
  }
  auto stored = store->GetSession(values.Get("auth_session_id"));
  auto parked = stored ? std::dynamic_pointer_cast<AuthSession>(*stored) : nullptr;
  // An unknown ID, a session of another type and an expired one are treated alike. This runs
  // before the rest of the bag is looked at, so a malformed auth_session_id with no login under it
  // also ends as timed out.
  if (!parked || SessionHasExpired(*parked)) {
    TimedOut(req, res, redirectUri);
    why = util::Error("login attempted with invalid session id");
    return nullptr;
  }
  if (parked->Request.RedirectURI != redirectUri) {
    PlainError(res, 400, "Redirect URI used is not the same as authorization request was initiated with");
    why =
        util::Error("redirect URI used for post login route is not the same as the flow was initiated with");
    return nullptr;
  }
  // Errors on the client and the URI have returned by now. A 300-character username, for instance,
  // breaks max=255 and goes back to the client as invalid_request, with the state parked at the
  // start.
  if (!bag.Empty()) {
    std::string description = validator->BagToString(bag, ",");
    auto to = AddQuery(redirectUri, {{"iss", Issuer(req)},
                                     {"state", parked->Request.State},
                                     {"error", "invalid_request"},
                                     {"error_description", description}});
    Redirect(res, to.value_or(redirectUri));
    why = util::Error(description);
    return nullptr;
  }
  return parked;
}

// Both callers have put redirectUri through the client rules first. That must stay so, because
// this function tests only that the URI parses before sending the browser there.
void AuthHandler::TimedOut(const net::Request& req, net::Response& res,
                           const std::string& redirectUri) const {
  auto to = AddQuery(redirectUri,
                     {{"iss", Issuer(req)}, {"error", "invalid_request"}, {"error_description", kTimedOut}});
  if (!to) {
    PlainError(res, 400, "Malformed redirect_uri");
    return;
  }
  Redirect(res, *to);
}

void AuthHandler::renderTemplate(const net::Request& req, net::Response& res,
                                 const oauth2::AuthorizeRequest& request, bool incorrectCredentials,
                                 bool userInfoIsMissing, const std::string& userName) const {
  LoginPageData data;
  data.ClientID = request.Request.ClientID;
  data.RedirectURI = request.RedirectURI;
  data.AuthSessionID = request.Request.ID;
  data.ClientName = request.Client.ClientName;
  data.ClientDescription = request.Client.ClientDescription;
  data.IncorrectCredentials = incorrectCredentials;
  data.UserInfoIsMissing = userInfoIsMissing;
  data.UserName = userInfoIsMissing ? userName : "";
  data.Version = version_;
  // A prefix that is not plain path segments is not a path we serve under.
  data.BasePath = oauth2::ValidPrefix(req.Header("X-Forwarded-Prefix")).value_or("");
  data.ServerName = serverNameResolver_.Name;
  data.ProductName = conf.Server.ParentApplicationProductName;
  res.result(200);
  res.set(net::http::field::content_type, "text/html; charset=utf-8");
  res.body() = template_.Execute(data.ToTemplateData());
  res.prepare_payload();
}

void AuthHandler::ServeStatic(net::Request& req, net::Response& res) const {
  std::string path = req.Path();
  constexpr std::string_view kPrefix = "/static/";
  auto file = path.rfind(kPrefix, 0) == 0
                  ? StaticFile(staticDir_, std::string_view(path).substr(kPrefix.size()))
                  : std::nullopt;
  std::ifstream in;
  if (file) in.open(*file, std::ios::binary);
  if (!file || !in.is_open()) {
    PlainError(res, 404, "404 page not found");
    return;
  }
  std::stringstream content;
  content << in.rdbuf();
  res.result(200);
  res.set(net::http::field::content_type, ContentTypeOf(*file));
  // Makes browsers keep to the type from ContentTypeOf instead of guessing one from the content.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = content.str();
  res.prepare_payload();
}

std::optional<std::filesystem::path> StaticFile(const std::filesystem::path& folder,
                                                std::string_view relative) {
  // A leading slash would make the path absolute, and root / relative would then drop root
  // altogether.
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  for (const auto& segment : util::Split(relative, "/")) {
    // A backslash is a separator on Windows, so it could hide a ".." from the split on "/"; a NUL
    // would end the name early in system calls.
    if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos)
      return std::nullopt;
  }
  std::error_code ec;
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Links are followed before the check, so none can lead out of the folder.
  auto file = std::filesystem::canonical(root / std::string(relative), ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end()) return std::nullopt;
  return file;
}

// The page is parsed here once, so a change to index.html shows only after a restart. base is
// moved in the last call, after the checks that read base.conf.
util::Result<std::shared_ptr<AuthHandler>> NewLoginPageHandler(BaseAuthHandler base,
                                                               server::NameResolver resolver,
                                                               std::shared_ptr<auth::OSVerifier> verifier) {
  const auto& local = base.conf.LocalAuth;
  auto attempts = auth::NewLoginAttemptsInMemory(local.LoginAttemptThreshold, local.LoginLockoutBaseDuration);
  if (!attempts) return attempts.error();
  auto page = ParseLoginPage(base.conf.Server.TemplateDir);
  if (!page) return util::Error("missing login template: " + page.error().Text());
  if (base.conf.Server.ParentApplicationProductName.empty()) return util::Error("the product name is empty");
  auto authenticator =
      std::make_shared<OSAuthenticator>(auth::OSAuthenticater(*attempts, std::move(verifier)));
  std::string version = base.conf.Server.Version;
  return std::make_shared<AuthHandler>(std::move(base), authenticator, std::move(*page), version,
                                       std::move(resolver));
}

}  // namespace keyfold::authorize
