// Texts between the terminal and the command line. The terminal stores Latin-1, one byte per
// character (the window's rule too); the command line meets the user's locale (LC_CTYPE, as set
// by setlocale) on its arguments and plain output, and UTF-8 in JSON.
#pragma once

#include <string>
#include <string_view>

// Converts a text in the locale's encoding to Latin-1 into `latin1`. Returns an empty string on
// success, else why the text cannot be stored (then `latin1` is unspecified): a byte sequence
// that is not text in the locale's encoding, or a character beyond Latin-1.
std::string Latin1FromLocale(std::string_view text, std::string& latin1);

// A stored text for the terminal's screen: each character in the locale's encoding, control
// characters (and characters the locale cannot show) as \xNN.
std::string LocaleFromLatin1(std::string_view latin1);

// A stored text as UTF-8, for JSON.
std::string Utf8FromLatin1(std::string_view latin1);
