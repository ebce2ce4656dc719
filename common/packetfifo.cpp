/*
 * Keeps a process-wide table of packet FIFOs keyed by 64-bit handles; each FIFO is a mutex-guarded
 * deque of owned packet copies tagged with wrapping sequence numbers. A call that takes a handle
 * finds the FIFO under the table's lock, drops that lock, then works under the FIFO's own lock, so
 * the two locks are never held together. The table holds FIFOs by shared_ptr, so a call already
 * past lookup keeps its FIFO alive while Destroy removes it and calls shutdown, which wakes
 * waiters so they return null. All the vPacketFifo_ functions catch exceptions and turn them into
 * error or empty results.
 */
#include "common/packetfifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>

#include "common/vThreadSafety.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A queued packet with its place in the order of arrival.
struct SerialPacket {
    // Taken from nextSequence_ at put time, so sequences grow by one per packet in arrival order,
    // modulo wrap.
    int32_t sequence;
    vPacketPtr packet;
};

/// Sequence numbers wrap; a positive distance means a is newer than b.
int32_t sequenceDistance(int32_t a, int32_t b) {
    // Subtracting as unsigned and reading the result as signed keeps the order across the wrap: a
    // = INT32_MIN and b = INT32_MAX give 0x80000000 - 0x7FFFFFFF = 1, so a is newer.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t sequenceAfter(int32_t s) {
    // Unsigned addition, so INT32_MAX + 1 wraps to INT32_MIN without signed overflow.
    return static_cast<int32_t>(static_cast<uint32_t>(s) + 1u);
}

// Uses the steady clock, so wall-clock adjustments cannot stretch or cut a time-out.
Clock::time_point deadlineAfter(uint32_t msTimeout) {
    return Clock::now() + std::chrono::milliseconds(msTimeout);
}

class packetFifo {
  public:
    vErr put(const vPacket* packet) EXCLUDES(mutex_) {
        // The copy is made before taking the lock to keep the locked section short; a failed copy
        // gives vErrParam.
        vPacketPtr copy(vPacket_Copy(packet));
        if (!copy) return vErrParam;
        {
            helixport::MutexLock lock(mutex_);
            // After shutdown the FIFO accepts nothing more.
            if (!alive_) return vErrParam;
            queue_.push_back(SerialPacket{nextSequence_, std::move(copy)});
            nextSequence_ = sequenceAfter(nextSequence_);
            // With 1000 queued, the 1001st put brings the size to 1001, the whole deque is
            // emptied, and the early return skips the wake-up.
            if (queue_.size() > vPACKETFIFO_MAX_PACKETS) {
                // Nobody reads this queue: drop the backlog at once rather than one packet per put.
                queue_.clear();
                return vErrNone;
            }
        }
        // Notified after the lock is released, so woken waiters can take it at once.
        changed_.notify_all();
        return vErrNone;
    }

    uint32_t length() EXCLUDES(mutex_) {
        helixport::MutexLock lock(mutex_);
        return static_cast<uint32_t>(queue_.size());
    }

    vPacket* get() EXCLUDES(mutex_) {
        helixport::MutexLock lock(mutex_);
        return queue_.empty() ? nullptr : steal(queue_.begin());
    }

    vPacket* await(Clock::time_point deadline) EXCLUDES(mutex_) {
        // The loop rechecks after each wake-up, which covers spurious wake-ups and shutdown; a
        // deadline already passed returns at once with whatever is queued.
        helixport::MutexLock lock(mutex_);
        while (queue_.empty() && alive_ && Clock::now() < deadline) lock.waitUntil(changed_, deadline);
        return queue_.empty() ? nullptr : steal(queue_.begin());
    }

    vPacket* getFirst(vPacketFilter filter, void* ref) EXCLUDES(mutex_) {
        helixport::MutexLock lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (filter(it->packet.get(), ref)) return steal(it);
        }
        return nullptr;
    }

    vPacket* awaitFirst(vPacketFilter filter, void* ref, Clock::time_point deadline) EXCLUDES(mutex_) {
        helixport::MutexLock lock(mutex_);
        // Each packet is offered to the filter once per call: on every wake-up only the packets that
        // are newer than the last one examined are looked at.
        int32_t lastExamined = sequenceDistance(oldestSequence(), 1);
        // The start value is one before the oldest queued sequence, so the oldest counts as
        // unseen: oldest 7 gives lastExamined 6, and sequenceDistance(7, 6) = 1.
        for (;;) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (sequenceDistance(it->sequence, lastExamined) <= 0) continue;
                lastExamined = it->sequence;
                if (filter(it->packet.get(), ref)) return steal(it);
            }
            // Checked after the scan, so even a zero time-out offers every queued packet to the
            // filter once.
            if (!alive_ || Clock::now() >= deadline) return nullptr;
            lock.waitUntil(changed_, deadline);
        }
    }

    uint32_t drain(vPacketFilter filter, void* ref) EXCLUDES(mutex_) {
        helixport::MutexLock lock(mutex_);
        size_t before = queue_.size();
        // Erasing an entry destroys its vPacketPtr, which frees the packet; the surviving entries
        // keep their order.
        std::erase_if(queue_,
                      [&](const SerialPacket& entry) { return filter(entry.packet.get(), ref) != 0; });
        return static_cast<uint32_t>(before - queue_.size());
    }

    /// Empties the FIFO for good and wakes every waiter.
    void shutdown() EXCLUDES(mutex_) {
        {
            helixport::MutexLock lock(mutex_);
            queue_.clear();
            alive_ = false;
        }
        changed_.notify_all();
    }

  private:
    /// Hands the entry's packet to the caller and removes the entry.
    vPacket* steal(std::deque<SerialPacket>::iterator it) REQUIRES(mutex_) {
        // Ownership is released before the erase, so destroying the entry does not free the
        // returned packet.
        vPacket* packet = it->packet.release();
        queue_.erase(it);
        return packet;
    }

    /// The sequence number of the oldest queued packet, or the next one when the queue is empty.
    int32_t oldestSequence() REQUIRES(mutex_) {
        return queue_.empty() ? nextSequence_ : queue_.front().sequence;
    }

    helixport::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<SerialPacket> queue_ GUARDED_BY(mutex_);
    // Set false only by shutdown; put and the waiting loops check it.
    bool alive_ GUARDED_BY(mutex_) = true;
    int32_t nextSequence_ GUARDED_BY(mutex_) = 0;
};

