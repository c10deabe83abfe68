/*
 * Keeps one message pending between calls: QovMessBatchNext sends it only when another item is
 * requested after a limit was reached, so even a full message waits for that call or for
 * QovMessBatchFlush.
 */
#include "qov/common/QovMessBatch.h"

#include "zrlib/db/db/DbSubscribe.h"

namespace {

void SendFull(QovMessBatch* b) {
  KerMess* m = b->Mess;
  b->Mess = nullptr;
  if (b->Destination == QOV_BATCH_FORWARD)
    ApiDbItfSubscriberForward(m);
  else if (b->Destination != QOV_BATCH_TO_SUBSCRIBER_QUEUE)
    KerMessSend(m, b->Destination);
  else
    DbModSubscriberQueuePostCurrent(m);
}

}  // namespace

KerMess* QovMessBatchNext(QovMessBatch* b) {
  // Tested before the item is appended, so the 65th call sends the first 64, and a last item may
  // carry Len past 31680.
  if (b->Mess && b->Mess->Len < QOV_BATCH_MAX_LEN && b->Count < QOV_BATCH_MAX_ITEMS) {
    ++b->Count;
    return b->Mess;
  }
  if (b->Mess) SendFull(b);
  b->Mess = KerMessNew(b->Group, b->Type, QOV_BATCH_CAPACITY);
  b->Count = 1;
  return b->Mess;
}

void QovMessBatchFlush(QovMessBatch* b, DbItf* itf) {
  if (!b->Mess) return;
  b->Count = 0;
  KerMess* m = b->Mess;
  b->Mess = nullptr;
  if (itf && b->Destination == QOV_BATCH_TO_SUBSCRIBER_QUEUE)
    DbModSubscriberQueuePostCurrent(m);
  else if (itf && b->Destination == QOV_BATCH_FORWARD)
    ApiDbItfSubscriberForward(m);
  else
    KerMessSend(m, b->Destination);
}
