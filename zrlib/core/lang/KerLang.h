// The language client and the language table.
//
// The language server thread publishes localized texts in a language table held by a shared-memory
// kernel object. A thread that uses the texts embeds a KerLangClient, sends LANG_REGISTER_REQ to its
// port bound to the language server when it becomes READY, and passes every message of group LANG
// (87) to KerLangClientHandle: the client takes the table, keeps the list of active languages and
// calls the thread's hooks. Texts are looked up by language with fallback along the parent languages
// of the locale table, ending in "unknown".
//
// The table is written once by the server and then changed only in its removed flags, under the
// kernel lock; readers look texts up under the same lock and check every offset against the table's
// size, so a damaged table gives "unknown" rather than a wild read.
//
// Calls: zrlib/core/kernel (messages, ports, handles, shared memory, the kernel lock), zrlib/core/clock (the
// locale table's parent languages).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerHelpers.h"

typedef uint16_t KER_T_LANG_ID;

enum KER_MESS_ENUM_LANG : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) GROUP##_##NAME = number,
#include "zrlib/core/lang/types.def"
};
enum KER_LANG_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/core/lang/types.def"
};
enum KER_LANG_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/core/lang/types.def"
};

// Message flag: the payload holds IE_SHARED_MEM_HANDLE fields.
enum : uint32_t { KER_MESS_F_SHARED_MEM_IE = 4 };

// ---- language table ----

// The texts of one language for building a table: Texts[i] is text index i, null when absent.
struct KerLangTexts {
  KER_T_LANG_ID LangId;
  uint32_t Count;
  const char* const* Texts;
};

enum : uint32_t { KER_LANG_TABLE_MAGIC = 0x4C414E47, KER_LANG_MAX_TEXTS = 65536 };

// Bytes a table of these languages needs; 0 when a language repeats or has too many texts.
size_t KerLangTableSize(const KerLangTexts* langs, uint32_t count);
// Writes the table into memory of size bytes (from KerLangTableSize): 1 when done.
int KerLangTableWrite(void* table, size_t size, const KerLangTexts* langs, uint32_t count);
// 1 when table points at a sound table of at most size bytes.
int KerLangTableCheck(const void* table, size_t size);
// Marks a language removed or present again, under the kernel lock; 0 when not in the table.
int KerLangTableSetRemoved(void* table, KER_T_LANG_ID langId, int removed);

// Text index of a language, with fallback along the parent languages; "unknown" without a table
// or when no language of the chain has the text. Callers without a language of their own pass 9.
const char* KerLangGetText(const void* table, KER_T_LANG_ID langId, uint32_t index);

// ---- language client ----

enum : uint32_t { KER_LANG_CLIENT_MAX_LANGS = 256 };

struct KerLangClient {
  KER_T_HANDLE TableHandle;      // 0 when none
  KerHandleObject* TableObject;  // the reference the client holds
  const void* Table;
  KER_T_LANG_ID Langs[KER_LANG_CLIENT_MAX_LANGS];
  uint32_t LangCount;
  int InitDone;
  int32_t Port;  // the thread's port bound to LANG_SRV
  void* User;
  void (*LanguageRemoved)(void* user, KER_T_LANG_ID langId);
  void (*LanguagesChanged)(void* user, uint32_t count, const KER_T_LANG_ID* langIds);
  void (*InitDoneHook)(void* user);
};

// Clears the client; port is the thread's port bound to LANG_SRV. Hooks may be set afterwards.
void KerLangClientInit(KerLangClient* client, int32_t port);
// Drops the table reference.
void KerLangClientFree(KerLangClient* client);
// Sends LANG_REGISTER_REQ through the client's port (when the thread becomes READY).
int KerLangClientRegister(KerLangClient* client);
void KerLangClientHandle(KerLangClient* client, KerMess* m);
