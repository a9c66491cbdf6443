#include "updater/BuildReply.h"

#include <cstring>

void BuildReplyReader::Feed(const char* data, size_t length) {
    const char* end = data + length;
    while (data < end) {
        switch (state) {
        case State::FirstLine: {
            // Empty lines before it are skipped; of the line itself only its start matters.
            const char c = *data++;
            if (c == '\n') {
                if (firstLength > 0) state = State::BeforeBird;
            } else if (firstLength < sizeof first) {
                first[firstLength++] = c;
            }
            break;
        }
        case State::BeforeBird:
            if (*data == '\n') {
                ++data;
            } else if (!Ok()) {
                return; // a refused reply: nothing goes on to the sink
            } else {
                state = State::Bird;
            }
            break;
        case State::Bird: {
            const void* nl = std::memchr(data, '\n', size_t(end - data));
            const char* stop = nl != nullptr ? static_cast<const char*>(nl) : end;
            if (stop > data && bird) bird(data, size_t(stop - data));
            data = stop;
            if (nl != nullptr) state = State::After;
            break;
        }
        case State::After:
            return;
        }
    }
}
