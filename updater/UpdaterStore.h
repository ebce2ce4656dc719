#pragma once
/// The updater's store on the local disk: one directory per device, named by its serial number
/// ("%08X"), holding the device's ".settings" and the bird files downloaded for it.

#include <memory>
#include <string>
#include <vector>

#include "common/vError.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"

class UpdaterDisplayInterface;

enum store_item_t { STORE_ITEM_FILE = 0, STORE_ITEM_DIRECTORY = 1, STORE_ITEM_NONE = 2 };

/// One entry of the store (a device directory, or a file inside one) with its settings.
class UpdaterStoreItem {
  public:
    /// Names nothing: empty path and name, STORE_ITEM_NONE, empty settings.
    UpdaterStoreItem() = default;
    /// The entry name inside the directory path; loads (creating when missing) path/name/.settings.
    UpdaterStoreItem(const char* path, const char* name, store_item_t type);

    /// Both path and name are non-empty.
    bool IsValid() const { return !path.empty() && !name.empty(); }
    /// Whether an entry named exactly fileName exists in path/name.
    bool FileExists(const char* fileName) const;
    /// Writes path/name/fileName atomically. vErrNotFound (no data, directory missing), vErrWrite, vErrIO.
    vErr WriteFile(const char* fileName, const unsigned char* data, unsigned int size) const;
    /// Loads path/name/fileName; throws std::runtime_error "Invalid bird <path>" when its header is
    /// wrong, "Failed to load bird data" when it does not load.
    BirdFile ReadBirdFile(const char* fileName) const;

    std::string path;  ///< the directory holding the entry (the store root for a device)
    std::string name;  ///< the entry's own name
    store_item_t type = STORE_ITEM_NONE;
    KeyValueStore settings;
};

/// The store root. Every query goes to the disk.
class UpdaterStore {
  public:
    /// Ensures the root directory; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const char* base);

    const std::string& BasePath() const { return base_path; }
    /// Ensures root/%08X and returns its item (creating its .settings). Throws like the constructor.
    UpdaterStoreItem AddDevice(unsigned int serial);
    UpdaterStoreItem AddDevice(const char* name);
    /// Finds the device directory: the root entry that is a directory named exactly the %08X text
    /// (any other entry, such as old-0A1B2C3D or a file 0A1B2C3D.txt, is not it); fills item when
    /// not null.
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item);
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    /// Appends an item for every entry of the device's directory not starting with "."; true also when
    /// the device has no directory, false when its directory cannot be listed.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items);

  private:
    std::string base_path;
};

/// The store on root for an operation named caller; null (with a message at the error level) when
/// it cannot be created.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const char* caller);
