// The local store: layout on disk, device and file search, writing and reading
// BIRD files, and the errors of a root or device path that cannot be a directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/unit/updater/bird_test_support.h"
#include "updater/UpdaterStore.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// stat follows symbolic links, so a link to a directory counts as a directory here.
bool isDirectory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Because stat follows links, a link whose target is missing reports false.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs.
void touch(const std::string& p, const std::string& text = "x") {
    std::ofstream(p) << text;
}

// Returns the message of a std::runtime_error thrown by f, or "(no error)" when f returns
// normally. Exceptions of other types pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Each byte of the 64-byte firmware is the low byte of build (1200 gives 176), so images for
// different builds differ in content as well as in the descriptor.
std::vector<uint8_t> smallBird(uint32_t build) {
    birdwriter::BirdSpec spec;
    spec.blocks.push_back(birdwriter::descriptorBlock(build, "1.0.0", 0xABCD, "HUB"));
    spec.blocks.push_back(birdwriter::firmwareBlock(0, std::vector<uint8_t>(64, uint8_t(build))));
    return birdwriter::make_bird(spec);
}

} // namespace

// The first store creates the missing a/b parents as well as the root and logs "Created
// directory". A second store on the same path logs that it already exists.
TEST(Store, RootIsCreatedThenReused) {
    ScratchDir dir;
    std::string root = dir.file("a/b/updater");
    {
        // The inner scope closes this capture and the first store before the second store is
        // opened.
        LogCapture log(Log::DEBUG_Updater);
        UpdaterStore store(root);
        EXPECT_EQ(store.BasePath(), root);
        EXPECT_TRUE(isDirectory(root));
        EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: Created directory [" + root + "].\n"));
    }
    LogCapture log(Log::DEBUG_Updater);
    UpdaterStore again(root);
    EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: [" + root + "] already exists.\n"));
}

// A path that exists as a plain file and a path that cannot be created give different
// runtime_error messages, whether the path is the root or a device entry.
TEST(Store, PathsThatCannotBeDirectories) {
    ScratchDir dir;
    touch(dir.file("plain"));
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string error;
    } cases[] = {
        {"root is a plain file", [&] { UpdaterStore s(dir.file("plain")); },
         "UpdaterStore: " + dir.file("plain") + " exists and is a file"},
        {"root below a plain file", [&] { UpdaterStore s(dir.file("plain/store")); },
         "UpdaterStore: Could not create directory " + dir.file("plain/store") + " error 12"},
        {"device entry is a plain file",
         [&] {
             UpdaterStore s(dir.path());
             // The file is made after the store, so creating the root succeeds and only the device
             // entry conflicts.
             touch(dir.file("0000ABCD"));
             s.AddDevice(0xABCD);
         },
         "UpdaterStore: " + dir.file("0000ABCD") + " exists and is a file"},
        {"device directory cannot be created",
         [&] {
             UpdaterStore s(dir.path());
             // The string form of AddDevice takes a name relative to the root, which here lies
             // below a plain file.
             s.AddDevice("plain/12345678");
         },
         "UpdaterStore: Could not create directory " + dir.file("plain/12345678") + " error 12"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.action), c.error) << c.name;
}

