// Subscriber lists and the small helpers of the shared containers.
#include <cstdlib>
#include <cstring>

#include "zrlib/core/registries/KerRegistries.h"

namespace {

// The list node sits inside the subscriber and its item points back to it, so one allocation
// serves both and removal needs no second search.
struct Subscriber {
  KerListNode Node;
  uint32_t Handle;
};

// A linear search over the entries; it takes no lock itself, so the caller must hold the list's
// Lock while it uses the result.
Subscriber* Find(KerSubscribers* list, uint32_t handle) {
  for (KerListNode* n = list->Entries.first; n; n = n->next) {
    auto* s = static_cast<Subscriber*>(n->item);
    if (s->Handle == handle) return s;
  }
  return nullptr;
}

void FreeSubscriber(void* item) {
  delete static_cast<Subscriber*>(item);
}

}  // namespace

KerSubscribers* KerSubscribersCreate(const KerSubscribersDesc* desc) {
  auto* list = new KerSubscribers;
  KerListInit(&list->Entries);
  list->Count = 0;
  list->User = desc ? desc->User : nullptr;
  // The hook pointer is copied, so the caller's Ops struct need not outlive this call.
  list->Ops.NewSubscriber = desc && desc->Ops ? desc->Ops->NewSubscriber : nullptr;
  return list;
}

void KerSubscribersUpdate(KerSubscribers* list, const KerMess* message) {
  const uint32_t sender = static_cast<uint32_t>(message->SrcHandle);
  const uint16_t messageId = message->Id;
  bool added = false;
  {
    // Search and change happen under one exclusive lock; otherwise two subscribes from one handle
    // could both find nothing and add it twice.
    std::unique_lock<std::shared_mutex> lock(list->Lock);
    Subscriber* s = Find(list, sender);
    if (messageId == KER_SUBSCRIBE && !s) {
      s = new Subscriber;
      s->Handle = sender;
      KerListNodeInit(&s->Node, s);
      KerListPushBack(&list->Entries, &s->Node);
      ++list->Count;
      added = true;
    } else if (messageId == KER_UNSUBSCRIBE && s) {
      KerListRemove(&s->Node);
      delete s;
      --list->Count;
    }
  }
  // The hook runs after the lock is released, so it may call Send or Has on this list. By then
  // another thread may already have removed the sender.
  if (added && list->Ops.NewSubscriber) list->Ops.NewSubscriber(list, sender);
}

int KerSubscribersHas(KerSubscribers* list) {
  std::shared_lock<std::shared_mutex> lock(list->Lock);
  return list->Count > 0;
}

void KerSubscribersSend(KerSubscribers* list, KerMess* message) {
  const KER_T_HANDLE source = KerGetCurrentHandle();
  std::shared_lock<std::shared_mutex> lock(list->Lock);
  // Send owns the message, so with nobody to post it to it must release it here.
  if (!list->Entries.first) {
    KerMessRelease(message);
    return;
  }
  // The shared lock keeps the nodes in place during the walk. With three subscribers two copies
  // are made and the original goes last, because it cannot be copied once it has been posted.
  for (KerListNode* n = list->Entries.first; n; n = n->next) {
    // A copy for every subscriber but the last, which gets the message itself.
    KerMess* m = n->next ? KerMessCopy(message) : message;
    // A failed copy costs only this subscriber its message; the walk goes on and the last one
    // still gets the original.
    if (!m) continue;
    m->SrcHandle = source;
    m->DestHandle = static_cast<KER_T_HANDLE>(static_cast<Subscriber*>(n->item)->Handle);
    // The message now names a single destination handle, so a broadcast flag set by the caller
    // must not travel with it.
    m->Flags &= ~KER_MESS_F_BROADCAST;
    KerMessPost(m);
  }
}

// Takes no lock, so no other thread may still be using the list. Null is accepted.
void KerSubscribersFree(KerSubscribers* list) {
  if (!list) return;
  KerListClear(&list->Entries, FreeSubscriber);
  delete list;
}

int KerCaptureNumber(const KerRegexCapture* capture, const char* text, int32_t* number) {
  *number = -1;
  // Turns away negative starts, such as the -1 of a group that took no part in the match, and
  // empty captures.
  if (!capture || !text || capture->Start < 0 || capture->End <= capture->Start) return 0;
  int32_t value = 0;
  KerStrSlice slice =
      KerStrSliceOf(text + capture->Start, static_cast<uint32_t>(capture->End - capture->Start));
  // Parses into a local, so a failed parse leaves the caller's number at -1.
  if (KerStrSliceParseInt(slice, 0, &value) < 0) return 0;
  *number = value;
  return 1;
}

uint32_t KerPackedSet8(void* entry, uint32_t value) {
  auto* p = static_cast<uint8_t*>(entry);
  uint32_t previous = p[0];
  p[0] = static_cast<uint8_t>(value);
  return previous;
}

// Works byte by byte, low byte first, so the entry needs no alignment: 0x1234 is stored as 0x34,
// 0x12. Higher bits of value are dropped.
uint32_t KerPackedSet16(void* entry, uint32_t value) {
  auto* p = static_cast<uint8_t*>(entry);
  uint32_t previous = p[0] | static_cast<uint32_t>(p[1]) << 8;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  return previous;
}

uint32_t KerPackedSet24(void* entry, uint32_t value) {
  auto* p = static_cast<uint8_t*>(entry);
  uint32_t previous = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);  // the fourth byte is kept
  return previous;
}

// Length decides before content, so "zz" sorts before "aaa"; this is not dictionary order. Texts
// of length zero are never read and may be null.
int KerCountedTextCompare(const KerCountedText* a, const KerCountedText* b) {
  if (a->Length != b->Length) return a->Length < b->Length ? -1 : 1;
  int r = a->Length ? memcmp(a->Text, b->Text, a->Length) : 0;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Name must come from the malloc family. The struct itself stays the caller's, and the cleared
// pointer makes a second call harmless.
void KerNamedValueFree(KerNamedValue* value) {
  free(value->Name);
  value->Name = nullptr;
}
