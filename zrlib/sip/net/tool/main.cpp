// zr-sip-net: SIP-Net's ports on the command line. "run" starts the kernel with the resource
// manager, "Dns", "Sock", the UDP switch and a "SIP-Net" thread with one port, and answers SIP on
// loopback until it is stopped (SIGINT, SIGTERM). The sessions of the port go to a stand-in of
// SIP-Ps that answers OPTIONS with 200 and INVITE with 180 and then 486. With --auth the port
// challenges requests for digest credentials of the SIP users' security users, kept by the "SECITF"
// DB module of a "DBItf" thread on a PostgreSQL database.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetUdpswPvd.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/NetOpenSsl.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sec/x509/X509Mng.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

// Runs one SIP port from the command line: main chooses between help and Run, and Run reads the
// options, starts the kernel's threads in the order they depend on each other and then polls flags
// set by signal handlers. OwnerHandler runs on the "SIP-Ps" thread, takes new sessions and port
// events, and hands messages with a session id to SessionMessage. Outgoing sessions advance from
// response to response, in SessionMessage or, when repeated or with INFO requests, in
// RepeatedSessionMessage. Option globals are filled while Run parses, before the kernel starts.
// Results are printed as single lines on stdout, which a calling program can wait for.
void Usage(FILE* out) {
  fputs(
      "usage: zr-sip-net run [--bind IP] [--udp PORT] [--tcp PORT] [--tls PORT] [--domain NAME]\n"
      "                      [--close-delay MS] [--t1 MS] [--t2 MS] [--t4 MS]\n"
      "       zr-sip-net --help\n"
      "\n"
      "SIP-Net, the SIP stack's network side, with one SIP port. The port listens on UDP and TCP\n"
      "(0 leaves a transport off), checks every request (405, 483, 404, 420, 415, 481, 501 ...),\n"
      "absorbs retransmissions and hands sessions to a SIP-Ps stand-in: OPTIONS gets 200, INVITE\n"
      "100 at once, then 180 and 486. It prints \"ready udp=PORT tcp=PORT\" once both listen and runs\n"
      "until SIGINT or SIGTERM.\n"
      "\n"
      "  --bind IP          local address to listen on and to answer for (default 127.0.0.1)\n"
      "  --udp PORT         UDP port (default 5060)\n"
      "  --tcp PORT         TCP port (default 5060)\n"
      "  --tls PORT         TLS port (default 0: off); TLS 1.2 and later, the store's default\n"
      "                     certificate (made in --state-dir). Needs --state-dir\n"
      "  --tls-verify none|check|strict  client certificates: not asked for, checked when given,\n"
      "                     required and belonging to a SIP user of the port (default none; the\n"
      "                     users come from the database of --registrar)\n"
      "  --state-dir DIR    the process's security, log and database folders (the master key, the\n"
      "                     default certificate) under DIR\n"
      "  --domain NAME      the port's local domain name (requests may name it or the address)\n"
      "  --close-delay MS   idle links close after this time (default 5000)\n"
      "  --t1/--t2/--t4 MS  transaction timers (default 500, 4000, 5000)\n"
      "  --invite-final CODE the stand-in's final answer to INVITE (default 486); after a 200 without\n"
      "                     ACK it prints \"uas failed\"\n"
      "  --invite-bye-on-info  the same after the peer's first INFO\n"
      "  --invite-hold      the stand-in answers INVITE with 180 only and never decides\n"
      "  --quiet-peer       nothing printed per request of the peer's sessions (\"peer METHOD\",\n"
      "                     \"session released\", \"session ended\"), for load runs\n"
      "  --invite-bye       an incoming call the stand-in answered with 200 is ended by its BYE after the "
      "ACK\n"
      "  --uac METHOD@IP:PORT[/tcp|/tls]  once ready, send one request (OPTIONS or INVITE) to a UDP\n"
      "                     peer (TCP, TLS) and print \"uac METHOD CODE\" with its final status (408\n"
      "                     when none comes, 503 when the connection fails). A TLS server must show a\n"
      "                     certificate for the address of a CA the host trusts (SSL_CERT_DIR); needs\n"
      "                     --state-dir\n"
      "  --auth md5|sha256|both|none  requests (but ACK and CANCEL) need digest credentials of a\n"
      "                     security user owned by a SIP user (sec_users.owner_type 1114112);\n"
      "                     \"none\" challenges without a challenge header. Needs --db-name\n"
      "  --realm ID         the port's realm (sec_digest_realms.Id, default 0)\n"
      "  --registrar        the port is a registrar: REGISTER binds its AOR users (SIP_STACK_USERS of\n"
      "                     port 1) in the database's SIP_STACK_REGISTRAR. Needs --db-name\n"
      "  --reg-min S / --reg-max S  the registrar's shortest and longest expiry (default 30, 3600)\n"
      "  --reg-tcp-persistent 0|1  registrations over TCP outlive their connection (default 0)\n"
      "  --node-uuid UUID   the node's identity in the database (default: new for each run); the\n"
      "                     registrar reloads the registrations of its own node\n"
      "  --db-name NAME     PostgreSQL database of the security tables (made when missing)\n"
      "  --db-host ADDR     its server (default 127.0.0.1); --db-port N (default 5432);\n"
      "                     --db-user NAME (default postgres); the password is read from PGPASSWORD\n"
      "  --config FILE      port settings read at the start and again on SIGHUP, one \"key=value\"\n"
      "                     a line: udp, tcp, tls (ports), domain, udp-mode, tcp-mode, tls-mode\n"
      "                     (none, fixed, stun, stun-v4), stun-server (HOST[:PORT], port 3478 when\n"
      "                     none). A changed configuration\n"
      "                     takes the port down and up again: \"port unready\", then \"port ready\"\n"
      "                     or \"port error NAME\" (INVALID_CONFIG, STUN_ADDR_MISSING, ...)\n"
      "  --public-map PRIVATE-IP:PORT/udp|tcp=PUBLIC-IP:PORT  a fixed public address of the\n"
      "                     network layer (repeatable): links of a transport in the fixed mode name\n"
      "                     it in their Via and Contact\n"
      "  --trace-dir DIR    write the SIP-Net object trace (SIP_STACK_NETITF_OBJECT) to trace files\n"
      "                     DIR/traceNNN.bin (read them with qov-trace-read)\n"
      "  --session URI      once ready, the stand-in asks for an outgoing session to URI\n"
      "                     (sip:user@host[:port][;transport=tcp|tls], sips:...) and prints \"session CODE\" "
      "when it\n"
      "                     is refused, else \"session ok\"; then INVITE, ACK of a 2xx and BYE, each\n"
      "                     response printed as \"dlg METHOD CODE\", and \"session ended\"\n"
      "  --secure-mode none|tls|sips  the port's secure mode for outgoing sessions: tls sends them\n"
      "                     over TLS, sips also refuses a sip: URI (session 404) (default none)\n"
      "  --session-user NAME  the local user name of the session (default qov; \"\" for none)\n"
      "  --session-method M the session's method (INVITE or OPTIONS, default INVITE)\n"
      "  --session-cancel   CANCEL the INVITE once a 180 came\n"
      "  --session-reinvite a re-INVITE (and its ACK) before the BYE\n"
      "  --session-wait     no BYE: the peer's requests in the session are printed (\"peer METHOD\")\n"
      "                     and answered 200; after the peer's BYE the session is released\n"
      "                     and answered 200 (the dialog answers those out of order 400 itself)\n"
      "  --sessions N       the session is made N times, --session-parallel P at a time (default 1);\n"
      "                     with N above 1 nothing is printed per response, and once all have ended\n"
      "                     \"sessions N ok M failed\" (a session fails on a refusal or a final\n"
      "                     answer other than 2xx)\n"
      "  --session-info K   K INFO requests in the established session, one after another, before\n"
      "                     the BYE\n"
      "  --session-account FILE  the session is an account's, its registrar the URI's host, its\n"
      "                     login the first line of FILE as LOGIN:PASSWORD (challenges of that host\n"
      "                     are answered once; without this option every challenge ends the session)\n"
      "  --help             this text\n",
      out);
}

