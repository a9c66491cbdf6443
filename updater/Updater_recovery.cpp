// Recovery through a chip's boot ROM: reading its fingerprint and, for LPC modules,
// writing the firmware straight into flash over the ISP protocol; i.MX modules get a
// recovery loader in RAM, which then takes the firmware like a running module.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <memory>
#include <thread>

#include "updater/ui/Log.h"
#include "lib/object/Module.h"
#include "lib/object/SystemClass.h"
#include "lib/unix/Velmarine-C.h"
#include "lib/unix/aInterrupt.h"
#include "lib/unix/aTime.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "updater/AccessAdvice.h"
#include "updater/BirdFile.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"
#include "updater/Updater_discover.h"
#include "updater/Updater_update.h"

using Corvane::Velmarine::Module;
using Corvane::Velmarine::SystemClass;

namespace {

// The rate the fingerprint probe synchronises the chip at, whatever -o says.
constexpr uint32_t PROBE_BAUD_RATE = 115200;
// The serial number a module reports before it has one of its own; the default
// recovery image is filed under it.
constexpr uint32_t DEFAULT_SERIAL = 0xDEADDEAD;
// Where the recovery loader starts when its image does not say.
constexpr uint32_t DEFAULT_LOADER_START = 0x20000400;
constexpr int ENUMERATION_ATTEMPTS = 15;
// System entity option holding the chip's identification words, by subindex.
constexpr uint8_t OPTION_FINGERPRINT = 39;

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Before the erase the flash is as it was: a failure says which step it was and that
// the chip, still in its boot ROM, takes the recovery again.
void _report_untouched(UpdaterDisplayInterface& display, const char* failedStep) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery failed: could not %s. The module's flash was not changed; it stays in its boot "
                    "ROM, run the recovery again.",
                    failedStep);
}

// From the erase on, the module has no firmware left: a failure must say so, and
// say how to get back, not only end in a log line and an exit status.
void _report_erased(UpdaterDisplayInterface& display, const std::string& failedStep) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery failed: could not %s. The module is left erased in its boot ROM; "
                    "run the recovery again to bring it back.",
                    failedStep.c_str());
}

// Nothing reaches flash before the fingerprint is read and a loader found on USB:
// a failure up to there leaves the module as it was. The chip may be running a
// loader from RAM or be left half way through the ROM's protocol, and only its boot
// ROM takes a recovery, so the way back starts with a power cycle.
void _report_flash_unchanged(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery failed before any firmware was written; the module's flash was not changed. Power "
                    "the module off and on so that it starts in its boot ROM, then run the recovery again.");
}

// Once the recovery loader writes flash, a failure can leave any part of the new
// firmware there. A chip that lost power meanwhile is back in its boot ROM (the
// loader lived in RAM), one that did not still runs the loader, which does not
// answer the boot-ROM protocol a new recovery starts with: either way a power
// cycle brings it to the ROM. Should the last block have been written before the
// failure, the chip starts the new firmware instead and needs nothing more.
void _report_imx_partly_written(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery failed while the firmware was being written; the module may hold only part of it. "
                    "Power the module off and on so that it starts in its boot ROM, then run the recovery again. "
                    "If it starts the new firmware instead (it is listed with -D), the firmware was written whole.");
}

// Ctrl-C or SIGTERM during a recovery: the one line saying where the chip was left and
// how to go on. The LPC boot ROM has been talked to since its last reset and must be
// reset into ISP mode before a new recovery can synchronise with it.
void _report_interrupted_lpc(UpdaterDisplayInterface& display, const char* state) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Interrupted: %s; reset the chip into its boot ROM and run the same -U -t RECOVER command again",
                    state);
}

