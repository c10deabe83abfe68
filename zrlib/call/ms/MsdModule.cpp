// The "MS" DB module's registration, its dispatch by message id, and the mailbox requests: message
// lists, set-read, delete, bulk delete and the notification of newly stored rows.
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ms/Msd.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

// Copies the request's IE_REFERENCE into the answer, so that the requester can match the two.
KerMess* NewAnswer(KerMess* request, uint16_t id, uint32_t size = 128) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_MSD, id, size);
  KerMessAddIeCopy(&a, KerMessFindIe(request, IE_REFERENCE));
  a->Flags &= ~1u;
  return a;
}

// Takes over the message in both cases: it is sent, or released when there is no receiver. The
// caller must not touch it afterwards.
void Send(KerMess* m, KER_T_HANDLE to) {
  if (!to) {
    KerMessRelease(m);
    return;
  }
  m->Flags &= ~1u;
  KerMessSend(m, to);
}

// The id -1 means no user and is never looked up. The cast through uint32_t keeps a negative id
// from being sign-extended: -2 becomes the key 0x00000000FFFFFFFE.
const CCT_S_USER* User(DbItf* itf, int32_t id) {
  if (id == -1) return nullptr;
  return static_cast<const CCT_S_USER*>(ApiDbItfGetKey(itf, &CCT_USERS, uint64_t(uint32_t(id))));
}

// Null when there is no such row, which callers must test: a message may be deleted between its
// notification and this read.
const MST_S_MESSAGE* Row(DbItf* itf, int32_t id) {
  return static_cast<const MST_S_MESSAGE*>(ApiDbItfGetKey(itf, &MST_MESSAGES, uint64_t(uint32_t(id))));
}

// Set-read and delete: the row by reference, and with CC_IE_USER_ID only when it is that user's.
void SetReadOrDelete(DbItf* itf, KerMess* m, bool del) {
  int32_t reference;
  if (!CcDbReadIe(m, MS_IE_MSG_REFERENCE, &reference)) return;
  // Stays -1 when the request names no user; $2=-1 then makes the owner test in both statements
  // true for whichever user owns the row.
  int32_t user = -1;
  CcDbReadIe(m, CC_IE_USER_ID, &user);
  const char* sql = del ? "delete from MST_MESSAGES where ID=$1 and ($2=-1 or USERID=$2)"
                        : "update MST_MESSAGES set FLAGS_READ=true where ID=$1 and FLAGS_READ=false and "
                          "($2=-1 or USERID=$2)";
  CcDbMust(ApiDbItfCommand(itf, sql, &MSI_TWO_INTS, 2, reference, user));
  // The confirmation carries only the reference, not whether a row was changed.
  ApiDbItfReply(itf, NewAnswer(m, del ? MSD_MSG_DELETE_CONF : MSD_MSG_SET_AS_READ_CONF));
}

// A copy of what the answer needs from one row, since the iterator reuses its rows as it goes on.
// HasText keeps a null text apart from an empty one.
struct ListedRow {
  int32_t Id, Type, Read;
  uint64_t Time;
  bool HasText;
  std::string Text;
  CP_S_CALL_ADDRESS Address;
  std::string Name;
};

