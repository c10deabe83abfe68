// The identity provider's middleware steps: cross-origin headers, correlation
// id, request log, rate limit, security headers, no caching and the POST
// body-length check. Each is a net::Middleware; the router chains them.
#pragma once

#include "keyfold/pkg/middleware/limiter.h"
#include "keyfold/pkg/net/net.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keyfold::middleware {

inline constexpr const char* kCorrelationIdHeader = "X-Tarv-Correlation-Id";

// NewUUID returns a random version-4 UUID in its 36-character lower-case form.
std::string NewUUID();

net::Middleware Cors(std::vector<std::string> allowedOrigins);
// Takes X-Tarv-Correlation-Id (a fresh UUID when empty) into the request and
// the response header.
net::Handler CorrelationIDHandler(net::Handler next);
net::Middleware RequestLog(logging::Logger logger);
// The rate limiter's key: the client address (behind a loopback proxy the
// first X-Forwarded-For entry, at most 45 characters) followed by the route.
std::string VisitorKey(const std::string& ip, std::string_view forwardedFor, std::string_view route);
// Limits per VisitorKey of the matched route's pattern (the raw path outside
// a router), so that distinct paths cannot grow the limiter's table.
net::Middleware RateLimit(logging::Logger logger, std::shared_ptr<Limiter> limiter);
net::Middleware SecurityHeaders();
net::Middleware NoCache();
net::Middleware MaxContentLength(logging::Logger logger, int64_t maxContentLength);

}  // namespace keyfold::middleware
