// Setnode's command line: get, set, save and show without a window, for scripts and headless
// machines. A view of the same actions as the window.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "Records.h"
#include "Trans.h"

// Exit codes: the tools' own (diff: 1 means they differ), and one of diff's.
using cli::kExitBadInput;
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUnreachable;
// diff only: nothing compared (the read was refused, the file unreadable).
constexpr int kExitDiffFailed = 4;

// Runs one command line; returns the exit code. With no arguments prints the usage to `err`.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Why a device call failed, in lines without the program's name: for a terminal that could not be
// reached or gave no usable reply, what the library's failure record names (no terminal found,
// permission denied, busy, no answer); else what the terminal did. The window's "Conect erro..."
// box says the same.
std::vector<std::string> DeviceFailureCause(const FailedCall& failure);

// Strict input checks of the command line (the window's address fields use CheckIPv4 too): an empty
// string when `text` is acceptable, else what is wrong with it.
std::string CheckIPv4(const std::string& text);
std::string CheckMAC(const std::string& text);
std::string CheckTextLength(const std::string& text, size_t limit);
std::string CheckInteger(const std::string& text, long low, long high);

// The values under their command-line keys (the JSON also carries "status").
std::string ValuesToJson(const SetnodeValues& values);
void PrintValues(std::ostream& out, const SetnodeValues& values);
