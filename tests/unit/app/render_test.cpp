/*
 * Checks the formatting helpers for device lists, build lists, fingerprints and tokens by calling
 * each with built values and comparing the lines a RecordingDisplay collects in infos. The
 * device() helper fixes module, router, version, build and name, so each case varies only type,
 * serial, model and error. The link type passed to _display_device_list picks the heading and
 * column header, while each row is laid out by its entry's own type and error. Text from outside
 * is expected escaped before it is cut to a column, and a cut never splits a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/ResultDisplay.h"
#include "recording_display.h"

namespace {

// An error of 0 yields a normal row, and any other value yields an error row in place of the
// columns after the serial. ipAddress is not set here, and the escape test expects such a TCP/IP
// row to show it as 0.0.0.0.
DeviceInfo device(uint32_t type, uint32_t serial, uint32_t model, int32_t error = 0) {
    DeviceInfo d;
    // The type is taken as a plain number so that case tables can hold it in a uint32_t field.
    d.spec.type = static_cast<linkType>(type);
    d.spec.serialNumber = serial;
    d.spec.module = 0x06;
    d.spec.router = 0x0A;
    d.spec.model = model;
    d.versionMajor = 2;
    d.versionMinor = 12;
    d.versionPatch = 1;
    d.buildNumber = 12345;
    d.deviceName = "bow sonar";
    d.error = error;
    return d;
}

} // namespace

// One USB list holds every kind of row: a USB row without an address, a TCP/IP row with its
// bracketed address, and error 25 shown as a different message for each entry type.
TEST(DeviceList, RowsFollowEachEntrysOwnLinkType) {
    DeviceInfo tcp = device(TCPIP, 0x40F5849A, 4);
    DeviceInfo busyTcp = device(TCPIP, 0x0BADF00D, 4, 25); // an error wins over the TCP/IP row
    const uint8_t address[4] = {192, 168, 7, 21};
    // The four bytes are copied in memory order, and the expected row prints them in that order as
    // 192.168.7.21.
    std::memcpy(&tcp.spec.ipAddress, address, 4);
    const std::vector<DeviceInfo> devices = {device(USB, 0x2181F0EE, 23), device(USB, 0x0000BEEF, 4, 25), tcp, busyTcp};

    RecordingDisplay usb;
    _display_device_list(usb, devices, USB);
    const std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
        "    2181F0EE  06       0A      VM-Sonar       2.12.1 (     12345)         bow sonar",
        "    0000BEEF  [Error (25): Is someone else connected to this device?]",
        "    40F5849A  06       0A      VM-Core        2.12.1 (     12345)        [192.168.7.21]     bow sonar",
        "    0BADF00D  [Error (25): Connection error]",
    };
    EXPECT_EQ(usb.infos, expected);
    // Error rows count as ordinary lines, so nothing reaches the error level.
    EXPECT_TRUE(usb.errors.empty());

    RecordingDisplay other;
    // For link type 0 the heading reads Unknown, and the header carries the [IP address] column
    // that the USB header lacks.
    _display_device_list(other, {devices[0]}, 0);
    ASSERT_EQ(other.infos.size(), 3u);
    EXPECT_EQ(other.infos[0], "Discovered Devices: (Unknown)");
    EXPECT_EQ(
        other.infos[1],
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
}

// Each case gives one entry whose type is also the list's link type. Error 25 reads as someone
// else connected on USB and as a connection error on TCP/IP, error 5 reads the same on both, and
// 99 falls through to Unknown error.
TEST(DeviceList, ErrorRowsTellWhatHappenedWhereTheCodeCan) {
    // On USB a device another program holds cannot be opened, which is a connection
    // error there; on TCP/IP a connection error is a refused or failed connect, and a
    // module that never answers is a time-out. Only "busy" means someone else anywhere.
    struct Case {
        uint32_t type;
        int32_t error;
        const char* row;
    } cases[] = {
        {USB, 25, "    0000E001  [Error (25): Is someone else connected to this device?]"},
        {USB, 5, "    0000E001  [Error (5): Is someone else connected to this device?]"},
        {TCPIP, 5, "    0000E001  [Error (5): Is someone else connected to this device?]"},
        {TCPIP, 25, "    0000E001  [Error (25): Connection error]"},
        {TCPIP, 18, "    0000E001  [Error (18): Timeout occurred]"},
        {USB, 18, "    0000E001  [Error (18): Timeout occurred]"},
        {TCPIP, 29, "    0000E001  [Error (29): Invalid option code]"},
        {TCPIP, 99, "    0000E001  [Error (99): Unknown error]"},
    };
    for (const Case& c : cases) {
        RecordingDisplay display;
        _display_device_list(display, {device(c.type, 0x0000E001, 4, c.error)}, c.type);
        // The heading and the column header come first, so the single device row is at index 2.
        ASSERT_EQ(display.infos.size(), 3u);
        EXPECT_EQ(display.infos[2], c.row);
    }
}

// An empty list gives only the heading and a not-found line, with no column header; 7 is not a
// known link type and gets the Unknown heading.
TEST(DeviceList, EmptyListAndHeadings) {
    struct Case {
        uint32_t linkType;
        const char* heading;
    };
    for (const Case& c : {Case{USB, "Discovered Devices: (USB)"}, Case{TCPIP, "Discovered Devices: (TCPIP)"},
                          Case{7, "Discovered Devices: (Unknown)"}}) {
        RecordingDisplay display;
        _display_device_list(display, {}, c.linkType);
        EXPECT_EQ(display.infos, (std::vector<std::string>{c.heading, "    No devices found."}));
    }
}

// Model 99 is shown as Unknown. The build number fills its ten-character field exactly, and the
// longer version pushes the name right rather than being cut.
TEST(DeviceList, WideFieldsAreNotCut) {
    DeviceInfo d = device(USB, 0xFFFFFFFF, 99);
    d.versionPatch = 300;
    d.buildNumber = 4294967295u;
    RecordingDisplay display;
    _display_device_list(display, {d}, USB);
    ASSERT_EQ(display.infos.size(), 3u);
    EXPECT_EQ(display.infos[2],
              "    FFFFFFFF  06       0A      Unknown        2.12.300 (4294967295)         bow sonar");
}

TEST(Builds, NewestVersionFirstColumnsCut) {
    // Numeric, not text, order of versions; both columns cut to 15 characters.
    const BuildList builds = {
        {"100", "2.9.0"}, {"200", "2.15.1"}, {"300", "2.10.0"}, {"12345678901234567890", "100.200.30000000"}};
    RecordingDisplay display;
    _display_builds(display, builds, 0x40F5849A);
    // Cutting to 15 turns the 20-digit build into 123456789012345 and the 16-character version
    // into 100.200.3000000. Both headers are padded to 15 and joined by a tab, and the first line
    // ends with its own line feed.
    const std::vector<std::string> expected = {
        "Build List for device [40F5849A]:\n", "Build          \tVersion        ", "123456789012345\t100.200.3000000",
        "200            \t2.15.1         ",    "300            \t2.10.0         ", "100            \t2.9.0          ",
    };
    EXPECT_EQ(display.infos, expected);
}

TEST(Builds, EmptyList) {
    RecordingDisplay display;
    _display_builds(display, {}, 0x0000ABCD);
    // With no builds only one line is written, and the serial is padded to eight hex digits.
    EXPECT_EQ(display.infos, std::vector<std::string>{"No builds found for device [0000ABCD]"});
}

TEST(Results, FingerprintAndToken) {
    RecordingDisplay display;
    Fingerprint f;
    f.words[0] = 0x1;
    f.words[1] = 0xDEADBEEF;
    f.words[2] = 0xABC;
    f.words[3] = 0xFFFFFFFF;
    _display_fingerprint(display, f);
    _display_jwt(display, "aaa.bbb.ccc");
    _display_jwt(display, "");
    // Each word prints as eight uppercase hex digits with leading zeros, and tokens print
    // unchanged, so an empty token still adds an empty line.
    EXPECT_EQ(display.infos, (std::vector<std::string>{"[ 00000001 DEADBEEF 00000ABC FFFFFFFF ]", "aaa.bbb.ccc", ""}));
}

// Names, versions and tokens come from modules and the update server: a control byte in
// them is shown as an escape and cannot start a line or a terminal sequence of its own.
TEST(OutsideText, EscapedInRowsBuildListsAndTokens) {
    // Only the name is escaped: each control byte becomes \xNN, while the serial, module, router,
    // model and version columns keep their layout.
    DeviceInfo usb = device(USB, 0x2181F0EE, 23);
    usb.deviceName = "\x1b]0;owned\x07\x1b[2J";
    DeviceInfo tcp = device(TCPIP, 0x40F5849A, 4);
    tcp.deviceName = "two\nlines";
    RecordingDisplay rows;
    _display_device_list(rows, {usb, tcp}, USB);
    ASSERT_EQ(rows.infos.size(), 4u);
    EXPECT_EQ(rows.infos[2],
              "    2181F0EE  06       0A      VM-Sonar       2.12.1 (     12345)         \\x1b]0;owned\\x07\\x1b[2J");
    EXPECT_EQ(
        rows.infos[3],
        "    40F5849A  06       0A      VM-Core        2.12.1 (     12345)        [0.0.0.0]          two\\x0alines");

    // Escaped first, then cut to the column; a character is never split.
    const std::string euros = "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"; // 12 bytes
    const BuildList builds = {{"1\x1b[2J", "2.1.0\x07"}, {"77", "ab" + euros + "\xe2\x82\xac\xe2\x82\xac"}};
    RecordingDisplay list;
    _display_builds(list, builds, 0x40F5849A);
    // Worked cut: the second version is ab plus six euro signs, 20 bytes. Two plus four euros make
    // 14 bytes, and a fifth would reach 17, so 14 bytes are kept and one space pads the field to
    // 15.
    ASSERT_EQ(list.infos.size(), 4u);
    EXPECT_EQ(list.infos[2], "1\\x1b[2J       \t2.1.0\\x07      ");
    EXPECT_EQ(list.infos[3], "77             \tab" + euros + " "); // the fifth euro would be split

    RecordingDisplay token;
    // The escape and the trailing line feed inside the token both come out as \x escapes on a
    // single line.
    _display_jwt(token, "aaa.bbb\x1b[8m.ccc\n");
    EXPECT_EQ(token.infos, std::vector<std::string>{"aaa.bbb\\x1b[8m.ccc\\x0a"});
}
