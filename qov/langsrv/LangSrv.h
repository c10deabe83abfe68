// LangSrv: the language server thread of the telephony start-up, created first among the telephony
// threads. It serves the service types LANG_SRV and LANG so that threads searching for a language
// provider find one and become ready, and it publishes the language table: on LANG_REGISTER_REQ it
// answers the sender with LANG_REGISTER_CONF (the table's shared-memory handle), LANG_ADD_LANG_IND
// (the languages) and LANG_INIT_DONE_IND. Messages of other groups are dropped without answer.
//
// The texts come from the init block (an in-memory table or a folder) or, without one, from the
// folder "Lang" in the application's data folder: one file per language named after its locale
// code ("de.txt", "de-ch.txt"), one text per line as "<index>=<text>", lines starting with '#'
// and empty lines ignored.
//
// Calls: zrlib/core/kernel (the data folder through KerProcessPath), zrlib/core/lang, zrlib/core/clock (locale
// codes), zrlib/core/folders (folder kinds).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/lang/KerLang.h"

// Optional init block: Langs (LangCount entries) when given, else the files of Folder.
struct LangSrvInit {
  const char* Folder;
  const KerLangTexts* Langs;
  uint32_t LangCount;
};

uint32_t LangSrvContextSize();
void LangSrvCreate(void* context, void* init);
int LangSrvHandler(void* context, KerMess* m);
void LangSrvDestroy(void* context);

// The thread's descriptor: "LangSrv", kind 0 (scheduler threads), priority 0, no init block.
extern const KerThreadDesc LangSrvThreadDesc;
