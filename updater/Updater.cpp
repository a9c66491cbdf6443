/*
 * Builds the updater from the server address, the storage directory and a display reference; the
 * display must outlive the Updater. Two helpers open the local store and report why a server
 * request failed.
 */
#include "updater/Updater.h"
#include "updater/UpdateServerRequest.h"

#include <stdexcept>

#include "updater/UpdaterStore.h"

Updater::Updater(const std::string& serverUrl_, const std::string& storageDirectory_, UpdaterDisplayInterface& display_)
    : serverUrl(serverUrl_), storageDirectory(storageDirectory_), display(display_) {}

void Updater::Set_UEIBytes_Load(bool enable) {
    ueiBytesLoad = enable;
}

// Only a std::runtime_error from the store's constructor is turned into the message and a null
// result; other exceptions pass through.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storageDirectory,
                                                  const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(storageDirectory);
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

void _show_server_failure(UpdaterDisplayInterface& display) {
    const std::string why = UpdateServerRequest::LastFailure();
    // Shows nothing when the last request left no reason.
    if (!why.empty()) display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Reason: %s", why.c_str());
}
