// The "X509 Mng" thread: start-up state machine, master key life cycle, default certificate,
// forwarding to the DB module, the local responder without a database, and the TLS key logger.
#include "zrlib/sec/x509/X509Mng.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/x509/X509DbInternal.h"
#include "zrlib/sec/x509/X509Rch.h"

// ---- settings ----

namespace {

// Guards both the pointer and the object behind it. X509SettingsRead copies the object while it
// holds this lock, so X509SettingsOverride can delete the old one without a reader still using it.
std::mutex g_settingsLock;
X509Settings* g_settingsOverride = nullptr;  // guarded by g_settingsLock

// The string from KerIniGetStr is released here with free, so callers get a plain copy. A null
// result falls back to def, which must itself not be null.
std::string IniText(const char* section, const char* key, const char* def) {
  char* v = KerIniGetStr(section, key, def);
  std::string s = v ? v : def;
  free(v);
  return s;
}

std::string Folder(int kind) {
  char folder[4096];
  size_t n = KerProcessPath(kind, folder, sizeof folder, 1);
  return n ? std::string(folder, n) : std::string();
}

// Adds the slash only where it is missing: "/a" and "/a/" both give "/a/" plus the file name. An
// unknown folder gives an empty string rather than "/file", which would point into the root
// folder.
std::string InFolder(int kind, const char* file) {
  std::string folder = Folder(kind);
  if (folder.empty()) return std::string();
  return folder + (folder.back() == '/' ? "" : "/") + file;
}

}  // namespace

// An override replaces the ini as a whole: while one is set, no field is read from the ini. The
// inner block ends the lock before the ini calls begin.
X509Settings X509SettingsRead() {
  {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (g_settingsOverride) return *g_settingsOverride;
  }
  X509Settings s;
  s.MasterKeyFile = IniText("MasterKey", "File", "");
  s.Pem = KerIniGetInt("MasterKey", "PEM", 1);
  s.Generate = KerIniGetInt("MasterKey", "Generate", 0);
  s.BuiltIn = KerIniGetInt("MasterKey", "BuiltIn", 1);
  s.KeyLoggerEnabled = KerIniGetInt("TlsKeyLogger", "Enabled", 0);
  s.KeyLoggerFile = IniText("TlsKeyLogger", "File", "");
  s.KeyLoggerSize = KerIniGetInt("TlsKeyLogger", "Size", 1000000);
  s.LoaderEnabled = KerIniGetInt("CertLoader", "Enabled", 0);
  s.LoaderRequestFile = IniText("CertLoader", "RequestFile", "");
  s.LoaderParalel = KerIniGetInt("CertLoader", "Paralel", 0);
  s.LoaderDebug = KerIniGetInt("CertLoader", "Debug", 0);
  return s;
}

void X509SettingsOverride(const X509Settings* settings) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  delete g_settingsOverride;
  // The caller's object is copied, so it may go out of scope after the call.
  g_settingsOverride = settings ? new X509Settings(*settings) : nullptr;
}

std::string X509MasterKeyPath(const X509Settings& settings) {
  if (KerIniHasKey("MasterKey", "Path")) {
    std::string old = IniText("MasterKey", "Path", "");
    if (!old.empty()) unlink(old.c_str());
    KerIniDeleteKey("MasterKey", "Path");
  }
  std::string path = settings.MasterKeyFile.empty() ? InFolder(KER_PROCESS_ZRLIB_FOLDER_SEC_DATA, "master.key")
                                                    : settings.MasterKeyFile;
  // Makes just the last folder of the path; its parents must exist. A slash at position 0 means
  // the file lies in the root, where there is nothing to make. The result of mkdir is ignored
  // because the folder usually exists already.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
  return path;
}

// ---- the session-key switch ----

namespace {
std::atomic<int> g_keysWanted{0};  // bit 0: key logger, bit 1: connection recording
}