/// Every FIFO of the process by handle. Its mutex is never held together with a FIFO's.
struct Dictionary {
    helixport::Mutex mutex;
    std::map<vPacketFifo, std::shared_ptr<packetFifo>> fifos GUARDED_BY(mutex);
    // Starts at 1 and only grows; handles of destroyed FIFOs are not reused until the 64-bit
    // counter wraps.
    vPacketFifo nextHandle GUARDED_BY(mutex) = 1;
};

Dictionary& dictionary() {
    // Never destroyed, so that threads still running at exit find it intact.
    static Dictionary* instance = new Dictionary;
    return *instance;
}

std::shared_ptr<packetFifo> lookup(vPacketFifo handle) {
    Dictionary& d = dictionary();
    helixport::MutexLock lock(d.mutex);
    auto it = d.fifos.find(handle);
    // Returns a copy of the shared_ptr, so the FIFO outlives its table entry for as long as the
    // caller holds it.
    return it == d.fifos.end() ? nullptr : it->second;
}

}  // namespace

// Passing this to vPacketFifo_DrainPackets empties the FIFO and returns how many packets it held.
uint8_t drainAll(const vPacket*, void*) {
    return 1;
}

vPacketFifo vPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<packetFifo>();
        Dictionary& d = dictionary();
        helixport::MutexLock lock(d.mutex);
        vPacketFifo handle = d.nextHandle++;
        // When the counter wraps to 0, that value is skipped and the next one, 1, is used.
        if (handle == 0) handle = d.nextHandle++;  // after a wrap: 0 is never a handle
        d.fifos.emplace(handle, std::move(fifo));
        return handle;
    } catch (...) {
        return 0;
    }
}

vErr vPacketFifo_Destroy(vPacketFifo* handle) {
    if (handle == nullptr) return vErrParam;
    try {
        std::shared_ptr<packetFifo> fifo;
        {
            Dictionary& d = dictionary();
            helixport::MutexLock lock(d.mutex);
            auto it = d.fifos.find(*handle);
            if (it == d.fifos.end()) return vErrNotFound;
            // Taken out of the table first, so shutdown runs without the table's lock and later
            // lookups of this handle fail.
            fifo = std::move(it->second);
            d.fifos.erase(it);
        }
        fifo->shutdown();
        *handle = 0;
        return vErrNone;
    } catch (...) {
        return vErrUnknown;
    }
}

uint32_t vPacketFifo_GetLength(vPacketFifo handle) {
    try {
        auto fifo = lookup(handle);
        return fifo ? fifo->length() : 0;
    } catch (...) {
        return 0;
    }
}

vErr vPacketFifo_Put(vPacketFifo handle, const vPacket* packet) {
    try {
        auto fifo = lookup(handle);
        if (!fifo || !vVALIDPACKET(packet)) return vErrParam;
        return fifo->put(packet);
    } catch (...) {
        return vErrResource;
    }
}

vPacket* vPacketFifo_Get(vPacketFifo handle) {
    try {
        auto fifo = lookup(handle);
        return fifo ? fifo->get() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

vPacket* vPacketFifo_Await(vPacketFifo handle, uint32_t msTimeout) {
    try {
        // The deadline is fixed before the lookup, so time spent there counts against msTimeout.
        auto deadline = deadlineAfter(msTimeout);
        auto fifo = lookup(handle);
        return fifo ? fifo->await(deadline) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

vPacket* vPacketFifo_GetFirst(vPacketFifo handle, vPacketFilter filter, void* ref) {
    if (filter == nullptr) return nullptr;
    try {
        auto fifo = lookup(handle);
        return fifo ? fifo->getFirst(filter, ref) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

vPacket* vPacketFifo_AwaitFirst(vPacketFifo handle, vPacketFilter filter, void* ref, uint32_t msTimeout) {
    if (filter == nullptr) return nullptr;
    try {
        auto deadline = deadlineAfter(msTimeout);
        auto fifo = lookup(handle);
        return fifo ? fifo->awaitFirst(filter, ref, deadline) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

uint32_t vPacketFifo_DrainPackets(vPacketFifo handle, vPacketFilter filter, void* ref) {
    if (filter == nullptr) return 0;
    try {
        auto fifo = lookup(handle);
        return fifo ? fifo->drain(filter, ref) : 0;
    } catch (...) {
        return 0;
    }
}