// Set by SIGINT and SIGTERM. It ends Run's loop and also makes OwnerHandler drop the port's state
// messages during the stop.
std::atomic<int> g_stop{0};
// Set by SIGHUP and taken back with exchange in Run's loop, so several signals within one pass
// lead to one reload.
std::atomic<int> g_reload{0};
// Counts PORT_READY messages; the first prints nothing, because Run prints the "ready" line
// itself.
std::atomic<int> g_readyReports{0};
// True when the port, --uac or --session uses TLS. The kernel's init hook captures nothing and
// reads it from here, so it must be set before KerInit.
bool g_tls = false;
// Read by the database thread's module registration, which captures nothing either; set once the
// settings are final.
bool g_registrar = false;
// StateFolder reads this on each call, so it has to be set before that function is installed.
std::string g_stateDir;

// The process folders under --state-dir: security (5), log (1) and database (4).
size_t StateFolder(int kind, char* buffer, size_t size, int create) {
  // A kind other than these three gives 0, the same result as a buffer that is too short.
  const char* sub = kind == 5 ? "/sec" : kind == 1 ? "/log" : kind == 4 ? "/db" : nullptr;
  if (!sub) return 0;
  std::string path = g_stateDir + sub;
  if (create) {
    std::error_code e;
    std::filesystem::create_directories(path, e);
  }
  // The closing NUL needs room too: a path of 10 characters is refused for a size of 10 and fits
  // in 11. The buffer is left untouched on refusal.
  if (path.size() >= size) return 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return path.size();
}
std::atomic<int32_t> g_inviteFinal{SIP_E_MSG_STATUS_BUSY_HERE};  // the stand-in's final answer to INVITE
std::atomic<int> g_quietPeer{0};   // nothing printed per request of the peer's sessions
std::atomic<int> g_inviteHold{0};  // the stand-in rings and never decides
// 0 is off, 1 sends the BYE after the peer's ACK, 2 after its INFO.
std::atomic<int> g_inviteBye{0};   // an incoming call the stand-in answered is ended by its BYE after the ACK

// The SIP-Ps stand-in: a thread on SIP_PS that answers each new session by its method.
void Answer(KerMess* ind, int32_t status) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 256);
  // Both addresses are carried over from the indication when it has them and left out otherwise.
  if (void* v = KerMessFindIe(ind, IE_PS_VIRT_ADDR)) KerMessAddIeCopy(&m, v);
  if (void* ta = KerMessFindIe(ind, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&m, ta);
  // m and head are passed by address because adding an element may move the message; pointers into
  // it taken earlier must not be used afterwards.
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  // A response has method -1 and a status. ToDialog fills the same structure the other way round,
  // with a method and status -1.
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  // The answer goes back to the dialog that sent the indication. ind itself still belongs to the
  // caller, which may answer it twice, as with 180 and then the final status.
  KerMessSend(m, ind->SrcHandle);
}

// Incoming sessions the stand-in accepted and whose first INVITE it has not had yet (owner thread only).
std::set<KER_T_HANDLE> g_offered;

// The stand-in's outgoing session: the dialog that carries it and what it does next.
std::atomic<KER_T_HANDLE> g_dlg{0};
// Taken back with exchange at the first 180, so a second 180 does not send another CANCEL.
std::atomic<int> g_cancel{0};
// Cleared when the re-INVITE goes out, so that the 200 to the re-INVITE leads to the BYE and not
// to one more INVITE.
std::atomic<int> g_reinvite{0};  // once established: a re-INVITE before the BYE
std::atomic<int> g_waitPeer{0};  // once established: no BYE of ours, the peer's requests are answered
int32_t g_sessionMethod = SIP_E_MSG_METHOD_INVITE;
bool g_account = false;  // the session is an account's (its challenges may be answered)

// Sends a request that consists of its method only. The default argument is evaluated at each
// call, so it names the dialog stored by the latest confirmed session.
void ToDialog(int32_t method, KER_T_HANDLE dlg = g_dlg.load()) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  KerMessSend(m, dlg);
}

// Repeated sessions (--sessions): the request they are made from, how many are still to start and
// to end, and each running one's INFO count and verdict by its dialog. Touched by the stand-in's
// handler only (after the start, which fills them before the first session goes).
struct RepeatedSession {
  // INFO requests sent so far; the next goes out only after the previous one has its final answer.
  uint32_t InfoSent = 0;
  // Stays set once a final answer was not 2xx, even if the BYE then succeeds.
  bool Failed = false;
};
// Owned by this program: StartSessions sends copies only, and Run releases the original after the
// kernel's threads have ended. OwnerHandler also takes a non-null value as leave to start.
KerMess* g_sessionTemplate = nullptr;
KER_T_HANDLE g_net = 0;
// Started minus ended is the number now running. Failed sessions count among the ended ones, so
// the successes are ended minus failed.
uint32_t g_sessionsTotal = 1, g_sessionsStarted = 0, g_sessionsEnded = 0, g_sessionsFailed = 0;
uint32_t g_sessionParallel = 1, g_sessionInfo = 0;
// An entry lives from the session's confirmation until its BYE is answered or the dialog reports
// its end. Messages of a dialog without an entry are ignored.
std::unordered_map<KER_T_HANDLE, RepeatedSession> g_sessions;
bool Repeated() {
  // A single session with --session-info also takes this path, since only RepeatedSessionMessage
  // sends INFO requests.
  return g_sessionsTotal > 1 || g_sessionInfo > 0;
}

// Fills the free places. With 5 sessions, 2 at a time, the first call starts two; when one ends, 2
// - 1 is below 2 and a third starts, until five have been started. The unsigned difference holds
// as long as SessionDone runs once for each started session.
void StartSessions() {
  while (g_sessionsStarted < g_sessionsTotal && g_sessionsStarted - g_sessionsEnded < g_sessionParallel) {
    ++g_sessionsStarted;
    KerMessSend(KerMessCopy(g_sessionTemplate), g_net);
  }
}

// To be called once per session, after its entry is gone. The next session starts before the
// totals are compared; once the last has ended there is nothing left to start, and the summary is
// printed a single time.
void SessionDone(bool failed) {
  ++g_sessionsEnded;
  if (failed) ++g_sessionsFailed;
  StartSessions();
  if (g_sessionsEnded == g_sessionsTotal) {
    printf("sessions %u ok %u failed\n", g_sessionsEnded - g_sessionsFailed, g_sessionsFailed);
    fflush(stdout);
  }
}

