// The "WINUPD" thread: reads the agent's registry values, sends them to the DB module, asks the
// agent for checks, and its notify task "WinUpdNotify" that waits for registry changes.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "zrlib/ctrl/winupd/WinUpdInternal.h"

namespace reg = tarv::platform::registry;
namespace svc = tarv::platform::service;

namespace {

// Keeps a copy of the agent's status in WinUpdContext and sends it to the DB port at start, when
// it changes and when a check ends. Create starts the notify task and binds the ports; the
// ports-ready message then makes Handler send the first status and begin an automatic check. Check
// notes in PendingReport which report is owed, and WinUpdReport sends it once, either with an
// error text or after the registry's CheckNow reads "no". The notify task gets no pointer to the
// context: it posts messages to the thread, but both read g_settings.
constexpr int32_t kPortDb = 0;
constexpr int32_t kPortRm = 1;
constexpr uint32_t kDbServiceType = 26;
constexpr uint32_t kRmServiceType = 3;

WinUpdSettings g_settings = WinUpdDefaultSettings();

WinUpdContext* CtxOf(void* context) {
  return *static_cast<WinUpdContext**>(context);
}

std::optional<reg::Registry> OpenRegistry() {
  auto r = g_settings.RegistryRoot.empty() ? reg::Registry::open() : reg::Registry::open(g_settings.RegistryRoot);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// A value as text, or nothing when it cannot be read.
std::optional<std::string> ReadText(const reg::Registry& r, const std::string& key, const char* name) {
  auto v = r.get_value(key, name);
  if (!v) return std::nullopt;
  return reg::format_data(v.value());
}

// Cuts text to size - 1 bytes and always terminates it; size must be at least 1, or the
// subtraction wraps. Bytes after the terminator keep their old content.
void CopyText(char* out, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool NoError(const std::optional<std::string>& text) {
  return !text || text->empty() || *text == "NoError";
}

// Decimal digits at the start, saturated at INT32_MAX.
int32_t Decimal(const std::string& text) {
  // The cap in each round keeps n * 10 + 9 well inside int64_t, however long the input. "20 MB"
  // gives 20; empty text or "-5" gives 0.
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') break;
    n = std::min<int64_t>(n * 10 + (ch - '0'), INT32_MAX);
  }
  return int32_t(n);
}

// Reads the agent's values into the stored status; appends it to *slot unless the installation's
// key or its Version cannot be read. Returns whether anything changed (1 also when unreadable).
int StatusRead(WinUpdContext* c, KerMess** slot, const char* error) {
  auto r = OpenRegistry();
  if (!r) return 1;
  auto version = ReadText(*r, WinUpdDeploymentKey(), "Version");
  if (!version) return 1;
  const std::string config = WinUpdConfigKey();
  if (!r->key_exists(config)) return 1;
  // Starting from the stored status keeps padding and the bytes behind each terminator equal, so
  // the memcmp below sees real changes only. It also keeps the old sizes when DownloadProgress has
  // no slash.
  WINUPD_IE_S_DATA now = c->Status;
  CopyText(now.ActualVersion, sizeof now.ActualVersion, *version);
  CopyText(now.DetectedVersion, sizeof now.DetectedVersion, ReadText(*r, config, "DetectedVersion").value_or(""));
  CopyText(now.NewVersion, sizeof now.NewVersion, ReadText(*r, config, "NewVersion").value_or(""));
  // The first error found wins: the caller's text, then the installation's LastError, then the
  // agent-wide BackendError. With none of them the field is emptied, which clears an earlier
  // error.
  std::string errorText;
  if (error) {
    errorText = error;
  } else if (auto last = ReadText(*r, config, "LastError"); !NoError(last)) {
    errorText = *last;
  } else if (auto backend = ReadText(*r, "HKLM\\" + g_settings.AgentBaseKey + "\\Update Agent Common", "BackendError");
             !NoError(backend)) {
    errorText = *backend;
  }
  CopyText(now.LastError, sizeof now.LastError, errorText);
  auto progress = ReadText(*r, config, "DownloadProgress");
  if (!progress) {
    // A missing value resets both sizes, while "7" leaves them alone and "5/20" gives 5 and 20.
    now.SizeDownloaded = now.SizeWhole = 0;
  } else if (size_t slash = progress->find('/'); slash != std::string::npos) {
    now.SizeDownloaded = Decimal(progress->substr(0, slash));
    now.SizeWhole = Decimal(progress->substr(slash + 1));
  }
  int changed = memcmp(&now, &c->Status, sizeof now) != 0;
  c->Status = now;
  KerMessAddIe(slot, &c->Status, WINUPD_IE_DATA, sizeof c->Status);
  return changed;
}

void SendToDb(KerMess* m) {
  KerPortSendFrom(kPortDb, m, KerGetThreadHandle());
}

// Whether the agent's service is there and runs; the error text of the check report when not.
const char* AgentServiceCheck() {
  // Owns the systemd manager until the function returns; a manager from the settings is only
  // borrowed.
  std::unique_ptr<svc::ServiceManager> own;
  svc::ServiceManager* services = g_settings.Services;
  if (!services) {
    own = svc::make_systemd_manager();
    services = own.get();
  }
  if (!services) return "Could not open service manager.";
  auto names = services->list();
  if (!names) return "Could not get services list.";
  for (const std::string& name : names.value()) {
    std::string lower = name;
    for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
    // The name may carry a version, so "TARV Renovo Agent 1.4.3" matches by its lower-case prefix.
    // The first match decides the result, and a service still starting counts as running.
    if (lower.rfind("tarv renovo agent", 0) != 0) continue;
    auto status = services->query(name);
    if (!status) return "Could not get service config.";
    if (status.value().state != svc::State::start_pending && status.value().state != svc::State::running)
      return "Renovo unavailable.";
    return nullptr;
  }
  return "Renovo unavailable.";
}

void Check(WinUpdContext* c, bool automatic) {
  // Must be set before anything can fail, because WinUpdReport drops a report when none is
  // pending. Without an error here the report stays owed until a later message settles it.
  c->PendingReport = automatic ? KER_MESS_ENUM_WINUPD_WINUPD_AUTO_CHECK_DONE_IND : KER_MESS_ENUM_WINUPD_WINUPD_CHECK_DONE_IND;
  const char* error = AgentServiceCheck();
  if (!error) error = WinUpdGuardRequest(c);
  if (error) WinUpdReport(c, error);
}

// ---- the notify task ----

struct NotifyInit {
  KER_T_HANDLE Thread;
  int StopFd;  // a duplicate the task owns
};

int NotifyMain(void*, void* init) {
  NotifyInit n = *static_cast<NotifyInit*>(init);
  auto r = OpenRegistry();
  std::unique_ptr<reg::Watcher> watcher;
  if (r) {
    // The subtree scope takes in UpdateConfiguration below the installation's key. BackendError
    // lies outside it, so a change there shows only at the next status read.
    if (auto w = r->watch(WinUpdDeploymentKey(), reg::WatchScope::subtree)) watcher = std::move(w).value();
  }
  // Without a watcher the task ends at once, and the thread gets no change messages from it.
  if (!watcher) {
    close(n.StopFd);
    return 0;
  }
  for (;;) {
    pollfd fds[2] = {{n.StopFd, POLLIN, 0}, {watcher->fd(), POLLIN, 0}};
    int k = poll(fds, 2, -1);
    if (k < 0 && errno == EINTR) continue;
    // The stop descriptor is tested before the watcher, so a stop wins over waiting changes. An
    // error on it ends the loop too.
    if (k < 0 || fds[0].revents) break;
    auto changes = watcher->wait(std::chrono::milliseconds(0));
    if (!changes && changes.error().code == reg::Errc::timeout) continue;  // news that changed nothing
    if (!changes) break;
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_REGISTRY_CHANGED_IND, 0), n.Thread,
                    n.Thread);
  }
  close(n.StopFd);
  return 0;
}

