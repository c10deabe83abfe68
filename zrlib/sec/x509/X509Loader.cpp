// The certificate loader "X509 Cert Loader": reads the request file at start, asks the database
// which files it already imported (by name and modification time), seals each new or changed file
// with the master key and sends it as a store request, records the outcome, and ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/x509/X509DbInternal.h"
#include "zrlib/sec/x509/X509Mng.h"

namespace {

// Runs as a message-driven kernel thread whose state is one LoaderCtx. Creation parses the request
// file into a list of items with open files; once the ports are ready one check message names them
// all, and its answer strikes out the items already up to date. The rest go out as store requests,
// one by one or all together, and each answer is matched to its item by Id, reported back and
// removed. An empty list is the signal to end.
constexpr int32_t kPortDb = 0, kPortMng = 1;
constexpr uint64_t kUnixEpochIn1601 = 116444736000000000ULL;

// Owns its open FILE from parsing until SendStore closes it, so an item struck out by the check,
// or dropped at thread end, still has its file closed by the destructor.
struct Item {
  int32_t Id = 0;
  std::string FileName;  // as written in the request file
  FILE* File = nullptr;
  uint64_t TimeStamp = 0;  // modification time, 100-ns units since 1601 (whole seconds)
  std::string Pars;
  bool HasPars = false;
  int32_t Type = X509_E_STORE_REQ_TYPE_CERT;
  int32_t Format = X509_E_STORE_REQ_FORMAT_PKCS12;
  ~Item() {
    if (File) fclose(File);
  }
};

struct LoaderCtx {
  std::string Folder;  // the request file's folder, with a trailing separator
  std::list<Item> Items;
  // Ids count up from 0 and are never reused, so the -1 that stands for a missing Id in an answer
  // matches no item.
  int32_t NextId = 0;
  int32_t Paralel = 0;
  int32_t Debug = 0;
  // Set once at least one store answer was OK or a duplicate; LoaderDestroy then announces the
  // finish.
  bool Loaded = false;
  bool Ending = false;
};

// The casts matter: isspace is undefined for negative char values, which bytes above 127 can be.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool Iequals(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

uint64_t ModificationTime(FILE* file) {
  struct statx st {};
  // Asks by descriptor, not by path, so the time belongs to the very file that was opened, even if
  // the name is replaced meanwhile.
  if (statx(fileno(file), "", AT_EMPTY_PATH, STATX_MTIME, &st) != 0) return 0;
  // Seconds become 100-ns units and are shifted to 1601: a time of 1 s after 1970 gives
  // 116444736010000000.
  return uint64_t(st.stx_mtime.tv_sec) * 10000000ULL + kUnixEpochIn1601;
}

// Takes one line as file, parameters, type, format. "a.p12, pw, , PEM # note" yields a.p12, "pw",
// the default type CERT and format PEM. Since '#' and ',' are cut first, neither can occur inside
// a field, and fields after the fourth are ignored.
void ParseLine(LoaderCtx* c, const std::string& raw, int lineNumber) {
  std::string line = raw.substr(0, raw.find('#'));
  std::string fields[4];
  size_t at = 0;
  for (int f = 0; f < 4; ++f) {
    size_t comma = line.find(',', at);
    fields[f] = Trim(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // The name ends at its first blank, so a file name with spaces cannot be given; blank and
  // comment-only lines end here as an empty name.
  std::string file = fields[0].substr(0, fields[0].find_first_of(" \t"));
  if (file.empty()) return;
  Item item;
  item.FileName = file;
  std::string path = c->Folder + file;
  item.File = fopen(path.c_str(), "rb");
  if (!item.File) {
    KerLogText(1, "Cert Loader cannot open file (%d) : %s\n", lineNumber, path.c_str());
    return;
  }
  // The returns below need no fclose: the local item's destructor closes the file.
  if (fields[2].empty() || Iequals(fields[2], "CERT"))
    item.Type = X509_E_STORE_REQ_TYPE_CERT;
  else if (Iequals(fields[2], "TRUSTED_CA"))
    item.Type = X509_E_STORE_REQ_TYPE_TRUSTED_CA;
  else if (Iequals(fields[2], "CRL"))
    item.Type = X509_E_STORE_REQ_TYPE_CRL;
  else {
    KerLogText(1, "Cert Loader unknown type (%d) : %s\n", lineNumber, fields[2].c_str());
    return;
  }
  if (fields[3].empty() || Iequals(fields[3], "PKCS12"))
    item.Format = X509_E_STORE_REQ_FORMAT_PKCS12;
  else if (Iequals(fields[3], "PEM"))
    item.Format = X509_E_STORE_REQ_FORMAT_PEM;
  else {
    KerLogText(1, "Cert Loader unknown format (%d) : %s\n", lineNumber, fields[3].c_str());
    return;
  }
  item.HasPars = !fields[1].empty();
  item.Pars = fields[1];
  item.TimeStamp = ModificationTime(item.File);
  item.Id = c->NextId++;
  c->Items.push_back(std::move(item));
  // Item declares a destructor and so has no implicit move constructor; push_back copies the
  // pointer. Without this reset the local destructor would close the FILE the list still uses.
  item.File = nullptr;  // moved: the list's copy owns it
}

void ReadRequestFile(LoaderCtx* c, const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    KerLogText(1, "Could not open CertLoader request file: %s\n", path.c_str());
    return;
  }
  size_t slash = path.rfind('/');
  // "/etc/x/a.req" gives "/etc/x/"; a path without a slash gives an empty folder, so the files are
  // looked up relative to the working directory.
  c->Folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  char buffer[260];
  int lineNumber = 0;
  while (fgets(buffer, sizeof buffer, f)) {
    size_t n = strlen(buffer);
    bool complete = n && buffer[n - 1] == '\n';
    // A last line without a newline is short too, but there feof is already true, so nothing is
    // skipped.
    if (!complete && !feof(f)) {
      // A line longer than 259 characters: its rest is skipped.
      int ch;
      while ((ch = fgetc(f)) != EOF && ch != '\n') {
      }
    }
    ++lineNumber;
    ParseLine(c, buffer, lineNumber);
  }
  fclose(f);
}

// Asks for the exit only once; the flag also makes LoaderHandler ignore later loader messages.
void End(LoaderCtx* c) {
  if (c->Ending) return;
  c->Ending = true;
  KerRequestExit(KerGetCurrentHandle());
}

Item* FindItem(LoaderCtx* c, int32_t id) {
  for (Item& item : c->Items)
    if (item.Id == id) return &item;
  return nullptr;
}

void RemoveItem(LoaderCtx* c, int32_t id) {
  c->Items.remove_if([&](const Item& item) { return item.Id == id; });
}

void WriteBinary(const std::string& path, const uint8_t* bytes, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, bytes, length) != ssize_t(length)) KerLogText(1, "Cert Loader could not write %s\n", path.c_str());
  close(fd);
}

