#pragma once
// Reading a GetBuild reply as it arrives. The reply is lines split at "\n" with empty
// lines skipped; the first must begin with "ok" and the second is the BIRD file as
// Base64 text. The reader keeps only the start of the first line and hands the
// second line on, piece by piece, so the file is never held whole; whatever follows
// is ignored, as when the whole body is split into lines.
#include <cstddef>
#include <functional>

class BuildReplyReader {
public:
    using TextSink = std::function<void(const char* text, size_t length)>;

    explicit BuildReplyReader(TextSink bird) : bird(std::move(bird)) {}

    void Feed(const char* data, size_t length);
    // The first line began with "ok" (false for an empty body).
    bool Ok() const { return firstLength == 2 && first[0] == 'o' && first[1] == 'k'; }
    // A second line was present (some of it has gone to the sink).
    bool HasBird() const { return state == State::Bird || state == State::After; }

private:
    enum class State { FirstLine, BeforeBird, Bird, After };
    TextSink bird;
    State state = State::FirstLine;
    char first[2] = {}; // the first two characters of the first line
    size_t firstLength = 0;
};
