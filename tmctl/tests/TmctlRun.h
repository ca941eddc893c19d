// Runs tmctl as a user runs it and checks tables of invocations against what it printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BuiltFile.h"
#include "ProgramRun.h"
#include "TestSupport.h"

namespace tmctltest {

using nlohmann::json;

using ToolRun = testsupport::ProgramRun;

// Runs tmctl with `args`; as root with `asOtherUser`, as testsupport::kOtherUser, so that the
// file modes count as they do for a person at the shell. `input` is its standard input (at most a
// pipe's buffer, written before its output is read); without it standard input is empty.
// With `errOnTerminal` standard error is a pseudo-terminal, as at a shell.
inline ToolRun Tmctl(const std::vector<std::string>& args, bool asOtherUser = false,
                     const std::string& input = "", bool errOnTerminal = false) {
    testsupport::RunOptions options;
    options.input = input;
    options.errOnTerminal = errOnTerminal;
    if (asOtherUser && geteuid() == 0) {
        options.asUser = testsupport::kOtherUser;
    }
    return testsupport::RunProgram(testsupport::BuiltFile(TMCTL_PROGRAM), args, options);
}

inline json ParseJson(const ToolRun& run) {
    json parsed = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.out;
    return parsed;
}

// A folder the other user may enter, for files whose own mode is what a case is about.
class SharedDir : public testsupport::TempDir {
public:
    SharedDir() { chmod(Path().c_str(), 0755); }
};

// One invocation and what it must give.
struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // in standard output
    std::string err;  // in standard error
};

inline void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::CommandText(c.args));
        const ToolRun run = Tmctl(c.args);
        EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

}  // namespace tmctltest
