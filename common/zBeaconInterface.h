#pragma once
/// Guarded access to czmq's process-wide beacon interface setting (zsys_set_interface): a beacon
/// search or a link server's beacon holds the lock from before its beacon actor starts until the
/// setting it changed is no longer needed. The lock is not recursive.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/// For a valid text (a dotted IPv4 address, "" or "*"): takes the lock, sets the interface and
/// returns true. Anything else (an interface name such as "eth0") is refused without locking.
bool zBeaconInterface_setAndLock(const char* text);
/// Like setAndLock, and saves the current setting first for restoreAndUnlock.
bool zBeaconInterface_backupSetAndLock(const char* text);
/// Sets the saved text back and releases the lock.
void zBeaconInterface_restoreAndUnlock(void);
/// Releases the lock.
void zBeaconInterface_unlock(void);
/// The current setting (czmq's text, valid until the next change).
const char* zBeaconInterface_get(void);
/// Takes the lock, then returns the current setting.
const char* zBeaconInterface_getAndLock(void);
/// The text saved by the last backupSetAndLock.
const char* zBeaconInterface_getBackup(void);
/// Takes the lock, then returns the saved text.
const char* zBeaconInterface_getBackupAndLock(void);

#ifdef __cplusplus
}
#endif
