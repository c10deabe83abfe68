// Audit entries of the identity provider (one for every successful login),
// posted in the background to the video-management server's audit log.
//
//   auto audit = services.Get<vqs::AuditApi>();
//   audit->Send(req, vqs::AuditInfo{user.UserName, user.SID, "User logged in"});
#pragma once

#include "keyfold/internal/vqs/api_caller.h"
#include "keyfold/internal/vqs/background.h"
#include "keyfold/pkg/configuration/configuration.h"
#include "keyfold/pkg/net/net.h"

#include <memory>
#include <string>

namespace keyfold::vqs {

inline constexpr std::string_view kAuditMethodPath = "AuditLogFacade/AddAuditEntry";
inline constexpr std::chrono::seconds kAuditTimeout{60};

struct AuditInfo {
  std::string UserName;
  std::string UserSid;
  std::string Message;
};

class AuditApi {
 public:
  virtual ~AuditApi() = default;
  // Returns at once; the entry is posted in the background and a failure is
  // logged at warning level.
  virtual void Send(const net::Request& request, const AuditInfo& info) = 0;
};

class DefaultAuditApi : public AuditApi {
 public:
  // Without a caller every Send does nothing (audit entries switched off).
  DefaultAuditApi(std::shared_ptr<DefaultApiCaller> caller, logging::Logger logger)
      : caller_(std::move(caller)), log_(std::move(logger)) {}

  void Send(const net::Request& request, const AuditInfo& info) override;
  // Builds, checks and posts one entry; used by Send's background task.
  util::Status SendAudit(const CallContext& context, const net::RequestOriginInfo& origin,
                         const AuditInfo& info) const;
  // Waits for the entries in flight.
  void Wait() { tasks_.Wait(); }

 private:
  std::shared_ptr<DefaultApiCaller> caller_;
  logging::Logger log_;
  BackgroundTasks tasks_;  // last: destroyed first, while the caller still exists
};

// With UseAuditLogs off an API that sends nothing; otherwise one over the
// process-wide caller, or the caller's error (logged as "unable to create
// api caller <error>").
util::Result<std::shared_ptr<AuditApi>> NewAuditApi(const configuration::Features& features,
                                                    const logging::Logger& logger);

// The entry's "computerName": the client address from X-Forwarded-For when
// the request came through a proxy on this machine, else the peer address.
std::string ComputerName(const net::RequestOriginInfo& origin);

// Whether the text begins with a user SID of the expected form.
bool MatchesSidPattern(std::string_view sid);

// The audit entry's checks in their order: "message is missing", "message is
// too long" (over 255 bytes), the same for the user name, the computer name,
// then "user sid is missing", "user sid is not in the correct format".
util::Status ValidateAuditEntry(const nlohmann::ordered_json& entry);

nlohmann::ordered_json MakeAuditEntry(const AuditInfo& info, const std::string& computerName,
                                      std::chrono::system_clock::time_point now);

}  // namespace keyfold::vqs
