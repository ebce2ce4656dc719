#pragma once
/// What a simulated device does later: frames to send and the steps of a restart, in (due, order)
/// order. Two kinds of thread carry them out: the transport's thread that hands in the host's bytes
/// sends the replies due at once (so a request is answered before its call returns), and the device's
/// worker sends the rest and takes every restart step. One thread at a time carries out actions (the
/// draining turn), so frames leave in schedule order; a thread that finds another at it leaves the due
/// actions to that one.
///
/// The scheduler keeps no lock of its own: every call is made under its owner's lock, which `drainDue`
/// and `wait` are handed and which `perform` may release around a call to the transport.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/sim/core/Bytes.h"

namespace hxsim {

struct Action {
    enum class Kind {
        Send,      ///< send `frame` to the host
        Leave,     ///< the device leaves its link (a restart whose acknowledgement went out first)
        TellAway,  ///< tell the transport that the device is off its link
        ComeBack,  ///< the device is back on its link
    };
    Kind kind = Kind::Send;
    Bytes frame;              ///< Send: the whole frame
    bool loaderBoot = false;  ///< Leave, ComeBack: start the loader; else boot what flash holds
    bool keepState = false;   ///< ComeBack: only the link dropped, the device did not restart
    bool forever = false;     ///< Leave: the device does not come back
};

class ActionScheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Perform = std::function<void(Action& action)>;

    /// Schedules `action` at `due`; actions due at the same time keep the order they were added in.
    /// A send added in the inline turn (see `setInline`) does not wake the worker: the feeding thread
    /// sends it itself. Everything else wakes it.
    void add(Action action, Clock::time_point due);
    /// Schedules `action` `delayMs` from now.
    void addIn(Action action, uint32_t delayMs) {
        add(std::move(action), Clock::now() + std::chrono::milliseconds(delayMs));
    }
    /// Forgets the sends not yet made (they are lost with the link); restart steps stay.
    void dropSends();

    /// Carries out the actions due by now, in order, on this thread, unless another thread has the
    /// draining turn. `sendsOnly` (a transport's thread) stops at a due step that is not a send and
    /// leaves it to the worker: a transport may not be told of its device leaving from inside its own
    /// call. `stop` ends it early.
    void drainDue(bool sendsOnly, const std::function<bool()>& stop, const Perform& perform);

    /// The feeding thread sends what it schedules in this turn itself (`drainDue` after feeding).
    void setInline(bool on) { inline_ = on; }

    /// Has the worker look at its schedule again (its deadline may have moved).
    void wake();
    /// The worker's wait: until `deadline`, the next due action (when no other thread drains), a wake
    /// or `stopping`. Bounded by `deadline`.
    void wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, const bool& stopping);

    bool empty() const { return pending_.empty(); }
    bool draining() const { return draining_; }
    /// Kinds of the pending actions in the order they will be carried out.
    std::vector<Action::Kind> pendingKinds() const;

  private:
    struct Entry {
        Clock::time_point due;
        uint64_t seq = 0;
        Action action;
    };
    std::vector<Entry> pending_;  // in (due, seq) order
    uint64_t seq_ = 0;
    bool draining_ = false;  // a thread is carrying out due actions; others leave them to it
    bool inline_ = false;    // the feeding thread sends what it schedules: the worker needs no wake
    bool rethink_ = false;   // the worker's deadline changed
    std::condition_variable cv_;
};

}  // namespace hxsim