void X509SessionKeysWanted(int source, int on) {
  int bit = 1 << (source & 1);
  // fetch_or and fetch_and return the mask from before the change, so the same operation is
  // applied once more to get the new one. With mask 1 and source 1 switched on, the old value 1
  // gives 3; switching source 0 off then gives 2, and logging stays on for the recording.
  int now = on ? (g_keysWanted.fetch_or(bit) | bit) : (g_keysWanted.fetch_and(~bit) & ~bit);
  ApiNetOpenSslSessionKeyLogSet(now != 0);
}

// ---- the TLS key logger ----

std::string X509SslConKeysText(KerMess* m) {
  std::string text;
  for (void* ie = KerMessFindIe(m, X509_IE_SSL_CON_HANDSHAKE_KEY); ie;
       ie = KerMessFindNextIe(m, ie, X509_IE_SSL_CON_HANDSHAKE_KEY)) {
    const char* line = static_cast<const char*>(ie);
    // The length is bounded by the field's Len, so a line without a closing zero is not read past
    // its end, and a line with one does not bring the zero into the text.
    text.append(line, strnlen(line, size_t(KerIeHeader(ie)->Len)));
    text += '\n';
  }
  return text;
}

namespace {

// A rotating text log: files prefix0.txt .. prefix9.txt of Size/10 bytes each, written in turn;
// the oldest is started anew when the current one is full.
struct KeyLog {
  std::string Prefix;
  uint64_t FileSize = 100000;
  int Number = 0;
  int Fd = -1;
  uint64_t Written = 0;

