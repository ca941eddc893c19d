// .tot settings files: the NetConfigBlock (128 bytes) followed by the DeviceInfoBlock (252 bytes),
// nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Records.h"

constexpr size_t kTotFileSize = sizeof(NetConfigBlock) + sizeof(DeviceInfoBlock);

// The file Save writes for the name the user chose: the chosen file name less its last extension,
// plus ".tot", in the chosen folder ("conf.txt" and "conf" give "conf.tot", "a.b.c" gives
// "a.b.tot").
std::string TotFileName(const std::string& chosen);

// Empty when `chosen` can name a settings file, else why not: it must not end in '/', and its
// last part must leave a name before the extension (".", "..", "..." or ".x" would write a
// hidden ".tot" or "..tot").
std::string CheckSaveFileName(const std::string& chosen);

// Why a .tot file was not read.
enum class TotFileFault {
    Refused,     // missing, not a regular file, too short, or without the signature
    Unreadable,  // it exists but could not be opened or read (permissions, I/O error)
};

// Reads a .tot file into the two blocks. The file is opened for reading only, so read-only files
// and mounts load; it is accepted only when it is a regular file of at least 380 bytes whose
// device block starts with the signature (checksums are not verified). On refusal the blocks are
// untouched, `error` says why and `fault` what kind of failure it was (each when not null). Does
// not block on special files.
bool ReadTotFile(const std::string& path, DeviceInfoBlock& devInfo, NetConfigBlock& netCfg,
                 std::string* error, TotFileFault* fault = nullptr);

// The same rule for a file's bytes already in memory (`size` of them, `name` for the messages);
// refusals are always TotFileFault::Refused.
bool ParseTotBytes(const uint8_t* bytes, size_t size, const std::string& name,
                   DeviceInfoBlock& devInfo, NetConfigBlock& netCfg, std::string* error,
                   TotFileFault* fault = nullptr);

// Writes the two blocks to `path` all or nothing: the bytes go to a new file in the same folder,
// which is flushed to disk and renamed over the target, so a failed write leaves any earlier file
// as it was and no partial file behind. An existing target keeps its permissions, and its owner
// and group as far as the process may give them; one that is not
// a writable regular file is refused, as an in-place rewrite would be. A symbolic link is followed
// and the file it names is replaced. Returns false (with `error`) when nothing was written.
bool WriteTotFile(const std::string& path, const DeviceInfoBlock& devInfo,
                  const NetConfigBlock& netCfg, std::string* error);
