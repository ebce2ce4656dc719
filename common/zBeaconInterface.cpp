/*
 * Serializes changes to czmq's process-wide beacon interface through one mutex. The set,
 * backup-set and get-and-lock calls leave it held, and restoreAndUnlock or unlock releases it, so
 * each locking call needs exactly one release, on the same thread, before any other locking call.
 * backupSetAndLock saves the old setting in a shared string, which restoreAndUnlock writes back.
 * Text is checked before locking, so refused text never takes the lock.
 */
#include "common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <mutex>
#include <string>

#include "common/vNetDiscovery.h"

namespace {

// Locked by one function and released by another: a plain std::mutex, outside the scoped analysis.
std::mutex sInterfaceLock;
std::string sBackupInterface;

bool sIsValidIpAddress(const char* text) {
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

bool sIsValidBeaconConfig(const char* text) {
    // Null is refused. "" and "*" pass as they are, and anything else must be a dotted IPv4
    // address that inet_pton reads, so an interface name such as "eth0" fails.
    return text != nullptr && (text[0] == '\0' || std::string(text) == "*" || sIsValidIpAddress(text));
}

}  // namespace

extern "C" {

bool zBeaconInterface_setAndLock(const char* text) {
    if (!sIsValidBeaconConfig(text)) return false;
    vNet_InitCzmq();
    sInterfaceLock.lock();
    zsys_set_interface(text);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!sIsValidBeaconConfig(text)) return false;
    vNet_InitCzmq();
    sInterfaceLock.lock();
    sBackupInterface = zsys_interface();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    zsys_set_interface(sBackupInterface.c_str());
    sInterfaceLock.unlock();
}

void zBeaconInterface_unlock(void) {
    sInterfaceLock.unlock();
}

const char* zBeaconInterface_get(void) {
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void) {
    sInterfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void) {
    return sBackupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
    sInterfaceLock.lock();
    return sBackupInterface.c_str();
}

}  // extern "C"
