/*
 * Builds the list of places where a terminal may be as one JSON object and prints such an object
 * as text. PlacesJson starts from the USB scans and adds the port database on request. PrintPlaces
 * works from the object alone, so the text shows what the JSON holds and no device is opened again
 * for it.
 */
#include "PlaceList.h"

#include <algorithm>
#include <string>

#include "Places.h"

namespace cli {

using Json = nlohmann::ordered_json;

Json PlacesJson(bool withPorts) {
    Json places = UsbPlacesJson();
    if (!withPorts) {
        return places;
    }
    places["ports_file"] = PortDatabaseFile();
    places["ports"] = Json::array();
    // A port stays listed whatever the probe finds; the result only sets its access word.
    for (const auto& port : PortTable()) {
        places["ports"].push_back({{"com", port.com},
                                   {"device", port.device},
                                   {"settings", port.settings},
                                   {"access", AccessName(ProbeAccess(port.device, false))}});
    }
    return places;
}

namespace {

// The JSON's access word as people read it: "permission_denied" as "permission denied".
std::string Words(const Json& access) {
    std::string words = access.get<std::string>();
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
}

void PrintNoneIfEmpty(std::ostream& out, const Json& section) {
    if (section.empty()) {
        out << "  none\n";
    }
}

}  // namespace

// `places` must hold "disks" and "usb_serial": it is const, so operator[] cannot add a missing key
// as it would on a mutable object.
void PrintPlaces(std::ostream& out, const Json& places) {
    out << "USB disks:\n";
    PrintNoneIfEmpty(out, places["disks"]);
    for (const auto& d : places["disks"]) {
        out << "  " << d["path"].get<std::string>() << "  "
            << (d["terminal"].get<bool>() ? "terminal" : "no terminal signature") << ", "
            << Words(d["access"]) << '\n';
    }
    out << "USB serial devices:\n";
    PrintNoneIfEmpty(out, places["usb_serial"]);
    for (const auto& u : places["usb_serial"]) {
        const std::string tty = u["tty"].get<std::string>();
        const int com = u["com"].get<int>();
        out << "  " << u["hardware_id"].get<std::string>() << "  " << (tty.empty() ? "no tty" : tty)
            << "  " << (com > 0 ? "COM" + std::to_string(com) : std::string("no COM number yet"))
            << ", " << Words(u["access"]) << '\n';
    }
    // PlacesJson sets this key even for an empty port table, so its presence, not its size,
    // decides whether the section is printed.
    if (!places.contains("ports")) {
        return;
    }
    out << "COM ports (" << places["ports_file"].get<std::string>() << "):\n";
    PrintNoneIfEmpty(out, places["ports"]);
    for (const auto& p : places["ports"]) {
        out << "  COM" << p["com"].get<int>() << "  " << p["device"].get<std::string>() << "  "
            << p["settings"].get<std::string>() << ", " << Words(p["access"]) << '\n';
    }
}

}  // namespace cli
