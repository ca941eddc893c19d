// Get, Set, Save and Load against the simulated terminal through the real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "SetnodeTestSupport.h"
#include "TotFile.h"

namespace {

using setnodetest::Bytes;
using setnodetest::FromBytes;
using setnodetest::IsolatedSerialSearch;
using setnodetest::Noise;
using setnodetest::NoTerminal;
using setnodetest::RecordingView;
using Kind = tmsim::Request::Kind;
using Events = std::vector<std::string>;

// A request as "command/param" for commands and "R:command" or "W:command" for transfers.
std::vector<std::string> Sequence(const std::vector<tmsim::Request>& log) {
    // The log order is kept and a transfer's param is dropped, so two runs compare equal when they
    // made the same calls in the same order. Command 129 with param 0 becomes "129/0", while a
    // read of area 133 becomes "R:133".
    std::vector<std::string> out;
    for (const auto& r : log) {
        switch (r.kind) {
            case Kind::Command:
                out.push_back(std::to_string(r.command) + "/" + std::to_string(r.param));
                break;
            case Kind::Read:
                out.push_back("R:" + std::to_string(r.command));
                break;
            case Kind::Write:
                out.push_back("W:" + std::to_string(r.command));
                break;
        }
    }
    return out;
}

// Get opens with 129/0, reads the device block (133) and the network block (11), and closes with
// 129/1. Save is held to the same list, since it reads the terminal again instead of reusing the
// blocks of an earlier Get.
const std::vector<std::string> kGetSequence = {"129/0", "R:133", "R:11", "129/1"};
// Set reads both blocks before it writes them, so that bytes outside the window's fields can be
// kept. The write commands have numbers of their own: what 134 writes is found again in area 133,
// and what 25 writes in area 11. These seven entries are also the count of 7 that the command-line
// tests expect.
const std::vector<std::string> kSetSequence = {"129/0", "R:133", "R:11", "W:134",
                                               "W:25",  "12/0",  "129/1"};

// Values a technician might type, touching every field of the window.
void EditEverything(SetnodeValues& v) {
    // The new struct is built in full before it is assigned, so m_strStatus can be carried over
    // from the old v; the status line is not something the user types. The empty homepage checks
    // that clearing a field is written too.
    v = SetnodeValues{.m_strServerName = "clock.example",
                      .m_nResWaitTime = 30,
                      .m_bDHCP = 1,
                      .m_bDNS = 0,
                      .m_strStatus = v.m_strStatus,
                      .m_strDeviceID = "D-17",
                      .m_strIPAddress = "10.1.2.3",
                      .m_strServerIP = "10.1.0.3",
                      .m_strSubnetMask = "255.255.0.0",
                      .m_strGateway = "10.1.0.1",
                      .m_strNTPAddress = "10.1.0.2",
                      .m_bOffline = 1,
                      .m_strMACAddress = "02-00-00-AB-CD-EF",
                      .m_strDeviceName = "Loading bay",
                      .m_strHomepage = "",
                      .m_lServerPort = 8080};
}

// The members are built in the order declared: view must come before actions, which is constructed
// with it. Each test gets a fresh simulated terminal, so changes to its areas do not carry over to
// the next test.
class Actions : public ::testing::Test {
protected:
    // The terminal's blocks with the window's values put in, as a correct Set leaves them.
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Expected(
        const SetnodeValues& values, const std::vector<uint8_t>& info,
        const std::vector<uint8_t>& cfg) {
        // The result starts from the bytes passed in, so whatever BlocksFromWindow leaves alone
        // must come back unchanged. Pass the terminal's contents from just before the Set, not
        // those from after it.
        auto infoBlock = FromBytes<DeviceInfoBlock>(info);
        auto cfgBlock = FromBytes<NetConfigBlock>(cfg);
        BlocksFromWindow(values, infoBlock, cfgBlock);
        return {Bytes(infoBlock), Bytes(cfgBlock)};
    }
    // The two areas get different seeds, seed and seed + 1. A test that rebuilds the contents
    // later must use the same pair, as Noise(252, 40) and Noise(128, 41) do for seed 40.
    void SetTerminalNoise(uint8_t seed) {
        sim.State().SetArea(133, Noise(252, seed));
        sim.State().SetArea(11, Noise(128, seed + 1));
    }

