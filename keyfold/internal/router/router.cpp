/*
 * Matches a request to a registered route by path segments and method and runs the route's
 * handler. Handle wraps the handler in the middleware chain at registration, so the chain runs
 * only for requests that found a route; the 404 and 405 answers are written by Dispatch itself.
 * Serve enters through outer_, which is Dispatch until Wrap puts something around it. The route
 * table has no lock, so Handle, Wrap and MarkBlocking belong before concurrent serving.
 */
#include "keyfold/internal/router/router.h"

#include "keyfold/pkg/middleware/middleware.h"
#include "keyfold/pkg/util/util.h"

namespace keyfold::router {

namespace {

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segments = util::Split(path, "/");
  if (!segments.empty() && segments.front().empty()) segments.erase(segments.begin());
  return segments;
}

}  // namespace

Router::Router(logging::Logger logger, std::shared_ptr<middleware::Limiter> limiter,
               const config::Configuration& cfg)
    : logger_(logger) {
  // Outermost first: a step that answers by itself keeps the later ones from running, so a
  // rate-limited answer has a correlation id but no security headers.
  std::vector<net::Middleware> steps = {
      middleware::Cors(cfg.Server.AccessControlAllowOrigin.Origins),
      [](net::Handler next) { return middleware::CorrelationIDHandler(std::move(next)); },
      middleware::RequestLog(logger),
      middleware::RateLimit(logger, std::move(limiter)),
      middleware::SecurityHeaders(),
      middleware::NoCache(),
      middleware::MaxContentLength(logger, cfg.Server.MaxContentLength),
  };
  chain_ = [steps](net::Handler handler) {
    // Wrapping starts with the last step, which leaves the first one outermost and first to see
    // the request.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
  };
  // The lambda holds this, so the router must stay at the address where it was built.
  outer_ = [this](net::Request& req, net::Response& res) { Dispatch(req, res); };
}

void Router::Handle(std::string_view method, std::string pattern, net::Handler handler) {
  Route route;
  route.method = std::string(method);
  route.pattern = pattern;
  if (pattern.ends_with("/*")) {
    route.prefix = true;
    pattern.resize(pattern.size() - 2);
  }
  route.segments = PathSegments(pattern);
  route.handler = chain_(std::move(handler));
  routes_.push_back(std::move(route));
}

void Router::Wrap(net::Middleware outer) {
  outer_ = outer(std::move(outer_));
}

void Router::Serve(net::Request& req, net::Response& res) const {
  outer_(req, res);
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>& params) {
  if (route.prefix ? segments.size() <= route.segments.size() : segments.size() != route.segments.size()) {
    return false;
  }
  // Collected aside so that a mismatch in a later segment leaves params untouched.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (segments[i].empty()) return false;
      found[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

const Router::Route* Router::Find(const net::Request& req, std::map<std::string, std::string>& params,
                                  bool& pathKnown) const {
  std::vector<std::string> segments = PathSegments(req.Path());
  std::string method = req.MethodString();
  pathKnown = false;
  for (const auto& route : routes_) {
    if (!Match(route, segments, params)) continue;
    pathKnown = true;
    // A path match with the wrong method does not end the search, as a later route may accept it;
    // pathKnown then tells 405 from 404. The first full match in registration order wins.
    if (!route.method.empty() && route.method != method) continue;
    return &route;
  }
  return nullptr;
}

void Router::MarkBlocking(std::string_view pattern, std::function<bool(const net::Request&)> when) {
  // Only routes registered so far are marked, whatever their method.
  for (auto& route : routes_) {
    if (route.pattern != pattern) continue;
    route.blocking = true;
    route.blockingWhen = when;
  }
}

bool Router::IsBlocking(const net::Request& req) const {
  std::map<std::string, std::string> params;
  bool pathKnown = false;
  const Route* route = Find(req, params, pathKnown);
  return route != nullptr && route->blocking && (!route->blockingWhen || route->blockingWhen(req));
}

void Router::Dispatch(net::Request& req, net::Response& res) const {
  std::map<std::string, std::string> params;
  bool pathKnown = false;
  if (const Route* route = Find(req, params, pathKnown)) {
    // Set before the handler runs, because the chain is part of that handler and the rate limit
    // counts by route pattern.
    req.pathParams = std::move(params);
    req.routePattern = route->pattern;
    route->handler(req, res);
    return;
  }
  if (pathKnown) {
    res.result(net::http::status::method_not_allowed);
    res.body().clear();
  } else {
    res.result(net::http::status::not_found);
    res.set(net::http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
  }
  res.prepare_payload();
}

std::unique_ptr<Router> New(const logging::Logger& logger, std::shared_ptr<middleware::Limiter> limiter,
                            const config::Configuration& cfg) {
  auto router = std::make_unique<Router>(logger, std::move(limiter), cfg);
  router->Handle("GET", "/v1/health", [logger](net::Request& req, net::Response& res) {
    net::SendJSON(req.Log(logger), res, nlohmann::json{{"status", "OK"}}, 200);
  });
  return router;
}

}  // namespace keyfold::router
