// Builds: the server's list, the stored list, the feature token, downloads into the
// local store and loading a BIRD file for a transfer.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "updater/ui/Log.h"
#include "lib/unix/aInterrupt.h"
#include "updater/BirdFile.h"
#include "updater/Updater.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterStore.h"
#include "updater/base64.h"

namespace {

using Display = UpdaterDisplayInterface;

const char* url_of(const std::string& url) {
    return url.empty() ? nullptr : url.c_str();
}

// The whole text must be a decimal number that fits 32 bits.
bool parse_build(const std::string& text, uint32_t& build) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > 0xFFFFFFFFull) return false;
    build = static_cast<uint32_t>(value);
    return true;
}

// Decimal reading of the leading digits; false when there are none.
bool leading_number(const std::string& text, uint32_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

std::string now_text() {
    time_t now = time(nullptr);
    char buffer[32] = {0};
    ctime_r(&now, buffer);
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Why a downloaded file must not be stored as build `build`, or "" when it may: it
// has to be a BIRD file that loads whole and whose descriptor names that build.
std::string downloaded_bird_problem(const std::string& path, uint32_t build) {
    char text[128];
    if (!BirdFile::VerifyFile(path)) return "The downloaded file is not a BIRD file";
    BirdFile bird;
    bird.path = path;
    if (!bird.Load() || !bird.ScanComplete()) return "The downloaded BIRD file is damaged";
    if (bird.FindBlocks(BLOCK_DESCRIPTOR).empty()) return "The downloaded BIRD file has no descriptor";
    if (bird.GetBuild() != build) {
        std::snprintf(text, sizeof text, "The downloaded BIRD file holds build %u, not build %u", bird.GetBuild(),
                      build);
        return text;
    }
    return {};
}

bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url_of(serverUrl))) return false;
    for (const auto& [key, version] : builds) {
        uint32_t number = 0;
        if (!leading_number(key, number)) {
            Log::log(Log::DEBUG_Updater, "Error: Could not convert %s to int.\n", key.c_str());
            number = 0;
        }
        if (number == build) return true;
    }
    return false;
}

// Where the BIRD text goes as it arrives: through the decoder into the temporary
// file of the store, in buffered writes. It runs on the download worker and is read
// only after the worker has been joined. The file is opened with the first decoded
// bytes, so a reply that brings nothing leaves no trace; a file that cannot be
// written stops the writing but not the decoding, so that text which is not Base64
// is still reported as such.
class DownloadSink {
public:
    DownloadSink(const UpdaterStoreItem& device, std::string fileName)
        : device(device), fileName(std::move(fileName)), buffer(kBufferSize) {}

    void Take(const char* text, size_t length) {
        received = true;
        while (length > 0 && !decoder.Failed()) {
            const size_t piece = std::min(length, kPieceSize);
            filled += decoder.Feed(text, piece, buffer.data() + filled);
            text += piece;
            length -= piece;
            if (filled + Base64Decoder::MaxOutput(kPieceSize) > buffer.size()) Flush();
        }
    }

    // Writes what is buffered. After a failure the bytes are dropped: the download
    // fails in any case.
    void Flush() {
        if (filled > 0 && written == aErrNone && !decoder.Failed()) {
            if (!writer.IsOpen()) written = device.BeginFile(fileName, writer, &why);
            int sysError = 0;
            if (written == aErrNone && writer.Append(buffer.data(), filled, &sysError) != aErrNone) {
                written = aErrIO;
                why = device.Path() + "/" + fileName + ": " + std::strerror(sysError);
            }
        }
        filled = 0;
    }

    bool Received() const { return received; }
    bool Decoded() const { return decoder.Finish(); }
    aErr Written() const { return written; }
    const std::string& Why() const { return why; }
    AtomicFileWriter& Writer() { return writer; }

private:
    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr size_t kPieceSize = 16 * 1024;

    const UpdaterStoreItem& device;
    const std::string fileName;
    Base64Decoder decoder;
    std::vector<unsigned char> buffer;
    size_t filled = 0;
    AtomicFileWriter writer;
    bool received = false;
    aErr written = aErrNone;
    std::string why;
};

} // namespace

