// How a command line names the way to a terminal: "ums", "usb", "com:N[,BAUD]", a device path
// "/dev/X[,BAUD]" (also "com:/dev/X[,BAUD]"), "tcp:HOST[:PORT]", "udp:HOST[:PORT]",
// "dial:COMN,BAUD,NUMBER", or a host configuration file.
#pragma once

#include <string>

namespace cli {

struct Link {
    enum class Kind { Ums, Usb, Com, Tcp, Udp, Dial, Config } kind = Kind::Ums;
    int comPort = 0;
    std::string device;  // a COM link given by its device path; comPort is then still to be found
    int baud = 0;        // 0: the port's own rate
    std::string host;
    int netPort = 5005;
    std::string number;
    std::string configFile;
    bool serial() const { return kind == Kind::Com || kind == Kind::Usb || kind == Kind::Dial; }
};

// Reads `text` into `link`; an empty result means it was accepted, else what is wrong.
std::string ParseLink(const std::string& text, Link& link);

// The link as ParseLink would read it back.
std::string DescribeLink(const Link& link);

}  // namespace cli
