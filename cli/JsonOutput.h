// JSON as both command lines print it: one compact object per line, so that a script reads a line
// per result; indented for people with --pretty.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "Places.h"

namespace cli {

// `value` and a newline; bytes that are not UTF-8 are replaced, never thrown at.
void PrintJson(std::ostream& out, const nlohmann::ordered_json& value, bool pretty);

// The keys of a failure, the same in both tools: "result" and "result_name" (the library's result
// code), "error" (the message), and for a terminal that could not be reached "reachable": false,
// "cause" and, where known, "path" and "detail".
void AddFailure(nlohmann::ordered_json& out, int32_t result, const std::string& error);
void AddUnreachable(nlohmann::ordered_json& out, int32_t result, const std::string& error,
                    const Cause& cause);

}  // namespace cli