// A repeated session's messages: INVITE, ACK, the INFO requests one at a time, BYE; the next
// session starts once one has ended.
int RepeatedSessionMessage(KerMess* m) {
  // The sending dialog is the key to the session's state.
  KER_T_HANDLE dlg = m->SrcHandle;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
      // A status in the confirmation means a refusal: no entry was made, so the session is counted
      // as failed right here.
      if (KerMessFindIe(m, SIP_IE_MSG_STATUS)) {
        SessionDone(true);
      } else {
        g_sessions[dlg] = RepeatedSession{};
        ToDialog(g_sessionMethod, dlg);
      }
      break;
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE: {
      void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
      auto* base =
          head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
      auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ));
      auto it = g_sessions.find(dlg);
      if (!base || !cseq || it == g_sessions.end() || base->Status < 0 ||
          base->Status > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6)
        break;
      // Status is an enumeration value, checked against its range above; only the converted code
      // can be compared with 200 and 300.
      int code = SipStatusCodeValue(base->Status);
      // Provisional answers such as 180 do not move the session on.
      if (code < 200) break;
      bool ok = code < 300;
      if (!ok) it->second.Failed = true;
      // The ACK of a 2xx is the session owner's to send, and it has to go before the INFO or BYE
      // that follows below.
      if (cseq->Method == SIP_E_MSG_METHOD_INVITE && ok) ToDialog(SIP_E_MSG_METHOD_ACK, dlg);
      if (cseq->Method == SIP_E_MSG_METHOD_BYE) {
        // The session is over once its BYE is answered: the stand-in lets the dialog go.
        KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
        if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&d, id);
        KerMessSend(d, dlg);
        // Read before the erase, which invalidates the iterator.
        bool failed = it->second.Failed;
        // With the entry gone, a later DESTROY_IND of this dialog finds nothing and does not count
        // the session a second time.
        g_sessions.erase(it);
        SessionDone(failed);
        break;
      }
      // With two INFO requests the order is: INVITE 200, ACK, INFO, 200, INFO, 200, BYE. A refused
      // INFO leads straight to the BYE. A refused INVITE sends nothing from here; its entry waits
      // for DESTROY_IND, which counts the failure.
      if ((cseq->Method == SIP_E_MSG_METHOD_INVITE && ok) || cseq->Method == SIP_E_MSG_METHOD_INFO) {
        if (!it->second.Failed && it->second.InfoSent < g_sessionInfo) {
          ++it->second.InfoSent;
          ToDialog(SIP_E_MSG_METHOD_INFO, dlg);
        } else {
          ToDialog(SIP_E_MSG_METHOD_BYE, dlg);
        }
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND: {
      // A session that ends before its BYE was answered has failed (one whose BYE was is counted).
      auto it = g_sessions.find(dlg);
      if (it == g_sessions.end()) break;
      g_sessions.erase(it);
      SessionDone(true);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Messages of the dialog of the stand-in's own session (they carry the session id).
int SessionMessage(KerMess* m) {
  // From here on one session is handled, with each response printed.
  if (Repeated()) return RepeatedSessionMessage(m);
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF: {
      auto* st = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
      if (st) {
        printf("session %d\n", SipStatusCodeValue(*st));
      } else {
        printf("session ok\n");
        // Stored before the next call, whose default argument reads it.
        g_dlg = m->SrcHandle;
        ToDialog(g_sessionMethod);
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE: {
      void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
      auto* base =
          head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
      auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ));
      // The upper bound is the last status of the enumeration; anything outside is dropped before
      // it is turned into a code.
      if (!base || base->Status < 0 || base->Status > SIP_E_MSG_STATUS_NOT_ACCEPTABLE6) break;
      // A response head carries no method, so it is taken from the CSeq; a missing or unknown one
      // is printed as "?".
      int32_t method =
          cseq && cseq->Method >= 0 && cseq->Method <= SIP_E_MSG_METHOD_UPDATE ? cseq->Method : -1;
      printf("dlg %s %d\n", method >= 0 ? SipMethodText(method) : "?", SipStatusCodeValue(base->Status));
      // Our BYE of an incoming call is answered: the session goes.
      if (method == SIP_E_MSG_METHOD_BYE && base->Status > SIP_E_MSG_STATUS_SESSION_PROGRESS &&
          m->SrcHandle != g_dlg.load()) {
        KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
        if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&d, id);
        KerMessSend(d, m->SrcHandle);
        printf("session released\n");
      }
      // The exchange comes last in the condition, so the flag is used up only by a 180 to an
      // INVITE.
      if (method == SIP_E_MSG_METHOD_INVITE && base->Status == SIP_E_MSG_STATUS_RINGING &&
          g_cancel.exchange(0))
        ToDialog(SIP_E_MSG_METHOD_CANCEL);
      if (method == SIP_E_MSG_METHOD_INVITE && base->Status == SIP_E_MSG_STATUS_OK) {
        // The ACK completes the INVITE and must be sent before any further request in the dialog.
        ToDialog(SIP_E_MSG_METHOD_ACK);
        // With --session-reinvite the first 200 gives ACK and a second INVITE; the 200 to that one
        // arrives here again and gives ACK and BYE. With --session-wait nothing follows the ACK.
        if (g_waitPeer.load())
          ;  // the peer ends the session
        else
          ToDialog(g_reinvite.exchange(0) ? SIP_E_MSG_METHOD_INVITE : SIP_E_MSG_METHOD_BYE);
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_RECV_REQUEST: {
      // The peer's request inside the session: printed and answered 200.
      void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
      auto* base =
          head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
      // Checked before the method is turned into text; a request without a readable head is
      // neither printed nor answered.
      if (!base || base->Method < 0 || base->Method > SIP_E_MSG_METHOD_UPDATE) break;
      // The first INVITE of a session this stand-in accepted: it rings, then decides.
      if (base->Method == SIP_E_MSG_METHOD_INVITE && g_offered.erase(m->SrcHandle)) {
        // erase succeeds once per accepted session, so only the first INVITE rings. A re-INVITE
        // finds no entry and gets the 200 below.
        Answer(m, SIP_E_MSG_STATUS_RINGING);
        // With --invite-hold the call stays at 180, and it is left to the peer to give up.
        if (!g_inviteHold.load()) Answer(m, g_inviteFinal.load());
        break;
      }
      if (!g_quietPeer.load()) printf("peer %s\n", SipMethodText(base->Method));
      // An ACK has no response; each other request in the session gets 200.
      if (base->Method != SIP_E_MSG_METHOD_ACK) Answer(m, SIP_E_MSG_STATUS_OK);
      // An incoming call this side ends once it is up.
      int32_t byeAfter = g_inviteBye.load() == 2 ? SIP_E_MSG_METHOD_INFO : SIP_E_MSG_METHOD_ACK;
      // byeAfter is ACK even with the option off, so g_inviteBye has to be tested as well. The
      // comparison with g_dlg keeps this to incoming calls.
      if (base->Method == byeAfter && g_inviteBye.load() && m->SrcHandle != g_dlg.load()) {
        // Built here rather than with ToDialog, because this BYE carries the session id of the
        // request just handled.
        KerMess* bye = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256);
        if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&bye, id);
        void* h = KerMessAddIe(&bye, nullptr, SIP_IE_MSG_HEAD, 0);
        SIP_S_MSG_HEAD_BASE b{2, 0, SIP_E_MSG_METHOD_BYE, -1, -1};
        KerMessAddChildIe(&bye, &h, &b, SIP_IE_MSG_HEAD_BASE, sizeof b);
        KerMessSend(bye, m->SrcHandle);
      }
      // The peer's BYE ends the session: the owner lets the dialog go (it would otherwise wait
      // for its object monitor).
      if (base->Method == SIP_E_MSG_METHOD_BYE) {
        // Sent after the 200 to the BYE, so the dialog gets the answer before the request to end
        // the session.
        KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
        if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&d, id);
        KerMessSend(d, m->SrcHandle);
        if (!g_quietPeer.load()) printf("session released\n");
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      if (!g_quietPeer.load()) printf("session ended\n");
      break;
    case KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED:
      printf("uas failed\n");  // our 200 never got its ACK: the session is not there
      break;
    default:
      break;
  }
  // One flush for the cases that leave the switch by break, so a reader on a pipe sees the lines
  // at once.
  fflush(stdout);
  return 0;
}

// The order of the tests matters. Messages with a session id go to SessionMessage, except
// CREATE_IND, which is answered at the end. A RECV_RESPONSE that gets past that point has no
// session id and is the result of --uac.
int OwnerHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  // Run sends this message once g_sessionTemplate and g_net are set. Starting from the handler
  // keeps the session counters on this thread.
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && g_sessionTemplate) {
    StartSessions();
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && KerMessFindIe(m, IE_SIP_STACK_SESSION_ID) &&
      m->Id != KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND)
    return SessionMessage(m);
  // The port's state after a new configuration (the first READY is the start's "ready" line); the
  // servers' ends while the tool stops are no news.
  if (m->Group == KER_MESS_GROUP_SIP_STACK && g_stop &&
      (m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY ||
       m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY ||
       m->Id == KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE))
    return 0;
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY) {
    // The old value is compared: the first message sees 0 and stays silent, the second sees 1 and
    // prints.
    if (g_readyReports++ > 0) printf("port ready\n");
    fflush(stdout);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY) {
    printf("port unready\n");
    fflush(stdout);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE) {
    // A state message without the error element prints nothing.
    if (auto* e = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_DB_NETITF_ERROR))) {
      // The position is the error's value, so the empty places keep the later names aligned: 4
      // gives UDP_SRV_ERROR. Values outside 1 to 6 print "?".
      static const char* const kNames[] = {
          "", "INVALID_CONFIG", "STUN_ADDR_MISSING", "", "UDP_SRV_ERROR", "TCP_SRV_ERROR", "TLS_SRV_ERROR"};
      printf("port error %s\n", *e >= 1 && *e <= 6 ? kNames[*e] : "?");
      fflush(stdout);
    }
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED) {
    printf("uas failed\n");
    fflush(stdout);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE) {
    auto* method = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_SESSION_METHOD));
    auto* status = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
    // Both values are checked against their enumerations before they are turned into text, and a
    // message that lacks one prints nothing.
    if (method && status && *method >= 0 && *method <= SIP_E_MSG_METHOD_UPDATE && *status >= 0 &&
        *status <= SIP_E_MSG_STATUS_NOT_ACCEPTABLE6) {
      printf("uac %s %d\n", SipMethodText(*method), SipStatusCodeValue(*status));
      fflush(stdout);
    }
    return 0;
  }
  // Whatever was not handled above and is not a new session is dropped.
  if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND) return 0;
  auto* method = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_SESSION_METHOD));
  if (method && (*method == SIP_E_MSG_METHOD_INVITE || *method == SIP_E_MSG_METHOD_SUBSCRIBE)) {
    // Taken: the dialog passes the INVITE (or the SUBSCRIBE, answered 200) on next.
    KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
    if (void* v = KerMessFindIe(m, IE_PS_VIRT_ADDR)) KerMessAddIeCopy(&r, v);
    if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&r, id);
    // Noted before the acceptance is sent, so that the INVITE the dialog then passes on finds its
    // entry. A SUBSCRIBE is not noted and therefore gets a plain 200 in SessionMessage.
    if (*method == SIP_E_MSG_METHOD_INVITE) g_offered.insert(m->SrcHandle);
    KerMessSend(r, m->SrcHandle);
  } else {
    // Other methods need no session: the 200 goes straight back to the dialog, and no CREATE_RESP
    // is sent.
    Answer(m, SIP_E_MSG_STATUS_OK);
  }
  return 0;
}