// A default item is invalid with kind STORE_ITEM_NONE. AddDevice names the directory with eight
// upper-case hex digits and writes a .settings file with exactly two lines, CREATED_TIME before
// UPDATED_TIME.
TEST(Store, AddAndFindDevice) {
    ScratchDir dir;
    UpdaterStore store(dir.path());
    EXPECT_FALSE(UpdaterStoreItem().IsValid());
    EXPECT_EQ(UpdaterStoreItem().kind, STORE_ITEM_NONE);

    UpdaterStoreItem added = store.AddDevice(0xABCD);
    EXPECT_TRUE(added.IsValid());
    EXPECT_EQ(added.parent, dir.path());
    EXPECT_EQ(added.name, "0000ABCD");
    EXPECT_EQ(added.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(isDirectory(dir.file("0000ABCD")));
    std::ifstream settings(dir.file("0000ABCD/.settings"));
    std::string line1, line2, line3;
    std::getline(settings, line1);
    std::getline(settings, line2);
    EXPECT_THAT(line1, StartsWith("CREATED_TIME="));
    EXPECT_THAT(line2, StartsWith("UPDATED_TIME="));
    EXPECT_FALSE(std::getline(settings, line3));
    EXPECT_NE(added.attributes["CREATED_TIME"], nullptr);

    // The attributes belong to the device and survive a round trip through the item.
    added.attributes.Add("LATEST_DOWNLOAD", "1200.bird");
    // Save puts the key on disk, so the separate item that FindDevice builds reads it back.
    added.attributes.Save();

    UpdaterStoreItem found;
    LogCapture log(Log::DEBUG_Updater);
    ASSERT_TRUE(store.FindDevice(0xABCD, found));
    EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: FindDevice Found 0000ABCD.\n"));
    // The search log line names the directory path being looked up.
    EXPECT_THAT(log.text(), HasSubstr("_find_item([" + dir.file("0000ABCD") + "], 1, "));
    EXPECT_EQ(found.parent, dir.path());
    EXPECT_EQ(found.name, "0000ABCD");
    EXPECT_EQ(found.kind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(found.attributes.GetString("LATEST_DOWNLOAD"), "1200.bird");

    // Adding again reuses the directory and its attributes.
    EXPECT_EQ(store.AddDevice(0xABCD).attributes.GetString("LATEST_DOWNLOAD"), "1200.bird");

    // A device that is not there makes FindDevice return false and leaves the item invalid.
    UpdaterStoreItem missing;
    EXPECT_FALSE(store.FindDevice(0x1234, missing));
    EXPECT_THAT(log.text(), HasSubstr("UpdaterStore: FindDevice Not Found 00001234.\n"));
    EXPECT_FALSE(missing.IsValid());
}

TEST(Store, SearchComparesTheEntryNameOnly) {
    // A root whose own path contains a serial number must not make every entry match it.
    ScratchDir dir;
    std::string root = dir.file("0000ABCD-store");
    UpdaterStore store(root);
    UpdaterStoreItem other = store.AddDevice(0x11111111);
    // This file's name contains the other serial but lies inside a different device, so it must
    // not match that serial.
    touch(root + "/11111111/0000ABCD.bird.bak");

    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0xABCD, item));
    // The string "ABCD" is not zero-padded, so it must not match the directory "0000ABCD".
    EXPECT_FALSE(store.FindDevice("ABCD", item)) << "part of a name is not the name";
    EXPECT_TRUE(store.FindDevice(0x11111111, item));
    EXPECT_EQ(item.name, "11111111");

    // FileExists matches whole entry names inside the device only: "1200" is not "1200.bird", and
    // the device's own name is not one of its files.
    other.WriteFile("1200.bird", smallBird(1200).data(), smallBird(1200).size());
    EXPECT_TRUE(other.FileExists("1200.bird"));
    EXPECT_FALSE(other.FileExists("1200"));
    EXPECT_FALSE(other.FileExists("0000ABCD"));
    EXPECT_FALSE(other.FileExists("11111111"));
}

TEST(Store, FindLocalBuildsSkipsDotFiles) {
    ScratchDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    for (uint32_t build : {1200u, 1300u}) {
        std::vector<uint8_t> bird = smallBird(build);
        ASSERT_EQ(device.WriteFile(std::to_string(build) + ".bird", bird.data(), bird.size()), aErrNone);
    }
    // A name of the kind a temporary file left by an interrupted write would have; like .settings
    // it starts with '.', and the listing skips it.
    touch(dir.file("0000ABCD/.1200.bird.tmp-left-by-a-crash"));

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::string> names{items[0].name, items[1].name};
    // The listing order is not fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1200.bird", "1300.bird"}));
    for (const UpdaterStoreItem& it : items) {
        EXPECT_EQ(it.kind, STORE_ITEM_FILE);
        EXPECT_EQ(it.parent, dir.file("0000ABCD"));
        // File items carry attributes in memory only; no .settings file is written for them.
        EXPECT_NE(it.attributes["CREATED_TIME"], nullptr) << "held in memory only";
        EXPECT_FALSE(exists(it.Path() + "/.settings"));
    }

    // An unknown device still returns true and neither clears nor extends the vector.
    std::vector<UpdaterStoreItem> none{UpdaterStoreItem()};
    EXPECT_TRUE(store.FindLocalBuilds(0x5555, none));
    EXPECT_EQ(none.size(), 1u) << "an unknown device leaves the list as it was";
}

