/*
 * Maps the updater's store onto the disk. Constructing the store creates its root, each device is
 * a directory under the root, and each entry loads its settings from the file named by
 * KeyValueStore::DEFAULT_FILENAME inside it. Lookups list a directory through vDirectory_List with
 * one of two callbacks. _find_item stops at the first entry whose own name matches exactly;
 * _find_items collects every entry not starting with '.'. Nothing is cached, so each query reads
 * the disk again.
 */
#include "updater/UpdaterStore.h"

#include <errno.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/vDirectory.h"
#include "common/vFile.h"
#include "report/Log.h"
#include "report/UpdaterDisplayInterface.h"

namespace {

/// What the single-item scan looks for and where it puts the first match.
struct result_t {
    // Set only by a match; _scan returns it.
    bool found = false;
    std::string search;
    bool directoryOnly = false;  ///< only a directory matches (a device entry)
    // When non-null, receives the first matching entry.
    UpdaterStoreItem* item = nullptr;
};

// stat decides the case. A missing path is created with mode 0755, with errno cleared first so
// that no earlier value is reported. An existing directory is only logged, and an existing file
// throws. A failed creation throws with the vErr code and, when errno was set, its strerror text.
void _ensure_directory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        errno = 0;
        vErr err = vDirectory_Ensure(path.c_str(), 0755);
        if (err != vErrNone) {
            const int cause = errno;
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(err) +
                                     (cause != 0 ? " (" + std::string(strerror(cause)) + ")" : ""));
        }
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    } else {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
}

/// The item a listed entry names: its directory, its own name, its kind and its settings.
UpdaterStoreItem _item_of(const vDirectoryListData* entry) {
    // Splits at the last '/': "store/0A1B2C3D" gives directory "store" and name "0A1B2C3D". A path
    // with no slash gives an empty directory, which IsValid rejects. Building the item also loads
    // its settings file.
    std::string full = entry->path;
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash);
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    return UpdaterStoreItem(dir.c_str(), name.c_str(),
                            entry->directory == 1 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
}

// Text after the last '/', or the whole path when there is none.
const char* _name_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Returning true continues the listing and false stops it, so only the first match is kept; "."
// and ".." are passed over.
bool _find_item(const vDirectoryListData* entry, void* ref) {
    auto* result = static_cast<result_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->directory, static_cast<int>(entry->size), result->search.c_str());
    const char* name = _name_of(entry->path);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
    // The entry's own name, exactly: neither a root whose path holds the searched text, nor an entry
    // whose name merely contains it (old-0A1B2C3D, 0A1B2C3D.txt), is the entry looked for.
    if (strcmp(name, result->search.c_str()) != 0) return true;
    if (result->directoryOnly && entry->directory != 1) return true;
    result->found = true;
    if (result->item != nullptr) *result->item = _item_of(entry);
    return false;
}

// Every name starting with '.' is skipped, which covers ".", ".." and any hidden file in the
// directory.
bool _find_items(const vDirectoryListData* entry, void* ref) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->directory,
             static_cast<int>(entry->size));
    if (_name_of(entry->path)[0] == '.') return true;
    items->push_back(_item_of(entry));
    return true;
}

/// Looks in dir for the entry named exactly `search`, a directory when directoryOnly (filling *item
/// when given).
bool _scan(const std::string& dir, const char* search, bool directoryOnly, UpdaterStoreItem* item) {
    result_t result;
    result.search = search != nullptr ? search : "";
    result.directoryOnly = directoryOnly;
    result.item = item;
    // The listing's own result is not checked, so a directory that cannot be listed reads as not
    // found.
    vDirectory_List(dir.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             result.search.c_str());
    return result.found;
}

// Gives eight upper-case hex digits, zero-padded: serial 0xA1B2C3D gives "0A1B2C3D".
std::string _serial_text(unsigned int serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

}  // namespace

// A null path or name becomes an empty string. The settings file at path/name/DEFAULT_FILENAME is
// loaded at once, so constructing an item touches the disk.
UpdaterStoreItem::UpdaterStoreItem(const char* item_path, const char* item_name, store_item_t item_type)
    : path(item_path != nullptr ? item_path : ""),
      name(item_name != nullptr ? item_name : ""),
      type(item_type) {
    settings.Load(BuildPath(path.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::FileExists(const char* fileName) const {
    return _scan(BuildPath(path.c_str(), name.c_str(), nullptr), fileName, false, nullptr);
}

vErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data, unsigned int size) const {
    // A null file name or null data returns vErrNotFound before any path is built.
    if (data == nullptr || fileName == nullptr) return vErrNotFound;
    // Written whole or not at all, so a crash or a full disk never leaves a truncated bird file.
    return vFile_WriteAtomic(BuildPath(path.c_str(), name.c_str(), fileName, nullptr).c_str(), data, size);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
    // The file is verified before it is loaded; a failed check throws with the full path.
    std::string target = BuildPath(path.c_str(), name.c_str(), fileName != nullptr ? fileName : "", nullptr);
    if (!BirdFile::VerifyFile(target.c_str())) throw std::runtime_error("Invalid bird " + target);
    return BirdFile(target.c_str());
}

// _ensure_directory throws when the root cannot be created or exists as a file.
UpdaterStore::UpdaterStore(const char* base) : base_path(base != nullptr ? base : "") {
    _ensure_directory(base_path);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) {
    return AddDevice(_serial_text(serial).c_str());
}

// The device directory is ensured under the root before the item is built, so its settings load
// from a directory that exists.
UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    _ensure_directory(BuildPath(base_path.c_str(), name, nullptr));
    return UpdaterStoreItem(base_path.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item) {
    return FindDevice(_serial_text(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    return _scan(base_path, name, true, item);
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // A device without a directory yields no items but still returns true; only a failed listing
    // returns false.
    if (!FindDevice(serial, &device)) return true;
    return vDirectory_List(BuildPath(device.path.c_str(), device.name.c_str(), nullptr).c_str(), _find_items,
                           &items) == vErrNone;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& root,
                                                  const char* caller) {
    // Catches only std::runtime_error, which _ensure_directory throws, and turns it into an
    // error-level display message and a null result.
    try {
        return std::make_unique<UpdaterStore>(root.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller != nullptr ? caller : "", e.what());
        return nullptr;
    }
}
