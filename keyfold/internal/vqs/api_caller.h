// The client of the video-management server's local HTTPS API: HTTPS to
// 127.0.0.1 at the API port, the server accepted only when its public key
// equals the one of the configured certificate (no chain or host-name check,
// no proxy), Basic authentication with the API key as password, and the
// trace instrumentation of outgoing requests.
//
// One caller serves the whole process (NewApiCaller); each call carries its
// own deadline:
//   auto caller = vqs::NewApiCaller(log);
//   auto res = (*caller)->Post(vqs::CallContext::WithTimeout(60s), "AuditLogFacade/AddAuditEntry", entry);
//
// May call: the registry store, the certificate loader, the trace
// instrumentation of outgoing requests and libcurl.
#pragma once

#include "keyfold/internal/certificates/certificates.h"
#include "keyfold/internal/opentelemetry/opentelemetry.h"
#include "keyfold/internal/vqs/settings.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/outbound.h"
#include "keyfold/pkg/util/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace keyfold::vqs {

// What a call carries: its deadline and the trace context it runs in.
struct CallContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  opentelemetry::Context trace;

  // A deadline the given time from now, in the calling thread's trace context.
  static CallContext WithTimeout(std::chrono::milliseconds timeout,
                                 opentelemetry::Context trace = opentelemetry::CurrentContext());
};

class DefaultApiCaller {
 public:
  // A caller of the API at https://127.0.0.1:<settings.ApiPort> that pins the
  // certificate's public key.
  static util::Result<std::shared_ptr<DefaultApiCaller>> Make(const ApiSettings& settings,
                                                              const certificates::Certificate& certificate,
                                                              logging::Logger logger);

  // POST <base>/Vqs/Api/<methodPath> with the value as JSON (HTML-sensitive
  // characters escaped, one line break after it) and no Content-Type.
  util::Result<net::IncomingResponse> Post(const CallContext& context, std::string_view methodPath,
                                           const nlohmann::ordered_json& value) const;
  // GET <base>/Vqs/Api/<methodPath> without a body.
  util::Result<net::IncomingResponse> Get(const CallContext& context, std::string_view methodPath) const;

  const std::string& BaseUrl() const { return baseUrl_; }
  const logging::Logger& Log() const { return log_; }

 private:
  DefaultApiCaller(std::string baseUrl, std::string authorization, std::string pin, logging::Logger log)
      : baseUrl_(std::move(baseUrl)),
        authorization_(std::move(authorization)),
        pin_(std::move(pin)),
        log_(std::move(log)) {}
  util::Result<net::IncomingResponse> Do(const CallContext& context, net::OutgoingRequest request) const;

  std::string baseUrl_;        // "https://127.0.0.1:<port>"
  std::string authorization_;  // "Basic " + base64(":" + key)
  std::string pin_;            // "sha256//<base64 of the SubjectPublicKeyInfo digest>"
  logging::Logger log_;
};

// The process-wide caller: made from the registry settings and the
// certificate by the first call that succeeds, then returned to every caller
// (with the first caller's logger). A failure keeps nothing.
util::Result<std::shared_ptr<DefaultApiCaller>> NewApiCaller(const logging::Logger& logger);

// The value as JSON with "<", ">", "&", U+2028 and U+2029 escaped, and a
// line break; an encoding failure (invalid UTF-8) is returned.
util::Result<std::string> EncodeJson(const nlohmann::ordered_json& value);

// "2006-01-02 15:04:05.0000000" in UTC: seven fraction digits, zeros kept.
std::string OccurrenceTime(std::chrono::system_clock::time_point time);

}  // namespace keyfold::vqs
