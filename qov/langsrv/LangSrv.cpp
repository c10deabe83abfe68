// The language server thread: builds the language table once at creation and hands it to every
// client that registers.
#include "qov/langsrv/LangSrv.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/core/kernel/KerNode.h"

namespace {

// Gathers language texts from the init block or from a folder of .txt files, packs them into one
// table in a kernel shared-memory object, and answers registrations with its handle and the
// language ids. LangSrvCreate zeroes the context and lets BuildTable fill it through LoadFolder
// and PublishTable; from then on the handler only reads the table and ids and sets Ended. The
// build comes before the service types are served, so a client that finds this thread meets a
// finished context. A failed build leaves Table and LangCount at 0, and clients still get their
// three answers.
struct LangSrvContext {
  int32_t Ended;
  KER_T_HANDLE Table;
  uint32_t LangCount;
  KER_T_LANG_ID Langs[KER_LANG_CLIENT_MAX_LANGS];
};

// 4194304 bytes; a file of exactly this size is still accepted, because ReadFile refuses only what
// goes beyond it.
constexpr uint32_t kMaxFileBytes = 4u << 20;

// Texts of one language as read, index -> text.
struct LoadedLang {
  KER_T_LANG_ID LangId;
  std::vector<std::string> Texts;
  // Tells a missing index from an empty text: "5=" sets Present[5] with an empty string, while a
  // gap becomes a null pointer in BuildTable. It must be resized together with Texts.
  std::vector<bool> Present;
};

// The language id of a locale code ("de-ch"), compared without case; 0 when unknown.
KER_T_LANG_ID LangIdOfCode(const std::string& code) {
  // Built once, on the first call, by asking for the code of each id from 1 up to KER_LANG_ID_ANY.
  // emplace keeps the first entry, so the lowest id wins if two share a code.
  static const std::map<std::string, KER_T_LANG_ID> byCode = [] {
    std::map<std::string, KER_T_LANG_ID> map;
    for (uint32_t id = 1; id < KER_LANG_ID_ANY; ++id) {
      const char* c = KerLangIdToCode(uint16_t(id));
      if (strcmp(c, "unkn") != 0) map.emplace(c, KER_T_LANG_ID(id));
    }
    return map;
  }();
  std::string lower;
  for (char c : code) lower += char(tolower(static_cast<unsigned char>(c)));
  auto it = byCode.find(lower);
  return it == byCode.end() ? 0 : it->second;
}

// Appends to *out, so the caller passes an empty string; after a false return it may hold part of
// the file.
bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[8192];
  size_t n;
  bool sound = true;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (out->size() + n > kMaxFileBytes) {
      sound = false;
      break;
    }
    out->append(buffer, n);
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (ferror(f)) sound = false;
  fclose(f);
  return sound;
}

// "<index>=<text>" lines; a line that is no such line is reported and skipped.
void ParseLangFile(const std::string& path, const std::string& body, LoadedLang* lang) {
  size_t start = 0;
  for (int lineNo = 1; start < body.size(); ++lineNo) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    uint32_t index = 0;
    // One to five digits may stand before the '=', so index stays at or below 99999 and cannot
    // overflow before the range check.
    bool sound = eq != std::string::npos && eq > 0 && eq <= 5;
    for (size_t i = 0; sound && i < eq; ++i) {
      if (!isdigit(static_cast<unsigned char>(line[i]))) sound = false;
      index = index * 10 + uint32_t(line[i] - '0');
    }
    // A zero byte is refused because the texts are later passed on as C strings, which would end
    // there.
    if (!sound || index >= KER_LANG_MAX_TEXTS || line.find('\0') != std::string::npos) {
      KerLogText(1, "LangSrv: %s line %d is not <index>=<text>; skipped\n", path.c_str(), lineNo);
      continue;
    }
    // Indexes may come in any order and with gaps: "2=Mailbox" after "0=Hello" grows both vectors
    // from 1 to 3 and leaves index 1 not present.
    if (index >= lang->Texts.size()) {
      lang->Texts.resize(index + 1);
      lang->Present.resize(index + 1);
    }
    // Only the first '=' separates, so "3=a=b" stores "a=b". A later line with the same index
    // replaces the earlier text.
    lang->Texts[index] = line.substr(eq + 1);
    lang->Present[index] = true;
  }
}

