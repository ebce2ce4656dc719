// The process-wide registry of links: ids, lookups by module, and use counts.

#include <functional>
#include <list>

#include "common/vLinkManagerInternal.h"

namespace helixport::link {

// Guards sEntries, sNextId and every entry's useCount; in the lock order it comes after a link's
// lifecycle mutex and never before it.
Mutex registryMutex;

namespace {

// Newest first, because sCreate2 pushes to the front; each lookup returns the first match, so if
// two entries share an identifier the most recently created one wins.
std::list<EntryRef> sEntries GUARDED_BY(registryMutex);
// Ids start at 1 and each creation takes the next one; nothing lowers the counter, so no id is
// handed out twice until the 32-bit counter wraps.
uint32_t sNextId GUARDED_BY(registryMutex) = 1;

}  // namespace

// The entry and its record are allocated before the lock is taken, and only the id and the
// insertion happen under it. The new entry starts with useCount 0, so the caller must add its own
// use.
EntryRef sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, int type) {
    auto entry = std::make_shared<LinkEntry>();
    entry->identifier = identifier;
    entry->port = port;
    entry->clientIndex = clientIndex;
    entry->type = type;
    entry->record = std::make_unique<LinkRecord>();
    MutexLock lock(registryMutex);
    entry->id = sNextId++;
    entry->record->id = entry->id;
    sEntries.push_front(entry);
    return entry;
}

// Takes no use: the shared pointer keeps the memory alive, but the link may still leave the
// registry meanwhile.
EntryRef sLookupEntryByID(uint32_t id) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->id == id) return e;
    return nullptr;
}

EntryRef sLookupEntryByIdentifier(uint32_t identifier) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->identifier == identifier) return e;
    return nullptr;
}

EntryRef sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries)
        if (e->identifier == identifier && e->port == port && e->clientIndex == clientIndex) return e;
    return nullptr;
}

// match runs with registryMutex held, so it must not take that mutex. Only the first accepted
// entry counts: if a server holds it and shared is given, the result is nullptr with *shared set
// to true, and no later entry is tried. *shared is never cleared here.
EntryRef sReuseEntryMatching(const std::function<bool(const LinkEntry&)>& match, bool* shared) {
    MutexLock lock(registryMutex);
    for (const auto& e : sEntries) {
        if (!match(*e)) continue;
        if (shared != nullptr && e->server != nullptr) {
            *shared = true;
            return nullptr;
        }
        e->useCount++;
        return e;
    }
    return nullptr;
}

EntryRef sReuseEntryByIdentifier(uint32_t identifier, bool* shared) {
    return sReuseEntryMatching([identifier](const LinkEntry& e) { return e.identifier == identifier; },
                               shared);
}

EntryRef sReuseEntryByID(uint32_t id) {
    return sReuseEntryMatching([id](const LinkEntry& e) { return e.id == id; }, nullptr);
}

// Removes only the first entry with this id and leaves its useCount alone.
bool sExtractEntry(uint32_t id) {
    MutexLock lock(registryMutex);
    for (auto it = sEntries.begin(); it != sEntries.end(); ++it) {
        if ((*it)->id == id) {
            sEntries.erase(it);
            return true;
        }
    }
    return false;
}

// No clamping: the sum is cast back to int16_t.
int16_t sChangeUseCount(const EntryRef& entry, int16_t delta) {
    MutexLock lock(registryMutex);
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

// With useCount 2 the count drops to 1 and the result is false; with 1 it drops to 0, the entry is
// removed and the result is true. A count already at 0 also ends up removed.
bool sReleaseUse(const EntryRef& entry) {
    MutexLock lock(registryMutex);
    if (--entry->useCount >= 1) return false;
    sEntries.remove(entry);
    return true;
}

size_t sRegisteredCount() {
    MutexLock lock(registryMutex);
    return sEntries.size();
}

}  // namespace helixport::link
