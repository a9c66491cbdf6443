// The --json document: string escaping of hostile text, and the fields each listing
// puts into the document.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/JsonOutput.h"
#include "lib/base/aError.h"

namespace {

// Every byte must lie between space and tilde, so control bytes, DEL and each byte of a multibyte
// sequence all fail.
bool printable_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Builds a direct TCP/IP module with a fixed model, addresses, version and build. The expected
// documents below show model 19 reported with the modelName VM-Temp-4.
DeviceInfo tcp_device(uint32_t serial, const char* ip, std::string name) {
    DeviceInfo d;
    d.spec.type = TCPIP;
    d.spec.serialNumber = serial;
    d.spec.routerSerialNumber = serial; // discovery names a direct module its own router
    d.spec.model = 19;
    d.spec.module = 6;
    d.spec.router = 6;
    ::inet_pton(AF_INET, ip, &d.spec.ipAddress);
    d.versionMajor = 2;
    d.versionMinor = 10;
    d.versionPatch = 4;
    d.buildNumber = 1001;
    d.deviceName = std::move(name);
    return d;
}

} // namespace

// Names come from modules and versions from servers: whatever their bytes, the literal
// is printable ASCII, parses back, and gives back every well-formed character.
TEST(JsonText, HostileStrings) {
    struct Case {
        std::string label;
        std::string input;
        std::string literal;
        std::string parsed; // what a JSON reader gets back
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "Bench supply", R"("Bench supply")", "Bench supply"},
        {"quote", "say \"hi\"", R"("say \"hi\"")", "say \"hi\""},
        {"backslash", "C:\\x\\", R"("C:\\x\\")", "C:\\x\\"},
        {"line layout", "a\nb\r\tc", R"("a\nb\r\tc")", "a\nb\r\tc"},
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", R"("\u001b]0;owned\u0007\u001b[2J")", "\x1b]0;owned\x07\x1b[2J"},
        {"embedded nul", std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
        {"DEL", "x\x7f", R"("x\u007f")", "x\x7f"},
        {"C1 CSI",
         "\xC2\x9B"
         "31m",
         R"("\u009b31m")",
         "\xC2\x9B"
         "31m"},
        {"two-byte UTF-8", "caf\xC3\xA9", R"("caf\u00e9")", "caf\xC3\xA9"},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"stray byte", "red\xff", R"("red\ufffd")", "red" + fffd},
        {"cut short", "ab\xC3", R"("ab\ufffd")", "ab" + fffd},
        {"lone continuation", "\x80x", R"("\ufffdx")", fffd + "x"},
        {"empty", "", R"("")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case checks the exact literal, that it is printable ASCII, and that parsing it
        // gives back the parsed text.
        const std::string literal = JsonText(c.input);
        EXPECT_EQ(literal, c.literal);
        EXPECT_TRUE(printable_ascii(literal)) << literal;
        JsonDocument back = JsonDocument::parse(literal);
        ASSERT_TRUE(back.is_string());
        EXPECT_EQ(back.get<std::string>(), c.parsed);
    }
    // Forms that are not UTF-8 at all (overlong, surrogate, past U+10FFFF) never pass through.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"}) {
        const std::string literal = JsonText(bad);
        EXPECT_TRUE(printable_ascii(literal)) << literal;
        const std::string back = JsonDocument::parse(literal).get<std::string>();
        // Together these two checks require at least one replacement character and nothing else,
        // leaving open how many each form yields.
        EXPECT_NE(back.find(fffd), std::string::npos) << literal;
        EXPECT_EQ(back.find_first_not_of(fffd), std::string::npos) << literal;
    }
}

