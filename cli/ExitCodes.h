// The exit statuses both command lines give; scripts tell the cases apart by them alone.
#pragma once

namespace cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,       // the terminal refused, the library failed, a file not written or read
    kExitBadInput = 2,     // bad usage or bad input; nothing was contacted
    kExitUnreachable = 3,  // no terminal found, permission denied, busy, refused or no answer
};

}  // namespace cli