void SendStore(LoaderCtx* c, Item* item) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_STORE_REQ, 4096);
  X509_S_STORE_REQ_CMD cmd{item->Type, item->Format};
  KerMessAddIe(&m, &cmd, X509_IE_STORE_REQ_CMD, sizeof cmd);
  // The Id travels as {"I":5} in the parameters; OnStoreConf reads it back from the answer to find
  // the item.
  std::string pars = "{\"I\":" + std::to_string(item->Id) + "}";
  KerMessAddStr(&m, X509_IE_STORE_REQ_PARS, pars.c_str());
  ApiNetOpenSslSealResult sealed{};
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  // The sealed result starts with a part as long as the master key's size, and the data follows.
  // With a 2048-bit RSA key, k is 256: bytes 0 to 255 go out as the key, the rest as the data.
  size_t k = master ? size_t(EVP_PKEY_get_size(master)) : 0;
  EVP_PKEY_free(master);
  // Requiring more than k bytes keeps Length - k from wrapping and the data part from being empty.
  // If sealing fails, the request still goes out, without key and data.
  if (ApiNetOpenSslSealFile(&sealed, item->File, item->HasPars ? item->Pars.c_str() : nullptr) && sealed.Length > k) {
    KerMessAddIe(&m, sealed.Data, X509_IE_STORE_REQ_KEY, uint32_t(k));
    KerMessAddIe(&m, sealed.Data + k, X509_IE_STORE_REQ_DATA, uint32_t(sealed.Length - k));
    // Debug: the two sealed parts beside the file. The clear envelope header (key, IV, password)
    // is never written.
    if (c->Debug) {
      WriteBinary(c->Folder + item->FileName + ".rsa", sealed.Data, k);
      WriteBinary(c->Folder + item->FileName + ".aes", sealed.Data + k, sealed.Length - k);
    }
  }
  ApiNetOpenSslSealResultClear(&sealed);
  if (item->File) {
    fclose(item->File);
    // Cleared so that the item's destructor does not close the file a second time.
    item->File = nullptr;
  }
  KerPortSend(kPortDb, m);
}

