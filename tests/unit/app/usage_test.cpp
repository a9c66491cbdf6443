#include <gtest/gtest.h>

#include <string>

#include "app/Usage.h"
#include "build_config.h"
#include "recording_display.h"

namespace {

// The short usage, expected for all four flag combinations, with a blank line before and after.
const std::string kBlock1 = "\n"
                            "Application Usage:\n"
                            "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
                            "    [-d serial_num]\n"
                            "    [-t transport] [-r router_serial]\n"
                            "    [-s serial_port] [-o baud_rate]\n"
                            "\n"
                            "  Velmarine Update and Maintenance Application\n"
                            "    -H -h or --help for full usage information.\n"
                            "\n";

// Parameters and commands, added whenever the second flag is true, directly after kBlock1. Odd
// spots such as the -J line, which ends after its dash, are part of the expected bytes.
const std::string kBlock2 = "  Parameters to commands:\n"
                            "     -i <corvane_directory>   - The Corvane directory used for storage of \n"
                            "                                firmware files. [Default: ~/.corvane ].\n"
                            "     -b <build number>        - Build version of the firmware to transfer.\n"
                            "                                [Default: latest version available].\n"
                            "     -d <device>              - Device serial number of the device to access.\n"
                            "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
                            "     -f <bird file>           - Firmware file to be transferred to device.\n"
                            "     -r <router serial>       - indirect connection through router device\n"
                            "     -s <serial port>         - name of serial port to use for recovery\n"
                            "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
                            "                                19200, 38400, 57600, 115200, 230400)\n"
                            "  Commands:\n"
                            "     -B                       - list the Builds available for given device.\n"
                            "\n"
                            "     -L                       - list the local Builds available for given device.\n"
                            "\n"
                            "     -D                       - Discover devices that are currently connected.\n"
                            "\n"
                            "     -G                       - Get build file from the Corvane server and\n"
                            "                                store on local machine for download to device.\n"
                            "                                Must specify a specific device [\"-d\" option].\n"
                            "                                Default is to obtain the latest build for the\n"
                            "                                given device, override with \"-b\" option.\n"
                            "\n"
                            "     -U                       - Update the firmware on device specified.\n"
                            "                                Must specify a specific device [\"-d\" option].\n"
                            "                                Default is to download the latest build for the\n"
                            "                                given device, override with \"-b\" option or\n"
                            "                                specify specific BIRD file using \"-f\" option.\n"
                            "     -J                       - \n"
                            "     -H or -h                 - Display extended usage information.\n"
                            "\n";

// The -u default names the built-in server; the test build uses the project default.
const std::string kBlock3 = "  Extended Parameters:\n"
                            "     -e                       - echoing of bytes enabled during recovery.\n"
                            "\n"
                            "     -m                       - Attemps to use UEIBytes for faster loading\n"
                            "     -l 'log message'         - message to place in device history log\n"
                            "     -k <filename>            - log messages written into given filename\n"
                            "                                Default:[APP.log]\n"
                            "     -u <host:port>           - The hostname and port of the update server\n"
                            "                                Default: updates.velmarine.example:80\n"
                            "  Extended Commands:\n"
                            "     -I                       - View stored device information.\n"
                            "                                Must either use DISCOVER command [\"-D\"] or\n"
                            "                                specify a specific device [\"-d\" option].\n"
                            "\n"
                            "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
                            "                                This option should only be used when authorized by\n"
                            "                                Corvane development engineers.\n"
                            "\n"
                            "     -N                       - Get fingerprint from a device, requires -s\n"
                            "\n"
                            "     -X <BIT_MASK>            - Bitmask for Logging\n"
                            "                                DEBUG_Updater       0x00000001\n"
                            "                                DEBUG_History       0x00000002\n"
                            "                                DEBUG_Attributes    0x00000004\n"
                            "                                DEBUG_BirdFile      0x00000008\n"
                            "                                DEBUG_Network       0x00000010\n"
                            "                                DEBUG_ServerComm    0x00000020\n"
                            "\n"
                            "                                DEBUG_Network       0x00000100\n"
                            "                                DEBUG_Network_SR    0x00000200\n"
                            "                                DEBUG_Network_FIRM  0x00000400\n"
                            "\n"
                            "                                DEBUG_NXPSerial     0x00001000\n"
                            "                                DEBUG_NXPSerial_E   0x00002000\n"
                            "                                DEBUG_NXPSerial_SR  0x00004000\n"
                            "\n"
                            "                                DEBUG_APP           0x00010000\n"
                            "\n"
                            "                                DEBUG_iMXSerial     0x10000000\n"
                            "\n"
                            "     -C                       - Check the given BIRDFILE\n"
                            "\n";

// Sample commands, always the last block, following kBlock3 when it is present and kBlock2
// otherwise.
const std::string kBlock4 =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface\n"
    "                               in communicating with the device to install the latest firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Velmarine network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

} // namespace

TEST(Usage, BlocksByteForByte) {
    // kBlock3's -u default is derived from this build setting, so a different server URL stops the
    // test with this message instead of a confusing text mismatch.
    ASSERT_STREQ(UPDATER_DEFAULT_SERVER_URL, "http://updates.velmarine.example/cgi/u")
        << "the -u golden line assumes the default server URL";
    EXPECT_EQ(_usage_text(false, false), kBlock1);
    EXPECT_EQ(_usage_text(true, false), kBlock1); // -X alone adds nothing without help
    // With only the second flag, kBlock3 is skipped and the samples follow the parameters
    // directly; kBlock3 appears only when both flags are true.
    EXPECT_EQ(_usage_text(false, true), kBlock1 + kBlock2 + kBlock4);
    EXPECT_EQ(_usage_text(true, true), kBlock1 + kBlock2 + kBlock3 + kBlock4);
}

TEST(Usage, WrittenToStandardErrorOnly) {
    // Both streams are captured before the call so that any stray output on standard output is
    // seen. Reading each captured stream ends its capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    _display_usage(false, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kBlock1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Usage, ServerHostAndPort) {
    // Worked cases: a plain http URL gets port 80, an explicit port is kept as written, https gets
    // 443, and text with no scheme is taken as a bare host on port 80. In each case the path is
    // dropped.
    EXPECT_EQ(_server_host_port("http://updates.velmarine.example/cgi/u"), "updates.velmarine.example:80");
    EXPECT_EQ(_server_host_port("http://127.0.0.1:8080/cgi/u"), "127.0.0.1:8080");
    EXPECT_EQ(_server_host_port("https://host.example/cgi/u"), "host.example:443");
    EXPECT_EQ(_server_host_port("host.example"), "host.example:80");
}

TEST(Usage, VersionAndCopyrightLines) {
    RecordingDisplay display;
    _display_app_version(display);
    _display_copyright(display);
    ASSERT_EQ(display.infos.size(), 2u);
    // The version is fixed by the build, and the date is taken from the build configuration, so
    // the line can be matched exactly.
    EXPECT_EQ(display.infos[0], std::string("Updater (Version: 2.12.1 ") + UPDATER_BUILD_DATE + ")");
    EXPECT_NE(display.infos[1].find("Corvane"), std::string::npos);
    EXPECT_TRUE(display.errors.empty());
}