  std::string Path(int n) const { return Prefix + std::to_string(n) + ".txt"; }
  // Switches to file n. Number moves on even if the open fails, in which case Fd is -1 and Append
  // writes nothing.
  void Open(int n, bool truncate) {
    if (Fd >= 0) close(Fd);
    Number = n;
    Fd = open(Path(n).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    // The mode given to open counts only when the file is created. This also narrows a file that
    // already existed with wider rights.
    if (Fd >= 0) fchmod(Fd, 0600);
    struct stat st {};
    // Starting from the real size lets a file continued from an earlier run fill up to the same
    // limit as a new one.
    Written = Fd >= 0 && fstat(Fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  void Append(const std::string& text) {
    if (Fd < 0 || text.empty()) return;
    // With FileSize 100000 and 99900 bytes written, a text of 200 bytes goes to the next file, and
    // file 9 is followed by file 0. The test on Written lets an empty file take a text longer than
    // FileSize, so a text is not divided between two files.
    if (Written && Written + text.size() > FileSize) Open((Number + 1) % 10, true);
    if (Fd < 0) return;
    if (write(Fd, text.data(), text.size()) == ssize_t(text.size())) Written += text.size();
    // Pushes the lines to the disk before the next message is handled, so they outlive a crash of
    // the process.
    fdatasync(Fd);
  }
  ~KeyLog() {
    if (Fd >= 0) close(Fd);
  }
};

// A flat block without std::string, because it is handed over as an address and a length.
struct KeyLoggerInit {
  char Prefix[4096];
  int32_t Size;
};

// The kernel's context block holds just a pointer. KeyLog has members that need a constructor and
// a destructor, so KeyLoggerCreate makes it with new and KeyLoggerDestroy deletes it.
uint32_t KeyLoggerSize() {
  return sizeof(KeyLog*);
}
void KeyLoggerCreate(void* context, void* init) {
  auto* in = static_cast<KeyLoggerInit*>(init);
  auto* log = new KeyLog();
  log->Prefix = in->Prefix;
  // The comparison is made on the signed value, so a negative size is raised too. 1000000 gives
  // ten files of 100000 bytes; 5000 counts as 10000 and gives ten of 1000.
  log->FileSize = uint64_t(in->Size < 10000 ? 10000 : in->Size) / 10;
  size_t slash = log->Prefix.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(log->Prefix.substr(0, slash).c_str(), 0700);
  // Continue in the newest file of an earlier run.
  int newest = 0;
  // Starts at time zero, so the first file found with a later time wins. When no file exists,
  // newest stays 0.
  struct timespec best {};
  for (int n = 0; n < 10; ++n) {
    struct stat st {};
    if (stat(log->Path(n).c_str(), &st) == 0 &&
        (st.st_mtim.tv_sec > best.tv_sec || (st.st_mtim.tv_sec == best.tv_sec && st.st_mtim.tv_nsec > best.tv_nsec))) {
      best = st.st_mtim;
      newest = n;
    }
  }
  // Opened without truncation so that the lines of the earlier run stay. If that file is already
  // full, the first Append moves on to the next one.
  log->Open(newest, false);
  *static_cast<KeyLog**>(context) = log;
}
int KeyLoggerHandler(void* context, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_X509_MNG && m->Id == X509_MNG_MESS_SSL_CON_ESTABLISHED)
    (*static_cast<KeyLog**>(context))->Append(X509SslConKeysText(m));
  return 0;
}
void KeyLoggerDestroy(void* context) {
  delete *static_cast<KeyLog**>(context);
  // Withdraws the logger's wish for session keys. Connections go on supplying them if the
  // recording still wants them.
  X509SessionKeysWanted(0, 0);
}

}  // namespace

// Returns 0 when the logger is disabled, when no folder is known or when the prefix does not fit.
// The switch for session keys is turned on only after the thread exists, so keys are not collected
// for a logger that could not start.
KER_T_HANDLE X509KeyLoggerStart(const X509Settings& settings) {
  if (!settings.KeyLoggerEnabled) return 0;
  KeyLoggerInit init{};
  std::string prefix = settings.KeyLoggerFile.empty() ? InFolder(KER_PROCESS_ZRLIB_FOLDER_LOG_DATA, "TlsKeys")
                                                      : settings.KeyLoggerFile;
  // The comparison uses >= to leave room for the closing zero: 4095 characters still fit in the
  // 4096 bytes.
  if (prefix.empty() || prefix.size() >= sizeof init.Prefix) return 0;
  memcpy(init.Prefix, prefix.c_str(), prefix.size() + 1);
  init.Size = settings.KeyLoggerSize;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = KeyLoggerCreate;
  d.Handler = KeyLoggerHandler;
  d.Destroy = KeyLoggerDestroy;
  d.ContextSize = KeyLoggerSize;
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Name = "X509 TLS Key Loader";
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE h = KerThreadCreate(&d);
  if (h) {
    X509SessionKeysWanted(0, 1);
    KerLogText(0, "X509 Mng: TLS session keys are written to %s*.txt\n", prefix.c_str());
  }
  return h;
}

// ---- the master key loader ----

namespace {

// KeySlot points at the owner's own key pointer. The job reads or fills it from its own thread,
// and the report message tells the owner that the slot is ready to use.
struct MasterKeyJob {
  KER_T_HANDLE Owner;
  EVP_PKEY** KeySlot;
  int32_t Store;  // 0 load, 1 store
};

uint32_t JobSize() {
  return sizeof(MasterKeyJob);
}
// The work waits for the PORTS_READY message in JobHandler, so the ports are set up here although
// the job uses none.
void JobCreate(void* context, void* init) {
  memcpy(context, init, sizeof(MasterKeyJob));
  KerPortsCreate(0, 0);
}
int JobHandler(void* context, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SYSTEM || m->Id != KER_MESS_ENUM_SYSTEM_PORTS_READY)
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  auto* job = static_cast<MasterKeyJob*>(context);
  X509Settings settings = X509SettingsRead();
  std::string path = X509MasterKeyPath(settings);
  uint16_t report = X509_MNG_MESS_MASTER_KEY_LOADED;
  if (job->Store) {
    report = X509_MNG_MESS_MASTER_KEY_STORED;
    if (path.empty() || !ApiNetOpenSslKeyWriteFile(*job->KeySlot, path.c_str(), settings.Pem, 1))
      KerLogText(1, "X509 Mng: the master key could not be written to %s\n", path.c_str());
    else
      KerLogText(0, "X509 Mng: a new master key was written to %s\n", path.c_str());
  } else {
    *job->KeySlot = path.empty() ? nullptr : ApiNetOpenSslRsaReadFile(path.c_str(), settings.Pem, 1);
    if (*job->KeySlot) KerLogText(0, "X509 Mng: the master key is read from %s\n", path.c_str());
  }
  // The report goes out after a failure too: the owner's start-up waits for this message and would
  // otherwise stand still. It is sent after the slot has been filled, and the thread then ends
  // itself.
  KerMessSend(KerMessNew(KER_MESS_GROUP_X509_MNG, report, 0), job->Owner);
  KerRequestExit(KerGetCurrentHandle());
  return 0;
}

void MasterKeyLoaderStart(KER_T_HANDLE owner, EVP_PKEY** slot, int store) {
  MasterKeyJob job{owner, slot, store};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = JobCreate;
  d.Handler = JobHandler;
  d.ContextSize = JobSize;
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Name = "X509 Master Key Loader";
  d.InitBlock = &job;
  d.InitLen = sizeof job;
  // Without a thread the owner gets the same report at once. After a failed load the slot is still
  // null, which SendKeyCheck treats like a missing key file.
  if (!KerThreadCreate(&d))
    KerMessSend(KerMessNew(KER_MESS_GROUP_X509_MNG, store ? X509_MNG_MESS_MASTER_KEY_STORED
                                                          : X509_MNG_MESS_MASTER_KEY_LOADED, 0),
                owner);
}

// ---- the local responder ----

void CopyIe(KerMess** to, KerMess* from, int32_t id) {
  if (void* ie = KerMessFindIe(from, id)) KerMessAddIeCopy(to, ie);
}

// Behaves like a database without rows. Confirmations carry the id from the request, so the
// requester can match them, but no certificate or list. Messages without a case, such as the
// key-ready notice, get no answer.
int NoDbMessage(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_X509_MNG) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  KerMess* out = nullptr;
  switch (m->Id) {
    case X509_MNG_MESS_DB_MASTER_KEY_CHECK: {
      // With no key file and BuiltIn at its default 1, the first check gets GENERATE. OnKeyResult
      // then makes and stores a key and checks again, this time with the key in the message, and
      // gets OK.
      int32_t r = KerMessFindIe(m, X509_IE_MASTER_KEY) ? X509_E_MASTER_KEY_RESULT_OK
                  : KerMessFindIe(m, X509_IE_MASTER_KEY_GEN_REQ) || KerMessFindIe(m, X509_IE_MASTER_KEY_BUILT_IN)
                      ? X509_E_MASTER_KEY_RESULT_GENERATE
                      : X509_E_MASTER_KEY_RESULT_MISSING;
      out = X509DbAnswer(m, X509_MNG_MESS_DB_MASTER_KEY_RESULT, 16);
      KerMessAddIe(&out, &r, X509_IE_MASTER_KEY_RESULT, 4);
      break;
    }
    case X509_MNG_MESS_DB_CRL_GET_ALL_CA_REQ:
      // The answer names no CA, so the revocation manager has nothing to wait for and reports
      // itself loaded at once.
      out = X509DbAnswer(m, X509_MNG_MESS_DB_CRL_GET_ALL_CA_CONF, 0);
      break;
    case X509_MNG_MESS_GET_CERT_REQ:
      out = X509DbAnswer(m, X509_MNG_MESS_GET_CERT_CONF, 16);
      CopyIe(&out, m, X509_IE_CERT_ID);
      break;
    case X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ:
      out = X509DbAnswer(m, X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF, 16);
      CopyIe(&out, m, X509_IE_TRUSTED_CA_LIST_ID);
      break;
    case X509_MNG_MESS_GET_CLIENT_CERT_REQ:
      out = X509DbAnswer(m, X509_MNG_MESS_GET_CLIENT_CERT_CONF, 16);
      CopyIe(&out, m, X509_IE_CLIENT_USER_ID);
      break;
    case X509_MNG_MESS_IDENTIFY_USER_REQ: {
      // -1 tells the requester that no user matched.
      int32_t none = -1;
      out = X509DbAnswer(m, X509_MNG_MESS_IDENTIFY_USER_CONF, 16);
      KerMessAddIe(&out, &none, X509_IE_CLIENT_USER_ID, 4);
      break;
    }
    default:
      break;
  }
  if (out) KerMessSend(out, m->SrcHandle);
  return 0;
}

KER_T_HANDLE NoDbCreate() {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "X509_NoDb";
  d.Owner = KER_OWNER_CURRENT;
  d.Ops.Message = NoDbMessage;
  return KerSchedObjectCreate(&d);
}

// ---- the manager ----

enum : int32_t { kInitial = 0, kKernelReady = 1, kDbFound = 2, kKeyLoading = 3, kCasLoading = 4, kReady = 5 };

struct MngCtx {
  X509MngInit Init{};
  X509Settings Settings;
  KER_T_HANDLE Self = 0;
  KER_T_HANDLE Db = 0;
  KER_T_HANDLE NoDb = 0;
  KerWatch DbWatch{};  // finds the database thread and follows it
  // Moves forward only. The ports and the database may become ready in either order: whichever
  // comes first is remembered here, and the second one starts the key loading.
  int32_t State = kInitial;
  EVP_PKEY* MasterKey = nullptr;  // the key being checked, during start-up only
  KER_T_HANDLE KeyLogger = 0;
  X509Rch* Rch = nullptr;
};

void Run(MngCtx* c);

void AllCasLoaded(void* user) {
  auto* c = static_cast<MngCtx*>(user);
  // The check keeps this callback from pushing the start-up on from another state.
  if (c->State == kCasLoading) Run(c);
}

// Takes one step out of the current state. The new state is set before the work begins, so an
// answer to that work finds it in place. kKernelReady has no case because DbFound leads out of it.
void Run(MngCtx* c) {
  switch (c->State) {
    case kInitial:
      c->State = kKernelReady;
      break;
    case kDbFound:
      c->State = kKeyLoading;
      MasterKeyLoaderStart(c->Self, &c->MasterKey, 0);
      break;
    case kKeyLoading: {
      c->State = kCasLoading;
      // The manager is made once the master key is settled, and before the list of CAs is
      // requested: OnX509 drops revocation messages while Rch is null.
      c->Rch = X509RchCreate(X509RchHost{c->Self, c->Db, KerPortHandle(0), AllCasLoaded, c});
      KerMessSend(KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_CRL_GET_ALL_CA_REQ, 16), c->Db);
      break;
    }
    case kCasLoading:
      c->State = kReady;
      // The handle is registered before readiness is announced, so a thread that waits for
      // readiness finds the manager in the registry.
      X509RevSetMngHandle(c->Self);
      KerSetReady(1);
      break;
    default:
      break;
  }
}