void SendNext(LoaderCtx* c) {
  if (c->Items.empty()) {
    End(c);
    return;
  }
  // In parallel mode everything is sent here and the answers may come in any order. Otherwise only
  // the front item goes, and OnStoreConf sends the next one after each answer.
  if (c->Paralel) {
    for (Item& item : c->Items) SendStore(c, &item);
  } else {
    SendStore(c, &c->Items.front());
  }
}

// Called once the ports are ready. Nothing is asked unless the master key id is 2.
void SendCheck(LoaderCtx* c) {
  if (ApiNetOpenSslMasterKeyId() != 2) {
    KerLogText(1, "Cert Loader Master key error\n");
    End(c);
    return;
  }
  if (c->Items.empty()) {
    End(c);
    return;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_CERT_LOADER_CHECK_REQ,
                          uint32_t(256 * c->Items.size()));
  for (const Item& item : c->Items) {
    void* env = KerMessAddIe(&m, nullptr, X509_IE_CERT_LOADER_ENV, 0);
    KerMessAddChildStr(&m, &env, X509_IE_CERT_LOADER_FILE_NAME, item.FileName.c_str());
    KerMessAddChildIe(&m, &env, &item.Id, X509_IE_CERT_LOADER_ID, 4);
  }
  KerPortSend(kPortDb, m);
}

void OnCheckConf(LoaderCtx* c, KerMess* m) {
  for (void* env = KerMessFindIe(m, X509_IE_CERT_LOADER_ENV); env;
       env = KerMessFindNextIe(m, env, X509_IE_CERT_LOADER_ENV)) {
    int32_t id = -1;
    uint64_t stamp = 0;
    if (void* ie = KerIeFindChild(env, X509_IE_CERT_LOADER_ID)) memcpy(&id, ie, 4);
    // A file without a stored time keeps stamp 0, which is below any real modification time, so it
    // stays in the list and is sent.
    if (void* ie = KerIeFindChild(env, X509_IE_CERT_LOADER_TIMESTAMP)) memcpy(&stamp, ie, 8);
    Item* item = FindItem(c, id);
    // An equal time counts as imported; a file changed one second later is 10000000 units ahead
    // and stays.
    if (item && stamp >= item->TimeStamp) RemoveItem(c, id);
  }
  SendNext(c);
}

// A number member of a JSON text ("I", "CertId"); absent as -1.
int32_t JsonInt(const std::string& json, const char* name) {
  // A plain text search, not a parser. The quotes keep "I" from matching inside "CertId"; in
  // {"I":3} strtol reads 3 and stops at the brace.
  std::string quoted = std::string("\"") + name + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return -1;
  at = json.find(':', at + quoted.size());
  if (at == std::string::npos) return -1;
  return int32_t(strtol(json.c_str() + at + 1, nullptr, 10));
}

const char* ResultName(int32_t result) {
  switch (result) {
    case X509_E_STORE_RESULT_OK: return "OK";
    case X509_E_STORE_RESULT_CORRUPTED: return "CORRUPTED";
    case X509_E_STORE_RESULT_UNKNOWN_TYPE: return "UNKNOWN_TYPE";
    case X509_E_STORE_RESULT_UNKNOWN_FORMAT: return "UNKNOWN_FORMAT";
    case X509_E_STORE_RESULT_DUPLICIT_CERT: return "DUPLICIT_CERT";
    default: return "UNKNOWN";
  }
}

