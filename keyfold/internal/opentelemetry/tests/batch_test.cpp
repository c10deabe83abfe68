/*
 * Drives BatchSpanProcessor and Sampler without a network. A fake exporter notes the size of each
 * batch in a Shared block, which the test keeps through a shared_ptr because the processor owns
 * the exporter itself. The export thread and the test meet on that block's mutex and condition
 * variable, so the tests wait for events and not for fixed sleeps.
 */
#include "keyfold/internal/opentelemetry/tracer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace keyfold::opentelemetry {
namespace {

using namespace std::chrono_literals;

// Records batch sizes; can hold the export thread inside Export.
class RecordingExporter : public SpanExporter {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> batches;
    bool hold = false;
    bool entered = false;
  };
  explicit RecordingExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  util::Status Export(const std::vector<SpanData>& spans, std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(shared_->mu);
    shared_->batches.push_back(spans.size());
    shared_->entered = true;
    shared_->cv.notify_all();
    // Waiting releases mu, so the test can read the fields and clear hold while the export thread
    // is stuck here.
    shared_->cv.wait(lock, [&] { return !shared_->hold; });
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

SpanData Span() {
  SpanData s;
  s.name = "/v1/health";
  return s;
}

TEST(BatchSpanProcessor, ExportsFullBatchesOf512AndTheRestOnFlush) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  BatchOptions options;  // the standard numbers: 2048 queued, 512 a batch, every 5 s
  // Long enough to keep the timer out of this test: a full batch or the flush wakes the thread.
  options.scheduleDelay = 60s;
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(shared), options);
  for (int i = 0; i < 1200; ++i) processor.OnEnd(Span());
  processor.ForceFlush();
  std::lock_guard lock(shared->mu);
  // 1200 = 2 * 512 + 176; the rest under 512 goes out because ForceFlush asks for it.
  ASSERT_EQ(shared->batches, (std::vector<size_t>{512, 512, 176}));
  EXPECT_EQ(processor.Dropped(), 0u);
}

TEST(BatchSpanProcessor, DropsSpansBeyondTheQueueWhileAnExportIsSlow) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  shared->hold = true;
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(shared), BatchOptions{});
  for (int i = 0; i < 512; ++i) processor.OnEnd(Span());
  {
    std::unique_lock lock(shared->mu);
    // Once Export is entered, the first 512 spans have left the queue, which makes the drop count
    // below exact.
    ASSERT_TRUE(shared->cv.wait_for(lock, 5s, [&] { return shared->entered; }));
  }
  for (int i = 0; i < 2048 + 100; ++i) processor.OnEnd(Span());
  EXPECT_EQ(processor.Dropped(), 100u);
  {
    std::lock_guard lock(shared->mu);
    shared->hold = false;
    shared->cv.notify_all();
  }
  // The hold must be lifted before this, or the join would wait forever for the thread inside
  // Export.
  processor.Shutdown();
  std::lock_guard lock(shared->mu);
  size_t exported = 0;
  for (size_t n : shared->batches) exported += n;
  EXPECT_EQ(exported, 512u + 2048u);
}

TEST(BatchSpanProcessor, ExportsAPartialBatchAfterTheScheduleDelay) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  BatchOptions options;
  options.scheduleDelay = 50ms;
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(shared), options);
  processor.OnEnd(Span());
  // Declared after processor, so it is released before the processor's destructor joins the
  // thread.
  std::unique_lock lock(shared->mu);
  EXPECT_TRUE(shared->cv.wait_for(lock, 5s, [&] { return !shared->batches.empty(); }));
}

TEST(Sampler, SamplesNewTracesAndFollowsTheCallersDecision) {
  Sampler sampler;  // the default: parent-based, always on
  std::array<uint8_t, 16> traceId{1};
  SpanContext none;
  EXPECT_TRUE(sampler.ShouldSample(none, traceId));
  SpanContext unsampled{{1}, {1}, 0, "", true};
  EXPECT_FALSE(sampler.ShouldSample(unsampled, traceId));
  SpanContext sampled{{1}, {1}, 1, "", true};
  EXPECT_TRUE(sampler.ShouldSample(sampled, traceId));
}

}  // namespace
}  // namespace keyfold::opentelemetry
