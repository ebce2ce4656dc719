/*
 * Exercises UpdaterStore and UpdaterStoreItem against real directories under a TempDir. Each test
 * makes a store on a fresh root, adds device directories named by serial, and writes bird files
 * through the returned item. It then checks the results on disk, in the log captured on
 * DEBUG_Updater, and in thrown messages. Items carry a parent path, an entry name and a type, and
 * a found device item also carries the settings read from its .settings file. SmallBird gives a
 * small bird file whose only varying part is the build number in its info block.
 */
#include "updater/UpdaterStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/Log.h"
#include "tests/updater/store_support.h"
#include "updater/BirdLayout.h"

namespace {

std::vector<uint8_t> SmallBird(uint32_t build) {
    // Serial 0x1234ABCD in the info block matches the device the tests add; the firmware block at
    // address 0 holds sixteen 0xAB bytes.
    return BirdBuilder()
        .Firmware(0, std::vector<uint8_t>(16, 0xAB))
        .Info(build, "2.0.0", 0x1234ABCD, "HX")
        .File();
}

}  // namespace

TEST(UpdaterStore, AddDeviceCreatesTheDirectoryAndItsSettingsOnce) {
    TempDir dir;
    std::string root = dir / "store";
    UpdaterStore store(root.c_str());
    UpdaterStoreItem item = store.AddDevice(0x1234ABCD);
    // An item names its entry by parent plus name: path is the store root and name is the serial
    // as eight uppercase hex digits.
    EXPECT_EQ(item.path, root);
    EXPECT_EQ(item.name, "1234ABCD");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    // A new device directory holds only .settings, which starts with CREATED_TIME= and has
    // UPDATED_TIME= on a later line.
    EXPECT_EQ(ListNames(root + "/1234ABCD"), std::vector<std::string>{".settings"});
    std::string settings = ReadText(root + "/1234ABCD/.settings");
    EXPECT_EQ(settings.find("CREATED_TIME="), 0u);
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

    // Adding the same serial again only logs that the directory exists; the .settings bytes stay
    // as they were, so the created time is kept.
    LogCapture log(DEBUG_Updater);
    store.AddDevice(0x1234ABCD);
    EXPECT_EQ(log.Text(), "UpdaterStore: [" + root + "/1234ABCD] already exists.\n");
    EXPECT_EQ(ReadText(root + "/1234ABCD/.settings"), settings);
    EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

TEST(UpdaterStore, FindDeviceMatchesOnlyTheDirectoryNamedExactlyBySerial) {
    TempDir dir;
    // A root whose own path holds the searched serial's text, an unrelated device under it, and
    // entries whose names contain the serial without being its directory.
    std::string root = dir / "backup-1234ABCD";
    UpdaterStore store(root.c_str());
    store.AddDevice(0x0000FFFF);
    store.AddDevice("old-1234ABCD");
    WriteText(root + "/1234ABCD.txt", "stray\n");
    UpdaterStoreItem found;
    // None of these is a device: the root's own path holding the serial text, a directory with the
    // serial inside its name, and a file named serial plus .txt. On a miss the out item stays
    // invalid.
    EXPECT_FALSE(store.FindDevice(0x1234ABCD, &found));
    EXPECT_FALSE(found.IsValid());

    // A regular file with exactly the serial's name is no match either, so only directories count,
    // and nullptr is accepted for the out item. The file is then removed so that AddDevice can
    // make the directory.
    WriteText(root + "/1234ABCD", "a file, not a device directory\n");
    EXPECT_FALSE(store.FindDevice(0x1234ABCD, nullptr));
    ASSERT_EQ(unlink((root + "/1234ABCD").c_str()), 0);

    store.AddDevice(0x1234ABCD);
    UpdaterStoreItem item;
    LogCapture log(DEBUG_Updater);
    // A hit fills the item the way AddDevice does and loads its settings from .settings; the log
    // line names the serial.
    ASSERT_TRUE(store.FindDevice(0x1234ABCD, &item));
    EXPECT_EQ(item.path, root);
    EXPECT_EQ(item.name, "1234ABCD");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_NE(item.settings[KeyValueStore::KEY_CREATED_TIME], nullptr);
    EXPECT_NE(log.Text().find("UpdaterStore: FindDevice Found 1234ABCD.\n"), std::string::npos);

    // Parts of a name, or another case, are not the name.
    for (const char* search : {"ABCD", "1234abcd", "FFFF", "1234ABCD.txt"})
        EXPECT_FALSE(store.FindDevice(search, nullptr)) << search;
    // The text overload matches the zero-padded name that AddDevice(0x0000FFFF) made.
    EXPECT_TRUE(store.FindDevice("0000FFFF", nullptr));
    LogCapture missing(DEBUG_Updater);
    // A miss is logged as Not Found with the searched name.
    EXPECT_FALSE(store.FindDevice("77777777", nullptr));
    EXPECT_NE(missing.Text().find("UpdaterStore: FindDevice Not Found 77777777.\n"), std::string::npos);
}

TEST(UpdaterStore, LocalBuildsAreTheDeviceEntriesNotStartingWithADot) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234ABCD);
    for (uint32_t build : {1200u, 1300u}) {
        std::vector<uint8_t> file = SmallBird(build);
        std::string name = std::to_string(build) + ".bird";
        ASSERT_EQ(device.WriteFile(name.c_str(), file.data(), static_cast<unsigned>(file.size())), vErrNone);
    }
    std::vector<UpdaterStoreItem> items;
    // Only 1200.bird and 1300.bird are builds, because .settings starts with a dot. Each item's
    // path is the device directory and its name is the file name.
    EXPECT_TRUE(store.FindLocalBuilds(0x1234ABCD, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items) {
        names.push_back(item.name);
        EXPECT_EQ(item.type, STORE_ITEM_FILE);
        EXPECT_EQ(item.path, dir / "1234ABCD");
    }
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1200.bird", "1300.bird"}));
    EXPECT_TRUE(device.FileExists("1300.bird"));
    EXPECT_FALSE(device.FileExists("1400.bird"));
    // 300.bird is a suffix of 1300.bird, so FileExists needs the whole name to match.
    EXPECT_FALSE(device.FileExists("300.bird"));

    std::vector<UpdaterStoreItem> none;
    // A serial with no directory still returns true and adds nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x0BADF00D, none));
    EXPECT_TRUE(none.empty());
}