// The database thread is ready (again): requests go to it. Before the ports are ready the start-up
// waits for them; after, it goes on.
void DbFound(MngCtx* c, KER_T_HANDLE db) {
  c->Db = db;
  // Rch is still null during the first part of the start-up, which X509RchSetDb accepts. When the
  // database comes back later, the new handle is stored here and in the manager, and the start-up
  // is not run again.
  X509RchSetDb(c->Rch, db);
  if (c->State == kInitial) {
    c->State = kDbFound;
  } else if (c->State == kKernelReady) {
    c->State = kDbFound;
    Run(c);
  }
}

// ---- the watch on the database thread ----

MngCtx* WatchOwner(KerWatch* w) {
  // MngCreate put the context pointer into user[0].
  return reinterpret_cast<MngCtx*>(w->user[0]);
}
int DbTypeFound(KerWatch* w, KER_T_HANDLE handle) {
  // The thread is followed and asked for its readiness first. Requests go to it only once DbReady
  // has stored its handle.
  KerWatchHandle(w, handle);
  KerSendReadyQuery(handle);
  return 0;
}
int DbReady(KerWatch* w) {
  DbFound(WatchOwner(w), KER_T_HANDLE(w->target));
  return 1;
}
int DbUnready(KerWatch*) {
  return 1;
}
// The database thread ended: another is searched for; until one is found, forwarded requests are dropped.
void DbLost(KerWatch* w) {
  MngCtx* c = WatchOwner(w);
  // The handle is cleared only if it is the one that ended, so a different one already in use is
  // kept.
  if (c->Db == KER_T_HANDLE(w->target)) c->Db = 0;
  KerPortSearch(w, KER_THREAD_TYPE_DB);
}
int DbTypeRemoved(KerWatch* w, uint32_t) {
  DbLost(w);
  return 1;
}
const KerWatchOps kDbWatchOps = {DbReady, DbUnready, DbLost, DbTypeRemoved, DbTypeFound};

