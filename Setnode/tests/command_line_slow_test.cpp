// The command line before a terminal's disk on which no terminal answers: the library's command
// time-out (six seconds) passes before the cause can be told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "CommandLine.h"
#include "SetnodeTestSupport.h"
#include "UmsTerminal.h"

namespace {

TEST(CommandLineSilentTerminal, ADiskWithoutAnAnsweringTerminalIsNoAnswer) {
    setnodetest::IsolatedSerialSearch serial;
    testsupport::TempDir dir;
    // The terminal's disk, signature and all, with nothing behind it that answers.
    const std::string image = dir.File("terminal.img");
    ASSERT_TRUE(tmsim::UmsTerminal::CreateImage(image));
    testsupport::ScopedEnv drives("DEVLINK_UMS_DRIVES", image);
    const char* argv[] = {"Setnode", "get", "--json"};
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunCommandLine(3, argv, out, err);
    EXPECT_EQ(code, 3);
    // --json: the failure as one object on standard output, with its cause.
    const auto failure = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_TRUE(failure.is_object()) << out.str();
    EXPECT_EQ(failure["cause"], "no_answer");
    EXPECT_EQ(failure["path"], image);
    EXPECT_EQ(failure["reachable"], false);
    EXPECT_NE(err.str().find("no answer: the terminal at " + image + " did not answer"),
              std::string::npos)
        << err.str();
}

}  // namespace