void NotifyStart(WinUpdContext* c) {
  // The duplicate refers to the same eventfd, so the write in Destroy wakes the task even though
  // the thread closes its own descriptor right after.
  NotifyInit n{c->Self, dup(c->StopFd)};
  if (n.StopFd < 0) return;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_BODY;
  d.Body = NotifyMain;
  d.InitBlock = &n;
  d.InitLen = sizeof n;
  d.Name = "WinUpdNotify";
  // No task took over the duplicate, so it is closed here.
  if (!KerThreadCreate(&d)) close(n.StopFd);
}

// ---- the thread ----

uint32_t ContextSize() {
  // The kernel's context block holds just a pointer; Create allocates the object behind it and
  // Destroy deletes it.
  return sizeof(WinUpdContext*);
}

void Create(void* context, void*) {
  auto* c = new WinUpdContext{};
  *static_cast<WinUpdContext**>(context) = c;
  // Self and StopFd must be set before NotifyStart, which passes both on. PendingReport needs -1
  // because 0 would count as a report owed.
  c->Self = KerGetThreadHandle();
  c->PendingReport = -1;
  c->StopFd = eventfd(0, EFD_CLOEXEC);
  NotifyStart(c);
  KerPortsCreate(2, 1);
  KerPortBind(kPortDb, kDbServiceType);
  KerPortBind(kPortRm, kRmServiceType);
  KerServeTypeId(KER_THREAD_TYPE_WINUPD, 1);
}

void Destroy(void* context) {
  WinUpdContext* c = CtxOf(context);
  uint64_t one = 1;
  if (c->StopFd >= 0) {
    ssize_t w = write(c->StopFd, &one, sizeof one);
    (void)w;
    close(c->StopFd);
  }
  KerAlarmDestroy(c->Alarm);
  WinUpdGuardStop(c);
  delete c;
}

