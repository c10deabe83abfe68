// The identity provider's routers: one per listener, each with the same
// middleware chain (cross-origin headers, correlation id, request log, rate
// limit, security headers, no caching, POST body length) and GET /v1/health.
// Routes match by method and path; a path pattern may hold variables such as
// /v1/clients/{id}, or end in "/*" to match every path below a prefix.
#pragma once

#include "keyfold/internal/config/config.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/middleware/limiter.h"
#include "keyfold/pkg/net/net.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keyfold::router {

class Router {
 public:
  Router(logging::Logger logger, std::shared_ptr<middleware::Limiter> limiter,
         const config::Configuration& cfg);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a handler for a method ("GET", "POST", ...; "" for every method)
  // and a path pattern. The middleware chain runs before the handler.
  void Handle(std::string_view method, std::string pattern, net::Handler handler);

  // Answers one request: 404 "404 page not found" when no route has the path,
  // 405 with an empty body when none accepts the method.
  void Serve(net::Request& req, net::Response& res) const;

  // Wraps the whole router (e.g. with request instrumentation).
  void Wrap(net::Middleware outer);

  // Marks the routes of a pattern as blocking (password hashing, calls to
  // other servers), which the server runs off the connection threads; with
  // `when`, only the requests for which it is true.
  void MarkBlocking(std::string_view pattern, std::function<bool(const net::Request&)> when = nullptr);
  // Whether the route that would serve the request is marked blocking.
  bool IsBlocking(const net::Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;                // as registered
    std::vector<std::string> segments;  // "{name}" segments are variables
    bool prefix = false;                // pattern ended in "/*"
    bool blocking = false;
    std::function<bool(const net::Request&)> blockingWhen;  // empty: every request
    net::Handler handler;               // chain included
  };
  void Dispatch(net::Request& req, net::Response& res) const;
  // The route of the method and path; null when none (pathKnown: some route has the path).
  const Route* Find(const net::Request& req, std::map<std::string, std::string>& params,
                    bool& pathKnown) const;
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>& params);

  logging::Logger logger_;
  net::Middleware chain_;
  std::vector<Route> routes_;
  net::Handler outer_;  // Dispatch, possibly wrapped
};

// New builds a router with the middleware chain and GET /v1/health.
std::unique_ptr<Router> New(const logging::Logger& logger, std::shared_ptr<middleware::Limiter> limiter,
                            const config::Configuration& cfg);

}  // namespace keyfold::router
