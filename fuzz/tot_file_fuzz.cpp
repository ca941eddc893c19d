// .tot settings files as Setnode loads and shows them: the file's bytes parsed as ReadTotFile
// parses them (from memory, so that a run costs no file system call; opening and reading the file
// is the tests' part), the window's values, the command line's text and JSON, and the blocks a
// Set would send from those values.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "Records.h"
#include "TotFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DeviceInfoBlock info{};
    NetConfigBlock config{};
    std::string error;
    if (!ParseTotBytes(data, size, "settings.tot", info, config, &error)) {
        if (error.empty()) {
            fuzz::Fail("a refused file comes without a reason");
        }
        return 0;
    }
    // The blocks are the file's first 380 bytes as they stand.
    if (size < kTotFileSize || std::memcmp(&config, data, sizeof config) != 0 ||
        std::memcmp(&info, data + sizeof config, sizeof info) != 0) {
        fuzz::Fail("the blocks are not the file's bytes");
    }

    SetnodeValues values = DefaultValues();
    WindowFromBlocks(info, config, values);
    std::ostringstream shown;
    PrintValues(shown, values);
    // Texts from a file reach the screen escaped: no control byte but the line ends.
    for (const char c : shown.str()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
            fuzz::Fail("a control byte is printed as it is");
        }
    }
    const std::string json = ValuesToJson(values);
    if (json.empty() || json.front() != '{') {
        fuzz::Fail("the values do not make a JSON object");
    }
    // What a Set would send from these values.
    BlocksFromWindow(values, info, config);
    return 0;
}
