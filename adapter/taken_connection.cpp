/*
 * SocketSlots counts open sockets against a fixed limit, and each Slot gives its count back when
 * it is released or destroyed. TakenConnections lists connections handed to a new owner.
 * registerTaken enters a connection and stores its slot and held resources in the entry. The
 * TakenConnectionLease around that entry removes it on reset and wakes waitUntilEmpty. closeAll
 * posts each entry's close action to that connection's own executor.
 */
#include "adapter/taken_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace orvane::adapter {

SocketSlots::Slot& SocketSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

// The shared_ptr to the owner keeps the counter alive until the decrement is done. A default or
// moved-from slot does nothing here.
void SocketSlots::Slot::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    --owner_->open_;
  }
  owner_.reset();
}

std::optional<SocketSlots::Slot> SocketSlots::take(const std::shared_ptr<SocketSlots>& slots) {
  std::lock_guard lock(slots->mu_);
  if (slots->open_ >= slots->limit_) return std::nullopt;
  ++slots->open_;
  return Slot(slots);
}

size_t SocketSlots::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Holds its list only weakly, so an entry never keeps the list alive. The slot and the holds are
// released when the last shared_ptr to the entry goes.
struct TakenConnections::Entry {
  std::weak_ptr<TakenConnections> list;
  boost::asio::any_io_executor executor;
  int fd = -1;
  SocketSlots::Slot slot;
  std::vector<std::shared_ptr<void>> holds;
  // mu guards close and live.
  std::mutex mu;
  std::function<void()> close;
  bool live = true;  // false once the lease is gone: the descriptor may be reused
};

size_t TakenConnections::count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TakenConnections::closeAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    // The entries are copied so the posts run without mu_ held. Each task captures a weak_ptr, so
    // a queued task never prolongs an entry.
    entries = entries_;
  }
  for (const std::shared_ptr<Entry>& entry : entries) {
    boost::asio::post(entry->executor, [weak = std::weak_ptr<Entry>(entry)] {
      std::shared_ptr<Entry> e = weak.lock();
      if (!e) return;
      // The close action is copied out and run after the entry lock is released, so it may call
      // reset or onForcedStop on the same entry without deadlocking. A dead entry is skipped
      // because its descriptor may already belong to another socket.
      std::function<void()> close;
      {
        std::lock_guard lock(e->mu);
        if (!e->live) return;
        close = e->close;
      }
      if (close) {
        close();
      } else {
        ::shutdown(e->fd, SHUT_RDWR);
      }
    });
  }
}

bool TakenConnections::waitUntilEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, until, [this] { return entries_.empty(); });
}

std::shared_ptr<TakenConnections::Entry> registerTaken(
    const std::shared_ptr<TakenConnections>& list, boost::asio::any_io_executor executor, int fd,
    SocketSlots::Slot slot, std::vector<std::shared_ptr<void>> holds) {
  auto entry = std::make_shared<TakenConnections::Entry>();
  entry->list = list;
  entry->executor = std::move(executor);
  entry->fd = fd;
  entry->slot = std::move(slot);
  entry->holds = std::move(holds);
  std::lock_guard lock(list->mu_);
  list->entries_.push_back(entry);
  return entry;
}

TakenConnectionLease& TakenConnectionLease::operator=(TakenConnectionLease&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void TakenConnectionLease::onForcedStop(std::function<void()> close) {
  if (!entry_) return;
  std::lock_guard lock(entry_->mu);
  entry_->close = std::move(close);
}

void TakenConnectionLease::reset() {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mu);
    entry_->live = false;
    entry_->close = nullptr;
  }
  // The list may already be gone. Waiters are woken only after mu_ is released.
  if (std::shared_ptr<TakenConnections> list = entry_->list.lock()) {
    {
      std::lock_guard lock(list->mu_);
      std::erase(list->entries_, entry_);
    }
    list->emptied_.notify_all();
  }
  entry_.reset();
}

}  // namespace orvane::adapter
