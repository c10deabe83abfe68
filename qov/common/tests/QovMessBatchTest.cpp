#include "qov/common/QovMessBatch.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

// A running kernel, so that sends are real: a destination no thread has drops (releases) what is
// sent to it, which a reference of the test's own shows.
class Batch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
  }
  static void TearDownTestSuite() {
    while (!KerRequestStop()) sched_yield();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  QovMessBatch b{nullptr, 95, 7, 0x7FFF0001, 0};
  void Add(uint32_t len) { KerMessAddIe(&b.Mess, nullptr, 1, len); }
};

}  // namespace

TEST_F(Batch, The65thItemSendsTheFirstMessageAndStartsANewOne) {
  KerMess* first = QovMessBatchNext(&b);
  EXPECT_EQ(first->Group, 95);
  EXPECT_EQ(first->Id, 7);
  EXPECT_GE(first->Capacity, 32000u);
  Add(8);
  KerMessAddRef(first);
  for (int i = 2; i <= 64; ++i) {
    EXPECT_EQ(QovMessBatchNext(&b), first);
    Add(8);
  }
  EXPECT_EQ(b.Count, 64u);
  KerMess* second = QovMessBatchNext(&b);
  EXPECT_NE(second, first);
  EXPECT_EQ(b.Count, 1u);
  EXPECT_EQ(first->RefCount.load(), 1);  // sent: only the test's reference is left
  EXPECT_EQ(first->Len, 64u * 16);
  KerMessRelease(first);
  QovMessBatchFlush(&b, nullptr);
  EXPECT_EQ(b.Mess, nullptr);
  EXPECT_EQ(b.Count, 0u);
}

TEST_F(Batch, AFullPayloadStartsANewMessageBefore64Items) {
  KerMess* first = QovMessBatchNext(&b);
  Add(31680 - 8);  // exactly 31680 bytes with its header
  EXPECT_EQ(first->Len, 31680u);
  KerMessAddRef(first);
  EXPECT_NE(QovMessBatchNext(&b), first);
  EXPECT_EQ(first->RefCount.load(), 1);
  KerMessRelease(first);
  QovMessBatchFlush(&b, nullptr);
}

TEST_F(Batch, TheSubscriberQueueOutsideAWorkerReleasesTheMessage) {
  b.Destination = QOV_BATCH_TO_SUBSCRIBER_QUEUE;
  KerMess* m = QovMessBatchNext(&b);
  KerMessAddRef(m);
  for (int i = 0; i < 64; ++i) QovMessBatchNext(&b);
  EXPECT_EQ(m->RefCount.load(), 1);
  KerMessRelease(m);
  QovMessBatchFlush(&b, nullptr);
  QovMessBatchFlush(&b, nullptr);  // nothing pending: nothing happens
}
