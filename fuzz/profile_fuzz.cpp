// INI profile text as platform::Profile takes it apart: lookups, a key written, and the text it
// would save, taken apart again. Parsed from memory, so that a run costs no file system call; the
// way to and from a file is the `files` target's.
//
// Input: NUL-separated texts: the file's bytes, then a section, a key and a value to look up and
// write.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "ProfileReadBack.h"
#include "platform/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string text = in.Text();
    const std::string section = in.Text();
    const std::string key = in.Text();
    const std::string value = in.Text();

    platform::Profile profile = platform::Profile::FromText(text);
    // A text these rules cannot edit (UTF-16) is refused whole.
    if (!profile.WasRead()) {
        if (!profile.Text().empty()) {
            fuzz::Fail("a refused text still has lines");
        }
        return 0;
    }
    if (profile.Text() != text) {
        fuzz::Fail("a profile does not keep the bytes it read");
    }
    const bool had = profile.HasKey(section.c_str(), key.c_str());
    profile.GetInt(section.c_str(), key.c_str(), -1);
    const std::string before = profile.GetString(section.c_str(), key.c_str(), "default");
    if (!had && before != "default") {
        fuzz::Fail("a missing key does not give the default");
    }
    if (profile.GetString(section.c_str(), key.c_str(), "default", value.size()) !=
        before.substr(0, value.size())) {
        fuzz::Fail("a value is not cut at its limit");
    }
    profile.SetString(section.c_str(), key.c_str(), value);

    // What was set reads back, as far as a value on one line can hold it.
    const platform::Profile saved = platform::Profile::FromText(profile.Text());
    if (saved.Text() != profile.Text()) {
        fuzz::Fail("a written profile does not read back as written");
    }
    fuzz::CheckValueReadsBack(saved, section, key, value);
    return 0;
}
