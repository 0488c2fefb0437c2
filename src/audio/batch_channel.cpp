#include "audio/batch_channel.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>

#include "util/fs.h"
#include "util/os_error.h"

namespace tovalmie {

// A ring of slots, each with a sequence number that says whose turn it is: a slot at
// position p is free for the sender when its sequence is p and holds a batch for the
// receiver when it is p + 1 (the bounded queue of D. Vyukov). Positions only grow.
struct BatchChannel {
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    std::vector<float> batch;
  };

  std::unique_ptr<Slot[]> slots;
  std::size_t mask = 0;
  alignas(64) std::atomic<std::size_t> send_position{0};
  alignas(64) std::atomic<std::size_t> receive_position{0};
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
  bool wake_each_send = true;
  UniqueFd wake;  // eventfd: counts wake-ups (sends, the sender's end, explicit ones)
};

namespace {

void wake_receiver(BatchChannel& channel) {
  // A full counter (2^64 - 2 unread wake-ups) cannot happen: the receiver reads it down.
  ::eventfd_write(channel.wake.fd, 1);
}

bool pop(BatchChannel& channel, std::vector<float>& out) {
  std::size_t position = channel.receive_position.load(std::memory_order_relaxed);
  while (true) {
    BatchChannel::Slot& slot = channel.slots[position & channel.mask];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto turn = static_cast<std::ptrdiff_t>(sequence - (position + 1));
    if (turn < 0) return false;  // nothing published at this position yet
    if (turn > 0) {
      position = channel.receive_position.load(std::memory_order_relaxed);
      continue;
    }
    if (channel.receive_position.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
      out = std::move(slot.batch);
      slot.batch = {};
      slot.sequence.store(position + channel.mask + 1, std::memory_order_release);
      return true;
    }
  }
}

}  // namespace

BatchSender& BatchSender::operator=(BatchSender&& other) noexcept {
  if (this != &other) {
    BatchSender old(std::move(*this));
    channel = std::move(other.channel);
  }
  return *this;
}

BatchSender::~BatchSender() {
  if (!channel) return;
  channel->sender_gone.store(true, std::memory_order_release);
  wake_receiver(*channel);
}

BatchReceiver& BatchReceiver::operator=(BatchReceiver&& other) noexcept {
  if (this != &other) {
    BatchReceiver old(std::move(*this));
    channel = std::move(other.channel);
  }
  return *this;
}

BatchReceiver::~BatchReceiver() {
  if (channel) channel->receiver_gone.store(true, std::memory_order_release);
}

void wake_batch_receiver(BatchChannel& channel) { wake_receiver(channel); }

std::expected<BatchChannelEnds, std::string> make_batch_channel(std::size_t capacity, BatchWake wake) {
  auto channel = std::make_shared<BatchChannel>();
  channel->wake_each_send = wake == BatchWake::EachSend;
  channel->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (channel->wake.fd < 0) return std::unexpected(last_os_error_text());
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(capacity, 2));
  channel->slots = std::make_unique<BatchChannel::Slot[]>(size);
  channel->mask = size - 1;
  for (std::size_t i = 0; i < size; ++i) channel->slots[i].sequence.store(i, std::memory_order_relaxed);
  return BatchChannelEnds{BatchSender(channel), BatchReceiver(channel)};
}

BatchSend try_send_batch(BatchSender& sender, std::vector<float>& batch) {
  BatchChannel& channel = *sender.channel;
  if (channel.receiver_gone.load(std::memory_order_acquire)) return BatchSend::Disconnected;
  std::size_t position = channel.send_position.load(std::memory_order_relaxed);
  while (true) {
    BatchChannel::Slot& slot = channel.slots[position & channel.mask];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto turn = static_cast<std::ptrdiff_t>(sequence - position);
    if (turn < 0) return BatchSend::Full;  // the receiver has not freed this slot yet
    if (turn > 0) {
      position = channel.send_position.load(std::memory_order_relaxed);
      continue;
    }
    if (channel.send_position.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
      slot.batch = std::move(batch);
      slot.sequence.store(position + 1, std::memory_order_release);
      if (channel.wake_each_send) wake_receiver(channel);
      return BatchSend::Accepted;
    }
  }
}

BatchReceive try_receive_batch(BatchReceiver& receiver, std::vector<float>& out) {
  BatchChannel& channel = *receiver.channel;
  if (pop(channel, out)) return BatchReceive::Batch;
  // Seen gone, then empty again: the last batch sent before the end is not missed.
  if (!channel.sender_gone.load(std::memory_order_acquire)) return BatchReceive::Empty;
  return pop(channel, out) ? BatchReceive::Batch : BatchReceive::Disconnected;
}

BatchReceive receive_batch(BatchReceiver& receiver, std::vector<float>& out, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const BatchReceive got = try_receive_batch(receiver, out);
    if (got != BatchReceive::Empty) return got;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return BatchReceive::Empty;
    pollfd wake{receiver.channel->wake.fd, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) {
      eventfd_t ignored = 0;
      ::eventfd_read(receiver.channel->wake.fd, &ignored);
    }
  }
}

}  // namespace tovalmie
