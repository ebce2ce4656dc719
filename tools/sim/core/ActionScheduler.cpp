/*
 * Keeps a device's pending actions sorted by due time, then insertion number, and lets one thread
 * at a time carry out the due ones. `add` inserts and wakes the worker, `drainDue` pops due
 * entries from the front into `perform`, and `wait` sleeps the worker until the front is due or it
 * is woken.
 */
#include "tools/sim/core/ActionScheduler.h"

#include <algorithm>
#include <utility>

namespace hxsim {

void ActionScheduler::add(Action action, Clock::time_point due) {
    const bool quiet = inline_ && action.kind == Action::Kind::Send;
    Entry e{due, seq_++, std::move(action)};
    // Since `seq_` only grows, upper_bound places the new entry after every entry with the same
    // due time, so ties keep the order they were added in.
    auto where = std::upper_bound(pending_.begin(), pending_.end(), e, [](const Entry& a, const Entry& b) {
        return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    pending_.insert(where, std::move(e));
    if (!quiet) wake();
}

void ActionScheduler::dropSends() {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](const Entry& e) { return e.action.kind == Action::Kind::Send; }),
                   pending_.end());
}

void ActionScheduler::drainDue(bool sendsOnly, const std::function<bool()>& stop, const Perform& perform) {
    if (draining_) return;
    draining_ = true;
    while (!stop() && !pending_.empty() && pending_.front().due <= Clock::now()) {
        if (sendsOnly && pending_.front().action.kind != Action::Kind::Send) break;
        // The entry leaves the vector before `perform` runs, because `perform` may drop the
        // owner's lock and another thread may add or drop entries meanwhile.
        Action a = std::move(pending_.front().action);
        pending_.erase(pending_.begin());
        perform(a);
    }
    draining_ = false;
}

void ActionScheduler::wake() {
    rethink_ = true;
    cv_.notify_all();
}

void ActionScheduler::wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                           const bool& stopping) {
    // While another thread sends, it wakes the worker when it is done.
    if (!pending_.empty() && !draining_) deadline = std::min(deadline, pending_.front().due);
    cv_.wait_until(lock, deadline, [&] {
        // The exchange clears `rethink_`, so one wake makes the worker re-plan once.
        return stopping || std::exchange(rethink_, false) ||
               (!draining_ && !pending_.empty() && pending_.front().due <= Clock::now());
    });
}

std::vector<Action::Kind> ActionScheduler::pendingKinds() const {
    std::vector<Action::Kind> out;
    for (const Entry& e : pending_) out.push_back(e.action.kind);
    return out;
}

}  // namespace hxsim