    IsolatedSerialSearch serial;
    testsupport::UmsSim sim;
    RecordingView view;
    CSetnodeActions actions{view};
};

TEST_F(Actions, GetShowsTheTerminalsValues) {
    EXPECT_EQ(actions.OnGet().result, ActionResult::Success);
    const SetnodeValues expected{
        .m_strServerName = "attend-server",
        .m_nResWaitTime = 10,
        .m_bDHCP = 0,
        .m_bDNS = 1,
        .m_strStatus = " Getting device info success...",
        .m_strDeviceID = "TR750-0001",
        .m_strIPAddress = "192.168.1.200",
        .m_strServerIP = "192.168.1.10",
        .m_strSubnetMask = "255.255.255.0",
        .m_strGateway = "192.168.1.1",
        .m_strNTPAddress = "192.168.1.1",
        .m_bOffline = 0,
        .m_strMACAddress = "00-80-10-3a-bc-01",
        .m_strDeviceName = "Front door",
        .m_strHomepage = "http://192.168.1.10/",
        .m_lServerPort = 5005,
    };
    EXPECT_EQ(actions.Values(), expected);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // shown.
    ASSERT_FALSE(view.shown.empty());
    EXPECT_EQ(view.shown.back(), expected);
    // The whole blocks are compared, which also covers bytes that no window field shows.
    EXPECT_EQ(Bytes(actions.DevInfo()), sim.State().Area(133));
    EXPECT_EQ(Bytes(actions.NetCfg()), sim.State().Area(11));
    EXPECT_EQ(Sequence(sim.State().Log()), kGetSequence);
    // Get does not take the window's values; the wait cursor covers the device calls.
    EXPECT_EQ(view.events, (Events{"wait", "endwait", "show"}));
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(Actions, SetWritesTheWindowFieldsIntoTheBlocksTheTerminalHasNow) {
    // Noise in both blocks makes a byte that Set zeroes or replaces by mistake show up in the
    // comparison.
    SetTerminalNoise(20);
    ASSERT_EQ(actions.OnGet().result, ActionResult::Success);
    // The terminal changes a byte the tool does not interpret between Get and Set.
    auto cfgNow = sim.State().Area(11);
    // XOR with a nonzero mask changes the byte whatever the noise put there. If Set wrote back the
    // block from the earlier Get, this change would be lost.
    cfgNow[100] ^= 0x5A;
    sim.State().SetArea(11, cfgNow);
    const auto infoNow = sim.State().Area(133);
    // The Get above left its own requests and events behind; they are dropped so that the checks
    // below see the Set alone.
    sim.State().ClearLog();
    view.events.clear();
    view.edit = EditEverything;

    EXPECT_EQ(actions.OnSet().result, ActionResult::Success);
    SetnodeValues edited = actions.Values();
    // The expected blocks are built from the contents copied after the change at byte 100, not
    // from what Get had read.
    const auto [info, cfg] = Expected(edited, infoNow, cfgNow);
    EXPECT_EQ(sim.State().Area(133), info);
    EXPECT_EQ(sim.State().Area(11), cfg);
    // Expected goes through BlocksFromWindow, so comparing whole blocks would not notice if that
    // function changed byte 100 itself. This compares the byte with the terminal's own earlier
    // value.
    EXPECT_EQ(sim.State().Area(11)[100], cfgNow[100]);
    EXPECT_EQ(std::vector<uint8_t>(cfg.begin() + 32, cfg.begin() + 36),
              (std::vector<uint8_t>{3, 2, 1, 10}));
    EXPECT_EQ(actions.Values().m_strStatus, " Device info setting success...");
    EXPECT_EQ(Sequence(sim.State().Log()), kSetSequence);
    EXPECT_EQ(view.events, (Events{"take", "wait", "endwait", "show"}));
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(Actions, SetWritesNothingWhenTheDeviceBlockCannotBeRead) {
    const auto infoBefore = sim.State().Area(133);
    const auto cfgBefore = sim.State().Area(11);
    tmsim::Faults refuseReads;
    // This refuses the first read, R:133. The warning it raises comes from inside OnSet, so the
    // hook below lifts the fault before R:11 is made.
    refuseReads.refuseChunk = 0;
    sim.State().SetFaults(refuseReads);
    // Only the first read fails: the fault is cleared while its message is on screen.
    view.onWarning = [&] { sim.State().SetFaults({}); };
    view.edit = EditEverything;

    EXPECT_EQ(actions.OnSet().result, ActionResult::DeviceError);
    EXPECT_EQ(view.warnings, std::vector<std::string>{"Conect erro..."});
    // The second read succeeds, yet one failed read is enough to hold back both writes: without
    // the device block there is nothing to put the window's fields into. The sequence ends after
    // the reads.
    EXPECT_EQ(Sequence(sim.State().Log()), (std::vector<std::string>{"129/0", "R:133", "R:11"}));
    EXPECT_EQ(sim.State().Area(133), infoBefore);
    EXPECT_EQ(sim.State().Area(11), cfgBefore);
    // The status text and the warning are two different strings: the status has a leading space
    // and two spaces in the middle, the warning has one. Tests depend on the difference to tell
    // them apart.
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");
}

// Reads or writes the terminal refuses while the opening and closing commands go through: the
// action failed, whatever its last call did.
TEST_F(Actions, RefusedTransfersEndInTheErrorStatus) {
    const tmsim::Faults refuse = testsupport::Fault([](auto& f) { f.refuseChunk = 0; });
    sim.State().SetFaults(refuse);
    EXPECT_EQ(actions.OnGet().result, ActionResult::DeviceError);
    // One warning for each refused read, 133 and 11: Get goes on after the first refusal and still
    // sends the closing command, as the sequence below shows.
    EXPECT_EQ(view.warnings.size(), 2U);
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");
    EXPECT_EQ(Sequence(sim.State().Log()), kGetSequence);

    // Set: the reads go through, the terminal refuses the two writes.
    sim.State().SetFaults({});
    sim.State().ClearLog();
    view.warnings.clear();
    // Set begins its wait after the reads, so a fault set from this hook meets the writes alone.
    // Had the reads been refused as well, Set would have written nothing and the full sequence
    // below would not match.
    view.onWait = [&] { sim.State().SetFaults(refuse); };
    EXPECT_EQ(actions.OnSet().result, ActionResult::DeviceError);
    EXPECT_EQ(view.warnings.size(), 2U);
    EXPECT_EQ(Sequence(sim.State().Log()), kSetSequence);
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");

    // Save with refused reads offers no file: the blocks are not the terminal's.
    sim.State().SetFaults(refuse);
    // The hook from the Set step is taken off, since the fault is now in force from the start.
    view.onWait = nullptr;
    testsupport::TempDir dir;
    // A file name is ready, so a Save that went on to its dialog would leave a file in the folder.
    // The empty folder at the end therefore means something.
    view.saveFile = dir.File("x.tot");
    view.events.clear();
    EXPECT_EQ(actions.OnSave().result, ActionResult::DeviceError);
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");
    EXPECT_EQ(std::count(view.events.begin(), view.events.end(), "savefile"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A value the window calls invalid ends the action at once: nothing reaches the terminal or a
// file, the values stay as they were, and nothing is shown over what the user typed but the
// status line, cleared, so that an earlier success does not read as this action's.
TEST_F(Actions, AFailedCheckEndsTheActionBeforeAnythingHappens) {
    testsupport::TempDir dir;
    view.saveFile = dir.File("x.tot");
    // These 380 zero bytes would be refused as a settings file if they were opened. The Load below
    // ends as Invalid and not as FileError, which shows that the check comes before the file.
    testsupport::WriteFile(dir.File("in.tot"), std::string(380, '\0'));
    view.loadFile = dir.File("in.tot");
    actions.Values() = DefaultValues();
    // The copy is taken before the success text goes in, so the comparison in the loop holds if
    // the action has put the status back as well as kept the settings.
    const SetnodeValues before = actions.Values();
    actions.Values().m_strStatus = kStatusSetSuccess;
    const auto infoBefore = sim.State().Area(133);
    // The exchange took one value before it stopped.
    view.edit = [](SetnodeValues& v) { v.m_nResWaitTime = 0; };
    // The view now reports its exchange as failed, after the edit has already put 0 in the wait
    // time. That half-taken value must not stay in Values().
    view.invalid = true;

    // OnGet is left out because it does not take the window's values and so has no check to fail.
    for (auto action :
         {&CSetnodeActions::OnSet, &CSetnodeActions::OnSave, &CSetnodeActions::OnLoad}) {
        view.events.clear();
        view.statuses.clear();
        EXPECT_EQ((actions.*action)().result, ActionResult::Invalid);
        EXPECT_EQ(view.events, (Events{"take", "status"}));
        EXPECT_EQ(view.statuses, std::vector<std::string>{""});
        EXPECT_EQ(actions.Values(), before);
    }
    // The log has no entry at all, so the opening 129/0 was not sent either.
    EXPECT_TRUE(sim.State().Log().empty());
    EXPECT_EQ(sim.State().Area(133), infoBefore);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.tot")));
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(Actions, SaveWritesTheTerminalsSettingsAndLoadBringsThemBack) {
    ASSERT_EQ(actions.OnGet().result, ActionResult::Success);
    sim.State().ClearLog();
    view.events.clear();
    testsupport::TempDir dir;
    // The name asked for ends in .txt, but Save replaces the ending: conf.txt becomes conf.tot,
    // and the outcome carries the name really used.
    view.saveFile = dir.File("conf.txt");

    const ActionOutcome saved = actions.OnSave();
    EXPECT_EQ(saved.result, ActionResult::Success);
    EXPECT_EQ(actions.Values().m_strStatus, " Save success...");
    EXPECT_EQ(saved.file, dir.File("conf.tot"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("conf.txt")));
    const auto cfg = sim.State().Area(11);
    const auto info = sim.State().Area(133);
    // The file is the two raw blocks with nothing before or between them: first the network block
    // of 128 bytes, then the device block of 252, together 380. The device block therefore starts
    // at offset 128.
    std::string expectedFile(cfg.begin(), cfg.end());
    expectedFile.append(info.begin(), info.end());
    EXPECT_EQ(testsupport::ReadFile(dir.File("conf.tot")), expectedFile);
    EXPECT_EQ(Sequence(sim.State().Log()), kGetSequence);
    // The status line is set once the file is written.
    EXPECT_EQ(view.events, (Events{"take", "wait", "endwait", "savefile", "show"}));

    RecordingView otherView;
    // A second object with its own view starts without any of the first one's blocks, so what it
    // holds after Load came from the file.
    CSetnodeActions other(otherView);
    otherView.loadFile = dir.File("conf.tot");
    EXPECT_EQ(other.OnLoad().result, ActionResult::Success);
    EXPECT_EQ(other.Values().m_strStatus, " Load  file  success...");
    SetnodeValues loaded = other.Values();
    // The two actions leave different status texts. Copying one over lets the comparison cover the
    // settings alone.
    loaded.m_strStatus = actions.Values().m_strStatus;
    EXPECT_EQ(loaded, actions.Values());
    EXPECT_EQ(Bytes(other.DevInfo()), info);
}

TEST_F(Actions, SaveReportsAFileItCouldNotWriteAndACancelledDialogWritesNone) {
    ASSERT_EQ(actions.OnGet().result, ActionResult::Success);
    testsupport::TempDir dir;
    // An empty optional stands for a dialog the user closed without choosing a name.
    view.saveFile = std::nullopt;
    EXPECT_EQ(actions.OnSave().result, ActionResult::Cancelled);
    // Nothing was saved: the status line keeps the last outcome.
    EXPECT_EQ(actions.Values().m_strStatus, " Getting device info success...");

    // The folder does not exist, so the failure comes when the file is written, after the terminal
    // has been read successfully.
    view.saveFile = dir.File("no-such-folder/conf");
    const ActionOutcome failed = actions.OnSave();
    EXPECT_EQ(failed.result, ActionResult::FileError);
    EXPECT_EQ(actions.Values().m_strStatus, " Save  file erro...");
    EXPECT_NE(failed.fileError.find("no-such-folder"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // Warnings are kept for device failures; a file failure is told through the outcome and the
    // status line.
    EXPECT_TRUE(view.warnings.empty());
}

TEST_F(Actions, ALoadedFileBringsOnlyTheWindowFieldsToAnotherTerminal) {
    ASSERT_EQ(actions.OnGet().result, ActionResult::Success);
    testsupport::TempDir dir;
    view.saveFile = dir.File("a.tot");
    ASSERT_EQ(actions.OnSave().result, ActionResult::Success);

    SetTerminalNoise(40);  // another terminal
    RecordingView otherView;
    CSetnodeActions other(otherView);
    otherView.loadFile = dir.File("a.tot");
    ASSERT_EQ(other.OnLoad().result, ActionResult::Success);
    // No Get comes before this Set. It reads the second terminal's blocks itself and puts the
    // loaded fields into those, not into the blocks from the file.
    EXPECT_EQ(other.OnSet().result, ActionResult::Success);
    // The noise is made again from its seeds because the simulator's areas have already been
    // written by the Set.
    const auto [info, cfg] = Expected(other.Values(), Noise(252, 40), Noise(128, 41));
    EXPECT_EQ(sim.State().Area(133), info);
    EXPECT_EQ(sim.State().Area(11), cfg);
}

TEST_F(Actions, ABadFileLeavesTheValuesAndTheTerminalAlone) {
    testsupport::TempDir dir;
    // The length is that of a real file, 128 + 252 = 380 bytes, so the refusal rests on the
    // contents and not on the size.
    testsupport::WriteFile(dir.File("bad.tot"), std::string(380, '\0'));
    actions.Values() = DefaultValues();
    actions.Values().m_strStatus = " Getting device info success...";
    const SetnodeValues before = actions.Values();

    view.loadFile = std::nullopt;
    EXPECT_EQ(actions.OnLoad().result, ActionResult::Cancelled);
    EXPECT_EQ(actions.Values(), before);

    view.loadFile = dir.File("bad.tot");
    EXPECT_EQ(actions.OnLoad().result, ActionResult::FileError);
    // A refused file may change the status line and nothing else, whereas the cancelled dialog
    // above leaves even that alone.
    SetnodeValues expected = before;
    expected.m_strStatus = " Load  file erro...";
    EXPECT_EQ(actions.Values(), expected);
    EXPECT_TRUE(sim.State().Log().empty());
}

// One value tells how an action ended: its status line, and which device call failed or what
// was wrong with the file.
TEST_F(Actions, TheOutcomeTellsHowTheActionEnded) {
    const ActionOutcome got = actions.OnGet();
    EXPECT_EQ(got.status, " Getting device info success...");
    EXPECT_EQ(got.device.result, DX_OK);
    EXPECT_TRUE(got.file.empty());

    // With the transfers refused, the terminal is still reached. The outcome must say
    // DX_ERR_REFUSED here, which differs from the DX_ERR_CONNECT of a terminal that is not there.
    sim.State().SetFaults(testsupport::Fault([](auto& f) { f.refuseChunk = 0; }));
    const ActionOutcome refused = actions.OnGet();
    EXPECT_EQ(refused.result, ActionResult::DeviceError);
    EXPECT_EQ(refused.status, " Conect  erro...");
    EXPECT_EQ(refused.device.result, DX_ERR_REFUSED);

    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("bad.tot"), std::string(380, '\0'));
    view.loadFile = dir.File("bad.tot");
    const ActionOutcome loaded = actions.OnLoad();
    EXPECT_EQ(loaded.result, ActionResult::FileError);
    EXPECT_EQ(loaded.status, " Load  file erro...");
    EXPECT_EQ(loaded.file, dir.File("bad.tot"));
    EXPECT_FALSE(loaded.fileError.empty());
    EXPECT_FALSE(loaded.fileUnreadable);     // it was read, and refused
    EXPECT_EQ(loaded.device.result, DX_OK);  // no device call was made
}

TEST(ActionsWithoutTerminal, EachActionWarnsOnceAndKeepsTheValues) {
    NoTerminal none;
    RecordingView view;
    CSetnodeActions actions(view);
    actions.Values() = DefaultValues();
    const SetnodeValues held = actions.Values();
    // Edits typed since the last exchange are lost from the screen by Get.
    view.edit = [](SetnodeValues& v) { v.m_strDeviceID = "typed"; };
    // Nothing should get as far as using this path: without a terminal, Save ends before it asks
    // for a name.
    view.saveFile = "/nonexistent/never-written";

    const ActionOutcome got = actions.OnGet();
    EXPECT_EQ(got.result, ActionResult::DeviceError);
    EXPECT_EQ(got.device.result, DX_ERR_CONNECT);
    EXPECT_EQ(got.device.record.cause, DX_CAUSE_ABSENT);
    // Get shows the values it held plus the error status, so the "typed" device ID is not in what
    // the view receives.
    SetnodeValues expected = held;
    expected.m_strStatus = " Conect  erro...";
    EXPECT_EQ(view.shown.back(), expected);

    EXPECT_EQ(actions.OnSet().result, ActionResult::DeviceError);
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");
    EXPECT_EQ(actions.OnSave().result, ActionResult::DeviceError);
    EXPECT_EQ(actions.Values().m_strStatus, " Conect  erro...");
    // Three actions give three warnings. A failed connection ends an action at once, unlike
    // refused transfers, which warn once for each block.
    EXPECT_EQ(view.warnings.size(), 3U);
    // Save stops before its file dialog.
    EXPECT_EQ(std::count(view.events.begin(), view.events.end(), "savefile"), 0);
}

}  // namespace
