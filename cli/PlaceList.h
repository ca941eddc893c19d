// The places where a terminal may be, as both command lines list them: for scripts as JSON, for
// people one section per kind.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace cli {

// {"disks": [...], "usb_serial": [...]} as UsbPlacesJson gives them; with `withPorts` also
// "ports_file" and "ports": [{com, device, settings, access}] from the port database.
nlohmann::ordered_json PlacesJson(bool withPorts);

// The sections of PlacesJson's object, each "none" when empty; the COM ports only when it has them.
void PrintPlaces(std::ostream& out, const nlohmann::ordered_json& places);

}  // namespace cli