// Replaces the previous alarm, so a new due time moves the next automatic check instead of adding
// one. The time counts 100 ns steps since 1601: three seconds later is 30000000 more.
void ArmAlarm(WinUpdContext* c, uint64_t due) {
  KerAlarmDestroy(c->Alarm);
  KerAlarmSpec spec{};
  spec.Flags = KER_ALARM_POST;
  spec.Owner = c->Self;
  spec.Message = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_AUTO_CHECK_NOW_REQ, 0);
  c->Alarm = KerAlarmCreate(&spec);
  // The due time is an instant (UTC); the alarm fires at it whatever the local time zone.
  if (c->Alarm) KerAlarmSetTime(c->Alarm, due);
}

void RegistryChanged(WinUpdContext* c) {
  // While a report is owed, CheckNow "no" means the agent has finished. The report carries the
  // fresh status itself, so no separate change message follows. A missing CheckNow does not end
  // the check.
  if (c->PendingReport >= 0) {
    auto r = OpenRegistry();
    if (r && ReadText(*r, WinUpdConfigKey(), "CheckNow").value_or("") == "no") {
      WinUpdReport(c, nullptr);
      WinUpdGuardStop(c);
      return;
    }
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_DATA_CHANGED_IND, sizeof(WINUPD_IE_S_DATA) + 16);
  // An unreadable registry also counts as changed, so the DB module then gets the message without
  // a status element.
  if (StatusRead(c, &m, nullptr))
    SendToDb(m);
  else
    KerMessRelease(m);
}

int Handler(void* context, KerMess* m) {
  WinUpdContext* c = CtxOf(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
      KerMess* init = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_INIT_REQ, sizeof(WINUPD_IE_S_DATA) + 16);
      // The result is ignored because the DB module gets its first message in any case, and before
      // any report of the check started below.
      StatusRead(c, &init, nullptr);
      SendToDb(init);
      c->Rm = KerPortHandle(kPortRm);
      WinUpdGuardSetup(c);
      Check(c, true);
    }
    return KerSystemMessDefault(m);
  }
  if (m->Group != KER_MESS_GROUP_WINUPD) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_WINUPD_WINUPD_CHECK_NOW_REQ:
      Check(c, false);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_AUTO_CHECK_NOW_REQ:
      Check(c, true);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_NEXT_CHECK_IND:
      // Without a time stamp the message is ignored and the present alarm stays.
      if (auto* due = static_cast<uint64_t*>(KerMessFindIe(m, WINUPD_IE_TIME_STAMP))) ArmAlarm(c, *due);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_REGISTRY_CHANGED_IND:
      RegistryChanged(c);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_CLIENT_TIMER_IND:
      WinUpdGuardTimeout(c);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

WinUpdSettings WinUpdDefaultSettings() {
  WinUpdSettings s;
  s.AgentBaseKey = "SOFTWARE\\Tarv Dededidazuvade\\TARV Renovo Agent";
  s.InstallationId = "5b1e7c2d-9a34-4f6e-b8d1-2c7f0a9e3d15";
  s.GuardLiteral = "ZrGuard";
  return s;
}

void WinUpdConfigure(const WinUpdSettings& settings) {
  // Takes no lock, and the notify task reads the settings as well, so call it before the thread is
  // created or after both have ended.
  g_settings = settings;
}

const WinUpdSettings& WinUpdSettingsGet() {
  return g_settings;
}

std::string WinUpdDeploymentKey() {
  return "HKLM\\" + g_settings.AgentBaseKey + "\\Deployments\\" + g_settings.InstallationId;
}

std::string WinUpdConfigKey() {
  return WinUpdDeploymentKey() + "\\UpdateConfiguration";
}

// A null error lets the registry's own error texts through. Clearing PendingReport at the end
// makes further calls for the same check do nothing.
void WinUpdReport(WinUpdContext* c, const char* error) {
  if (c->PendingReport < 0) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_WINUPD, uint16_t(c->PendingReport), sizeof(WINUPD_IE_S_DATA) + 16);
  StatusRead(c, &m, error);
  SendToDb(m);
  c->PendingReport = -1;
}

void WinUpdThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Kind = KerThreadKind_POOLED;
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = Destroy;
  d->ContextSize = ContextSize;
  d->Name = "WINUPD";
}

// Compares numerically, component by component: "10" is above "9", and "5.0.51" is below "5.1"
// because 0 < 1 in the second round. If all shared components are equal, the longer version is
// greater, so "5.0" is above "5".
int WinUpdVersionCompare(const char* a, const char* b) {
  for (;;) {
    if (!*a) return *b ? -1 : 0;
    if (!*b) return 1;
    int64_t x = 0, y = 0;
    // Clamping at each digit prevents overflow; components beyond the int32_t range compare as
    // equal.
    for (; *a && *a != '.'; ++a) x = std::clamp<int64_t>(x * 10 + (*a - '0'), INT32_MIN, INT32_MAX);
    for (; *b && *b != '.'; ++b) y = std::clamp<int64_t>(y * 10 + (*b - '0'), INT32_MIN, INT32_MAX);
    if (x != y) return x < y ? -1 : 1;
    if (*a) ++a;
    if (*b) ++b;
  }
}
