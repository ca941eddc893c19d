/*
 * Turns the text that names a link into a Link, and a Link back into text for people. ParseLink
 * chooses the form by a leading '/' or by the word before the first colon, then leaves numbers,
 * device paths and dial numbers to the helpers. An empty string returned means success, anything
 * else is the message to show. Fields are filled in as parsing goes on, so after a message the
 * Link may be half written, and a baud rate or port absent from the text keeps the value it had.
 */
#include "Link.h"

#include "Numbers.h"
#include "serial/DialNumber.h"

namespace cli {
namespace {

// Writes `out` only on success. The cast is unchecked, so `low` and `high` must lie within int.
bool ParseNumber(const std::string& text, long low, long high, int& out) {
    const auto value = ParseDecimal(text, low, high);
    if (!value) {
        return false;
    }
    out = static_cast<int>(*value);
    return true;
}

// "COM3" or "3".
bool ParseComPort(std::string text, int& port) {
    // Drops an all-capital or all-small prefix only: "COM12" becomes "12", while "Com12" reaches
    // ParseNumber whole.
    if (text.size() > 3 && (text.rfind("COM", 0) == 0 || text.rfind("com", 0) == 0)) {
        text = text.substr(3);
    }
    return ParseNumber(text, 1, 255, port);
}

// A number the library would refuse without a word is refused here, as bad input.
std::string CheckDialNumber(const std::string& number) {
    switch (devlink::FindDialNumberFault(number)) {
        case devlink::DialNumberFault::kNone:
            return "";
        case devlink::DialNumberFault::kLength:
            return "the number to dial must have 1 to " + std::to_string(devlink::kMaxDialNumber) +
                   " characters";
        // Leaves the switch for the return below it, which also gives every path a value.
        case devlink::DialNumberFault::kCharacter:
            break;
    }
    return "the number to dial may hold printable ASCII characters only, and ';' only at its end";
}

// "/dev/X[,BAUD]": an absolute path; a comma ends it, since device nodes have none.
std::string ParseDevicePath(const std::string& text, Link& link) {
    link.kind = Link::Kind::Com;
    const size_t comma = text.find(',');
    link.device = text.substr(0, comma);
    // The callers have seen the leading '/', so a size of 1 is a bare "/".
    if (link.device.size() < 2 || link.device.size() > 255) {
        return "a device path needs a name after '/'";
    }
    if (comma != std::string::npos &&
        !ParseNumber(text.substr(comma + 1), 50, 4000000, link.baud)) {
        return "the baud rate must be a number from 50 to 4000000";
    }
    return "";
}

}  // namespace

std::string ParseLink(const std::string& text, Link& link) {
    // Tested before the split at a colon, so a device path that contains colons stays whole.
    if (text.rfind('/', 0) == 0) {
        return ParseDevicePath(text, link);
    }
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (kind == "ums" || kind == "usb") {
        link.kind = kind == "ums" ? Link::Kind::Ums : Link::Kind::Usb;
        // Even a bare colon, as in "ums:", is refused.
        return colon == std::string::npos ? "" : kind + " takes no argument";
    }
    if (kind == "com") {
        if (rest.rfind('/', 0) == 0) {
            return ParseDevicePath(rest, link);
        }
        link.kind = Link::Kind::Com;
        const size_t comma = rest.find(',');
        if (!ParseComPort(rest.substr(0, comma), link.comPort)) {
            return "com:N[,BAUD] needs a COM number from 1 to 255";
        }
        if (comma != std::string::npos &&
            !ParseNumber(rest.substr(comma + 1), 50, 4000000, link.baud)) {
            return "the baud rate must be a number from 50 to 4000000";
        }
        return "";
    }
    if (kind == "tcp" || kind == "udp") {
        link.kind = kind == "tcp" ? Link::Kind::Tcp : Link::Kind::Udp;
        // For "tcp:panel:8000" `rest` is "panel:8000" and portAt 5, giving host "panel" and port
        // 8000.
        const size_t portAt = rest.rfind(':');
        link.host = rest.substr(0, portAt);
        if (link.host.empty() || link.host.size() > 255) {
            return kind + ":HOST[:PORT] needs a host";
        }
        if (portAt != std::string::npos &&
            !ParseNumber(rest.substr(portAt + 1), 1, 65535, link.netPort)) {
            return "the port must be a number from 1 to 65535";
        }
        return "";
    }
    if (kind == "dial") {
        link.kind = Link::Kind::Dial;
        const size_t first = rest.find(',');
        // Without a first comma `second` is npos too, so one test covers both and stops before
        // substr uses them. In "COM3,9600,123" the commas are at 4 and 9, so the baud rate takes 9
        // - 4 - 1 = 4 characters. Later commas stay in the number.
        const size_t second = first == std::string::npos ? first : rest.find(',', first + 1);
        if (second == std::string::npos || !ParseComPort(rest.substr(0, first), link.comPort) ||
            !ParseNumber(rest.substr(first + 1, second - first - 1), 50, 4000000, link.baud)) {
            return "dial:COMN,BAUD,NUMBER needs a COM port, a baud rate and a number";
        }
        link.number = rest.substr(second + 1);
        return CheckDialNumber(link.number);
    }
    return "unknown link '" + text + "': ums, usb, com:N[,BAUD], /dev/X[,BAUD], tcp:HOST[:PORT], " +
           "udp:HOST[:PORT] or dial:COMN,BAUD,NUMBER";
}

// Baud rate and port are written out even where the user gave none, and a device path takes
// precedence over the COM number.
std::string DescribeLink(const Link& link) {
    switch (link.kind) {
        case Link::Kind::Ums:
            return "ums";
        case Link::Kind::Usb:
            return "usb";
        case Link::Kind::Com:
            return "com:" + (link.device.empty() ? std::to_string(link.comPort) : link.device) +
                   "," + std::to_string(link.baud);
        case Link::Kind::Tcp:
        case Link::Kind::Udp:
            return std::string(link.kind == Link::Kind::Tcp ? "tcp:" : "udp:") + link.host + ":" +
                   std::to_string(link.netPort);
        case Link::Kind::Dial:
            return "dial:COM" + std::to_string(link.comPort) + "," + std::to_string(link.baud) +
                   "," + link.number;
        case Link::Kind::Config:
            return "config:" + link.configFile;
    }
    return "";
}

}  // namespace cli
