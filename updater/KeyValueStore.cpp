// The settings dates use 64-bit time even where the platform's time_t has 32 bits (armhf): no time_t
// crosses this file's interface, so its width here cannot disagree with other code or libraries.
#define _TIME_BITS 64
#include "updater/KeyValueStore.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common/vFile.h"
#include "report/Log.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr unsigned kLineBufferSize = 2048;
constexpr const char* kBlanks = " \t\r\n\v\f";

std::string _trim(const char* begin, const char* end) {
    while (begin < end && strchr(kBlanks, *begin) != nullptr) ++begin;
    while (end > begin && strchr(kBlanks, end[-1]) != nullptr) --end;
    return std::string(begin, end);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path != nullptr) Load(path);
}

std::string KeyValueStore::TimeText() {
    return TimeText(static_cast<int64_t>(time(nullptr)));
}

std::string KeyValueStore::TimeText(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(when) != seconds) return "";
    char text[64];
    if (ctime_r(&when, text) == nullptr) return "";
    std::string result = text;
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

void KeyValueStore::Load(const char* path) {
    if (path == nullptr) return;
    vFile file = vFile_Open(path, vFileModeRead);
    if (file == nullptr) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path ? path : "", error);
        Add(KEY_CREATED_TIME, TimeText().c_str());
        // A file that cannot be created here fails again, and is reported, where the caller saves.
        (void)Save(path);
        return;
    }
    filename = path;
    modified = false;
    char line[kLineBufferSize];
    uint32_t length = 0;
    while (vFile_ReadLine(file, line, sizeof line, &length) == vErrNone) {
        length = static_cast<uint32_t>(strlen(line));  // an embedded NUL ends the line
        if (length < 3 || line[0] == '#') continue;
        const char* end = line + length;
        const char* equals = strchr(line, '=');
        if (equals == nullptr) continue;  // a bare word is no entry
        std::string key = _trim(line, equals);
        if (key.empty()) continue;
        entries[key] = _trim(equals + 1, end);
    }
    vFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
    if (path != nullptr) {
        filename = path;
    } else if (filename.empty()) {
        filename = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filename.c_str());
    }
    if (modified) Add(KEY_UPDATED_TIME, TimeText().c_str());
    std::string text;
    for (const auto& [key, value] : entries) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    // Written whole or not at all: a crash or a full disk never leaves a truncated settings file.
    errno = 0;
    if (vFile_WriteAtomic(filename.c_str(), text.data(), text.size()) != vErrNone) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filename.c_str(), error);
        errno = error != 0 ? error : EIO;
        return false;
    }
    modified = false;
    return true;
}

const char* KeyValueStore::operator[](const char* key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

const std::string* KeyValueStore::_lookup(const char* key) {
    const std::string& value = entries[key];  // getters enter an absent key with an empty value
    return value.empty() ? nullptr : &value;
}

int KeyValueStore::GetInt(const char* key, int def) {
    const std::string* value = _lookup(key);
    if (value == nullptr) return def;
    // atoi without its undefined behaviour on overflow: out-of-range values clamp.
    long number = strtol(value->c_str(), nullptr, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int def) {
    const std::string* value = _lookup(key);
    if (value == nullptr) return def;
    // unsigned long has 32 bits on armhf and 64 on amd64: read 64 bits and clamp, so every platform
    // gives the same value for a number too large (amd64 would otherwise keep its low 32 bits).
    unsigned long long number = strtoull(value->c_str(), nullptr, 16);
    return number > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(number);
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
    const std::string* value = _lookup(key);
    if (value == nullptr) return def;
    return strtol(value->c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double def) {
    const std::string* value = _lookup(key);
    if (value == nullptr) return def;
    return strtod(value->c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    return def != nullptr ? def : "";
}

bool KeyValueStore::Add(const char* key, const char* value) {
    std::string text = value != nullptr ? value : "";
    auto it = entries.find(key);
    const std::string current = it == entries.end() ? std::string() : it->second;
    if (current != text) modified = true;
    entries[key] = std::move(text);
    return true;
}

bool KeyValueStore::Add(const char* key, int value) {
    return Add(key, std::to_string(value).c_str());
}

bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    snprintf(text, sizeof text, "%f", value);
    return Add(key, text);
}

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return Add(key, text);
}

bool KeyValueStore::Add(const char* key, std::string& value) {
    return Add(key, value.c_str());
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries) {
        entries[key] = value;
        modified = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    modified = true;
    return true;
}