uint32_t big32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& serialPort) {
    Log::log(Log::DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader sdp;
    if (serialPort == "USB")
        sdp.setLoader(new HID_SDPLoader(HID_SDPLoader::IMX_VENDOR, HID_SDPLoader::IMX_PRODUCT));
    else
        sdp.setLoader(new Serial_SDPLoader(serialPort.c_str()));
    if (sdp.init() != 0) return aErrNotReady;

    int number = 0;
    for (const BirdBlock& block : image.FindBlocks(BLOCK_LOADER)) {
        if (block.length > 3) {
            uint32_t address = big32(block.data);
            std::vector<uint8_t> payload(block.data + 4, block.data + block.length);
            Log::log(Log::DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, payload.size(),
                     int(address));
            if (sdp.writeLoader(payload, address) != 0) return aErrConnection;
        }
        ++number;
    }
    uint32_t start = DEFAULT_LOADER_START;
    std::vector<BirdBlock> starts = image.FindBlocks(BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length > 3) start = big32(starts.front().data);
    sdp.startLoader(start);
    return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& storageDirectory,
                          const std::string& serialPort, uint32_t serialNumber, const std::string& birdFile,
                          Fingerprint& fingerprint, bool reset) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serialNumber == 0) serialNumber = DEFAULT_SERIAL;
    UpdaterStoreItem device;
    bool stored = store->FindDevice(serialNumber, device);

    std::string fileName;
    if (stored && birdFile.empty()) fileName = device.attributes.GetString("LATEST_DOWNLOAD", "");
    if (!birdFile.empty()) {
        if (serialNumber == DEFAULT_SERIAL) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (fileName.empty()) {
        // Not in the store yet, or an earlier download never completed and left
        // an entry that names no image: fetch it now, or no later recovery
        // could ever get past this point.
        display.mute_messages(true);
        Log::log(Log::DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
        if (build != 0) {
            fileName = std::to_string(build) + ".bird";
            store->FindDevice(serialNumber, device);
        }
        display.mute_messages(false);
    }

    BirdFile image;
    try {
        image = birdFile.empty() ? device.ReadBirdFile(fileName) : BirdFile(birdFile);
    } catch (const std::runtime_error& e) {
        Log::log(Log::DEBUG_APP, "%s\n", e.what());
        return false;
    }
    if (_transfer_recovery_loader(display, image, serialPort) != aErrNone) {
        Log::log(Log::DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != aErrNone) return false;
    for (int attempt = 0; attempt < ENUMERATION_ATTEMPTS && !module.isConnected(); ++attempt) {
        if (attempt % 3 == 2) {
            Log::log(Log::DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            // A loader that went away in the middle of the connect leaves its link
            // with the device still open through the context: close it first, or
            // it is later released into a context that no longer exists.
            module.disconnect();
            Velmarine_libusb_exit();
        }
        module.discoverAndConnect(USB, serialNumber);
        if (!module.isConnected() && !aInterrupt_Sleep(1000)) break;
    }
    if (!module.isConnected()) {
        Log::log(Log::DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        if (system.getUEI32(OPTION_FINGERPRINT, sub, &word) != aErrNone) {
            Log::log(Log::DEBUG_APP, "Error getting Identifier %d.\n", int(sub));
            return false;
        }
        fingerprint.words[3 - sub] = word;
    }
    if (reset) system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serialNumber, bool useUeiBytes) {
    Module module(0, uint8_t(0));
    bool ready = _disableEther(module, display) == aErrNone;
    if (ready) {
        for (int round = 0; round < ENUMERATION_ATTEMPTS; ++round) {
            module.discoverAndConnect(USB, DEFAULT_SERIAL);
            if (!module.isConnected()) module.discoverAndConnect(USB, serialNumber);
            if (module.isConnected()) break;
            if (!aInterrupt_Sleep(1000)) break;
        }
        if (!module.isConnected()) {
            if (aInterrupt_Requested())
                display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                "Interrupted: the recovery stopped before the firmware was sent; the module runs its "
                                "recovery loader; run the same -U -t RECOVER command again");
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
            _report_flash_unchanged(display);
            return false;
        }
    }
    unsigned done = 0, count = 0;
    const aErr err = ready ? _transfer_firmware(display, module, image, false, useUeiBytes, &done, &count) : aErrNone;
    if (err == aErrCancel && aInterrupt_Requested())
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Interrupted: the recovery stopped after firmware block %u of %u; the module runs its "
                        "recovery loader without complete firmware; run the same -U -t RECOVER command again",
                        done, count);
    if (!ready || err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
        if (ready)
            _report_imx_partly_written(display);
        else
            _report_flash_unchanged(display);
        return false;
    }
    return true;
}

bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baudRate, Fingerprint& fingerprint) {
    NXPSerialClass nxp;
    aErr err = nxp.Connect(serialPort.c_str(), baudRate);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(Log::DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = nxp.Sync()) != aErrNone) {
        Log::log(Log::DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", int(err));
        return false;
    }
    Log::log(Log::DEBUG_APP, "\n\tGet Info from Device:\n");
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(Log::DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i) fingerprint.words[i] = nxp.deviceID()[i];
    return true;
}

// Connects at the rate the recovery asked for. The chip still listens at the rate the
// fingerprint probe synchronised it at, so when the two differ it is told to switch
// first, while both ends still agree.
bool _connect_lpc(NXPSerialClass& nxp, const std::string& serialPort, uint32_t baudRate) {
    unsigned wanted = NXPSerialClass::SUPPORTED_RATES[NXPSerialClass::RateIndex(baudRate)];
    if (wanted != PROBE_BAUD_RATE) {
        if (nxp.Connect(serialPort.c_str(), PROBE_BAUD_RATE) != aErrNone) {
            Log::log(Log::DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
            return false;
        }
        if (nxp.SetBaudRate(wanted) != aErrNone) {
            Log::log(Log::DEBUG_Network, "Could not switch %s to %u baud\n", serialPort.c_str(), wanted);
            return false;
        }
    }
    if (nxp.Connect(serialPort.c_str(), baudRate) != aErrNone) {
        Log::log(Log::DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
        return false;
    }
    return true;
}

// Stages one chunk in RAM and copies it to flash. The copy always moves a whole copy
// size, so the RAM after a short chunk is filled with erased-flash bytes first: stale
// RAM from the previous chunk would otherwise be burnt in behind the image, where it
// can also clash with a block that follows. The chunk itself goes out rounded up to
// whole words, as the RAM write requires.
bool _write_chunk(NXPSerialClass& nxp, const uint8_t* data, uint32_t size, uint32_t flashAddress,
                  std::string& failedStep) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    const uint32_t copy = NXPSerialClass::CopyLength(size);
    Log::log(Log::DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(size), flashAddress);
    Log::log(Log::DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(size), ram);

    uint32_t words = (size + 3) & ~3u;
    std::vector<uint8_t> staged(std::max(words, copy), 0xFF);
    std::copy(data, data + size, staged.begin());
    if (nxp.Write(ram, words, staged.data()) != aErrNone ||
        (copy > words && nxp.Write(ram + words, copy - words, staged.data() + words) != aErrNone)) {
        Log::log(Log::DEBUG_Updater, "\t Write to RAM failed\n");
        failedStep = "write " + std::to_string(size) + " bytes for flash address " + hex32(flashAddress) + " to RAM";
        return false;
    }

    // Prepare every sector the copy touches, which can reach past the chunk's own bytes.
    unsigned first = NXPSerialClass::SectorFromAddress(flashAddress);
    unsigned last = NXPSerialClass::SectorFromAddress(flashAddress + std::max(size, copy) - 1);
    Log::log(Log::DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
    if (nxp.Prepare(first, last) != aErrNone) {
        Log::log(Log::DEBUG_Updater, "\t Prepare failed\n");
        failedStep = "prepare sectors " + std::to_string(first) + " to " + std::to_string(last) + " for writing";
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy), ram, flashAddress);
    if (nxp.CopyToFlash(flashAddress, ram, copy) != aErrNone) {
        Log::log(Log::DEBUG_Updater, "\t Transfer to flash failed\n");
        failedStep = "copy " + std::to_string(copy) + " bytes to flash address " + hex32(flashAddress);
        return false;
    }
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& serialPort,
                           uint32_t baudRate, const Fingerprint&) {
    NXPSerialClass nxp;
    if (!_connect_lpc(nxp, serialPort, baudRate)) {
        _report_untouched(display, ("connect to the chip on " + serialPort).c_str());
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone) {
        Log::log(Log::DEBUG_Network, "Could not unlock\n");
        _report_untouched(display, "unlock the flash");
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(0, 29) != aErrNone) {
        Log::log(Log::DEBUG_Network, "Could not prepare\n");
        _report_untouched(display, "prepare the flash for erasing");
        return false;
    }
    if (aInterrupt_Requested()) {
        _report_interrupted_lpc(display, "the recovery stopped before the flash was erased; the chip's flash is as it "
                                         "was");
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (nxp.Erase(0, 29) != aErrNone) {
        Log::log(Log::DEBUG_Network, "Could not erase\n");
        // An erase that did not answer may well have run, in whole or in part.
        _report_erased(display, "erase the flash");
        return false;
    }
    nxp.SetEcho(false);
    Log::log(Log::DEBUG_Updater, "Updating device firmware: \n");
    Log::log(Log::DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.GetPath().c_str());

    std::vector<BirdBlock> blocks = image.FindBlocks(BLOCK_FIRMWARE);
    int announced = int(blocks.size()) - 1;
    int number = 1;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length < 4) break;
        uint32_t length = block.length - 4;
        if (length == 4) break; // a four-byte image marks the end of what is programmed
        const uint8_t* part = block.data + 4;
        uint32_t flashAddress = block.address;
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", number,
                        announced, int(length));
        display.display_progress(true);
        Log::log(Log::DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(length),
                 flashAddress);
        uint32_t position = 0;
        while (position < length) {
            // Between chunks: each chunk copied to flash is whole.
            if (aInterrupt_Requested()) {
                display.display_progress(false);
                char state[160];
                std::snprintf(state, sizeof state,
                              "the recovery stopped after %u bytes of firmware block %d of %d; the chip is left with "
                              "partly written flash in its boot ROM",
                              unsigned(position), number, announced);
                _report_interrupted_lpc(display, state);
                return false;
            }
            uint32_t chunk = std::min<uint32_t>(4096, length - position);
            std::string failedStep;
            if (!_write_chunk(nxp, part + position, chunk, flashAddress, failedStep)) {
                display.display_progress(false);
                _report_erased(display, failedStep);
                return false;
            }
            flashAddress += chunk;
            position += chunk;
            display.update_progress(double(position) / length, nullptr);
        }
        display.display_progress(false);
        total += position;
        ++number;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes", announced,
                    int(total));

    aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                        int(err), aError_GetErrorText(err));
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Rebooting Device");
        nxp.ExecuteFrom(0);
    }
    return true;
}

} // namespace