// The message carries either the key or the permissions to make one, never both. It is sent after
// a load, after a store and when the database asks for another try. A key that cannot be encoded
// counts as no key.
void SendKeyCheck(MngCtx* c) {
  uint8_t* der = nullptr;
  size_t length = c->MasterKey ? ApiNetOpenSslKeyEncode(c->MasterKey, 0, &der) : 0;
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_MASTER_KEY_CHECK, uint32_t(length + 32));
  if (length) {
    KerMessAddIe(&m, der, X509_IE_MASTER_KEY, uint32_t(length));
  } else {
    if (c->Settings.Generate) KerMessAddIe(&m, nullptr, X509_IE_MASTER_KEY_GEN_REQ, 0);
    if (c->Settings.BuiltIn) KerMessAddIe(&m, nullptr, X509_IE_MASTER_KEY_BUILT_IN, 0);
  }
  free(der);
  KerMessSend(m, c->Db);
}

// A message without a result field counts as a missing key. OK, INVALID and the default case
// settle the matter and go on to the end; GENERATE and TRY_AGAIN return early because another
// check follows.
void OnKeyResult(MngCtx* c, KerMess* m) {
  int32_t result = X509_E_MASTER_KEY_RESULT_MISSING;
  if (void* ie = KerMessFindIe(m, X509_IE_MASTER_KEY_RESULT)) memcpy(&result, ie, 4);
  switch (result) {
    case X509_E_MASTER_KEY_RESULT_OK:
      ApiNetOpenSslMasterKeySet(c->MasterKey, 2);
      // Cleared without a free, so that MngDestroy does not release a key that has been handed
      // over.
      c->MasterKey = nullptr;
      break;
    case X509_E_MASTER_KEY_RESULT_INVALID: {
      KerLogText(1, "Invalid master RSA key\n");
      // The operator must hear what that stops and what to do about it.
      std::string path = X509MasterKeyPath(c->Settings);
      KerLogText(
          1,
          "X509 Mng: the master key %s is not the key this database was sealed with: the default "
          "certificate and the stored private keys stay closed, so TLS listeners on them (message bus, "
          "web proxy, SIP) cannot start\n",
          path.c_str());
      KerLogText(1,
                 "X509 Mng: copy master.key from a node of this database to %s (or set [MasterKey] Path to "
                 "it) and restart\n",
                 path.c_str());
      EVP_PKEY_free(c->MasterKey);
      c->MasterKey = nullptr;
      ApiNetOpenSslMasterKeySet(nullptr, 1);
      break;
    }
    case X509_E_MASTER_KEY_RESULT_GENERATE:
      // The installation key is a provisioned file, never compiled in: the first node makes it,
      // further nodes sharing the database get a copy of it from the administrator.
      EVP_PKEY_free(c->MasterKey);
      // The new key goes into the slot the store job reads. Its STORED report leads back to
      // SendKeyCheck, which now sends the key itself.
      c->MasterKey = ApiNetOpenSslRsaGenerate(2048);
      MasterKeyLoaderStart(c->Self, &c->MasterKey, 1);
      return;
    case X509_E_MASTER_KEY_RESULT_TRY_AGAIN:
      SendKeyCheck(c);
      return;
    default:
      KerLogText(1, "Missing master RSA key\n");
      EVP_PKEY_free(c->MasterKey);
      c->MasterKey = nullptr;
      ApiNetOpenSslMasterKeySet(nullptr, 0);
      break;
  }
  // Sent for a refused or missing key as well: the start-up then goes on without a master key.
  KerMessSend(KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_MASTER_KEY_READY, 0), c->Db);
  // A result that arrives after the start-up still sets the key but does not move the state.
  if (c->State == kKeyLoading) Run(c);
}

