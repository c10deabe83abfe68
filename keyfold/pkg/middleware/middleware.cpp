/*
 * Builds handlers that wrap the next one: each does its work on the request or response, then
 * either calls next or answers by itself. Response headers are set before next runs, so a later
 * step can still replace them. The correlation step has to sit outside the logging, rate-limit and
 * length steps, because their loggers read the id it stores in the request. The rate limit and the
 * length check are the steps that can end a request early, with an error response.
 */
#include "keyfold/pkg/middleware/middleware.h"

#include "keyfold/pkg/util/util.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keyfold::middleware {

namespace http = net::http;

namespace {

// Random bytes for request ids, drawn from the generator a kilobyte at a time
// per thread: one draw per request cost as much as the rest of the id.
void IdRandomBytes(unsigned char* out, size_t n) {
  // used starts at kBatch, which marks the batch as empty, so a thread's first call draws. A
  // request for n bytes must not exceed kBatch.
  constexpr size_t kBatch = 1024;
  thread_local unsigned char batch[kBatch];
  thread_local size_t used = kBatch;
  // A remainder shorter than n is dropped, not joined to the next draw. At 16 bytes per id, one
  // batch serves 64 ids exactly.
  if (kBatch - used < n) {
    if (RAND_bytes(batch, kBatch) != 1) {
      // The random source failing is not recoverable for a server.
      std::fputs("could not read random bytes for a UUID\n", stderr);
      std::abort();
    }
    used = 0;
  }
  std::memcpy(out, batch + used, n);
  // Bytes handed out are wiped from the batch, so an id that has been issued cannot be read back
  // from it.
  std::memset(batch + used, 0, n);
  used += n;
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  IdRandomBytes(b, sizeof b);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, 10. A byte 0xFF turns into 0x4F and 0xBF, so the variant digit is one of 8, 9, a or
  // b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    // The text starts as 36 dashes, so the four separators are made by stepping over their
    // positions.
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0F];
  }
  return text;
}

net::Middleware Cors(std::vector<std::string> allowedOrigins) {
  return [origins = std::move(allowedOrigins)](net::Handler next) -> net::Handler {
    return [origins, next = std::move(next)](net::Request& req, net::Response& res) {
      // An empty origin list leaves the response without any cross-origin header.
      if (!origins.empty()) {
        std::string origin = req.Header("Origin");
        // A listed origin is echoed by name even when the list also has "*"; the wildcard answers
        // just the origins not listed.
        if (util::Contains(origins, origin)) {
          res.set("Access-Control-Allow-Origin", origin);
        } else if (util::Contains(origins, "*")) {
          res.set("Access-Control-Allow-Origin", "*");
        }
        res.set("Access-Control-Allow-Headers", "Accept, Content-Type, Content-Length, Accept-Encoding");
      }
      next(req, res);
    };
  };
}

net::Handler CorrelationIDHandler(net::Handler next) {
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    std::string id = req.Header(kCorrelationIdHeader);
    if (id.empty()) id = NewUUID();
    // Stored before next runs, so that every later Request::Log call on this request carries the
    // id.
    req.correlationId = id;
    res.set(kCorrelationIdHeader, id);
    next(req, res);
  };
}

net::Middleware RequestLog(logging::Logger logger) {
  return [logger](net::Handler next) -> net::Handler {
    return [logger, next = std::move(next)](net::Request& req, net::Response& res) {
      req.Log(logger).Info(req.MethodString() + ": " + req.Path());
      next(req, res);
    };
  };
}

