// The server's side door for clients of its own process: frames pass through
// queues in memory, each with a wake-up descriptor, instead of through the
// frontend socket. The broker serves such a client exactly like one on the
// frontend, under an identity of its own; a hand-over through the frontend
// socket cost several system calls more on each side, twice for every request.

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "lib/unix/aEvent.h"
#include "lib/share/aServerInternal.h"

struct aServerLocalFrontend {
    std::mutex lock;
    std::map<uint32_t, std::weak_ptr<aServerLocalClient>> clients;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> requests; // oldest first
    uint32_t nextIndex = 0;
    bool open = true;
    int fd = -1; // news descriptor: readable while requests may be waiting

    ~aServerLocalFrontend() { aEvent_Close(&fd); }
};

struct aServerLocalClient {
    std::mutex lock;
    std::deque<std::vector<uint8_t>> inbox; // oldest first
    int fd = -1;                            // news descriptor: readable while frames may be waiting
    uint32_t index = 0;
    std::shared_ptr<aServerLocalFrontend> frontend;

    ~aServerLocalClient() { aEvent_Close(&fd); }
};

namespace {

// Frames held for one side at most, as a message socket holds at most so many
// messages for its peer: past it, frames are dropped rather than piled up.
constexpr size_t kQueueLimit = 1000;

void sSignal(int fd) {
    aEvent_Signal(fd);
}

// Longer than any identity the messaging library gives a peer (at most 255
// bytes), so that no client on the frontend can ever pass for a local one.
zframe_t* sIdentity(uint32_t index) {
    uint8_t bytes[aSERVER_LOCAL_IDENTITY_SIZE] = {};
    std::memcpy(bytes, &index, sizeof index);
    return zframe_new(bytes, sizeof bytes);
}

} // namespace

std::shared_ptr<aServerLocalFrontend> aServerLocal_Create() {
    auto frontend = std::make_shared<aServerLocalFrontend>();
    frontend->fd = aEvent_Create();
    return frontend->fd >= 0 ? frontend : nullptr;
}

void aServerLocal_Close(aServerLocalFrontend* frontend) {
    if (frontend == nullptr) return;
    std::lock_guard<std::mutex> hold(frontend->lock);
    frontend->open = false;
    frontend->requests.clear();
}

int aServerLocal_ServerFd(const aServerLocalFrontend* frontend) {
    return frontend != nullptr ? frontend->fd : -1;
}

std::shared_ptr<aServerLocalClient> aServerLocal_Attach(const std::shared_ptr<aServerLocalFrontend>& frontend) {
    if (!frontend) return nullptr;
    auto client = std::make_shared<aServerLocalClient>();
    client->fd = aEvent_Create();
    if (client->fd < 0) return nullptr;
    client->frontend = frontend;
    std::lock_guard<std::mutex> hold(frontend->lock);
    if (!frontend->open) return nullptr;
    client->index = frontend->nextIndex++;
    frontend->clients[client->index] = client;
    return client;
}

void aServerLocal_Detach(std::shared_ptr<aServerLocalClient>* client) {
    if (client == nullptr || !*client) return;
    {
        std::lock_guard<std::mutex> hold((*client)->frontend->lock);
        (*client)->frontend->clients.erase((*client)->index);
    }
    client->reset();
}

int aServerLocal_ClientFd(const aServerLocalClient* client) {
    return client->fd;
}

bool aServerLocal_Send(aServerLocalClient* client, const uint8_t* data, size_t n) {
    aServerLocalFrontend* frontend = client->frontend.get();
    {
        std::lock_guard<std::mutex> hold(frontend->lock);
        if (!frontend->open || frontend->requests.size() >= kQueueLimit) return false;
        frontend->requests.emplace_back(client->index, std::vector<uint8_t>(data, data + n));
    }
    sSignal(frontend->fd);
    return true;
}

bool aServerLocal_Receive(aServerLocalClient* client, std::vector<uint8_t>* frame) {
    std::lock_guard<std::mutex> hold(client->lock);
    if (client->inbox.empty()) return false;
    *frame = std::move(client->inbox.front());
    client->inbox.pop_front();
    return true;
}

std::vector<aServerLocalRequest> aServerLocal_TakeRequests(aServerLocalFrontend* frontend) {
    // The descriptor is cleared before the queue is taken, so a request that
    // comes meanwhile makes it readable again.
    aEvent_Clear(frontend->fd);
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> taken;
    {
        std::lock_guard<std::mutex> hold(frontend->lock);
        taken.swap(frontend->requests);
    }
    std::vector<aServerLocalRequest> requests;
    requests.reserve(taken.size());
    for (auto& [index, bytes] : taken) requests.push_back({sIdentity(index), zframe_new(bytes.data(), bytes.size())});
    return requests;
}

bool aServerLocal_IsLocal(zframe_t* identity) {
    return zframe_size(identity) == aSERVER_LOCAL_IDENTITY_SIZE;
}

void aServerLocal_Deliver(aServerLocalFrontend* frontend, zframe_t* identity, const uint8_t* data, size_t n) {
    uint32_t index = 0;
    std::memcpy(&index, zframe_data(identity), sizeof index);
    std::shared_ptr<aServerLocalClient> client;
    {
        std::lock_guard<std::mutex> hold(frontend->lock);
        auto it = frontend->clients.find(index);
        if (it != frontend->clients.end()) client = it->second.lock();
    }
    if (!client) return; // a client that has gone gets nothing
    {
        std::lock_guard<std::mutex> hold(client->lock);
        if (client->inbox.size() >= kQueueLimit) return;
        client->inbox.emplace_back(data, data + n);
    }
    sSignal(client->fd);
}
