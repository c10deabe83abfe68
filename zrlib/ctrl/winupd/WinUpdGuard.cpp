// The database-guard client: one exchange per check over a TCP connection to 127.0.0.1 at the
// guard's port. The guard sends a challenge, we answer with SHA-1(literal, challenge, password),
// the guard answers "OK" and we ask it to write the agent's CheckNow "yes"; any answer to that ends
// the exchange. Lines are JSON objects; ours end in "\n\r". The password appears only inside the
// digest: never in a log, a trace or an error text.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/ini/KerIni.h"
#include "zrlib/core/install/KerSha1.h"
#include "zrlib/ctrl/winupd/WinUpdInternal.h"

namespace {

constexpr uint32_t kResponseMs = 5000;
constexpr size_t kChallengeMax = 50;  // a challenge has fewer characters than this
constexpr size_t kErrorMax = 980;

WinUpdGuard* GuardOf(StrmEndpoint* e) {
  return reinterpret_cast<WinUpdGuard*>(e);
}
WinUpdGuard* GuardOf(StrmClient* c) {
  return GuardOf(StrmEndpointOf(c));
}

void TimerStop(WinUpdGuard* g) {
  KerMessTimerDestroy(g->ResponseTimer);
  g->ResponseTimer = nullptr;
}

void TimerStart(WinUpdGuard* g) {
  TimerStop(g);
  KerMessTimerSpec spec{};
  spec.PeriodMs = kResponseMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = g->Ctx->Self;
  spec.Message = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_CLIENT_TIMER_IND, 0);
  g->ResponseTimer = KerMessTimerCreate(&spec);
  if (g->ResponseTimer) KerMessTimerStart(g->ResponseTimer);
}

void SendLine(WinUpdGuard* g, const std::string& text) {
  if (StrmDataPathRxSendable(&g->Ep.Path) > 0) TimerStart(g);
  std::string line = text + "\n\r";
  uint8_t* data;
  KerMess* m = StrmDataPathNewData(&g->Ep.Path, &data, uint32_t(line.size()), 0);
  if (!m) return;
  memcpy(data, line.data(), line.size());
  StrmDataPathRxSend(&g->Ep.Path, m, STRM_TRACE_NONE);
}

// The string member of an object whose name matches without regard to case.
const std::string* Member(const nlohmann::json& object, const char* name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == strlen(name) &&
        std::equal(key.begin(), key.end(), name, [](char a, char b) { return tolower(a) == tolower(b); }))
      return it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  }
  return nullptr;
}

void Finish(WinUpdGuard* g, const char* error) {
  WinUpdReport(g->Ctx, error);
  WinUpdGuardStop(g->Ctx);
}

void LineReceived(WinUpdGuard* g) {
  nlohmann::json object = nlohmann::json::parse(std::string(g->Line, g->LineLen), nullptr, false);
  if (object.is_discarded() || !object.is_object() || object.empty()) return;
  switch (g->State) {
    case WINUPD_GUARD_CHALLENGE: {
      const std::string* challenge = Member(object, "Challenge");
      if (!challenge || challenge->size() >= kChallengeMax) {
        Finish(g, "Invalid DbWarden communication.");
        return;
      }
      nlohmann::ordered_json answer = {
          {"Type", "Server"},
          {"Password", WinUpdGuardDigest(WinUpdSettingsGet().GuardLiteral, *challenge, g->Ctx->GuardPassword)}};
      g->State = WINUPD_GUARD_PASSWORD;
      SendLine(g, answer.dump());
      return;
    }
    case WINUPD_GUARD_PASSWORD: {
      const std::string* result = Member(object, "Result");
      if (result && *result == "OK") {
        g->State = WINUPD_GUARD_WRITE;
        nlohmann::ordered_json write = {{"Cmd", "WriteRegistry"},
                                {"Key", WinUpdConfigKey().substr(strlen("HKLM\\"))},
                                {"ValueName", "CheckNow"},
                                {"Value", "yes"}};
        SendLine(g, write.dump());
        return;
      }
      const std::string* error = Member(object, "Error");
      std::string text = "Client communication error: " +
                         (error ? error->substr(0, kErrorMax) : std::string("Failed result returned"));
      Finish(g, text.c_str());
      return;
    }
    case WINUPD_GUARD_WRITE:
      Finish(g, nullptr);  // the registry decides
      return;
    default:
      WinUpdGuardStop(g->Ctx);
      return;
  }
}

uint32_t OnSegment(StrmEndpoint* e, uint8_t* data, uint32_t n) {
  WinUpdGuard* g = GuardOf(e);
  for (uint32_t i = 0; g->Ctx && i < n && g->State != WINUPD_GUARD_IDLE; ++i) {
    char ch = char(data[i]);
    if (ch != '\r' && ch != '\n') {
      g->Line[g->LineLen++] = ch;
      if (g->LineLen == WINUPD_GUARD_LINE_MAX) g->LineLen = 0;  // never seen whole
      continue;
    }
    if (g->LineLen == 0) continue;
    LineReceived(g);
    g->LineLen = 0;
  }
  return n;
}

int OnConnected(StrmEndpoint* e) {
  WinUpdGuard* g = GuardOf(e);
  if (!g->Ctx || g->State != WINUPD_GUARD_CONNECTING) return 0;
  g->State = WINUPD_GUARD_CHALLENGE;
  g->LineLen = 0;
  TimerStart(g);
  return 0;
}