// Works in phases: find the user and the starting id, copy the rows, look up the names, then build
// the answer. An unknown user still gets a confirmation, without messages or count.
void List(DbItf* itf, KerMess* m) {
  MS_IE_S_READ_PARS pars;
  if (!CcDbReadIe(m, MS_IE_READ_PARS, &pars)) return;
  const CCT_S_USER* user = User(itf, pars.UserId);
  bool rows = user != nullptr;
  // Open bounds for the cursors' ID<=$2 and ID>=$2: the largest int32 starts at the newest
  // message, 0 at the oldest.
  int32_t reference = pars.WantPrevious ? 2147483647 : 0;
  if (rows && pars.FromReference) {
    // A reference to another user's message (or to none) lists nothing.
    const MST_S_MESSAGE* from = Row(itf, int32_t(pars.Reference));
    rows = from && from->UserId == user->Id;
    // The referenced message is itself listed, as both cursors include the bound. With ids 38 to
    // 41, reference 40, WantPrevious and Count 2, the list is 40, 39.
    reference = int32_t(pars.Reference);
  }
  // -1 means not counted, so that a real count of 0 is still sent.
  int32_t count = -1;
  std::vector<ListedRow> listed;
  if (rows) {
    // Counts the user's whole mailbox, whatever the starting reference or Count.
    if (pars.WantCount) count = ApiDbItfCount(itf, &MSI_MESSAGES_USER, 1, user->Id);
    const DbCursor* cursor = pars.WantPrevious ? &MSI_MESSAGES_USER_DESC : &MSI_MESSAGES_USER_ASC;
    DbItfIterator* it = ApiDbItfIterator(itf, cursor, 2, user->Id, reference);
    // A Count of 0 or less sets no limit. Otherwise the size is tested before a row is copied, so
    // the list never exceeds Count.
    for (auto* r = it ? static_cast<const MST_S_MESSAGE*>(ApiDbItfFirst(it)) : nullptr;
         r && (pars.Count <= 0 || int32_t(listed.size()) < pars.Count);
         r = static_cast<const MST_S_MESSAGE*>(ApiDbItfNext(it))) {
      ListedRow row{r->Id, r->Type, r->Flags.READ, r->Time, r->pText != nullptr, r->pText ? r->pText : "",
                    {},    {}};
      row.Address.Attr = r->Address.Attr;
      CcCallAddressAppendDigits(&row.Address, r->Address.pInfo ? r->Address.pInfo : "");
      listed.push_back(std::move(row));
    }
    // Runs over the copies once the iteration is over. A number without an entry leaves Name
    // empty, and the answer then has no CP_IE_CALLING_NAME for that row.
    if (pars.WantNames)
      for (ListedRow& row : listed) {
        DATA_S_TABLE_TELNUMS_GEN entry;
        if (const char* name = CcTelnumFind(itf, &row.Address, user->Id, 0, &entry); name && *name)
          row.Name = name;
      }
  }
  // Made once every statement has run: one of them may unwind the request.
  KerMess* a = NewAnswer(m, MSD_MSG_GET_CONF, 512);
  if (count >= 0) KerMessAddIe(&a, &count, MS_IE_COUNT, sizeof count);
  for (const ListedRow& row : listed) {
    // An empty container that the child fields below are added to through c.
    void* c = KerMessAddIe(&a, nullptr, MS_IE_MESSAGE, 0);
    uint32_t ref = uint32_t(row.Id);
    KerMessAddChildIe(&a, &c, &ref, MS_IE_MSG_REFERENCE, sizeof ref);
    KerMessAddChildIe(&a, &c, &row.Type, MS_IE_MSG_TYPE, sizeof row.Type);
    KerMessAddChildIe(&a, &c, &row.Time, IE_TIME_STAMP, sizeof row.Time);
    KerMessAddChildIe(&a, &c, &row.Read, MS_IE_FLAGS, sizeof row.Read);
    // An empty stored text is sent as an empty field; a null one gives no field.
    if (pars.WantText && row.HasText) KerMessAddChildStr(&a, &c, MS_IE_TEXT, row.Text.c_str());
    CcCallAddressAppendNested(&a, &c, &row.Address, CP_IE_CALLING_ADDRESS);
    if (!row.Name.empty()) KerMessAddChildStr(&a, &c, CP_IE_CALLING_NAME, row.Name.c_str());
  }
  ApiDbItfReply(itf, a);
}

// The default stands for MSD_MSG_DELETE_UNREAD_REQ: only the three bulk-delete ids reach
// BulkDelete.
uint16_t ConfOf(uint16_t request) {
  switch (request) {
    case MSD_MSG_DELETE_ALL_REQ:
      return MSD_MSG_DELETE_ALL_CONF;
    case MSD_MSG_DELETE_READ_REQ:
      return MSD_MSG_DELETE_READ_CONF;
    default:
      return MSD_MSG_DELETE_UNREAD_CONF;
  }
}