TEST(JsonOutput, DeviceListFields) {
    DeviceInfo usb;
    usb.spec.type = USB;
    usb.spec.serialNumber = 0x0000F00D;
    usb.spec.model = 4;
    usb.spec.module = 2;
    usb.spec.router = 2;
    usb.versionMajor = 2;
    usb.versionMinor = 12;
    usb.versionPatch = 300;
    // A build past the 32-bit signed range still appears as the number 4000000000 in the expected
    // document.
    usb.buildNumber = 4000000000u;
    DeviceInfo silent = tcp_device(0x0000517E, "10.0.0.9", "");
    // An entry with an error keeps only serial, link type, model, model name, ip where it has one,
    // and the error code and text; here aErrTimeout shows as 18.
    silent.error = aErrTimeout;
    DeviceInfo held = usb;
    held.spec.serialNumber = 0xB5;
    held.error = aErrConnection;
    // The first name mixes a quote, a control sequence and a stray byte; the expected name shows
    // each escaped or replaced.
    const std::vector<DeviceInfo> devices = {tcp_device(0x40F5849A, "192.168.7.21", "Bench \"A\"\x1b[2J\xff"), silent,
                                             usb, held};

    JsonDocument doc = JsonDocument::object();
    _json_device_list(doc, devices, TCPIP, 0);
    // Serials print as eight upper-case hex digits, so 0xB5 becomes 000000B5, and versions join
    // their three parts with dots.
    const JsonDocument expected = JsonDocument::parse(R"({
      "linkType": "TCPIP",
      "devices": [
        {"serial": "40F5849A", "linkType": "TCPIP", "model": 19, "modelName": "VM-Temp-4", "ip": "192.168.7.21",
         "moduleAddress": 6, "routerAddress": 6, "version": "2.10.4", "build": 1001,
         "name": "Bench \"A\"\u001b[2J\ufffd"},
        {"serial": "0000517E", "linkType": "TCPIP", "model": 19, "modelName": "VM-Temp-4", "ip": "10.0.0.9",
         "error": 18, "errorText": "Timeout occurred"},
        {"serial": "0000F00D", "linkType": "USB", "model": 4, "modelName": "VM-Core",
         "moduleAddress": 2, "routerAddress": 2, "version": "2.12.300", "build": 4000000000, "name": ""},
        {"serial": "000000B5", "linkType": "USB", "model": 4, "modelName": "VM-Core",
         "error": 25, "errorText": "Is someone else connected to this device?"}
      ]})");
    // Compared as written and read back, as a consumer sees it.
    EXPECT_EQ(JsonDocument::parse(JsonDocumentText(doc)), expected) << JsonDocumentText(doc);

    // A router listing names the router; a search over every link type has no type.
    DeviceInfo behind = tcp_device(0x1B0B0010, "10.0.0.9", "");
    // The router serial now differs from the serial, and the entry gains routerSerial; the entries
    // above, whose router serial equals their own serial, have none.
    behind.spec.routerSerialNumber = 0x52A0C0DE;
    behind.spec.module = 0x10;
    behind.spec.router = 4;
    doc = JsonDocument::object();
    // Link type 0 leaves linkType null, and a non-zero router adds the top-level router key.
    _json_device_list(doc, {behind}, 0, 0x52A0C0DE);
    EXPECT_TRUE(doc["linkType"].is_null());
    EXPECT_EQ(doc["router"], "52A0C0DE");
    EXPECT_EQ(doc["devices"][0]["routerSerial"], "52A0C0DE");
    EXPECT_EQ(doc["devices"][0]["moduleAddress"], 0x10);
    EXPECT_EQ(doc["devices"][0]["routerAddress"], 4);

    doc = JsonDocument::object();
    _json_device_list(doc, {}, USB, 0);
    // An empty list still writes the devices key. The exact text shows two-space indentation, with
    // linkType before devices.
    EXPECT_EQ(JsonDocumentText(doc), "{\n  \"linkType\": \"USB\",\n  \"devices\": []\n}");
}

TEST(JsonOutput, BuildsNewestFirstWithNumbersWhereTheyAreNumbers) {
    // Keys as a server may send them: numbers, a number past 32 bits and a name.
    const BuildList builds = {{"100", "2.9.0"}, {"200", "2.15.1"}, {"4294967296", "1.0.0"}, {"beta", "2.16.0"}};
    JsonDocument doc = JsonDocument::object();
    // The expected order sorts by version, comparing each part as a number: 2.15.1 comes before
    // 2.9.0, although as text it sorts lower.
    _json_builds(doc, builds, 0x40F5849A);
    // Build keys that fit in 32 bits become numbers; 4294967296, one past the 32-bit maximum, and
    // beta stay strings.
    const JsonDocument expected = JsonDocument::parse(R"({
      "serial": "40F5849A",
      "builds": [
        {"build": "beta", "version": "2.16.0"},
        {"build": 200, "version": "2.15.1"},
        {"build": 100, "version": "2.9.0"},
        {"build": "4294967296", "version": "1.0.0"}
      ]})");
    EXPECT_EQ(JsonDocument::parse(JsonDocumentText(doc)), expected) << JsonDocumentText(doc);

    // A stored file without a readable version, and a device with nothing at all.
    doc = JsonDocument::object();
    // An empty version is kept as an empty string, and the build 300 still becomes a number.
    _json_builds(doc, {{"300", ""}}, 0xAB);
    EXPECT_EQ(doc, JsonDocument::parse(R"({"serial": "000000AB", "builds": [{"build": 300, "version": ""}]})"));
    doc = JsonDocument::object();
    // With no builds the array is empty, and the serial is still padded to eight digits.
    _json_builds(doc, {}, 0xAB);
    EXPECT_EQ(doc, JsonDocument::parse(R"({"serial": "000000AB", "builds": []})"));
}
