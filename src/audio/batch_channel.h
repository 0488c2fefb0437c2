// The bounded queue between a capture and its track writer: sample batches move from
// one sending end to one receiving end without the sender ever waiting or locking.
//
// Guarantees:
// - `try_send_batch` never blocks and never allocates: a batch is moved into a free
//   slot (lock-free ring of fixed capacity), or refused when the ring is full or the
//   receiver is gone. A channel made with `BatchWake::EachSend` then signals the
//   receiver through an eventfd (one non-blocking write), so the receiver sleeps in the
//   kernel, not in a lock; one made with `BatchWake::EndOnly` signals only when the
//   sender goes or `wake_batch_receiver` is called, and its receiver takes what came
//   when its wait ends (fewer wake-ups for a receiver that may lag a little).
// - The receiver sees every accepted batch, in order, even after the sender is gone;
//   once the sender is gone and the ring is empty it is told so.
// - After the receiver is gone, sends are refused and batches are freed by the sender.
//
// Threads: one thread uses the sender, one the receiver; the two ends may live on
// different threads and be destroyed in any order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tovalmie {

struct BatchChannel;

struct BatchSender {
  std::shared_ptr<BatchChannel> channel;

  BatchSender() = default;
  explicit BatchSender(std::shared_ptr<BatchChannel> c) : channel(std::move(c)) {}
  BatchSender(BatchSender&&) noexcept = default;
  BatchSender& operator=(BatchSender&& other) noexcept;
  ~BatchSender();  // tells the receiver that nothing more will come
};

struct BatchReceiver {
  std::shared_ptr<BatchChannel> channel;

  BatchReceiver() = default;
  explicit BatchReceiver(std::shared_ptr<BatchChannel> c) : channel(std::move(c)) {}
  BatchReceiver(BatchReceiver&&) noexcept = default;
  BatchReceiver& operator=(BatchReceiver&& other) noexcept;
  ~BatchReceiver();  // later sends are refused
};

struct BatchChannelEnds {
  BatchSender sender;
  BatchReceiver receiver;
};

enum class BatchWake { EachSend, EndOnly };

// `capacity` batches, rounded up to a power of two. The error is the OS error text of
// the eventfd.
std::expected<BatchChannelEnds, std::string> make_batch_channel(std::size_t capacity,
                                                                BatchWake wake = BatchWake::EachSend);

// Ends the receiver's current or next wait at once. Any thread.
void wake_batch_receiver(BatchChannel& channel);

enum class BatchSend { Accepted, Full, Disconnected };

// Moves `batch` into the channel when it is accepted; otherwise leaves it untouched.
BatchSend try_send_batch(BatchSender& sender, std::vector<float>& batch);

enum class BatchReceive { Batch, Empty, Disconnected };

// Takes the oldest batch into `out`, waiting at most `timeout` for one (Empty when
// none came in time; Disconnected when the sender is gone and nothing is left).
BatchReceive receive_batch(BatchReceiver& receiver, std::vector<float>& out, std::chrono::milliseconds timeout);

// The same without waiting.
BatchReceive try_receive_batch(BatchReceiver& receiver, std::vector<float>& out);

}  // namespace tovalmie