BuildList Updater::Get_BuildList(uint32_t serialNumber) {
    BuildList builds;
    if (!UpdateServerRequest::ping(url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Server request failed for %s", serverUrl.c_str());
        _show_server_failure(display);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Failed to retrieve builds for %08X", serialNumber);
        _show_server_failure(display);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serialNumber) {
    std::string token;
    if (!UpdateServerRequest::ping(url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Server request failed for %s", serverUrl.c_str());
        _show_server_failure(display);
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Failed to retrieve jwt for %08X", serialNumber);
        _show_server_failure(display);
        token.clear();
    }
    return token;
}

BuildList Updater::Get_BuildListLocal(uint32_t serialNumber) {
    BuildList builds;
    auto store = _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        const std::string path = item.parent + "/" + item.name;
        if (BirdFile::VerifyFile(path)) {
            // A file with a sound header can still be damaged further in; it is listed
            // without a version rather than ending the listing.
            try {
                BirdFile bird(path);
                version = bird.GetVersion();
                if (!version.empty())
                    Log::log(Log::DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            } catch (const std::runtime_error&) {
                version.clear();
            }
        } else {
            Log::log(Log::DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        }
        builds.emplace(key, version);
    }
    return builds;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override, bool noCal) {
    uint32_t build = 0;
    if (!buildText.empty() && !parse_build(buildText, build)) {
        display.message(Display::LEVEL_ERROR, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display.message(Display::LEVEL_ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Server request failed for %s", serverUrl.c_str());
        _show_server_failure(display);
        return 0;
    }
    auto store = _createUpdaterStore(display, storageDirectory, "Download_Firmware");
    if (!store) return 0;

    UpdaterStoreItem device;
    if (!store->FindDevice(serialNumber, device)) {
        Log::log(Log::DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(Display::LEVEL_ERROR, "Could not create directory for storing BIRD file");
            display.message(Display::LEVEL_ERROR, "%s", e.what());
            return 0;
        }
    }
    // The download is recorded in the device's attributes file. One that is there but
    // cannot be read, or that lies behind a link, is never saved over, so the download
    // is refused before anything is fetched or stored.
    const std::string settings = device.Path() + "/" + KeyValueStore::DEFAULT_FILENAME;
    if (!device.attributes.Problem().empty()) {
        display.message(Display::LEVEL_ERROR, "Cannot use the attributes file %s: %s", settings.c_str(),
                        device.attributes.Problem().c_str());
        return 0;
    }

    std::string latest, firmware;
    if (!UpdateServerRequest::QueryBuild(serialNumber, latest, firmware, url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "No build information for device");
        _show_server_failure(display);
        return 0;
    }
    if (build == 0 && !leading_number(latest, build)) {
        Log::log(Log::DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        build = 0;
    }

    display.message(Display::LEVEL_INFO, "Retrieving build %u", build);
    if (override) {
        display.message(Display::LEVEL_INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(Display::LEVEL_INFO, "Validating build %u with server", build);
        if (!_valid_build(serialNumber, build, serverUrl)) {
            display.message(Display::LEVEL_ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(Display::LEVEL_INFO, "Build %u is valid", build);
    }

    // The request runs on a worker while this thread keeps the spinner turning; the
    // sink is read only after the worker has been joined. The text is decoded into
    // the temporary file as it arrives.
    //
    // The file's name comes from the number asked for, never from the server's text.
    // It replaces a stored file only after it has proved itself on disk: a BIRD file
    // that loads whole and holds the build asked for. Anything else leaves the store
    // and the record exactly as they were.
    const std::string requested = std::to_string(build);
    const std::string fileName = requested + ".bird";
    DownloadSink sink(device, fileName);
    std::promise<bool> promise;
    std::future<bool> result = promise.get_future();
    std::thread worker([this, serialNumber, firmware, requested, &sink, noCal, &promise] {
        const bool ok = UpdateServerRequest::GetBuild(
            serialNumber, firmware, requested, [&sink](const char* text, size_t length) { sink.Take(text, length); },
            url_of(serverUrl), noCal);
        sink.Flush();
        promise.set_value(ok);
    });
    display.update_spinner(true, "Downloading");
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    const bool received = result.get();
    worker.join();
    if (aInterrupt_Requested()) {
        // The sink's writer removes the temporary file when it goes; nothing else was written.
        display.message(Display::LEVEL_ERROR,
                        "Interrupted: the download of build %u was stopped and its temporary file removed; the store "
                        "is as it was; run the same -G command again to download it",
                        build);
        return 0;
    }
    if (!received) {
        display.message(Display::LEVEL_ERROR, "Download failed");
        _show_server_failure(display);
    }

    // An empty answer, or text that is not Base64 (which would otherwise be stored as
    // a file nobody sent), is reported alike; the partial file goes with the sink.
    if (!received || !sink.Received() || !sink.Decoded()) {
        display.message(Display::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    const std::string when = now_text();
    std::string refusal, why = sink.Why();
    aErr written = sink.Written();
    if (written == aErrNone)
        written = device.FinishFile(
            fileName, sink.Writer(),
            [&](const std::string& temporary) {
                refusal = downloaded_bird_problem(temporary, build);
                return refusal.empty();
            },
            &why);
    if (written == aErrCancel) {
        display.message(Display::LEVEL_ERROR, "%s", refusal.c_str());
        display.message(Display::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    if (written != aErrNone) {
        display.message(Display::LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(written));
        display.message(Display::LEVEL_ERROR, "%s", why.c_str());
        return 0;
    }
    device.attributes.Add("LATEST_DOWNLOAD", fileName);
    device.attributes.Add("LAST_DOWNLOAD_DATE", when);
    if (!device.attributes.Save()) {
        // The file is stored whole, but nothing records it: the run did not do what was asked.
        const int err = device.attributes.SaveError();
        display.message(Display::LEVEL_ERROR, "Failed to record the download in %s: %s", settings.c_str(),
                        err != 0 ? std::strerror(err) : device.attributes.Problem().c_str());
        return 0;
    }
    return build;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText, bool override) {
    uint32_t build = 0;
    if (!parse_build(buildText, build)) {
        Log::log(Log::DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
        build = 0;
    }
    uint32_t serialNumber = 0, assigned = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serialNumber, assigned, url_of(serverUrl))) {
        display.message(Display::LEVEL_ERROR, "Failed to retrieve recovery information from Corvane update server");
        _show_server_failure(display);
        return 0;
    }
    if (build == 0) build = assigned;
    return Download_Firmware(serialNumber, std::to_string(build), override, false);
}

BirdFile Updater::load_bird(const std::string& label, const std::string& birdFile, uint32_t serialNumber,
                            uint32_t build, bool downloadIfMissing) {
    auto store = _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!birdFile.empty()) {
        display.message(Display::LEVEL_INFO, "%s from Birdfile: %s", label.c_str(), birdFile.c_str());
        return BirdFile(birdFile);
    }
    UpdaterStoreItem device = store->AddDevice(serialNumber);
    display.message(Display::LEVEL_INFO, "%s firmware with build: %u", label.c_str(), build);
    const std::string fileName = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(fileName);
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(Display::LEVEL_INFO, "Downloading firmware build %u", build);
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName);
}