// One pass of a bulk delete: at most kMsdDeletePass rows; the rest goes to a new request of the same
// id that the module sends itself, and only the last pass answers, to the first requester.
void BulkDelete(DbItf* itf, KerMess* m) {
  int32_t userId;
  if (!CcDbReadIe(m, CC_IE_USER_ID, &userId)) return;
  KER_T_HANDLE self = DbItfThreadHandle(itf);
  KER_T_HANDLE requester = m->SrcHandle;
  // Only the module's own continuation names the requester; anyone else is answered themselves.
  if (m->SrcHandle == self) {
    // A continuation without a complete handle is dropped, as there would be nobody to answer.
    void* h = KerMessFindIe(m, IE_THREAD_HANDLE);
    if (!h || uint32_t(KerIeHeader(h)->Len) < sizeof(KER_T_HANDLE)) return;
    memcpy(&requester, h, sizeof requester);
  }
  bool more = false;
  // For an unknown user nothing is deleted and the confirmation goes out at once.
  if (User(itf, userId)) {
    // All three cursors sort by ID, which makes ids.front() and ids.back() the lowest and highest
    // id of the pass.
    const DbCursor* cursor = m->Id == MSD_MSG_DELETE_ALL_REQ    ? &MSI_MESSAGES_USER
                             : m->Id == MSD_MSG_DELETE_READ_REQ ? &MSI_MESSAGES_READ
                                                                : &MSI_MESSAGES_UNREAD;
    std::vector<int32_t> ids;
    DbItfIterator* it = ApiDbItfIterator(itf, cursor, 1, userId);
    for (auto* r = it ? static_cast<const MST_S_MESSAGE*>(ApiDbItfFirst(it)) : nullptr; r;
         r = static_cast<const MST_S_MESSAGE*>(ApiDbItfNext(it))) {
      // Only an eleventh row sets more: 10 matching rows take one pass, 23 take three (10, 10 and
      // 3).
      if (int32_t(ids.size()) == kMsdDeletePass) {
        more = true;
        break;
      }
      ids.push_back(r->Id);
    }
    // One statement per pass: the pass's rows are the matching ones from its first to its last id.
    static const char* const kSql[] = {
        "delete from MST_MESSAGES where USERID=$1 and ID>=$2 and ID<=$3",
        "delete from MST_MESSAGES where USERID=$1 and ID>=$2 and ID<=$3 and FLAGS_READ=true",
        "delete from MST_MESSAGES where USERID=$1 and ID>=$2 and ID<=$3 and FLAGS_READ=false"};
    // Must pick the same condition as the cursor above. With read rows 3 and 9 and unread row 5,
    // deleting the read ones covers 3 to 9, and only FLAGS_READ=true spares row 5.
    int which = m->Id == MSD_MSG_DELETE_ALL_REQ ? 0 : m->Id == MSD_MSG_DELETE_READ_REQ ? 1 : 2;
    if (!ids.empty())
      CcDbMust(ApiDbItfCommand(itf, kSql[which], &MSI_THREE_INTS, 3, userId, ids.front(), ids.back()));
  }
  if (more) {
    // Carries the original reference and requester along, so the last pass can answer as if it had
    // handled the first request.
    KerMess* next = KerMessNew(KER_MESS_GROUP_MSD, m->Id, 128);
    KerMessAddIeCopy(&next, KerMessFindIe(m, IE_REFERENCE));
    KerMessAddIe(&next, &userId, CC_IE_USER_ID, sizeof userId);
    KerMessAddThreadHandleIe(&next, requester);
    // Posted under the module's own handle, which is how the next pass recognises it as a
    // continuation.
    ApiDbItfPost(next, self, self);
    return;
  }
  Send(NewAnswer(m, ConfOf(m->Id)), requester);
}

