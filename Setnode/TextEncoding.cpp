/*
 * Converts text between the locale's multibyte encoding, Latin-1 and UTF-8. Both locale directions
 * go through wchar_t and take its value as the Latin-1 code, so their results depend on the
 * LC_CTYPE in force at the call. The functions share no state; each locale conversion keeps its
 * own shift state from one character to the next.
 */
#include "TextEncoding.h"

#include <climits>
#include <cstdio>
#include <cwchar>

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    // Four characters and the terminating NUL fill the five bytes: 0x9F gives \x9f.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// C0 and C1 controls and DEL: never sent to a screen as they are.
bool IsControl(unsigned char byte) {
    return byte < 0x20 || (byte >= 0x7F && byte < 0xA0);
}

}  // namespace

std::string Latin1FromLocale(std::string_view text, std::string& latin1) {
    latin1.clear();
    latin1.reserve(text.size());
    std::mbstate_t state{};
    size_t i = 0;
    while (i < text.size()) {
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        // The whole rest of the text is passed in, so -2, an incomplete character, means that the
        // text ends inside one. The reported position counts from 1.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            return "not text in the locale's encoding (see LANG and LC_ALL): byte " +
                   std::to_string(i + 1);
        }
        if (static_cast<unsigned long>(wc) > 0xFF) {
            char code[24];
            std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(wc));
            return std::string(
                       "the terminal stores only Latin-1 (Western European) characters, "
                       "not ") +
                   code;
        }
        latin1.push_back(static_cast<char>(wc));
        i += n == 0 ? 1 : n;  // n == 0: a NUL, one byte
    }
    return "";
}

std::string LocaleFromLatin1(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsControl(byte)) {
            AppendEscaped(out, byte);
            continue;
        }
        const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(byte), &state);
        if (n == static_cast<size_t>(-1)) {
            // After a failed conversion the shift state is unspecified, so it starts afresh before
            // the next character.
            state = std::mbstate_t{};
            AppendEscaped(out, byte);
        } else {
            out.append(buffer, n);
        }
    }
    return out;
}

std::string Utf8FromLatin1(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() * 2);
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // Two bytes carry the eight bits, the top two bits first: 0xE9 gives 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}