TEST(UpdaterStore, ReadBirdFileLoadsOrThrowsWithTheReason) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234ABCD);
    std::vector<uint8_t> good = SmallBird(1200);
    device.WriteFile("1200.bird", good.data(), static_cast<unsigned>(good.size()));
    // A whole file parses and exposes the build number from its info block.
    BirdFile bird = device.ReadBirdFile("1200.bird");
    EXPECT_EQ(bird.GetBuild(), 1200u);

    std::vector<uint8_t> corrupt(good.begin(), good.begin() + 10);  // a right header, a broken body
    device.WriteFile("1.bird", corrupt.data(), static_cast<unsigned>(corrupt.size()));
    const unsigned char text[] = "not a bird";
    // sizeof text counts the trailing NUL, so 11 bytes are written.
    device.WriteFile("2.bird", text, sizeof text);
    struct Case {
        const char* name;
        std::string what;
    };
    // A body that fails to inflate reports a load failure. Bytes that are not a bird and a missing
    // file both report Invalid bird with the full path.
    for (const Case& c : {Case{"1.bird", "Failed to load bird data"},
                          Case{"2.bird", "Invalid bird " + dir.path() + "/1234ABCD/2.bird"},
                          Case{"3.bird", "Invalid bird " + dir.path() + "/1234ABCD/3.bird"}}) {
        try {
            device.ReadBirdFile(c.name);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
}

TEST(UpdaterStore, WriteFileReplacesWholeFilesOrNothing) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234ABCD);
    std::vector<uint8_t> old = SmallBird(1200);
    ASSERT_EQ(device.WriteFile("1200.bird", old.data(), static_cast<unsigned>(old.size())), vErrNone);
    std::vector<uint8_t> larger(64 * 1024, 0x42);
    {
        // Files may not grow past 4096 bytes while this object lives, so the 64 KiB write fails
        // partway, as on a full disk.
        FileSizeLimit full_disk(4096);
        EXPECT_EQ(device.WriteFile("1200.bird", larger.data(), static_cast<unsigned>(larger.size())),
                  vErrWrite);
    }
    // The failed write leaves the earlier file intact byte for byte and no other entry in the
    // directory.
    std::string kept = ReadText(dir / "1234ABCD/1200.bird");
    EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), old);
    EXPECT_EQ(ListNames(dir / "1234ABCD"), (std::vector<std::string>{".settings", "1200.bird"}));

    // Null data, and an item whose directory does not exist, both give vErrNotFound.
    EXPECT_EQ(device.WriteFile("x", nullptr, 4), vErrNotFound);
    UpdaterStoreItem gone(dir.path().c_str(), "0BADF00D", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("x", larger.data(), 4), vErrNotFound);
}

TEST(UpdaterStore, ARootThatCannotBeADirectoryIsReported) {
    TempDir dir;
    WriteText(dir / "file", "x");
    try {
        // A root path that names an existing file is refused at construction.
        UpdaterStore store((dir / "file").c_str());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "UpdaterStore: " + (dir / "file") + " exists and is a file");
    }
    try {
        // A root below a file cannot be created; the message carries the errno text.
        UpdaterStore store((dir / "file/below").c_str());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "UpdaterStore: Could not create directory " + (dir / "file/below") +
                                " error 12 (Not a directory)");
    }
    RecordingDisplay display;
    // _createUpdaterStore catches the exception, returns nullptr and passes the message to the
    // display, prefixed with the caller name it was given.
    EXPECT_EQ(_createUpdaterStore(display, dir / "file", "Update_Firmware"), nullptr);
    EXPECT_EQ(display.errors, std::vector<std::string>{"Failed to Create UpdaterStore in: Update_Firmware - "
                                                       "Exception: UpdaterStore: " +
                                                       (dir / "file") + " exists and is a file"});
    LogCapture log(DEBUG_Updater);
    // Missing parents are created as well, a/b under the empty directory, and the creation is
    // logged once.
    auto store = _createUpdaterStore(display, dir / "a/b", "load_bird");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->BasePath(), dir / "a/b");
    EXPECT_EQ(log.Text(), "UpdaterStore: Created directory [" + (dir / "a/b") + "].\n");
}