void OnStoreConf(LoaderCtx* c, KerMess* m) {
  Item* item = FindItem(c, JsonInt(X509StrIe(m, X509_IE_STORE_REQ_PARS), "I"));
  if (!item) return;
  // An answer without a result field counts as a failure.
  int32_t result = X509_E_STORE_RESULT_CORRUPTED;
  if (void* ie = KerMessFindIe(m, X509_IE_STORE_RESULT)) memcpy(&result, ie, 4);
  int32_t certId = -1;
  if (result == X509_E_STORE_RESULT_OK || result == X509_E_STORE_RESULT_DUPLICIT_CERT) {
    certId = JsonInt(X509StrIe(m, X509_IE_STORE_RESULT_PARS), "CertId");
    KerLogText(0, "Certificate Loaded (%d) : %s \n", certId, item->FileName.c_str());
    c->Loaded = true;
  } else {
    KerLogText(1, "Certificate Load error (%s) : %s\n", ResultName(result), item->FileName.c_str());
  }
  // Sent for failures too, then with certId -1. It must be built before RemoveItem, which destroys
  // the item whose name and time it reads.
  KerMess* stored = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_CERT_LOADER_STORED, 512);
  KerMessAddStr(&stored, X509_IE_CERT_LOADER_FILE_NAME, item->FileName.c_str());
  KerMessAddIe(&stored, &item->TimeStamp, X509_IE_CERT_LOADER_TIMESTAMP, 8);
  KerMessAddIe(&stored, &certId, X509_IE_CERT_LOADER_ID, 4);
  KerPortSend(kPortDb, stored);
  RemoveItem(c, item->Id);
  if (c->Items.empty())
    End(c);
  else if (!c->Paralel)
    SendStore(c, &c->Items.front());
}

uint32_t LoaderSize() {
  // The kernel's context holds just a pointer; the LoaderCtx itself is allocated in LoaderCreate
  // and deleted in LoaderDestroy, so its C++ members are properly constructed and destroyed.
  return sizeof(LoaderCtx*);
}

void LoaderCreate(void* context, void*) {
  auto* c = new LoaderCtx();
  *static_cast<LoaderCtx**>(context) = c;
  X509Settings settings = X509SettingsRead();
  c->Paralel = settings.LoaderParalel;
  c->Debug = settings.LoaderDebug;
  KerPortsCreate(2, 0);
  KerPortBind(kPortDb, KER_THREAD_TYPE_DB);
  KerPortBind(kPortMng, KER_THREAD_TYPE_X509_MNG);
  std::string path = settings.LoaderRequestFile;
  if (path.empty()) {
    char folder[4096];
    size_t n = KerProcessPath(KER_PROCESS_ZRLIB_FOLDER_DB_DATA, folder, sizeof folder, 1);
    // A separator is added only where the folder lacks one: "/data" and "/data/" both give
    // "/data/CertLoader.req".
    path = std::string(folder, n) + (n && folder[n - 1] != '/' ? "/" : "") + "CertLoader.req";
  }
  ReadRequestFile(c, path);
}

int LoaderHandler(void* context, KerMess* m) {
  LoaderCtx* c = *static_cast<LoaderCtx**>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    // The first send waits for this message, as both ports are only bound during creation. System
    // messages reach the default handling even while ending.
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY && !c->Ending) SendCheck(c);
    return KerSystemMessDefault(m);
  }
  if (m->Group != KER_MESS_GROUP_X509_MNG || c->Ending) return 0;
  if (m->Id == X509_MNG_MESS_DB_CERT_LOADER_CHECK_CONF) OnCheckConf(c, m);
  if (m->Id == X509_MNG_MESS_DB_STORE_CONF) OnStoreConf(c, m);
  return 0;
}

void LoaderDestroy(void* context) {
  LoaderCtx* c = *static_cast<LoaderCtx**>(context);
  // Must come before the delete, as it reads the context.
  if (c->Loaded) KerPortSend(kPortDb, KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_CERT_LOADER_FINISHED, 0));
  delete c;
}

}  // namespace

void X509LoaderThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = LoaderCreate;
  d->Handler = LoaderHandler;
  d->Destroy = LoaderDestroy;
  d->ContextSize = LoaderSize;
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Name = "X509 Cert Loader";
}

// Returns 0, with no thread created, when the loader is disabled in the settings.
KER_T_HANDLE X509LoaderStart() {
  if (!X509SettingsRead().LoaderEnabled) return 0;
  KerThreadDesc d;
  X509LoaderThreadDesc(&d);
  return KerThreadCreate(&d);
}