std::vector<LoadedLang> LoadFolder(const std::string& folder) {
  std::vector<LoadedLang> langs;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    // A folder that does not exist is a normal case and gives no languages without a log line.
    if (errno != ENOENT)
      KerLogText(1, "LangSrv: cannot read the folder %s: %s\n", folder.c_str(), strerror(errno));
    return langs;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  // readdir gives no fixed order. Sorting makes it predictable which of two files for one language
  // wins and which languages survive the limit in BuildTable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    std::string path = folder + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    KER_T_LANG_ID id = LangIdOfCode(name.substr(0, name.size() - 4));
    if (id == 0) {
      KerLogText(1, "LangSrv: %s is not named after a known language; skipped\n", path.c_str());
      continue;
    }
    std::string body;
    if (!ReadFile(path, &body)) {
      KerLogText(1, "LangSrv: cannot read %s (or it exceeds %u bytes); skipped\n", path.c_str(),
                 kMaxFileBytes);
      continue;
    }
    bool seen = false;
    // KerLangTableSize gives 0 when a language occurs twice, which would cost the whole table, so
    // the second file is dropped here. A file that could not be read does not block a later one
    // for the same language.
    for (const LoadedLang& l : langs) seen = seen || l.LangId == id;
    if (seen) {
      KerLogText(1, "LangSrv: %s names a language read before; skipped\n", path.c_str());
      continue;
    }
    LoadedLang lang{id, {}, {}};
    ParseLangFile(path, body, &lang);
    langs.push_back(std::move(lang));
  }
  return langs;
}

std::string DefaultFolder() {
  char buffer[4096];
  if (KerProcessPath(APP_FOLDER_DATA, buffer, sizeof buffer, 0) == 0) return std::string();
  return std::string(buffer) + "/Lang";
}

// Builds the table in a shared-memory object; 0 when none could be made.
KER_T_HANDLE PublishTable(const KerLangTexts* langs, uint32_t count) {
  size_t size = KerLangTableSize(langs, count);
  if (size == 0) {
    KerLogText(1, "LangSrv: the language table cannot be built (a language given twice or too many texts)\n");
    return 0;
  }
  KER_T_HANDLE handle = KerShmCreate(uint32_t(size), 0, nullptr);
  KerShm* shm = handle ? static_cast<KerShm*>(KerHandleLookup(handle)) : nullptr;
  // The outcome is judged by shm->State below, which also covers a failed creation or lookup.
  if (shm) KerShmMap(shm);
  if (!shm || shm->State != KER_SHM_STATE_MAPPED) {
    // Without a named mapping the table still serves the threads of this process.
    if (shm) KerHandleUnref(shm);
    if (handle) KerHandleClose(handle);
    handle = KerShmCreate(uint32_t(size), KER_SHM_HEAP, nullptr);
    shm = handle ? static_cast<KerShm*>(KerHandleLookup(handle)) : nullptr;
  }
  if (!shm || shm->State != KER_SHM_STATE_MAPPED) {
    if (shm) KerHandleUnref(shm);
    if (handle) KerHandleClose(handle);
    KerLogText(1, "LangSrv: no shared memory for the language table\n");
    return 0;
  }
  KerLangTableWrite(shm->Base, shm->Size, langs, count);
  // Gives back only the reference taken by the lookup; the open handle stays with the context
  // until LangSrvDestroy.
  KerHandleUnref(shm);
  return handle;
}

void BuildTable(LangSrvContext* ctx, const LangSrvInit* init) {
  std::vector<KerLangTexts> texts;
  // The KerLangTexts entries point into these arrays, and these into the strings of loaded. Both
  // must stay unchanged until PublishTable has written the table.
  std::vector<std::vector<const char*>> pointers;
  std::vector<LoadedLang> loaded;
  // Texts in memory win over Folder. Only the descriptors are copied, so the caller's strings must
  // stay valid during the build.
  if (init && init->Langs) {
    texts.assign(init->Langs, init->Langs + init->LangCount);
  } else {
    loaded = LoadFolder(init && init->Folder ? std::string(init->Folder) : DefaultFolder());
    for (const LoadedLang& l : loaded) {
      std::vector<const char*> p(l.Texts.size());
      for (size_t i = 0; i < l.Texts.size(); ++i) p[i] = l.Present[i] ? l.Texts[i].c_str() : nullptr;
      pointers.push_back(std::move(p));
    }
    for (size_t i = 0; i < loaded.size(); ++i)
      texts.push_back(KerLangTexts{loaded[i].LangId, uint32_t(pointers[i].size()), pointers[i].data()});
  }
  if (texts.size() > KER_LANG_CLIENT_MAX_LANGS) {
    KerLogText(1, "LangSrv: %zu languages given; the first %u are used\n", texts.size(),
               KER_LANG_CLIENT_MAX_LANGS);
    // Keeps the ids within the fixed array ctx->Langs.
    texts.resize(KER_LANG_CLIENT_MAX_LANGS);
  }
  ctx->Table = PublishTable(texts.data(), uint32_t(texts.size()));
  ctx->LangCount = 0;
  // Without a table no language is announced, so clients are not told of texts they cannot read.
  if (ctx->Table)
    for (const KerLangTexts& t : texts) ctx->Langs[ctx->LangCount++] = t.LangId;
  std::sort(ctx->Langs, ctx->Langs + ctx->LangCount);
}