// The thread registers for its type before it reports itself ready.
void OwnerCreate(void*, void*) {
  KerServeTypeId(KER_THREAD_TYPE_SIP_PS, 0);
  KerSetReady(1);
}

// A nominal size: the handlers of both threads that use it ignore their context.
uint32_t OwnerSize() {
  return 8;
}

// SESSION_CREATE_REQ of the stand-in for a sip: or sips: URI; null when the text is not one.
KerMess* SessionRequest(const std::string& uri, const std::string& user, int32_t virtAddr, bool* tls) {
  // The text is cut from the outside in: scheme, parameters, user, port.
  // "sip:bob@host:5070;transport=tcp" gives scheme sip, params ";transport=tcp", user bob, port
  // 5070 and host "host".
  size_t colon = uri.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string scheme = uri.substr(0, colon), rest = uri.substr(colon + 1), params;
  if (scheme != "sip" && scheme != "sips") return nullptr;
  // Parameters go first, so that an '@' or ':' inside them is not taken for the user's or the
  // port's separator.
  size_t semi = rest.find(';');
  if (semi != std::string::npos) {
    params = rest.substr(semi);
    rest = rest.substr(0, semi);
  }
  std::string uriUser, host = rest;
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    uriUser = rest.substr(0, at);
    host = rest.substr(at + 1);
  }
  SIP_S_MSG_URI_BASE base;
  SipUriBaseInit(&base, scheme == "sips" ? SIP_E_MSG_URI_SCHEME_SIPS : SIP_E_MSG_URI_SCHEME_SIP);
  size_t pc = host.rfind(':');
  if (pc != std::string::npos) {
    long n = strtol(host.c_str() + pc + 1, nullptr, 10);
    // strtol gives 0 for text that does not start with a number, so "host:abc" is refused along
    // with port 0.
    if (n <= 0 || n > 65535) return nullptr;
    base.HostAddr.Port = uint32_t(n);
    host = host.substr(0, pc);
  }
  // One transport parameter in exactly this spelling is accepted; any other parameter refuses the
  // URI.
  if (params == ";transport=tcp")
    base.Transport = SIP_E_MSG_TRANSPORT_TCP;
  else if (params == ";transport=tls")
    base.Transport = SIP_E_MSG_TRANSPORT_TLS;
  else if (params == ";transport=udp")
    base.Transport = SIP_E_MSG_TRANSPORT_UDP;
  else if (!params.empty())
    return nullptr;
  *tls = base.Transport == SIP_E_MSG_TRANSPORT_TLS || (base.Transport < 0 && scheme == "sips");
  // The message is made only after the last check, so the early returns have nothing to release.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
  KerMessAddIe(&m, &virtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &g_sessionMethod, IE_SIP_STACK_SESSION_METHOD, 4);
  void* r = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
  KerMessAddChildIe(&m, &r, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  if (!host.empty()) KerMessAddChildStr(&m, &r, SIP_IE_MSG_HOST_NAME, host.c_str());
  if (!uriUser.empty()) KerMessAddChildStr(&m, &r, SIP_IE_MSG_USER_INFO, uriUser.c_str());
  int32_t mode = 0;
  KerMessAddIe(&m, &mode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  // The account type is chosen by g_account, so the options have to be read completely before this
  // function is called.
  SIP_STACK_S_USER_ID id{1, g_account ? SIP_STACK_E_USER_TYPE_ACCOUNT : SIP_STACK_E_USER_TYPE_AOR};
  KerMessAddIe(&m, &id, IE_SIP_STACK_USER_ID, sizeof id);
  // An empty name, as from --session-user "", leaves the element out.
  if (!user.empty()) KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, user.c_str());
  return m;
}