bool Updater::Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
                               const std::string& birdFile, bool) {
    uint32_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, PROBE_BAUD_RATE, false)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not get Device Identifier");
        _show_access_problems(display, ACCESS_RECOVERY_NODES);
        // A file without a serial number is refused before the module is asked.
        const bool refusedFile = !birdFile.empty() && (serialNumber == 0 || serialNumber == DEFAULT_SERIAL);
        if (!refusedFile) _report_flash_unchanged(display);
        return false;
    }
    if (birdFile.empty()) {
        uint32_t serverSerial = 0, serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serverSerial, serverBuild,
                                                  serverUrl.empty() ? nullptr : serverUrl.c_str())) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Failed to retrieve recovery information from Corvane server");
            _show_server_failure(display);
            return false;
        }
        serialNumber = serverSerial;
        if (build == 0) build = serverBuild;
    }

    BirdFile image;
    try {
        image = load_bird("Recovering", birdFile, serialNumber, build, true);
    } catch (const std::runtime_error&) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    // An image that came back empty (no store, nothing in it) must not get as far as
    // erasing the chip: the module would be left blank while the run reports success.
    if (image.FindBlocks(BLOCK_FIRMWARE).empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    // A file whose blocks do not add up, or whose firmware block holds nothing past its
    // address, would have the chip erased and then left blank.
    const std::string problem = image.TransferProblem();
    if (!problem.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Refusing BIRD file %s: %s; the module was not touched",
                        image.GetPath().c_str(), problem.c_str());
        return false;
    }
    if (image.hasSerialOffsets) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    if (chipKind == 1) {
        result = _recover_firmware_imx(display, image, serialNumber, ueiBytesLoad);
    } else if (chipKind == 2) {
        image.DecodeFirmwareBlocks(fingerprint.words);
        result = _recover_firmware_lpc(display, image, serialPort, baudRate, fingerprint);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Update time: %.4f sec",
                    double(uint32_t(aTime_GetMSTicks() - start)) / 1000.0);
    return result;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serialNumber,
                              const std::string& birdFile, uint32_t baudRate, bool reset) {
    if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint)) {
        chipKind = 2;
        return true;
    }
    // Not an LPC boot ROM: try the i.MX serial download protocol.
    chipKind = 1;
    return _get_fingerprint_imx(display, *this, storageDirectory, serialPort, serialNumber, birdFile, fingerprint,
                                reset);
}