// Reads all the rows before sending anything. A user with two new messages gets two indications,
// as users are not merged.
void Notify(DbItf* itf, MsdContext* ctx, KerMess* m) {
  std::vector<int32_t> users;
  for (void* f = KerMessFindIe(m, DBITF_IE_EVENT_KEY); f; f = KerMessFindNextIe(m, f, DBITF_IE_EVENT_KEY)) {
    if (uint32_t(KerIeHeader(f)->Len) < sizeof(int32_t)) continue;
    int32_t key;
    memcpy(&key, f, sizeof key);
    const MST_S_MESSAGE* r = Row(itf, key);
    if (r && r->UserId != -1) users.push_back(r->UserId);
  }
  // Read once, so all indications of this batch go to the same thread. With no listener, Send
  // releases them.
  KER_T_HANDLE to = ctx->Listener.load(std::memory_order_relaxed);
  for (int32_t user : users) {
    KerMess* ind = KerMessNew(KER_MESS_GROUP_MSD, MSD_MSG_NOTIFICATION_IND, 64);
    KerMessAddIe(&ind, &user, CC_IE_USER_ID, sizeof user);
    Send(ind, to);
  }
}

}  // namespace

// Also stops at a zero byte before length. Bad bytes are replaced one by one and each counts as a
// character: E2 82 without its third byte gives two U+FFFD.
std::string MsdTextCut(const char* text, size_t length) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  auto cont = [&](size_t at) { return at < length && (uint8_t(text[at]) & 0xC0) == 0x80; };
  while (i < length && text[i] && chars < kMsdTextMax) {
    uint8_t c = uint8_t(text[i]);
    // The lead byte's high bits give the length: E2 >> 4 is 14, so 3 bytes. A stray continuation
    // byte such as 82 gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0;
    for (size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      uint32_t v = c & (0x7F >> n);
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 << 6 | 0x29, which
      // is U+00E9.
      for (size_t k = 1; k < n; ++k) v = (v << 6) | (uint8_t(text[i + k]) & 0x3F);
      // The smallest value that needs n bytes, indexed by n. C0 80 decodes to 0, below 0x80, and
      // is refused.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = v >= kMin[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
    }
    if (ok) {
      out.append(text + i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so that a valid character right after a bad lead byte is kept: E2 41
      // gives U+FFFD and "A".
      ++i;
    }
    ++chars;
  }
  return out;
}

void MsdInit(DbItf* itf, void*) {
  // A subscription that cannot be made (the layer shutting down) stops nothing else.
  ApiDbItfSubscribe(itf, &MST_MESSAGES, 1, MSD_MSG_NOTIFICATION_REQ, nullptr);
}

void MsdHandler(DbItf* itf, void* ctx) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || !ApiDbItfSenderIsLocal()) return;
  auto* c = static_cast<MsdContext*>(ctx);
  switch (m->Id) {
    case MSD_MSG_SET_AS_READ_REQ:
      SetReadOrDelete(itf, m, false);
      break;
    case MSD_MSG_DELETE_REQ:
      SetReadOrDelete(itf, m, true);
      break;
    case MSD_MSG_GET_REQ:
      List(itf, m);
      break;
    case MSD_MSG_DELETE_ALL_REQ:
    // BulkDelete tells the three apart by m->Id.
    case MSD_MSG_DELETE_READ_REQ:
    case MSD_MSG_DELETE_UNREAD_REQ:
      BulkDelete(itf, m);
      break;
    case MSD_MSG_NOTIFICATION_REQ:
      // Only the layer's own notification, never one a client made up.
      if (m->SrcHandle == DbItfThreadHandle(itf)) Notify(itf, c, m);
      break;
    case MSD_MSG_LISTEN_REQ:
      // A later listener replaces the earlier one; no answer is sent.
      c->Listener.store(m->SrcHandle, std::memory_order_relaxed);
      break;
    case MSD_GET_PORT_PROPERTIES_REQ:
      MsdPortProperties(itf, m);
      break;
    case MSD_STORE_MESSAGE_REQ:
      MsdStore(itf, m);
      break;
    default:
      break;  // MSD_GET_USER_PROPERTIES_REQ and unknown ids: nothing to answer
  }
}

const DbModDesc* MsdModuleDesc() {
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_MSD;
    d.Name = "MS";
    d.Handler = MsdHandler;
    // Must stay the size of the struct that MsdHandler casts its ctx to.
    d.CtxSize = sizeof(MsdContext);
    d.Init = MsdInit;
    d.Parallel = 1;
    return d;
  }();
  return &desc;
}