TEST(Store, WriteAndReadBirdFiles) {
    ScratchDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    std::string path = dir.file("0000ABCD/1200.bird");

    // Null data is refused with aErrNotFound before any file is created.
    EXPECT_EQ(device.WriteFile("1200.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(exists(path));

    std::vector<uint8_t> first = smallBird(1200), second = smallBird(1201);
    ASSERT_EQ(device.WriteFile("1200.bird", first.data(), first.size()), aErrNone);
    // A second write replaces the first, so the build read back is 1201.
    ASSERT_EQ(device.WriteFile("1200.bird", second.data(), second.size()), aErrNone);
    BirdFile bird = device.ReadBirdFile("1200.bird");
    EXPECT_EQ(bird.GetBuild(), 1201u);
    EXPECT_EQ(bird.path, path);

    // Writing into a device whose directory was never created fails with aErrNotFound.
    UpdaterStoreItem gone(dir.path(), "FFFFFFFF", STORE_ITEM_DIRECTORY); // directory never made
    EXPECT_EQ(gone.WriteFile("1.bird", first.data(), first.size()), aErrNotFound);

    touch(dir.file("0000ABCD/bad.bird"), "BIRD\x01\x01 not a bird file");
    // A file with a wrong header and a missing file both give "Invalid bird" followed by the path.
    EXPECT_EQ(errorOf([&] { device.ReadBirdFile("bad.bird"); }), "Invalid bird " + dir.file("0000ABCD/bad.bird"));
    EXPECT_EQ(errorOf([&] { device.ReadBirdFile("none.bird"); }), "Invalid bird " + dir.file("0000ABCD/none.bird"));
    // This file gets past the check that refuses bad.bird and fails later, when its data is
    // loaded.
    touch(dir.file("0000ABCD/trunc.bird"), std::string("bird\x01\x01\x78", 7));
    EXPECT_EQ(errorOf([&] { device.ReadBirdFile("trunc.bird"); }), "Failed to load bird data");
}

TEST(Store, ItemsAreValues) {
    ScratchDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem a = store.AddDevice(0x1);
    a.attributes.Add("K", 1);
    // Copying an item copies its attributes: changing b leaves a's "K" at "1", while both still
    // save to the same file.
    UpdaterStoreItem b = a;
    b.attributes.Add("K", 2);
    EXPECT_STREQ(a.attributes["K"], "1");
    EXPECT_STREQ(b.attributes["K"], "2");
    EXPECT_EQ(b.attributes.Path(), a.attributes.Path());
    EXPECT_TRUE(b.attributes.IsModified());
}

// An entry of the store that is a symbolic link is never written through: whatever
// it points at lies outside the store.
TEST(Store, NothingIsWrittenThroughLinks) {
    ScratchDir dir;
    const std::string outside = dir.file("outside");
    ASSERT_TRUE(makeNode(outside, "directory"));
    ASSERT_TRUE(makeNode(outside + "/sub", "directory"));
    touch(outside + "/passwd", "outside file");
    UpdaterStore store(dir.file("store"));
    // The device directory is replaced by a link to a directory outside the store before the
    // device is added.
    ASSERT_EQ(::symlink(outside.c_str(), dir.file("store/0000ABCD").c_str()), 0);

    EXPECT_EQ(errorOf([&] { store.AddDevice(0xABCD); }),
              "UpdaterStore: " + dir.file("store/0000ABCD") + " is a symbolic link");
    UpdaterStoreItem linked;
    // Finding the device still works through the link, but its attributes report a problem, Save
    // fails and WriteFile returns aErrPermission.
    ASSERT_TRUE(store.FindDevice(0xABCD, linked));
    EXPECT_FALSE(linked.attributes.Problem().empty());
    EXPECT_FALSE(linked.attributes.Save());
    std::vector<uint8_t> bird = smallBird(1200);
    EXPECT_EQ(linked.WriteFile("1200.bird", bird.data(), bird.size()), aErrPermission);
    std::vector<UpdaterStoreItem> items;
    store.FindLocalBuilds(0xABCD, items);
    // The two entries of the outside directory are listed, and none of them can save attributes.
    EXPECT_EQ(items.size(), 2u) << "listing through the link is reading only";
    for (UpdaterStoreItem& item : items) EXPECT_FALSE(item.attributes.Save());
    EXPECT_EQ(nodeKind(outside + "/.settings"), "none");
    EXPECT_EQ(nodeKind(outside + "/sub/.settings"), "none");
    EXPECT_EQ(nodeKind(outside + "/1200.bird"), "none");

    // A link in place of a stored file is replaced by the file; its target is untouched.
    UpdaterStoreItem device = store.AddDevice(0x1234);
    ASSERT_EQ(::symlink((outside + "/passwd").c_str(), dir.file("store/00001234/1200.bird").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/passwd").c_str(), dir.file("store/00001234/.settings.new").c_str()), 0);
    // The link in place of the stored file is replaced by a regular file instead of being written
    // through. Save to an explicit path treats a link the same way.
    ASSERT_EQ(device.WriteFile("1200.bird", bird.data(), bird.size()), aErrNone);
    EXPECT_EQ(nodeKind(dir.file("store/00001234/1200.bird")), "file");
    device.attributes.Add("LATEST_DOWNLOAD", "1200.bird");
    EXPECT_TRUE(device.attributes.Save(dir.file("store/00001234/.settings.new")));
    EXPECT_EQ(nodeKind(dir.file("store/00001234/.settings.new")), "file");
    std::ifstream in(outside + "/passwd");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside file");
}

// A stored file that is there but cannot be read is never replaced; content that a
// check refuses never replaces anything; neither leaves a temporary file behind.
TEST(Store, WritesKeepUnreadableFilesAndRefusedContent) {
    ScratchDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    std::vector<uint8_t> bird = smallBird(1200);
    // For each node kind that is neither a regular file nor absent, WriteFile refuses with
    // aErrPermission and gives the reason in why, the node keeps its kind, and reading it as a
    // BIRD file fails.
    for (const std::string kind : {"directory", "socket", "fifo"}) {
        SCOPED_TRACE(kind);
        const std::string name = kind + ".bird";
        ASSERT_TRUE(makeNode(dir.file("0000ABCD/" + name), kind));
        std::string why;
        EXPECT_EQ(device.WriteFile(name, bird.data(), bird.size(), nullptr, &why), aErrPermission);
        EXPECT_THAT(why, HasSubstr(dir.file("0000ABCD/" + name) + " cannot be read"));
        EXPECT_EQ(nodeKind(dir.file("0000ABCD/" + name)), kind);
        EXPECT_EQ(errorOf([&] { device.ReadBirdFile(name); }), "Invalid bird " + dir.file("0000ABCD/" + name));
    }

    ASSERT_EQ(device.WriteFile("1200.bird", bird.data(), bird.size()), aErrNone);
    std::vector<uint8_t> other = smallBird(1300);
    std::string seen;
    // The check is given the temporary file before it replaces anything. It returns false here,
    // because the content is build 1300 and the check wants 1200, so the write is cancelled, the
    // temporary file is removed and 1200.bird keeps build 1200.
    EXPECT_EQ(device.WriteFile(
                  "1200.bird", other.data(), other.size(),
                  [&](const std::string& temporary) {
                      seen = temporary;
                      return BirdFile::VerifyFile(temporary) && BirdFile(temporary).GetBuild() == 1200;
                  },
                  nullptr),
              aErrCancel);
    EXPECT_THAT(seen, StartsWith(dir.file("0000ABCD/.1200.bird.tmp-")));
    EXPECT_EQ(nodeKind(seen), "none");
    EXPECT_EQ(device.ReadBirdFile("1200.bird").GetBuild(), 1200u);
}