// The settings of a --config file over base; false (with the reason) for a line it cannot take.
bool ReadConfig(const std::string& path, const SipNetPortSettings& base, SipNetPortSettings* out,
                std::string* why) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    *why = "cannot read " + path;
    return false;
  }
  *out = base;
  char line[512];
  bool ok = true;
  // Reading stops at the first line that is refused. Lines before it have already changed out, so
  // a caller must not use out after false.
  while (ok && fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    // Only the first '=' separates, so a value may contain more of them. Without any, the whole
    // line becomes the key and is refused below.
    std::string key = l.substr(0, eq), value = eq == std::string::npos ? "" : l.substr(eq + 1);
    char* end = nullptr;
    long n = strtol(value.c_str(), &end, 10);
    // An empty value would read as 0, so it is excluded first. "5060" passes, "5060x" stops at the
    // x and 70000 is out of range; 0 is valid and turns the transport off.
    bool port = !value.empty() && end && *end == 0 && n >= 0 && n <= 65535;
    // Worked out for each line but used by the mode keys only; an unknown word gives -1, which
    // fails their tests and ends in the final else.
    int32_t mode = value == "none"      ? SIP_NET_PUBLIC_ADDR_NONE
                   : value == "fixed"   ? SIP_NET_PUBLIC_ADDR_FIXED
                   : value == "stun"    ? SIP_NET_PUBLIC_ADDR_STUN
                   : value == "stun-v4" ? SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY
                                        : -1;
    if (eq == std::string::npos) {
      ok = false;
    } else if (key == "udp" && port) {
      out->UdpPort = uint32_t(n);
    } else if (key == "tcp" && port) {
      out->TcpPort = uint32_t(n);
    } else if (key == "tls" && port) {
      out->TlsPort = uint32_t(n);
    } else if (key == "domain") {
      out->LocalDomain = value;
    } else if (key == "stun-server") {
      out->StunServer = value;
    } else if (key == "udp-mode" && mode >= 0) {
      out->UdpPublicAddrMode = mode;
    } else if (key == "tcp-mode" && mode >= 0) {
      out->TcpPublicAddrMode = mode;
    } else if (key == "tls-mode" && mode >= 0) {
      out->TlsPublicAddrMode = mode;
    } else {
      ok = false;
    }
    if (!ok) *why = path + ": cannot take the line \"" + l + "\"";
  }
  fclose(f);
  return ok;
}

// "IP:PORT" (IPv6 in brackets) as address text and port; false when it does not read as one.
bool SplitHostPort(const std::string& text, std::string* ip, int32_t* port) {
  // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:5060" gives
  // "[::1]", then "::1" without brackets, and port 5060.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *ip = text.substr(0, colon);
  if (ip->size() > 2 && (*ip)[0] == '[' && ip->back() == ']') *ip = ip->substr(1, ip->size() - 2);
  char* end = nullptr;
  long n = strtol(text.c_str() + colon + 1, &end, 10);
  // Parsed only to check the address; the caller gets the text. ip may already be changed when the
  // result is false, port is not.
  NET_S_IP_ADDR a{};
  if (!end || *end || n <= 0 || n > 65535 || NetAddrFromText(&a, ip->c_str(), -1) != 1) return false;
  *port = int32_t(n);
  return true;
}

// A FIXED public mapping of the network layer's cache, in place of the database rows the network
// module would keep there: PRIVATE-IP:PORT/udp|tcp=PUBLIC-IP:PORT.
bool AddPublicMap(const std::string& text) {
  // Counts from 1 across calls. One number serves as the id of both the address and the mapping,
  // which ties the two together.
  static int32_t nextId = 1;
  size_t eq = text.find('='), slash = text.find('/');
  // The slash must come before the '='. "A:5060/udp=B:40000" gives proto "udp", private part
  // "A:5060" and public part "B:40000".
  if (eq == std::string::npos || slash == std::string::npos || slash > eq) return false;
  std::string proto = text.substr(slash + 1, eq - slash - 1), privIp, pubIp;
  int32_t privPort = 0, pubPort = 0;
  if ((proto != "udp" && proto != "tcp") || !SplitHostPort(text.substr(0, slash), &privIp, &privPort) ||
      !SplitHostPort(text.substr(eq + 1), &pubIp, &pubPort))
    return false;
  // An id is taken only after the whole text has been accepted, so a refused mapping uses none.
  int32_t id = nextId++;
  NET_PUBLIC_ADDR_S pub{id, pubIp.data(), nullptr};
  NetPvdPublicAddrSet(NetPvdPublicCacheGet(), id, &pub);
  NET_PUBLIC_ADDR_MAPPING_S map{id, 0, proto == "udp" ? 1 : 0, 1, id, pubPort, privIp.data(), privPort};
  NetPvdPublicMapSet(NetPvdPublicCacheGet(), id, &map);
  return true;
}

