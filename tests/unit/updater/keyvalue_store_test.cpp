// The attributes file: lenient reading, strict writing, typed access and saving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tests/unit/updater/bird_test_support.h"
#include "updater/KeyValueStore.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Map = std::map<std::string, std::string>;

namespace {

// The temporary stream is destroyed at the end of the statement, which closes the file before the
// store reads it; binary mode writes "\r\n" as given.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as it is on disk.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The key and value are trimmed of spaces, only a '#' in the first column starts a comment, and
// the first '=' splits the line. A line of 2046 characters plus its newline is the longest that is
// kept; one character more and the whole line is dropped while reading goes on with the next line.
TEST(KeyValueRead, ParsesLeniently) {
    const std::string longValue(5000, 'x');
    struct Case {
        const char* name;
        std::string text;
        Map expected;
    } cases[] = {
        {"spaces around key and value", "  COUNT  =   1234  \n", {{"COUNT", "1234"}}},
        {"comment", "#C=1\nD=2\n", {{"D", "2"}}},
        {"indented number sign is a key", " #C=1\n", {{"#C", "1"}}},
        {"empty value", "A=\n", {{"A", ""}}},
        {"value holding '='", "URL=x=y\n", {{"URL", "x=y"}}},
        {"repeated key keeps the last", "K=1\nK=2\n", {{"K", "2"}}},
        {"short lines skipped", "a\n\nB=1\n", {{"B", "1"}}},
        {"no '=' gives an empty value", "NOEQ value\n", {{"NOEQ value", ""}}},
        {"empty key skipped", "=v\nE=1\n", {{"E", "1"}}},
        {"CRLF", "K=v\r\n", {{"K", "v"}}},
        {"last line without newline", "A=1\nZ=9", {{"A", "1"}, {"Z", "9"}}},
        {"overlong line skipped, later lines kept", "A=1\nB=" + longValue + "\nC=3\n", {{"A", "1"}, {"C", "3"}}},
        {"overlong line exactly one past the buffer",
         "A=1\nB=" + std::string(2045, 'y') + "\nC=3\n",
         {{"A", "1"}, {"C", "3"}}},
        {"longest line that fits",
         "B=" + std::string(2044, 'y') + "\nC=3\n",
         {{"B", std::string(2044, 'y')}, {"C", "3"}}},
        {"overlong last line", "A=1\nB=" + longValue, {{"A", "1"}}},
    };
    // Each case rewrites the same path and loads a fresh store, which must come back unmodified
    // and remember the path.
    ScratchDir dir;
    for (const Case& c : cases) {
        std::string p = dir.file("kv");
        writeText(p, c.text);
        KeyValueStore kv(p.c_str());
        EXPECT_EQ(kv.Entries(), c.expected) << c.name;
        EXPECT_FALSE(kv.IsModified()) << c.name;
        EXPECT_EQ(kv.Path(), p) << c.name;
    }
}

TEST(KeyValueRead, OverlongLineSurvivesASave) {
    ScratchDir dir;
    std::string p = dir.file("kv");
    writeText(p, "A=1\nB=" + std::string(3000, 'x') + "\nLATEST_DOWNLOAD=1200.bird\n");
    KeyValueStore kv(p.c_str());
    // The overlong B line was dropped on load, so this save leaves it out, while the lines after
    // it, LATEST_DOWNLOAD among them, survive.
    kv.Add("A", 2);
    kv.Save();
    KeyValueStore again(p.c_str());
    EXPECT_STREQ(again["LATEST_DOWNLOAD"], "1200.bird");
    EXPECT_STREQ(again["A"], "2");
}

TEST(KeyValueAccess, TypedGetters) {
    ScratchDir dir;
    std::string p = dir.file("kv");
    // The values cover a number followed by text, a negative, hex with and without 0x, zero and
    // nonzero flags, a fraction, an empty value and plain text.
    writeText(p, "I=42abc\nN=-7\nH=0xFFFFFFFF\nh=ff\nB0=0\nB2=2\nD=1.5\nE=\nT=text\n");
    KeyValueStore kv(p.c_str());
    // GetInt reads the leading number and ignores the rest.
    EXPECT_EQ(kv.GetInt("I", 5), 42);
    EXPECT_EQ(kv.GetInt("N", 5), -7);
    EXPECT_EQ(kv.GetInt("E", 5), 5);
    EXPECT_EQ(kv.GetHex("H", 1), 0xFFFFFFFFu);
    EXPECT_EQ(kv.GetHex("h", 1), 0xFFu);
    EXPECT_EQ(kv.GetHex("E", 7), 7u);
    EXPECT_FALSE(kv.GetBOOL("B0", true));
    EXPECT_TRUE(kv.GetBOOL("B2", false));
    // An empty value gives the default for every typed getter; GetString is the exception,
    // returning the stored empty text and giving its default only for an absent key.
    EXPECT_TRUE(kv.GetBOOL("E", true));
    EXPECT_DOUBLE_EQ(kv.GetDouble("D", 0), 1.5);
    EXPECT_DOUBLE_EQ(kv.GetDouble("E", 2.5), 2.5);
    EXPECT_EQ(kv.GetString("E", "dflt"), "");
    EXPECT_EQ(kv.GetString("T"), "text");
    EXPECT_EQ(kv.GetString("ABSENT", "dflt"), "dflt");
    EXPECT_EQ(kv.GetString("ABSENT"), "");
    // operator[] gives nullptr only for a key that is not in the store at all.
    EXPECT_EQ(kv["ABSENT"], nullptr);
    EXPECT_FALSE(kv.IsModified());

    // A typed read of an absent key leaves an empty entry that the next save writes.
    EXPECT_EQ(kv.GetInt("LATEST_TRANSFER", 9), 9);
    EXPECT_STREQ(kv["LATEST_TRANSFER"], "");
    EXPECT_FALSE(kv.IsModified());
    kv.Save();
    EXPECT_THAT(readText(p), HasSubstr("\nLATEST_TRANSFER=\n"));
    EXPECT_THAT(readText(p), ::testing::Not(HasSubstr("UPDATED_TIME")));
}

// Each case first saves, which clears the modified flag, so each one shows on its own whether an
// Add marks the store: only a change of the stored text does. Hex values are stored as 0x and
// eight uppercase digits, doubles with six decimals.
TEST(KeyValueAccess, AddFormatsAndModifiedFlag) {
    ScratchDir dir;
    KeyValueStore kv;
    struct Case {
        const char* name;
        std::function<void()> add;
        const char* key;
        const char* stored;
        bool modifies;
    } cases[] = {
        {"hex", [&] { kv.AddHex("X", 255); }, "X", "0x000000FF", true},
        {"hex top", [&] { kv.AddHex("Y", 0xFFFFFFFFu); }, "Y", "0xFFFFFFFF", true},
        {"double", [&] { kv.Add("D", 1.5); }, "D", "1.500000", true},
        {"negative int", [&] { kv.Add("I", -3); }, "I", "-3", true},
        {"same int again", [&] { kv.Add("I", -3); }, "I", "-3", false},
        {"same text as the int", [&] { kv.Add("I", "-3"); }, "I", "-3", false},
        {"empty text to an absent key", [&] { kv.Add("EMPTY", ""); }, "EMPTY", "", false},
        {"string", [&] { kv.Add("S", std::string("a b")); }, "S", "a b", true},
    };
    for (const Case& c : cases) {
        kv.Save(dir.file("kv").c_str());
        ASSERT_FALSE(kv.IsModified()) << c.name;
        c.add();
        EXPECT_STREQ(kv[c.key], c.stored) << c.name;
        EXPECT_EQ(kv.IsModified(), c.modifies) << c.name;
    }

    KeyValueStore a, b;
    a.Save(dir.file("a").c_str());
    EXPECT_FALSE(a.IsModified());
    // Merging marks the store only when it brings a change; Clear marks it even on an empty store.
    a.Add(b);
    EXPECT_FALSE(a.IsModified()) << "merging an empty store changes nothing";
    b.Add("K", 1);
    a.Add(b);
    EXPECT_TRUE(a.IsModified());
    EXPECT_STREQ(a["K"], "1");
    a.Save();
    a.Clear();
    EXPECT_TRUE(a.IsModified());
    EXPECT_TRUE(a.Entries().empty());
}

TEST(KeyValueFile, FreshLoadCreatesTwoLines) {
    ScratchDir dir;
    std::string p = dir.file(".settings");
    LogCapture log(Log::DEBUG_Attributes);
    KeyValueStore kv(p.c_str());
    // Loading a missing file logs errno 2 and creates the file holding only the two time stamps.
    EXPECT_THAT(log.text(), HasSubstr("Attibutes: Error - cannot open attributes file: '" + p + "' (2)\n"));
    std::string text = readText(p);
    EXPECT_THAT(text, MatchesRegex("CREATED_TIME=[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "[0-9]{4}\nUPDATED_TIME=.{24}\n"));
    // "CREATED_TIME=" is 13 characters and the stamp 24, so the UPDATED_TIME stamp begins at 13 +
    // 24 + 1 + 13 = 51.
    std::string created = text.substr(13, 24), updated = text.substr(13 + 24 + 1 + 13, 24);
    EXPECT_EQ(created, updated);
    EXPECT_FALSE(kv.IsModified());
    EXPECT_EQ(kv.Entries().size(), 2u);
}

TEST(KeyValueFile, SaveWritesSortedLinesAndStampsOnlyChanges) {
    ScratchDir dir;
    std::string p = dir.file("kv");
    writeText(p, "# comment\n  b = 2\na=1\n");
    KeyValueStore kv(p.c_str());
    // Saving an unchanged store rewrites it sorted, with the comment and the spaces gone and no
    // UPDATED_TIME.
    kv.Save();
    EXPECT_EQ(readText(p), "a=1\nb=2\n");

    kv.Add("c", "x=y");
    // After a change the save adds UPDATED_TIME, which sorts before the lowercase keys.
    kv.Save();
    std::string text = readText(p);
    EXPECT_THAT(text, MatchesRegex("UPDATED_TIME=.{24}\na=1\nb=2\nc=x=y\n"));
    EXPECT_FALSE(kv.IsModified());

    // Saving to another path remembers it.
    std::string other = dir.file("other");
    // Saving to another path makes it the store's path, so a later Save() without a path goes
    // there.
    kv.Save(other.c_str());
    EXPECT_EQ(kv.Path(), other);
    EXPECT_EQ(readText(other), text);
}

// The kept entries must read back exactly; each refused entry is left out of the file and logged.
TEST(KeyValueFile, WhatIsSavedReadsBackTheSame) {
    // Entries that fit the line format come back exactly; a key that begins with
    // '#' is written indented so that it does not read as a comment.
    const Map kept = {
        {"a", ""},        {"#", ""},       {"#k", "v"},      {"##", "#"},
        {"b", "x=y"},     {"c", "in ner"}, {"d", "tab\tin"}, {"e", std::string(2044, 'y')},
        {"f\rg", "v\rw"},
    };
    // Entries no line can carry: they would read back altered or as another entry.
    const Map refused = {
        {"", "v"},       {" lead", "v"},   {"trail ", "v"},         {"k=q", "v"},   {"nl\nkey", "v"},
        {"v1", " lead"}, {"v2", "trail "}, {"v3", "x\nINJECTED=1"}, {"v4", "cr\r"},
    };
    ScratchDir dir;
    std::string p = dir.file("kv");
    writeText(p, "");
    KeyValueStore kv(p.c_str());
    for (const auto& [k, v] : kept) kv.Add(k, v);
    for (const auto& [k, v] : refused) kv.Add(k, v);
    // The capture starts after the entries are added, so it holds only what the save logged.
    LogCapture log(Log::DEBUG_Attributes);
    kv.Save();
    EXPECT_FALSE(kv.IsModified());
    EXPECT_THAT(readText(p), HasSubstr("\n #k=v\n"));
    EXPECT_THAT(log.text(), HasSubstr("Attibutes: entry 'k=q' cannot be stored in '" + p + "', left out\n"));

    KeyValueStore again(p.c_str());
    Map expected = kept;
    // The store was modified, so the save added UPDATED_TIME, which the reread store must hold as
    // well.
    expected["UPDATED_TIME"] = kv.GetString("UPDATED_TIME");
    EXPECT_EQ(again.Entries(), expected);

    // A file written before keys were indented still reads as it always did.
    writeText(p, "#k=old comment\n #k=v\na=\n");
    // The "#k" line in the first column is still a comment; the indented one supplies the key.
    KeyValueStore old(p.c_str());
    EXPECT_EQ(old.Entries(), (Map{{"#k", "v"}, {"a", ""}}));
}

TEST(KeyValueFile, FailedSaveKeepsTheOldFileAndTheFlag) {
    ScratchDir dir;
    std::string p = dir.file("kv");
    writeText(p, "A=1\n");
    KeyValueStore kv(p.c_str());
    kv.Add("A", 2);
    LogCapture log(Log::DEBUG_Attributes);
    std::string missing = dir.file("no/such/kv");
    // The directory does not exist, so opening fails with errno 2; the store stays modified and
    // the file at its own path keeps its old text.
    kv.Save(missing.c_str());
    EXPECT_THAT(log.text(),
                HasSubstr("Attibutes: Error - cannot open attributes file for writting: '" + missing + "' (2)\n"));
    EXPECT_TRUE(kv.IsModified());
    EXPECT_EQ(readText(p), "A=1\n");
}

TEST(KeyValueFile, SaveWithoutAnyPathUsesTheDefaultName) {
    // The store writes its default name relative to the working directory at save time, so the
    // test works inside the scratch directory and returns to cwd before checking the file.
    ScratchDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log(Log::DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("K", "v");
    kv.Save();
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_THAT(log.text(), HasSubstr("Attibutes: no filename given for attributes, using default:[.settings]\n"));
    EXPECT_EQ(kv.Path(), ".settings");
    EXPECT_THAT(readText(dir.file(".settings")), HasSubstr("K=v\n"));
}

// A file that is there but cannot be read may hold a device's whole history: it is
// never replaced, and the store says why it cannot be saved. Only a missing file is
// created (FreshLoadCreatesTwoLines).
TEST(KeyValueFile, UnreadableFileIsKeptAndNeverSaved) {
    ScratchDir dir;
    // Each node exists but cannot be read as a file: loading it records a Problem, both forms of
    // Save refuse, and the node is still of the same kind afterwards.
    for (const std::string kind : {"directory", "socket", "fifo"}) {
        SCOPED_TRACE(kind);
        const std::string p = dir.file("kv-" + kind);
        ASSERT_TRUE(makeNode(p, kind));
        KeyValueStore kv(p.c_str()); // a pipe must not block here
        EXPECT_FALSE(kv.Problem().empty());
        kv.Add("LATEST_TRANSFER", "1200.bird");
        EXPECT_FALSE(kv.Save());
        EXPECT_FALSE(kv.Save(p));
        EXPECT_EQ(nodeKind(p), kind);
    }

    // Reading that fails part-way (memory the kernel cannot read gives EIO): the
    // entries after the failure are unknown, so nothing may be saved over them.
    KeyValueStore mem("/proc/self/mem");
    // Problem holds the text of the error that stopped the reading.
    EXPECT_EQ(mem.Problem(), std::strerror(EIO));
    EXPECT_FALSE(mem.Save());

    // A good load afterwards makes the store usable again.
    const std::string good = dir.file("good");
    writeText(good, "A=1\n");
    // The load from the socket fails, then Load(good) clears the Problem and makes good the
    // store's path, so the Save afterwards succeeds and writes there.
    KeyValueStore kv(dir.file("kv-socket").c_str());
    kv.Load(good);
    EXPECT_EQ(kv.Problem(), "");
    kv.Add("A", 2);
    EXPECT_TRUE(kv.Save());
    EXPECT_THAT(readText(good), HasSubstr("A=2\n"));
}
