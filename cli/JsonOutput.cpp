/*
 * Writes JSON values as text and fills in the keys of a failure, the record of an unreachable
 * terminal being a plain failure with more keys added.
 */
#include "JsonOutput.h"

#include "tr750viadev.h"

namespace cli {

using Json = nlohmann::ordered_json;

void PrintJson(std::ostream& out, const Json& value, bool pretty) {
    // An indent of -1 means no line breaks at all; 0 would still break lines.
    out << value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) << '\n';
}

void AddFailure(Json& out, int32_t result, const std::string& error) {
    out["result"] = result;
    out["result_name"] = dx_result_name(result);
    out["error"] = error;
}

void AddUnreachable(Json& out, int32_t result, const std::string& error, const Cause& cause) {
    AddFailure(out, result, error);
    out["reachable"] = false;
    out["cause"] = AccessName(cause.access);
    if (!cause.path.empty()) {
        out["path"] = cause.path;
    }
    if (!cause.detail.empty()) {
        out["detail"] = cause.detail;
    }
}

}  // namespace cli