// A connection that never came up, or one the peer ended before the exchange was over.
int OnError(StrmClient* client) {
  WinUpdGuard* g = GuardOf(client);
  if (!g->Ctx || g->State == WINUPD_GUARD_IDLE) return 0;
  Finish(g, g->State == WINUPD_GUARD_CONNECTING ? "Could not connect to DbWarden." : "Invalid DbWarden communication.");
  return 0;
}

int OnNotReady(StrmEndpoint* e) {
  WinUpdGuard* g = GuardOf(e);
  if (g->Ctx && g->State != WINUPD_GUARD_IDLE && g->State != WINUPD_GUARD_CONNECTING)
    Finish(g, "Invalid DbWarden communication.");
  return 0;
}

int OnDestroy(StrmClient*) {
  return 1;  // the stream layer frees the guard with its endpoint
}

int OnBuildRequest(StrmClient* client, KerMess** slot) {
  StrmReqBuildTcpConnect(slot, "127.0.0.1", GuardOf(client)->Port);
  return 0;
}

// [Guard] GuardPort of the guard's ini file; an error text when it cannot be had.
const char* ReadGuardPort(int32_t* port) {
  std::ifstream in(WinUpdSettingsGet().GuardIniPath, std::ios::binary);
  if (!in) return "Cannot open DbWarden ini file.";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0);
  std::vector<char> bytes(size_t(std::min<std::streamoff>(std::max<std::streamoff>(size, 0), 1024)));
  in.read(bytes.data(), std::streamsize(bytes.size()));
  if (in.gcount() < std::streamsize(bytes.size())) return "Cannot read DbWarden ini file.";
  KerIni ini;
  KerIniInit(&ini);
  KerIniParse(&ini, bytes.data(), bytes.size());
  char* text = KerIniGet(&ini, "Guard", "GuardPort", "-1");
  *port = text ? int32_t(strtol(text, nullptr, 10)) : -1;
  free(text);
  KerIniFree(&ini);
  return *port == -1 ? "Port for DbWarden is invalid." : nullptr;
}

}  // namespace

std::string WinUpdGuardDigest(const std::string& literal, const std::string& challenge, const std::string& password) {
  KerSha1 sha;
  KerSha1Init(&sha);
  KerSha1Update(&sha, literal.data(), literal.size());
  KerSha1Update(&sha, challenge.data(), challenge.size());
  KerSha1Update(&sha, password.data(), password.size());
  uint8_t digest[20];
  KerSha1Final(&sha, digest);
  char hex[41];
  KerHexLower20(digest, hex);
  return hex;
}

void WinUpdGuardSetup(WinUpdContext* c) {
  char* password = KerIniGetStr("PostgreSQL", "Password", "");
  c->GuardPassword = password ? std::string(password).substr(0, 1027) : std::string();
  free(password);
}

const char* WinUpdGuardRequest(WinUpdContext* c) {
  int32_t port = -1;
  if (const char* error = ReadGuardPort(&port)) return error;
  // An exchange under way serves this request too: its outcome sends the pending report, and its
  // response timer bounds it.
  if (c->Guard) return nullptr;
  static const StrmEndpointOps ops = [] {
    StrmEndpointOps o;
    StrmEndpointOpsDefaults(&o);
    o.Client.Destroy = OnDestroy;
    o.Client.BuildRequest = OnBuildRequest;
    o.Client.Error = OnError;
    o.Ready = OnConnected;
    o.NotReady = OnNotReady;
    o.Segment = OnSegment;
    return o;
  }();
  auto* g = static_cast<WinUpdGuard*>(calloc(1, sizeof(WinUpdGuard)));
  if (!g) return "Could not connect to DbWarden.";
  g->Ctx = c;
  g->Port = port;
  g->State = WINUPD_GUARD_CONNECTING;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, g, &ops, c->Rm);
  StrmClientDescSetName(&d.Client, "WinUpdGuard");
  d.Client.AllocAttempts = 1;
  d.Client.OpenAttempts = 0;
  d.Client.Delay = 1000;
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  StrmClientDescTraceCtrlSet(&d.Client, KER_TRACE_ID_WINUPD_CLN);
  StrmClientDescTraceDataSet(&d.Client, KER_TRACE_ID_WINUPD_CLN);
  if (!StrmEndpointInit(&g->Ep, &d)) {
    free(g);
    return "Could not connect to DbWarden.";
  }
  c->Guard = g;
  StrmClientStart(&g->Ep.Client);
  return nullptr;
}

// Ends the exchange under way: its endpoint goes, and the stream layer frees it.
void WinUpdGuardStop(WinUpdContext* c) {
  WinUpdGuard* g = c->Guard;
  if (!g) return;
  c->Guard = nullptr;
  TimerStop(g);
  g->Ctx = nullptr;
  g->State = WINUPD_GUARD_IDLE;
  StrmClientStopHard(&g->Ep.Client);
  StrmObjSchedRelease(&g->Ep.Client.Obj);
}

// A guard that does not answer in time ends the exchange (an unanswered one would stay pending).
void WinUpdGuardTimeout(WinUpdContext* c) {
  if (!c->Guard) return;
  WinUpdReport(c, "DbWarden did not answer.");
  WinUpdGuardStop(c);
}