// Requests for certificates and client certificates are served only when this returns true. A
// message that came through a bus object, has no sender, or whose sender's handle is already gone
// does not count as local.
bool SenderIsLocal(KerMess* m) {
  if (m->MsgbObject != 0 || m->SrcHandle <= 0) return false;
  KerHandleObject* o = KerHandleLookup(m->SrcHandle);
  if (!o) return false;
  bool remote = o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT;
  // The lookup took a reference, so the type is read before it is given back.
  KerHandleUnref(o);
  return !remote;
}

// The default certificate with its own key, sealed: the master key never leaves the process.
void AnswerDefaultCert(KerMess* m) {
  EVP_PKEY* key = nullptr;
  X509* cert = ApiNetOpenSslSelfSignedGet(&key);
  KerMess* out = X509DbAnswer(m, X509_MNG_MESS_GET_CERT_CONF, 0x4000);
  CopyIe(&out, m, X509_IE_CERT_ID);
  // Without a certificate the answer still goes out with just the id, so the requester is not left
  // waiting.
  if (cert && key) {
    ApiNetOpenSslX509AppendIe(cert, &out, X509_IE_CERT);
    uint8_t* der = nullptr;
    X509_CERT_KEY_TYPE type = X509_CERT_KEY_TYPE_UNKNOWN;
    size_t length = ApiNetOpenSslKeyToDer(key, &der, &type);
    // The key type is added only together with a sealed key. If sealing fails, the certificate is
    // sent without either.
    if (length && ApiNetOpenSslSealToIe(&out, der, X509_IE_CERT_PRIVATE_KEY, length)) {
      int32_t t = type;
      KerMessAddIe(&out, &t, X509_IE_CERT_PRIVATE_KEY_TYPE, 4);
    }
    // The plain private key is wiped before its memory returns to the heap.
    if (der) OPENSSL_cleanse(der, length);
    free(der);
    // A self-signed certificate is its own issuer, so the same one fills the issuer field.
    ApiNetOpenSslX509AppendIe(cert, &out, X509_IE_CERT_ISSUER);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  KerMessSend(out, m->SrcHandle);
}

void Forward(MngCtx* c, KerMess* m) {
  if (!c->Db) return;
  // The message itself is sent on, not a copy, so the send needs a reference besides the one the
  // caller still uses.
  KerMessAddRef(m);
  KerMessSendFrom(m, c->Db, m->SrcHandle);
}

void OnX509(MngCtx* c, KerMess* m) {
  switch (m->Id) {
    case X509_MNG_MESS_MASTER_KEY_LOADED:
    case X509_MNG_MESS_MASTER_KEY_STORED:
      SendKeyCheck(c);
      return;
    case X509_MNG_MESS_DB_MASTER_KEY_RESULT:
      OnKeyResult(c, m);
      return;
    case X509_MNG_MESS_GET_CERT_REQ: {
      int32_t id = 0;
      void* ie = KerMessFindIe(m, X509_IE_CERT_ID);
      if (ie) memcpy(&id, ie, 4);
      if (!SenderIsLocal(m)) return;
      // Only an explicit -1 asks for the default certificate. A request without the id field is
      // forwarded.
      if (ie && id == -1)
        AnswerDefaultCert(m);
      else
        Forward(c, m);
      return;
    }
    case X509_MNG_MESS_GET_CLIENT_CERT_REQ:
      if (SenderIsLocal(m)) Forward(c, m);
      return;
    case X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ:
    case X509_MNG_MESS_IDENTIFY_USER_REQ:
    case X509_MNG_MESS_SSL_CON_CLOSED:
      Forward(c, m);
      return;
    case X509_MNG_MESS_SSL_CON_ESTABLISHED:
      if (c->KeyLogger) {
        // The logger gets its own copy because the original goes on to the database. If the copy
        // fails, just the log misses this connection.
        KerMess* copy = KerMessCopy(m);
        if (copy) KerMessSendFrom(copy, c->KeyLogger, m->SrcHandle);
      }
      Forward(c, m);
      return;
    default:
      break;
  }
  if (c->Rch) X509RchHandle(c->Rch, m);
}

uint32_t MngSize() {
  return sizeof(MngCtx*);
}

void MngCreate(void* context, void* init) {
  auto* c = new MngCtx();
  *static_cast<MngCtx**>(context) = c;
  if (init) memcpy(&c->Init, init, sizeof c->Init);
  c->Self = KerGetCurrentHandle();
  c->Settings = X509SettingsRead();
  // One client port, to the resource manager: the start-up goes on once it is ready.
  KerPortsCreate(1, 0);
  KerPortBind(0, KER_THREAD_TYPE_RM);
  KerServeTypeId(KER_THREAD_TYPE_X509_MNG, 1);
  KerWatchDesc watch;
  KerWatchDescInit(&watch, &kDbWatchOps);
  watch.user[0] = reinterpret_cast<uintptr_t>(c);
  KerWatchInit(&c->DbWatch, &watch);
  if (c->Init.UseLocal) {
    c->Db = c->Init.DbHandle ? c->Init.DbHandle : (c->NoDb = NoDbCreate());
    // A database handle given from outside is watched as well, so its end leads to a search for
    // another one.
    if (c->Init.DbHandle) KerWatchHandle(&c->DbWatch, c->Init.DbHandle);
    // Counts as found at once, so the PORTS_READY message starts the key loading directly.
    c->State = kDbFound;
  } else {
    KerPortSearch(&c->DbWatch, KER_THREAD_TYPE_DB);
  }
  c->KeyLogger = X509KeyLoggerStart(c->Settings);
  if (c->KeyLogger) KerLogText(1, "X509 Mng: the TLS key logger is on; session secrets are written to disk\n");
}

int MngHandler(void* context, KerMess* m) {
  MngCtx* c = *static_cast<MngCtx**>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    // This message is used here and still passed to the default handling below.
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) Run(c);
    return KerSystemMessDefault(m);
  }
  if (m->Group == KER_MESS_GROUP_X509_MNG) OnX509(c, m);
  return 0;
}

