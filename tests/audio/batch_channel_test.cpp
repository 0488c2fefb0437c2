/*
 * Checks a channel of fixed capacity that hands batches of samples from one sender to one
 * receiver. An accepted batch is moved out of the caller's vector, while a refused one stays there
 * and can be sent again. The receiver can tell a channel that is empty for now from one whose
 * sender is gone, and learns of the latter only after taking what was queued. Destroying an end is
 * what disconnects it.
 */
#include "audio/batch_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovalmie {
namespace {

using namespace std::chrono_literals;

std::vector<float> batch_of(float value, std::size_t n = 1) { return std::vector<float>(n, value); }

TEST(BatchChannel, HoldsCapacityBatchesInOrderThenRefuses) {
  auto ends = make_batch_channel(256);
  ASSERT_TRUE(ends) << ends.error();
  for (int i = 0; i < 256; ++i) {
    auto b = batch_of(static_cast<float>(i));
    ASSERT_EQ(try_send_batch(ends->sender, b), BatchSend::Accepted) << "batch " << i;
    EXPECT_TRUE(b.empty()) << "an accepted batch is moved";
  }
  auto extra = batch_of(-1.0f, 480);
  EXPECT_EQ(try_send_batch(ends->sender, extra), BatchSend::Full);
  EXPECT_EQ(extra.size(), 480u) << "a refused batch stays with the caller";

  std::vector<float> out;
  ASSERT_EQ(try_receive_batch(ends->receiver, out), BatchReceive::Batch);
  EXPECT_EQ(out, batch_of(0.0f));
  // Taking one batch freed one slot, so the batch refused before now fits. It queues behind the
  // 255 still waiting and must come out last.
  EXPECT_EQ(try_send_batch(ends->sender, extra), BatchSend::Accepted);
  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(try_receive_batch(ends->receiver, out), BatchReceive::Batch);
    EXPECT_EQ(out, batch_of(static_cast<float>(i)));
  }
  ASSERT_EQ(try_receive_batch(ends->receiver, out), BatchReceive::Batch);
  EXPECT_EQ(out.size(), 480u);
  EXPECT_EQ(try_receive_batch(ends->receiver, out), BatchReceive::Empty);
  EXPECT_EQ(receive_batch(ends->receiver, out, 20ms), BatchReceive::Empty);
}

TEST(BatchChannel, ReceiverGetsWhatWasQueuedBeforeTheSenderWentAway) {
  auto ends = make_batch_channel(8);
  ASSERT_TRUE(ends);
  BatchReceiver receiver = std::move(ends->receiver);
  {
    // The sender is destroyed at the end of this block with both batches still in the queue.
    BatchSender sender = std::move(ends->sender);
    auto a = batch_of(1.0f), b = batch_of(2.0f);
    try_send_batch(sender, a);
    try_send_batch(sender, b);
  }
  std::vector<float> out;
  EXPECT_EQ(receive_batch(receiver, out, 1s), BatchReceive::Batch);
  EXPECT_EQ(out, batch_of(1.0f));
  EXPECT_EQ(receive_batch(receiver, out, 1s), BatchReceive::Batch);
  EXPECT_EQ(out, batch_of(2.0f));
  EXPECT_EQ(receive_batch(receiver, out, 1s), BatchReceive::Disconnected);
}

TEST(BatchChannel, SendsAreRefusedOnceTheReceiverIsGone) {
  auto ends = make_batch_channel(8);
  ASSERT_TRUE(ends);
  { BatchReceiver gone = std::move(ends->receiver); }
  auto b = batch_of(1.0f);
  EXPECT_EQ(try_send_batch(ends->sender, b), BatchSend::Disconnected);
  EXPECT_EQ(b.size(), 1u);
}

// One thread sends numbered batches as fast as it can (retrying when full), the other
// receives: every batch arrives once, in order, and the end is seen.
TEST(BatchChannel, ConcurrentSenderAndReceiverLoseNothing) {
  auto ends = make_batch_channel(256);
  ASSERT_TRUE(ends);
  constexpr int kBatches = 20000;
  std::thread sender([s = std::move(ends->sender)]() mutable {
    for (int i = 0; i < kBatches; ++i) {
      // Both value and length follow from the number: batch 10 holds four samples of 10. The
      // receiver can thus notice a batch that is lost, swapped or cut.
      auto b = batch_of(static_cast<float>(i), 1 + i % 7);
      while (try_send_batch(s, b) == BatchSend::Full) std::this_thread::yield();
    }
  });
  int expected = 0;
  std::vector<float> out;
  while (true) {
    const auto got = receive_batch(ends->receiver, out, 20ms);
    if (got == BatchReceive::Disconnected) break;
    // Empty means only that nothing arrived within 20 ms; the sender may still be at work, so the
    // loop goes on until Disconnected.
    if (got == BatchReceive::Empty) continue;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(1 + expected % 7));
    ASSERT_EQ(out.front(), static_cast<float>(expected));
    ++expected;
  }
  sender.join();
  EXPECT_EQ(expected, kBatches);
}

}  // namespace
}  // namespace tovalmie
