/*
 * Builds the provider's OAuth errors, each with its fixed code, description and HTTP status. Every
 * call returns a new object whose hint and debug text are empty; callers add those through
 * WithHint and WithDebug, which work on copies. Since Is compares the code and the status alone,
 * an error still matches its plain form after such additions.
 */
#include "keyfold/internal/oauth2/errors.h"

namespace keyfold::oauth2 {

// The values are set by position: code, description, hint, debug, status. Reordering the members
// of OAuthError would silently swap the texts in all these functions.
OAuthError ErrInvalidRequest() {
  return {"invalid_request",
          "The request is missing a required parameter, includes an invalid parameter value, includes a "
          "parameter more than once, or is otherwise malformed.",
          "", "", 400};
}
OAuthError ErrInvalidClient() {
  return {"invalid_client",
          "Client authentication failed (e.g., unknown client, no client authentication included, or "
          "unsupported authentication method).",
          "", "", 401};
}
OAuthError ErrInvalidGrant() {
  return {"invalid_grant",
          "The provided authorization grant (e.g., authorization code, resource owner credentials) or "
          "refresh token is invalid, expired, revoked, does not match the redirection URI used in the "
          "authorization request, or was issued to another client.",
          "", "", 400};
}
OAuthError ErrUnauthorizedClient() {
  return {"unauthorized_client", "The client is not authorized to request a token using this method.", "", "",
          400};
}
OAuthError ErrUnsupportedGrantType() {
  return {"unsupported_grant_type",
          "The authorization grant type is not supported by the authorization server.", "", "", 400};
}
OAuthError ErrUnsupportedResponseType() {
  return {"unsupported_response_type",
          "The authorization server does not support obtaining a token using this method.", "", "", 400};
}
OAuthError ErrInvalidScope() {
  return {"invalid_scope", "The requested scope is invalid, unknown, or malformed.", "", "", 400};
}
OAuthError ErrInvalidState() {
  return {"invalid_state",
          "The state is missing or does not have enough characters and is therefore considered too weak.", "",
          "", 400};
}
OAuthError ErrRequestUnauthorized() {
  return {"request_unauthorized", "The request could not be authorized.", "", "", 401};
}
OAuthError ErrInactiveToken() {
  return {"token_inactive",
          "Token is inactive because it is malformed, expired or otherwise invalid. Token validation failed.",
          "", "", 401};
}
// The code sent is "invalid_token", unlike ErrInactiveToken, so Is tells the two apart although
// both have status 401.
OAuthError ErrTokenExpired() {
  return {"invalid_token", "Token expired.", "", "", 401};
}
// The status 400 has an effect on userinfo: that route adds a Bearer challenge for errors with
// Code 401, so this one would be answered without it.
OAuthError ErrTokenSignatureMismatch() {
  return {"token_signature_mismatch", "Token signature mismatch.", "", "", 400};
}
OAuthError ErrNotFound() {
  return {"not_found", "Could not find the requested resource(s).", "", "", 404};
}
OAuthError ErrServerError() {
  return {
      "server_error",
      "The authorization server encountered an unexpected condition that prevented it from fulfilling the "
      "request.",
      "", "", 500};
}

}  // namespace keyfold::oauth2