void MngDestroy(void* context) {
  MngCtx* c = *static_cast<MngCtx**>(context);
  if (!c) return;
  // Cleared only if the registry still names this thread, so that a successor that has registered
  // meanwhile stays.
  if (X509RevMngHandle() == c->Self) X509RevSetMngHandle(0);
  // The watch's callbacks use c, so it is unlinked before c is deleted.
  KerWatchUnlink(&c->DbWatch);
  X509RchDestroy(c->Rch);
  EVP_PKEY_free(c->MasterKey);
  if (c->NoDb) KerHandleClose(c->NoDb);
  if (c->KeyLogger) KerRequestExit(c->KeyLogger);
  delete c;
}

}  // namespace

void X509MngThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = MngCreate;
  d->Handler = MngHandler;
  d->Destroy = MngDestroy;
  d->ContextSize = MngSize;
  d->Kind = KerThreadKind_POOLED;
  d->Name = "X509 Mng";
}

KER_T_HANDLE X509MngCreate(const X509MngInit* init) {
  // MngCreate only reads the init block, which is why the const can be cast away below.
  static const X509MngInit kZero{};
  KerThreadDesc d;
  X509MngThreadDesc(&d);
  d.InitBlock = const_cast<X509MngInit*>(init ? init : &kZero);
  d.InitLen = sizeof(X509MngInit);
  return KerThreadCreate(&d);
}
