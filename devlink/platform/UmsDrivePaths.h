// The drives searched for the terminal's USB disk, numbered from 1.
//
// DEVLINK_UMS_DRIVES (paths separated by ':') names drives 1, 2, ... in order, an empty entry
// keeping its number; without it, the whole-disk block devices under /sys/block whose device
// sits on a USB bus are drives 1 to 10, in name order.
//
// Built as a small static library of its own, so that tools that list the drives search the
// same ones as the library without reaching into it.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> UmsDrivePaths();

}  // namespace platform
