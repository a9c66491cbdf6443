#pragma once
// Text that came from outside (an update server, a module, a BIRD file) on its way to a
// terminal or a log. A module name holding ESC sequences could otherwise clear the
// screen, retitle the window or rewrite the lines above it, so control bytes and
// bytes that are not valid UTF-8 are shown as visible escapes ("\x1b") instead.
#include <string>
#include <string_view>

// One field of outside text: every control byte escaped, line feeds and tabs too, so the
// field cannot start a line of its own. C0 controls, DEL, the C1 controls (U+0080 to
// U+009F, which some terminals obey) and each byte of an invalid UTF-8 sequence become
// "\xHH"; everything else, including well-formed UTF-8, stays as it is.
std::string SafeText(std::string_view text);

// A finished line or message about to be written: the same escaping, except that line
// feeds and tabs, which the program's own texts use for their layout, are kept.
std::string SafeOutput(std::string_view text);

// Cuts valid UTF-8 text to at most `bytes` bytes without splitting a character.
std::string_view CutText(std::string_view text, size_t bytes);
