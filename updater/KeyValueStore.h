#pragma once
/// Ordered key=value settings, persisted as text files of "key=value" lines (".settings").

#include <stdint.h>

#include <map>
#include <string>

class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;  ///< ".settings"
    static const char* const KEY_CREATED_TIME;  ///< "CREATED_TIME"
    static const char* const KEY_UPDATED_TIME;  ///< "UPDATED_TIME"

    /// An empty store; loads path when it is not null.
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;

    /// Merges the file's entries in; a missing or unreadable file is created with "CREATED_TIME".
    void Load(const char* path);
    /// Writes every entry atomically to path (or to the file last used), adding "UPDATED_TIME" when
    /// the store changed: a temporary file beside it, synced, renamed over it. False, with errno
    /// saying why, when it could not be written (full disk, unwritable directory); the file on disk
    /// is then the one before, and the store stays modified.
    [[nodiscard]] bool Save(const char* path);

    /// The value's characters, or null when key is absent.
    const char* operator[](const char* key) const;
    /// The value as a decimal integer; default when absent or empty (an absent key is entered empty).
    int GetInt(const char* key, int def);
    /// The value as hexadecimal (optional 0x), the full 32-bit range; default when absent or empty.
    unsigned int GetHex(const char* key, unsigned int def);
    /// Whether the value is a non-zero integer; default when absent or empty.
    bool GetBOOL(const char* key, bool def);
    /// The value as a floating-point number; default when absent or empty.
    double GetDouble(const char* key, double def);
    /// The value when present (even empty), else def (or "" for a null def). Adds nothing.
    std::string GetString(const char* key, const char* def) const;

    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool AddHex(const char* key, unsigned int value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, std::string& value);
    /// Copies every entry of other in, replacing equal keys.
    bool Add(const KeyValueStore& other);
    /// Removes all entries.
    bool Clear();

    const std::string& Filename() const { return filename; }
    const std::map<std::string, std::string>& Entries() const { return entries; }
    bool Modified() const { return modified; }

    /// The current local time as the 24-character ctime text without its newline.
    static std::string TimeText();
    /// The local time of `seconds` since the Unix epoch as ctime text without its newline; "" when it
    /// cannot be shown. Correct past 2038 also where the platform's time_t has 32 bits.
    static std::string TimeText(int64_t seconds);

  private:
    /// The value of key when present and non-empty; an absent key is entered with an empty value.
    const std::string* _lookup(const char* key);

    std::string filename;
    std::map<std::string, std::string> entries;
    bool modified = false;
};