std::string VisitorKey(const std::string& ip, std::string_view forwardedFor, std::string_view route) {
  // The forwarded header counts only when the peer is loopback, since a client connecting directly
  // could write anything there and choose its own bucket.
  if (!net::IsLoopback(ip) || forwardedFor.empty()) return ip + std::string(route);
  // The client nearest the proxy's caller, no longer than an address can be.
  std::string_view client = forwardedFor.substr(0, forwardedFor.find(','));
  while (!client.empty() && client.front() == ' ') client.remove_prefix(1);
  while (!client.empty() && client.back() == ' ') client.remove_suffix(1);
  constexpr std::size_t kLongestAddress = 45;  // IPv6 with an embedded IPv4 address
  // The cut bounds the key's length whatever the header holds: 100000 characters become 45 plus
  // the route.
  return std::string(client.substr(0, kLongestAddress)) + std::string(route);
}

net::Middleware RateLimit(logging::Logger logger, std::shared_ptr<Limiter> limiter) {
  return [logger, limiter](net::Handler next) -> net::Handler {
    return [logger, limiter, next = std::move(next)](net::Request& req, net::Response& res) {
      auto log = req.Log(logger);
      auto ip = net::GetIPAddress(req);
      // Without a peer address there is no key to count under, so the request ends with a 500 and
      // does not pass unlimited.
      if (!ip) {
        log.Error(ip.error().Text());
        net::SendErrorResponse(log, req, res, "server_error", "Internal server error", 500);
        return;
      }
      std::string key = VisitorKey(*ip, req.Header("X-Forwarded-For"),
                                   req.routePattern.empty() ? req.Path() : req.routePattern);
      // The lookup locks the table and the take locks the bucket, one after the other. The
      // temporary shared pointer keeps the visitor alive for the call even if a clean-up erases it
      // meanwhile.
      if (limiter->GetVisitor(key)->IsAllowed()) {
        log.Debug("Visitor " + util::Quote(key) + " can proceed");
        next(req, res);
        return;
      }
      log.Debug("Too many requests for " + util::Quote(key));
      net::SendErrorResponse(log, req, res, "rate_limit", "Too Many Requests", 429);
    };
  };
}

net::Middleware SecurityHeaders() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req, net::Response& res) {
      res.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      res.set("X-Frame-Options", "DENY");
      res.set("X-Content-Type-Options", "nosniff");
      res.set(
          "Content-Security-Policy",
          "frame-ancestors 'none';default-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=';"
          "font-src 'self' data:;img-src 'self' data:;connect-src 'self';object-src 'none';"
          "require-trusted-types-for 'script';");
      res.set("Referrer-Policy", "no-referrer");
      next(req, res);
    };
  };
}

net::Middleware NoCache() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req, net::Response& res) {
      res.set(http::field::cache_control, "no-store");
      res.set(http::field::pragma, "no-cache");
      next(req, res);
    };
  };
}

net::Middleware MaxContentLength(logging::Logger logger, int64_t maxContentLength) {
  return [logger, maxContentLength](net::Handler next) -> net::Handler {
    return [logger, maxContentLength, next = std::move(next)](net::Request& req, net::Response& res) {
      if (req.MethodString() == "POST") {
        auto log = req.Log(logger);
        auto declared = req.message.find(http::field::content_length);
        // A POST that declares no length is refused, which includes one sent with chunked
        // encoding. Other methods skip the whole check.
        if (declared == req.message.end()) {
          net::SendErrorResponse(log, req, res, "missing-header", "Missing Content-Length header", 400);
          return;
        }
        // The server has checked the header's syntax while reading the request.
        int64_t length = std::strtoll(std::string(declared->value()).c_str(), nullptr, 10);
        // A length equal to the limit passes. With a limit of 1024, a request of 1536 is refused
        // and logged as 1.50 kB, max 1.00 kB.
        if (length > maxContentLength) {
          log.Info(fmt::format("Request has too large content length ({:.2f} kB, max is {:.2f} kB).",
                               static_cast<double>(length) / 1024,
                               static_cast<double>(maxContentLength) / 1024));
          net::SendErrorResponse(log, req, res, "too_large_request_body", "Request body is too large", 400);
          return;
        }
      }
      next(req, res);
    };
  };
}

}  // namespace keyfold::middleware
