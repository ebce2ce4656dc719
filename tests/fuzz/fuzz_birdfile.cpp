// Feeds arbitrary bytes to the bird file loader as a file on disk, then runs every query and patch
// on whatever loaded: none may read or write outside the loaded buffer. An input that starts with
// "BODY" is taken as a decompressed body and compressed first, so that mutations reach the block
// scanner instead of dying in zlib.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater/BirdFile.h"
#include "updater/BirdLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // tmpfs when there is one: the loader and the atomic save touch the disk on every run.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/fuzz_birdfile." + std::to_string(getpid());
    static const struct Cleanup {
        std::vector<const std::string*> files;
        ~Cleanup() {
            for (const std::string* file : files) unlink(file->c_str());
        }
    } cleanup{{&path}};
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size >= 4 && memcmp(data, "BODY", 4) == 0) {
        std::vector<uint8_t> file = BirdBuilder::Wrap(std::span<const uint8_t>(data + 4, size - 4));
        fwrite(file.data(), 1, file.size(), f);
    } else {
        fwrite(data, 1, size, f);
    }
    fclose(f);
    BirdFile::VerifyFile(path.c_str());
    try {
        BirdFile bird(path.c_str());
        bird.GetBuild();
        bird.GetVersion();
        bird.GetSerialNumber();
        bird.ValidateModel("HX");
        bird.ReplaceSerialNumber(0x1234ABCD);
        bird.ReplaceVectorChecksum();
        const unsigned int key[4] = {1, 2, 3, 4};
        bird.DecodeFirmwareBlocks(key);
        const unsigned char pattern[] = {0xFF, 0x00};
        bird.ValidateData(pattern, sizeof pattern);
        for (int type = 0; type < 8; ++type) bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(type));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
