// The language client: follows the language server's LANG messages for one thread.
#include <cstring>

#include "zrlib/core/lang/KerLang.h"

namespace {

// Clearing the pointers along with the reference means a second call finds TableObject null and
// releases nothing twice.
void DropTable(KerLangClient* client) {
  if (client->TableObject) KerHandleUnref(client->TableObject);
  client->TableObject = nullptr;
  client->TableHandle = 0;
  client->Table = nullptr;
}

// Takes the shared-memory object named by the message; anything else leaves the client without one.
void TakeTable(KerLangClient* client, KerMess* m) {
  DropTable(client);
  void* ie = KerMessFindIe(m, IE_SHARED_MEM_HANDLE);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(KER_T_HANDLE))) return;
  KER_T_HANDLE handle;
  memcpy(&handle, ie, sizeof handle);
  // The lookup hands over a reference, so each rejection below gives it back; on success the
  // client keeps it until DropTable.
  KerHandleObject* object = KerHandleLookup(handle);
  if (!object) return;
  if (object->type != KER_HANDLE_TYPE_SHARED_MEMORY) {
    KerHandleUnref(object);
    return;
  }
  auto* shm = static_cast<KerShm*>(object);
  KerShmMap(shm);
  // The table is checked against the mapped size before Table is set, because lookups rely on the
  // header and entry bounds without testing them again.
  if (shm->State != KER_SHM_STATE_MAPPED || !KerLangTableCheck(shm->Base, shm->Size)) {
    KerHandleUnref(object);
    return;
  }
  client->TableObject = object;
  client->TableHandle = handle;
  client->Table = shm->Base;
}

// The message carries the whole list, not a change to it, so the old one is discarded first. Ids
// beyond 256 are dropped, and the hook runs even for an empty list.
void ReplaceLanguages(KerLangClient* client, KerMess* m) {
  client->LangCount = 0;
  for (void* ie = KerMessFindIe(m, LANG_IE_LANG_ID); ie; ie = KerMessFindNextIe(m, ie, LANG_IE_LANG_ID)) {
    if (KerIeHeader(ie)->Len < int32_t(sizeof(KER_T_LANG_ID))) continue;
    if (client->LangCount == KER_LANG_CLIENT_MAX_LANGS) break;
    memcpy(&client->Langs[client->LangCount++], ie, sizeof(KER_T_LANG_ID));
  }
  if (client->LanguagesChanged) client->LanguagesChanged(client->User, client->LangCount, client->Langs);
}

void RemoveLanguage(KerLangClient* client, KerMess* m) {
  void* ie = KerMessFindIe(m, LANG_IE_LANG_ID);
  if (ie && KerIeHeader(ie)->Len >= int32_t(sizeof(KER_T_LANG_ID))) {
    KER_T_LANG_ID langId;
    memcpy(&langId, ie, sizeof langId);
    for (uint32_t i = 0; i < client->LangCount; ++i)
      if (client->Langs[i] == langId) {
        // Closes the gap and keeps the order: removing 7 from {9, 7, 12} moves one id and leaves
        // {9, 12}.
        memmove(&client->Langs[i], &client->Langs[i + 1],
                (client->LangCount - i - 1) * sizeof(KER_T_LANG_ID));
        --client->LangCount;
        break;
      }
    if (client->LanguageRemoved) client->LanguageRemoved(client->User, langId);
    if (client->LanguagesChanged) client->LanguagesChanged(client->User, client->LangCount, client->Langs);
  }
  // The answer follows the hooks, so the thread has reacted to the removal by then. It is sent
  // even when the message held no usable id.
  KerPortSend(client->Port, KerMessNew(KER_MESS_GROUP_LANG, LANG_REMOVE_LANG_RESP, 0));
}

}  // namespace

void KerLangClientInit(KerLangClient* client, int32_t port) {
  // DropTable relies on this zeroing. Clearing a client that still holds a table would lose the
  // reference, so free it first.
  memset(client, 0, sizeof *client);
  client->Port = port;
}

void KerLangClientFree(KerLangClient* client) {
  DropTable(client);
}

int KerLangClientRegister(KerLangClient* client) {
  return KerPortSend(client->Port, KerMessNew(KER_MESS_GROUP_LANG, LANG_REGISTER_REQ, 0));
}

void KerLangClientHandle(KerLangClient* client, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_LANG) return;
  switch (m->Id) {
    case LANG_REGISTER_CONF:
      TakeTable(client, m);
      break;
    case LANG_ADD_LANG_IND:
      ReplaceLanguages(client, m);
      break;
    case LANG_REMOVE_LANG_IND:
      RemoveLanguage(client, m);
      break;
    case LANG_INIT_DONE_IND:
      // A repeated indication must not run the hook twice.
      if (client->InitDone) break;
      client->InitDone = 1;
      if (client->InitDoneHook) client->InitDoneHook(client->User);
      break;
    default:
      break;
  }
}
