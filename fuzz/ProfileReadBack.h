// The profile targets' shared check: a value set on one line reads back as it was set.
#pragma once

#include <string>

#include "FuzzSupport.h"
#include "platform/Profile.h"

namespace fuzz {

// Not empty, and no blank at either end (the reader trims those).
inline bool IsTrimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !text.empty() && !blank(text.front()) && !blank(text.back());
}

// What was set reads back from `saved`, as far as a value on one line can hold it: quotes and
// blanks at either end, and names the reader would split, are left out.
inline void CheckValueReadsBack(const platform::Profile& saved, const std::string& section,
                                const std::string& key, const std::string& value) {
    const std::string line = value.substr(0, value.find_first_of("\r\n"));
    const bool plain = IsTrimmed(line) && line.front() != '"' && line.front() != '\'' &&
                       IsTrimmed(section) && section.find_first_of("[]\r\n") == std::string::npos &&
                       IsTrimmed(key) && key.find_first_of("=;[\r\n") == std::string::npos;
    if (plain && saved.GetString(section.c_str(), key.c_str(), "") != line) {
        Fail("a value set does not read back");
    }
}

}  // namespace fuzz
