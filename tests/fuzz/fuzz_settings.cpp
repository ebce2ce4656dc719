// Feeds arbitrary bytes to the settings loader, saves what loaded and loads it again: the entries
// must survive the round trip, except keys that begin with "#", which read back as comments.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/KeyValueStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // tmpfs when there is one: the loader and the atomic save touch the disk on every run.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/fuzz_settings." + std::to_string(getpid());
    static const std::string saved = path + ".saved";
    static const struct Cleanup {
        std::vector<const std::string*> files;
        ~Cleanup() {
            for (const std::string* file : files) unlink(file->c_str());
        }
    } cleanup{{&path, &saved}};
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    KeyValueStore store(path.c_str());
    store.GetInt("A", 1);
    store.GetHex("B", 2);
    store.GetDouble("C", 3);
    store.GetString("D", nullptr);
    if (!store.Save(saved.c_str())) return 0;
    KeyValueStore reread(saved.c_str());
    for (const auto& [key, value] : store.Entries()) {
        if (key[0] == '#') continue;
        const char* back = reread[key.c_str()];
        if (back == nullptr || value != back) abort();
    }
    return 0;
}