void Answer(LangSrvContext* ctx, KER_T_HANDLE client) {
  KerMess* conf = KerMessNew(KER_MESS_GROUP_LANG, LANG_REGISTER_CONF, 16);
  if (ctx->Table) {
    KerMessAddIe(&conf, &ctx->Table, IE_SHARED_MEM_HANDLE, sizeof ctx->Table);
    conf->Flags |= KER_MESS_F_SHARED_MEM_IE;
  }
  KerMessSend(conf, client);

  // Sized at 16 per language, so 48 for three; with no languages the message still goes out,
  // without ids.
  KerMess* add = KerMessNew(KER_MESS_GROUP_LANG, LANG_ADD_LANG_IND, ctx->LangCount * 16);
  for (uint32_t i = 0; i < ctx->LangCount; ++i)
    KerMessAddIe(&add, &ctx->Langs[i], LANG_IE_LANG_ID, sizeof(KER_T_LANG_ID));
  KerMessSend(add, client);

  // Sent last, so that the client has seen the table and the languages before it is told that
  // initialisation is done.
  KerMessSend(KerMessNew(KER_MESS_GROUP_LANG, LANG_INIT_DONE_IND, 0), client);
}

}  // namespace

uint32_t LangSrvContextSize() {
  return sizeof(LangSrvContext);
}

void LangSrvCreate(void* context, void* init) {
  auto* ctx = static_cast<LangSrvContext*>(context);
  // Zeroing the bytes is valid only while the context holds plain integers; a member with a
  // constructor would need another way.
  memset(ctx, 0, sizeof *ctx);
  BuildTable(ctx, static_cast<const LangSrvInit*>(init));
  KerPortsCreate(0, 1);
  KerServeTypeId(KER_THREAD_TYPE_LANG_SRV, 1);
  KerServeTypeId(KER_THREAD_TYPE_LANG, 1);
}

int LangSrvHandler(void* context, KerMess* m) {
  auto* ctx = static_cast<LangSrvContext*>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (KerSystemMessDefault(m)) ctx->Ended = 1;
    return ctx->Ended;
  }
  // An answer needs a sender, so requests without a source handle are ignored, as are those that
  // arrive after the end was signalled.
  if (!ctx->Ended && m->Group == KER_MESS_GROUP_LANG && m->Id == LANG_REGISTER_REQ && m->SrcHandle > 0)
    Answer(ctx, m->SrcHandle);
  return ctx->Ended;
}

void LangSrvDestroy(void* context) {
  auto* ctx = static_cast<LangSrvContext*>(context);
  // Closes the server's own handle only; a client that holds its own reference can go on reading
  // the table.
  if (ctx->Table) KerHandleClose(ctx->Table);
  ctx->Table = 0;
}

// With no init block the texts come from DefaultFolder; to choose others, copy the descriptor and
// set InitBlock before creating the thread.
const KerThreadDesc LangSrvThreadDesc = {
    /*Body*/ nullptr,
    /*Create*/ LangSrvCreate,
    /*Handler*/ LangSrvHandler,
    /*Destroy*/ LangSrvDestroy,
    /*ContextSize*/ LangSrvContextSize,
    /*Kind*/ KerThreadKind_POOLED,
    /*reserved0*/ 0,
    /*Priority*/ KerThreadPriority_AS_CREATED,
    /*reserved1*/ 0,
    /*reserved2*/ 0,
    /*InitLen*/ 0,
    /*InitBlock*/ nullptr,
    /*Name*/ "LangSrv",
};
