/*
 * Builds audit entries as JSON, checks them and posts them to the video-management server. Send
 * runs on the request's thread and copies what the entry needs into a background task; the task
 * calls SendAudit, which goes through MakeAuditEntry, ValidateAuditEntry and the shared caller's
 * Post in that order, so an entry that fails a check is not posted. A null caller means audit
 * entries are switched off, and both Send and SendAudit then return without doing anything.
 */
#include "keyfold/internal/vqs/audit.h"

#include <re2/re2.h>

namespace keyfold::vqs {
namespace {

// Compared with std::string::size, so the limit counts bytes: a name in multi-byte UTF-8 reaches
// it with fewer characters.
constexpr size_t kMaxFieldLength = 255;

// Compiled once, at the first call, and shared by later ones. The pattern is anchored at the start
// but not at the end, so text after the first four digits of the last group does not prevent a
// match.
const RE2& SidPattern() {
  static const RE2 pattern(R"(^S-1-[0-59]-\d{2}-\d{8,10}-\d{8,10}-\d{8,10}-[1-9]\d{3})");
  return pattern;
}

// The caller supplies both error texts, so one check serves several fields. 255 bytes pass and 256
// fail.
util::Status CheckText(const std::string& text, const char* missing, const char* tooLong) {
  if (text.empty()) return util::Error(missing);
  if (text.size() > kMaxFieldLength) return util::Error(tooLong);
  return {};
}

}  // namespace

std::string ComputerName(const net::RequestOriginInfo& origin) {
  auto peer = net::SplitHostPort(origin.RemoteAddr);
  const bool fromLocalProxy = peer && net::IsLoopback(peer->first);
  // A forwarded address from anywhere else is whatever the client chose to write.
  return net::GetIpAddressFrom(origin.RemoteAddr, fromLocalProxy ? origin.ForwardedHeader : "");
}

bool MatchesSidPattern(std::string_view sid) {
  return RE2::PartialMatch(sid, SidPattern());
}

nlohmann::ordered_json MakeAuditEntry(const AuditInfo& info, const std::string& computerName,
                                      std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json entry;
  entry["occurrenceTime"] = OccurrenceTime(now);
  entry["pluginId"] = "tarv_iam";
  entry["userDetails"] = {
      {"userName", info.UserName}, {"userSid", info.UserSid}, {"computerName", computerName}};
  entry["message"] = info.Message;
  return entry;
}

// Expects the shape MakeAuditEntry builds: at() and get<std::string>() throw when a member is
// absent or not a string. The first failed check decides the error.
util::Status ValidateAuditEntry(const nlohmann::ordered_json& entry) {
  const auto& user = entry.at("userDetails");
  if (auto st =
          CheckText(entry.at("message").get<std::string>(), "message is missing", "message is too long");
      !st)
    return st;
  if (auto st =
          CheckText(user.at("userName").get<std::string>(), "user name is missing", "user name is too long");
      !st)
    return st;
  if (auto st = CheckText(user.at("computerName").get<std::string>(), "computer name is missing",
                          "computer name is too long");
      !st)
    return st;
  const auto sid = user.at("userSid").get<std::string>();
  if (sid.empty()) return util::Error("user sid is missing");
  if (!MatchesSidPattern(sid)) return util::Error("user sid is not in the correct format");
  return {};
}

util::Status DefaultAuditApi::SendAudit(const CallContext& context, const net::RequestOriginInfo& origin,
                                        const AuditInfo& info) const {
  if (!caller_) return {};
  auto entry = MakeAuditEntry(info, ComputerName(origin), std::chrono::system_clock::now());
  if (auto st = ValidateAuditEntry(entry); !st) return st;
  auto response = caller_->Post(context, kAuditMethodPath, entry);
  if (!response) return response.error();
  // Exactly 200 counts as success; another 2xx status such as 204 is reported as a failure.
  if (response->statusCode != 200)
    return util::Errorf("failed to post audit log to VQS '{}', got status {}", kAuditMethodPath,
                        response->statusCode);
  return {};
}

void DefaultAuditApi::Send(const net::Request& request, const AuditInfo& info) {
  if (!caller_) return;
  // The request may end before the entry is posted: keep what the entry needs.
  auto origin = net::OriginInfoOf(request);
  // Taken here because the current context belongs to the calling thread; the task's own thread
  // would not see the login's trace.
  auto trace = opentelemetry::CurrentContext();
  auto log = request.Log(log_);
  // Capturing this is possible because tasks_ waits for running tasks when the object is
  // destroyed. The 60 seconds start when the task runs, not when Send is called.
  tasks_.Start([this, origin = std::move(origin), trace = std::move(trace), info, log = std::move(log)] {
    auto st = SendAudit(CallContext::WithTimeout(kAuditTimeout, trace), origin, info);
    if (!st) log.Warn(st.error().Text());
  });
}

util::Result<std::shared_ptr<AuditApi>> NewAuditApi(const configuration::Features& features,
                                                    const logging::Logger& logger) {
  if (!features.UseAuditLogs)
    return std::shared_ptr<AuditApi>(std::make_shared<DefaultAuditApi>(nullptr, logger));
  auto caller = NewApiCaller(logger);
  if (!caller) {
    logger.Error("unable to create api caller " + caller.error().Text());
    return caller.error();
  }
  return std::shared_ptr<AuditApi>(std::make_shared<DefaultAuditApi>(*caller, logger));
}

}  // namespace keyfold::vqs