// Tries the condition first, so one that already holds costs no sleep, then again every 5 ms. f is
// called many times and has to bear that. The steady clock keeps the limit independent of changes
// to the system time.
bool WaitFor(std::function<bool()> f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Returns 2 for unusable options or settings, before the kernel starts, 1 when a part does not
// come up and 0 after a requested stop. From KerInit on there is no early return: a failure sets
// rc, the later steps are skipped, and the common shutdown at the end still runs.
int Run(int argc, char** argv) {
  SipNetPortSettings port;
  port.UdpPort = port.TcpPort = 5060;
  std::string bind = "127.0.0.1";
  std::string uac, session, sessionUser = "qov";
  std::string config, traceDir;
  std::string auth, dbName, dbHost = "127.0.0.1", dbUser = "postgres", verify = "none";
  int dbPort = 5432;
  // argv[0] is the program and argv[1] the word "run", so options begin at 2.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Options without a value are handled here and leave by continue; one placed below the next
    // check would swallow the argument after it.
    if (a == "--session-cancel") {
      g_cancel = 1;
      continue;
    }
    if (a == "--session-reinvite") {
      g_reinvite = 1;
      continue;
    }
    if (a == "--invite-bye" || a == "--invite-bye-on-info") {
      g_inviteBye = a == "--invite-bye" ? 1 : 2;
      continue;
    }
    if (a == "--quiet-peer") {
      g_quietPeer = 1;
      continue;
    }
    if (a == "--invite-hold") {
      g_inviteHold = 1;
      continue;
    }
    if (a == "--session-wait") {
      g_waitPeer = 1;
      continue;
    }
    if (a == "--registrar") {
      port.RegistrarEnable = true;
      continue;
    }
    // Everything from here on takes a value, so an option at the end of the line is refused, even
    // an unknown one.
    if (i + 1 >= argc) {
      fprintf(stderr, "zr-sip-net: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // Worked out in advance for each value. Options that take text are tested before the "not a
    // number" branch, numeric ones after it or with number in their own condition.
    bool number = end && *end == 0 && n >= 0 && n <= 10000000;
    if (a == "--bind") {
      bind = v;
    } else if (a == "--domain") {
      port.LocalDomain = v;
    } else if (a == "--uac") {
      uac = v;
    } else if (a == "--public-map") {
      if (!AddPublicMap(v)) {
        fprintf(stderr, "zr-sip-net: --public-map: want PRIVATE-IP:PORT/udp|tcp=PUBLIC-IP:PORT, not %s\n", v);
        return 2;
      }
    } else if (a == "--session") {
      session = v;
    } else if (a == "--session-account") {
      FILE* f = fopen(v, "r");
      char line[512] = "";
      // Only the first line is used. An unreadable file gives an empty text and ends in the same
      // message as a line without a login.
      bool read = f && fgets(line, sizeof line, f);
      if (f) fclose(f);
      std::string text = read ? std::string(line, strcspn(line, "\r\n")) : std::string();
      size_t colon = text.find(':');
      if (colon == std::string::npos || colon == 0) {
        fprintf(stderr, "zr-sip-net: --session-account: want LOGIN:PASSWORD on the first line of %s\n", v);
        return 2;
      }
      // Split at the first colon, so the password may contain colons and the login may not.
      port.AccountLogin = text.substr(0, colon);
      port.AccountPassword = text.substr(colon + 1);
      g_account = true;
    } else if (a == "--secure-mode") {
      port.SecureMode = !strcmp(v, "none")   ? SIP_STACK_E_SECURE_MODE_NONE
                        : !strcmp(v, "tls")  ? SIP_STACK_E_SECURE_MODE_TLS
                        : !strcmp(v, "sips") ? SIP_STACK_E_SECURE_MODE_SIPS
                                             : -1;
      if (port.SecureMode < 0) {
        fprintf(stderr, "zr-sip-net: --secure-mode: want none, tls or sips: %s\n", v);
        return 2;
      }
    } else if ((a == "--sessions" || a == "--session-parallel") && number && n > 0) {
      (a == "--sessions" ? g_sessionsTotal : g_sessionParallel) = uint32_t(n);
    } else if (a == "--session-info" && number) {
      g_sessionInfo = uint32_t(n);
    } else if (a == "--session-user") {
      sessionUser = v;
    } else if (a == "--session-method") {
      g_sessionMethod = !strcmp(v, "OPTIONS")  ? SIP_E_MSG_METHOD_OPTIONS
                        : !strcmp(v, "INVITE") ? SIP_E_MSG_METHOD_INVITE
                                               : -1;
      if (g_sessionMethod < 0) {
        fprintf(stderr, "zr-sip-net: --session-method: INVITE or OPTIONS: %s\n", v);
        return 2;
      }
    } else if (a == "--config") {
      config = v;
    } else if (a == "--trace-dir") {
      traceDir = v;
    } else if (a == "--auth") {
      auth = v;
      if (auth != "md5" && auth != "sha256" && auth != "both" && auth != "none") {
        fprintf(stderr, "zr-sip-net: --auth: want md5, sha256, both or none: %s\n", v);
        return 2;
      }
      // Each accepted value turns authentication on. "none" leaves both hashes off, so requests
      // are still refused without credentials but no hash is left for a challenge.
      port.AuthRequired = true;
      port.DigestMd5 = auth == "md5" || auth == "both";
      port.DigestSha256 = auth == "sha256" || auth == "both";
    } else if (a == "--tls-verify") {
      verify = v;
      if (verify != "none" && verify != "check" && verify != "strict") {
        fprintf(stderr, "zr-sip-net: --tls-verify: want none, check or strict: %s\n", v);
        return 2;
      }
      port.TlsPeerVerify = verify == "strict"  ? CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT
                           : verify == "check" ? CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK
                                               : CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
    } else if (a == "--state-dir") {
      g_stateDir = v;
    } else if (a == "--db-name") {
      dbName = v;
      if (!DbPgDbNameValid(v)) {
        fprintf(stderr, "zr-sip-net: --db-name: not a lower-case identifier: %s\n", v);
        return 2;
      }
    } else if (a == "--node-uuid") {
      // static, so the address handed to KerNodePublishUuid stays valid for the whole run.
      static KER_T_UUID node{};
      if (!KerUuidParse(v, -1, &node)) {
        fprintf(stderr, "zr-sip-net: --node-uuid: not a UUID: %s\n", v);
        return 2;
      }
      KerNodePublishUuid(&node);
    } else if (a == "--db-host") {
      dbHost = v;
    } else if (a == "--db-user") {
      dbUser = v;
    } else if (a == "--invite-final") {
      int32_t st = SipStatusByCodeText(KerStrSliceOfStr(v));
      // The comparison uses the order of the enumeration, where provisional statuses lie below OK:
      // 180 is refused, 200 and 486 are taken.
      if (st < SIP_E_MSG_STATUS_OK) {
        fprintf(stderr, "zr-sip-net: --invite-final: not a final status code: %s\n", v);
        return 2;
      }
      g_inviteFinal = st;
    } else if (!number) {
      // The branches below rely on n, so a new option that takes text has to be placed above this
      // one.
      fprintf(stderr, "zr-sip-net: %s: not a number: %s\n", a.c_str(), v);
      return 2;
    } else if ((a == "--udp" || a == "--tcp" || a == "--tls") && n > 65535) {
      fprintf(stderr, "zr-sip-net: %s: not a port: %s\n", a.c_str(), v);
      return 2;
    } else if (a == "--db-port" && n > 0 && n <= 65535) {
      dbPort = int(n);
    } else if (a == "--realm" && n <= 2147483647) {
      port.RealmId = int32_t(n);
    } else if (a == "--udp") {
      port.UdpPort = uint32_t(n);
    } else if (a == "--tcp") {
      port.TcpPort = uint32_t(n);
    } else if (a == "--tls") {
      port.TlsPort = uint32_t(n);
    } else if (a == "--close-delay") {
      // One option sets the delay of all three transports.
      port.UdpCloseDelay = port.TcpCloseDelay = port.TlsCloseDelay = uint32_t(n);
    } else if (a == "--reg-min") {
      port.RegistrarMinExpiry = uint32_t(n);
    } else if (a == "--reg-max" && n > 0) {
      port.RegistrarMaxExpiry = uint32_t(n);
    } else if (a == "--reg-tcp-persistent" && n <= 1) {
      port.RegistrarTcpPersistent = uint32_t(n);
    } else if (a == "--t1" && n > 0) {
      port.Times.T1 = uint32_t(n);
    } else if (a == "--t2" && n > 0) {
      port.Times.T2 = uint32_t(n);
    } else if (a == "--t4" && n > 0) {
      port.Times.T4 = uint32_t(n);
    } else {
      fprintf(stderr, "zr-sip-net: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (!NetAddrFromText(&port.BindIp, bind.c_str(), -1)) {
    fprintf(stderr, "zr-sip-net: --bind: not an IP address: %s\n", bind.c_str());
    return 2;
  }
  int32_t uacMethod = -1, uacTransport = SIP_E_MSG_TRANSPORT_UDP;
  NET_S_TCPUDP_ADDR uacPeer{};
  // The suffix is cut off first, so the last colon found below belongs to the port. Without a
  // suffix the request goes over UDP.
  if (uac.size() > 4 && uac.compare(uac.size() - 4, 4, "/tcp") == 0) {
    uac.resize(uac.size() - 4);
    uacTransport = SIP_E_MSG_TRANSPORT_TCP;
  } else if (uac.size() > 4 && uac.compare(uac.size() - 4, 4, "/tls") == 0) {
    uac.resize(uac.size() - 4);
    uacTransport = SIP_E_MSG_TRANSPORT_TLS;
  }
  if (!uac.empty()) {
    size_t at = uac.find('@'), colon = uac.rfind(':');
    // Without an '@' the whole text is taken as the method, matches neither name and is refused
    // below.
    std::string method = uac.substr(0, at);
    uacMethod = method == "OPTIONS"  ? SIP_E_MSG_METHOD_OPTIONS
                : method == "INVITE" ? SIP_E_MSG_METHOD_INVITE
                                     : -1;
    long p = colon == std::string::npos ? 0 : strtol(uac.c_str() + colon + 1, nullptr, 10);
    if (uacMethod < 0 || at == std::string::npos || colon == std::string::npos || colon < at || p <= 0 ||
        p > 65535 || !NetAddrFromText(&uacPeer.Ip, uac.substr(at + 1, colon - at - 1).c_str(), -1) ||
        (uacTransport == SIP_E_MSG_TRANSPORT_UDP && !port.UdpPort)) {
      fprintf(stderr,
              "zr-sip-net: --uac: want OPTIONS@IP:PORT or INVITE@IP:PORT[/tcp] (UDP with a UDP port): %s\n",
              uac.c_str());
      return 2;
    }
    uacPeer.Port = uint32_t(p);
  }
  KerMess* sessionReq = nullptr;
  bool sessionTls = false;
  // Done after the option loop, since the request depends on --session-method, --session-account
  // and --session-user, which may come in any order.
  if (!session.empty() && !(sessionReq = SessionRequest(session, sessionUser, port.VirtAddr, &sessionTls))) {
    fprintf(stderr, "zr-sip-net: --session: want sip:user@host[:port][;transport=tcp|tls] or sips:...: %s\n",
            session.c_str());
    return 2;
  }
  // Keeps the command line's settings without the file's. Each reload starts from this copy, so a
  // key removed from the file falls back to the command line and not to its last value.
  SipNetPortSettings base = port;
  if (!config.empty()) {
    std::string why;
    if (!ReadConfig(config, base, &port, &why)) {
      fprintf(stderr, "zr-sip-net: --config: %s\n", why.c_str());
      return 2;
    }
  }
  // This and the following checks come after the file has been read and look at the final
  // settings.
  if (port.AuthRequired && dbName.empty()) {
    fprintf(stderr, "zr-sip-net: --auth needs --db-name (the security users' database)\n");
    return 2;
  }
  if (port.RegistrarEnable && dbName.empty()) {
    fprintf(stderr, "zr-sip-net: --registrar needs --db-name (where registrations are stored)\n");
    return 2;
  }
  g_registrar = port.RegistrarEnable;
  // A TLS client needs the state folder as well, even when the port itself has no TLS listener.
  if ((port.TlsPort || uacTransport == SIP_E_MSG_TRANSPORT_TLS || sessionTls) && g_stateDir.empty()) {
    fprintf(stderr, "zr-sip-net: --tls needs --state-dir (where the master key and certificate live)\n");
    return 2;
  }
  if (!g_stateDir.empty()) {
    std::error_code e;
    std::filesystem::create_directories(g_stateDir, e);
    if (e) {
      fprintf(stderr, "zr-sip-net: --state-dir: %s: %s\n", g_stateDir.c_str(), e.message().c_str());
      return 2;
    }
    // Installed before the kernel starts, so threads that ask for a folder during their start
    // already find it.
    KerProcessPathInstall(StateFolder);
    static X509Settings x509;
    X509SettingsOverride(&x509);
  }
  // The file can turn transports off too, so this is tested on the merged settings.
  if (!port.UdpPort && !port.TcpPort && !port.TlsPort) {
    fprintf(stderr, "zr-sip-net: no transport: give --udp or --tcp a port\n");
    return 2;
  }
  // The handlers only store to a flag; the actual work is left to the loop at the end, because
  // little else is allowed inside a signal handler.
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGHUP, [](int) { g_reload = 1; });
  signal(SIGPIPE, SIG_IGN);  // a reader that went away does not end the port

  if (!traceDir.empty()) {
    std::error_code e;
    std::filesystem::create_directories(traceDir, e);
    const char* ids = "Head:DisableAll SIP_STACK_NETITF_OBJECT\n";
    FILE* f = fopen((traceDir + "/TraceIds.txt").c_str(), "w");
    if (e || !f) {
      fprintf(stderr, "zr-sip-net: --trace-dir: cannot write %s\n", traceDir.c_str());
      if (f) fclose(f);
      return 2;
    }
    fputs(ids, f);
    fclose(f);
    KerTraceSettings trace;
    trace.StoreInFile = 1;
    trace.FilePrefix = traceDir + "/trace";
    trace.TraceIdsPath = traceDir + "/TraceIds.txt";
    KerTraceConfigure(trace);
    // Works on a copy of the current service table: the trace functions are filled in and the rest
    // stays as it was. It is installed before KerInit, so the threads trace from their start.
    KerServices services = *KerGetServices();
    KerTraceFillServices(&services);
    KerSetServices(&services);
  }
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.InitHook = [] {
    KerModuleDesc desc;
    NetPvdStateModuleDesc(&desc);
    int32_t index = -1;
    KerModuleRegister(&desc, &index);
    SipTermTypeCacheRegister();
    SecItfCacheModuleRegister();
    // The TLS modules are registered only when TLS is used; the hook learns that from g_tls.
    if (g_tls)
      for (void (*describe)(KerModuleDesc*) : {ApiNetOpenSslModuleDesc, X509RevRegistryModuleDesc}) {
        describe(&desc);
        // Reset so that each registration starts from -1 and not from the index of the module
        // before.
        index = -1;
        KerModuleRegister(&desc, &index);
      }
  };
  // Must stand before KerInit, whose hook reads it, and after the configuration file, which may
  // have changed the TLS port.
  g_tls = port.TlsPort != 0 || uacTransport == SIP_E_MSG_TRANSPORT_TLS || sessionTls;
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerThreadDesc d;
  // static like the other start blocks here: the descriptor points to them, and the new thread may
  // read them after this call has returned.
  static RmInitBlock rmInit{};
  static char rmName[64];
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "ZrSipNet");
  KER_T_HANDLE rm = KerThreadCreate(&d);
  NetDnsThreadDesc(&d);
  KerThreadCreate(&d);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  int rc = 0;
  // The wait is reached only when both handles are valid, so a failed creation is reported at once
  // and not after ten seconds.
  if (rm <= 0 || sock <= 0 || !WaitFor([&] { return KerThreadIsReady(sock) != 0; }, 10000)) {
    fprintf(stderr, "zr-sip-net: the network providers did not start\n");
    rc = 1;
  }
  static DbItfInit dbInit{};
  // Holds bare pointers to the text of dbHost, dbName, dbUser and dbPassword, so those strings
  // must not change once the fields are set.
  static DbPgConfig dbConfig{};
  static std::string dbPassword;
  // TLS alone starts the database only when a name was given; the certificate store works without
  // one.
  if (!rc && (port.AuthRequired || port.RegistrarEnable || (g_tls && !dbName.empty()))) {
    const char* pw = getenv("PGPASSWORD");
    dbPassword = pw ? pw : "";
    dbInit.ModulesRegister = [](DbItf* itf) {
      // Built once and kept, since the catalog goes on using the list. With a registrar the longer
      // selection replaces the short one.
      static std::vector<const DbTable*> tables = [] {
        std::vector<const DbTable*> all;
        std::vector<const DbTable* const*> lists{SecItfTables(), X509DbTables()};
        // The registrar's tables and those they refer to.
        if (g_registrar)
          lists = {NetDbTables(), SecItfTables(),  X509DbTables(),
                   PsDbTables(),  MediaDbTables(), SipDbTables()};
        for (const DbTable* const* list : lists)
          for (const DbTable* const* t = list; *t; ++t) all.push_back(*t);
        // The list ends with a null pointer, as do the lists it was gathered from.
        all.push_back(nullptr);
        return all;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(tables.data());
      ApiDbItfModuleRegister(itf, SecItfDbModuleDesc(SECITF_S_DIGEST_CACHE_MODE{1, 1}));
      if (g_tls) ApiDbItfModuleRegister(itf, X509DbModuleDesc());
      if (g_registrar) SipDbRegister(itf);
    };
    dbInit.ConnectorCount = 1;
    dbConfig.Addr = dbHost.c_str();
    dbConfig.Port = dbPort;
    dbConfig.DbName = dbName.c_str();
    dbConfig.Password = dbPassword.c_str();
    dbConfig.User = dbUser.c_str();
    dbConfig.MaxCon = 4;
    dbConfig.ConTimeout = 5;
    DbPgRegister(&dbInit.Connectors[0], &dbConfig);
    DbItfThreadDesc(&d);
    d.InitBlock = &dbInit;
    d.InitLen = sizeof dbInit;
    port.SecItfDb = KerThreadCreate(&d);
    // Registrations use the same database thread as the security users.
    if (port.RegistrarEnable) port.SipDb = port.SecItfDb;
    // Ready once the digest cache holds the realms (its users follow their rows from then on).
    bool up = port.SecItfDb > 0 && WaitFor([&] { return KerThreadIsReady(port.SecItfDb) != 0; }, 30000) &&
              WaitFor(
                  [&] {
                    // The lookup is done under the cache's shared lock, and only the yes or no
                    // leaves it. A realm id that is not in the database never turns up here, so
                    // the start fails after 30 seconds.
                    SecItfCacheLockShared();
                    bool known = SecItfCacheRealmText(port.RealmId) != nullptr;
                    SecItfCacheUnlockShared();
                    return known;
                  },
                  30000);
    if (!up) {
      fprintf(stderr, "zr-sip-net: the security database did not start (%s:%d/%s, realm %d)\n",
              dbHost.c_str(), dbPort, dbName.c_str(), port.RealmId);
      rc = 1;
    }
  }
  if (!rc && g_tls) {
    // TLS: the filter's provider and the certificate store (on the database when there is one,
    // else its local responder with the default certificate only).
    NetOpenSslThreadDesc(&d);
    KER_T_HANDLE tls = KerThreadCreate(&d);
    X509MngInit mngInit{dbName.empty() ? 1 : 0, 0};
    KER_T_HANDLE mng = X509MngCreate(&mngInit);
    if (tls <= 0 || mng <= 0 ||
        !WaitFor([&] { return KerThreadIsReady(tls) != 0 && KerThreadIsReady(mng) != 0; }, 30000)) {
      fprintf(stderr, "zr-sip-net: TLS or the certificate store did not start\n");
      rc = 1;
    }
  }
  KER_T_HANDLE owner = 0, net = 0;
  static SipNetThreadInit init;
  if (!rc) {
    // The UDP switch is a provider object of its own, started from a thread of the kernel.
    KerThreadDescInit(&d);
    d.Create = [](void*, void* block) {
      // The block holds rmRef, a pointer to rmCopy, so two steps lead to the resource manager's
      // handle.
      NetUdpSwPvdStart(**static_cast<KER_T_HANDLE**>(block), nullptr);
      KerSetReady(1);
    };
    d.Handler = [](void*, KerMess* m) {
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    d.ContextSize = OwnerSize;
    // The thread may run its create function after this scope has been left, so the handle and the
    // pointer to it are static.
    static KER_T_HANDLE rmCopy;
    rmCopy = rm;
    static KER_T_HANDLE* rmRef = &rmCopy;
    d.InitBlock = &rmRef;
    d.InitLen = sizeof rmRef;
    d.Name = "SIP-Net-Pvd";
    KerThreadCreate(&d);
    KerThreadDescInit(&d);
    d.Create = OwnerCreate;
    d.Handler = OwnerHandler;
    d.ContextSize = OwnerSize;
    d.Name = "SIP-Ps";
    // Created before the SIP-Net thread, whose settings need this handle as the owner of its
    // sessions.
    owner = KerThreadCreate(&d);
    init.Rm = rm;
    init.Owner = owner;
    port.Db = owner;  // the stand-in reports the port's errors
    // The settings are copied here, so the database handles and Db have to be filled in before.
    init.Ports = {port};
    SipNetThreadRegister(&d, &init);
    net = KerThreadCreate(&d);
    // Set by the condition below on each try and null until the port exists; it is used only after
    // the wait has succeeded.
    SipNetNetPort* np = nullptr;
    if (owner <= 0 || net <= 0 ||
        !WaitFor([&] { return (np = SipNetThreadPort(net, port.VirtAddr)) && SipNetNetPortReady(np); },
                 60000)) {
      fprintf(stderr, "zr-sip-net: the port did not start listening (udp %u, tcp %u, tls %u)\n", port.UdpPort,
              port.TcpPort, port.TlsPort);
      rc = 1;
    } else {
      // Printed and flushed before the first request is started, so it comes ahead of that
      // request's results.
      printf("ready udp=%u tcp=%u tls=%u\n", port.UdpPort, port.TcpPort, port.TlsPort);
      fflush(stdout);
      if (uacMethod >= 0) SipNetNetPortUacStart(np, &uacPeer, uacMethod, uacTransport);
      if (sessionReq && Repeated()) {
        // The stand-in makes them from here on, each copied from the first.
        g_sessionTemplate = sessionReq;
        // Set together with the template before the start message is sent, because the handler
        // uses both as soon as it runs.
        g_net = net;
        KerMess* first = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0);
        KerMessSendFrom(first, owner, owner);
      } else if (sessionReq) {
        KerMessSendFrom(sessionReq, net, owner);
      }
      // The request now belongs to the kernel or is the template; clearing the pointer keeps the
      // release below from touching it.
      sessionReq = nullptr;
      while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The flag is taken back even without --config, so a SIGHUP then has no effect.
        if (!g_reload.exchange(0) || config.empty()) continue;
        // The command line's settings with the file's over them, as at the start (the security
        // database stays the same).
        SipNetPortSettings next;
        std::string why;
        // base was copied before the database and owner threads existed. Without these three
        // handles the new configuration would take them away from the port.
        base.SecItfDb = port.SecItfDb;
        base.Db = port.Db;
        base.SipDb = port.SipDb;
        // A file with a refused line changes nothing: next is dropped and the running port is not
        // touched.
        if (ReadConfig(config, base, &next, &why))
          SipNetNetPortConfigure(np, &next);
        else
          fprintf(stderr, "zr-sip-net: --config: %s (the port keeps its configuration)\n", why.c_str());
      }
    }
  }
  // Still set only when the start failed before the request could be handed over.
  if (sessionReq) KerMessRelease(sessionReq);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  if (g_sessionTemplate) KerMessRelease(g_sessionTemplate);
  return rc;
}

}  // namespace

// Help that was asked for goes to stdout with 0; a missing or unknown command prints the same text
// to stderr and returns 2, so a script can tell them apart.
int main(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    Usage(stdout);
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "run")) return Run(argc, argv);
  Usage(stderr);
  return 2;
}
