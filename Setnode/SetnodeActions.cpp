/*
 * Carries settings between the view, the terminal and .tot files through one set of values and two
 * blocks that all the actions share. Get and Load fill the blocks and derive the values from them;
 * Set and Save first read the terminal's blocks, then lay the window's values over them, so that
 * the reserved bytes survive. Device calls follow an opening session command, and a pause precedes
 * the closing one. Each action sets the status line before it builds its ActionOutcome, which
 * copies that line.
 */
#include "SetnodeActions.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "TotFile.h"

namespace {

// The device calls take the address of their parameter, so these have to be objects rather than
// bare literals.
constexpr uint32_t kBefore = 0;
constexpr uint32_t kAfter = 1;
constexpr uint32_t kNoParam = 0;

// The terminal needs this long after a transfer before it takes the closing command.
void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

// The view serves twice: the actions talk to it, and the wrapper gets it as its message sink. It
// is held by reference, so it must outlive this object.
CSetnodeActions::CSetnodeActions(CSetnodeView& view) : m_View(view), m_Trans(view) {}

bool CSetnodeActions::ReadBlocks(uint32_t& reply) {
    // Each result goes into its own variable so that the second read runs even when the first has
    // failed; a single && over both calls would skip it.
    const bool infoRead = m_Trans.ReadData(kCmdReadDeviceInfo, &kNoParam, &reply, &m_DevInfo,
                                           sizeof m_DevInfo) == DX_OK;
    const bool cfgRead =
        m_Trans.ReadData(kCmdReadNetConfig, &kNoParam, &reply, &m_NetCfg, sizeof m_NetCfg) == DX_OK;
    return infoRead && cfgRead;
}

ActionOutcome CSetnodeActions::OnGet() {
    uint32_t reply = 0;
    bool allDone = false;
    m_View.BeginWaitCursor();
    int32_t last = m_Trans.SendCommand(kCmdSession, &kBefore, &reply);
    // If the opening command fails, blocks and values stay as they were and only the status line
    // changes.
    if (last == DX_OK) {
        std::memset(&m_DevInfo, 0, sizeof m_DevInfo);
        const bool readsDone = ReadBlocks(reply);
        Pause();
        last = m_Trans.SendCommand(kCmdSession, &kAfter, &reply);
        WindowFromBlocks(m_DevInfo, m_NetCfg, m_Values);
        // The closing command counts too: if both reads succeed and it fails, the outcome is
        // DeviceError although the values already come from the blocks just read.
        allDone = readsDone && last == DX_OK;
    }
    m_View.EndWaitCursor();
    SetStatus(allDone ? kStatusGetSuccess : kStatusConnectError);
    // Get does not take the window's values first, so this replaces whatever was typed, after a
    // failure as well.
    m_View.ShowValues(m_Values);
    return Outcome(allDone ? ActionResult::Success : ActionResult::DeviceError);
}

ActionOutcome CSetnodeActions::Outcome(ActionResult result) const {
    ActionOutcome outcome;
    outcome.result = result;
    // Copied at this moment, so SetStatus has to be called before Outcome or the caller gets the
    // previous text.
    outcome.status = m_Values.m_strStatus;
    if (result == ActionResult::DeviceError) {
        outcome.device = m_Trans.LastFailure();
    }
    return outcome;
}

bool CSetnodeActions::TakeValues() {
    // The view works on a copy because it may have stored some fields before a later one fails its
    // check, such as a new server name ahead of a wait time of 0. The copy is dropped then, and
    // m_Values stays whole.
    SetnodeValues taken = m_Values;
    if (!m_View.TakeValues(taken)) {
        SetStatus("");
        m_View.ShowStatus(m_Values.m_strStatus);
        return false;
    }
    m_Values = std::move(taken);
    return true;
}

std::optional<ActionOutcome> CSetnodeActions::BeginTransfer(uint32_t& reply, bool& readsDone) {
    // A value the window calls invalid never reaches the terminal.
    if (!TakeValues()) {
        return Outcome(ActionResult::Invalid);
    }
    if (m_Trans.SendCommand(kCmdSession, &kBefore, &reply) != DX_OK) {
        SetStatus(kStatusConnectError);
        m_View.ShowValues(m_Values);
        return Outcome(ActionResult::DeviceError);
    }
    readsDone = ReadBlocks(reply);
    // Both early returns lie above this line, so the wait cursor is on only when nullopt is
    // returned; the caller then has to end it.
    m_View.BeginWaitCursor();
    // Must come after the reads, which would otherwise overwrite the window's values. It runs even
    // when a read failed, so the caller has to look at `readsDone` before it uses the blocks.
    BlocksFromWindow(m_Values, m_DevInfo, m_NetCfg);
    return std::nullopt;
}

ActionOutcome CSetnodeActions::OnSet() {
    uint32_t reply = 0;
    bool readsDone = false;
    if (auto ended = BeginTransfer(reply, readsDone)) {
        return std::move(*ended);
    }
    bool allDone = false;
    int32_t last = DX_ERR_CONNECT;
    // Writing after a failed read would put the window's fields into blocks of unknown content.
    if (readsDone) {
        // A failed write does not stop the calls after it.
        const bool infoWritten = m_Trans.WriteData(kCmdWriteDeviceInfo, &kNoParam, &reply,
                                                   &m_DevInfo, sizeof m_DevInfo) == DX_OK;
        const bool cfgWritten = m_Trans.WriteData(kCmdWriteNetConfig, &kNoParam, &reply, &m_NetCfg,
                                                  sizeof m_NetCfg) == DX_OK;
        const bool applied = m_Trans.SendCommand(kCmdApply, &kNoParam, &reply) == DX_OK;
        Pause();
        last = m_Trans.SendCommand(kCmdSession, &kAfter, &reply);
        // One failure among the four is enough for DeviceError, even if the other block was
        // written and the apply command was taken.
        allDone = infoWritten && cfgWritten && applied && last == DX_OK;
    }
    m_View.EndWaitCursor();
    SetStatus(allDone ? kStatusSetSuccess : kStatusConnectError);
    m_View.ShowValues(m_Values);
    return Outcome(allDone ? ActionResult::Success : ActionResult::DeviceError);
}

ActionOutcome CSetnodeActions::OnSave() {
    uint32_t reply = 0;
    bool readsDone = false;
    if (auto ended = BeginTransfer(reply, readsDone)) {
        return std::move(*ended);
    }
    Pause();
    // The exchange is closed before the file dialog opens, because the dialog blocks for as long
    // as the user takes to answer.
    const int32_t last = m_Trans.SendCommand(kCmdSession, &kAfter, &reply);
    m_View.EndWaitCursor();
    // Blocks that were not read whole are not the terminal's settings: no file is offered.
    if (!readsDone || last != DX_OK) {
        SetStatus(kStatusConnectError);
        m_View.ShowValues(m_Values);
        return Outcome(ActionResult::DeviceError);
    }

    // The status line keeps the last outcome until a file has really been written.
    ActionResult result = ActionResult::Cancelled;
    std::string file;
    std::string fileError;
    if (const auto chosen = m_View.ChooseSaveFile()) {
        file = TotFileName(*chosen);
        fileError = CheckSaveFileName(*chosen);
        // A name that fails its check never reaches WriteTotFile, and `fileError` then holds the
        // check's reason; otherwise the write is handed the same string for its own.
        if (fileError.empty() && WriteTotFile(file, m_DevInfo, m_NetCfg, &fileError)) {
            SetStatus(kStatusSaveSuccess);
            result = ActionResult::Success;
        } else {
            SetStatus(kStatusSaveFileError);
            result = ActionResult::FileError;
        }
    }
    m_View.ShowValues(m_Values);
    ActionOutcome outcome = Outcome(result);
    outcome.file = std::move(file);
    outcome.fileError = std::move(fileError);
    return outcome;
}

ActionOutcome CSetnodeActions::OnLoad() {
    // Failed checks stop Load too: showing the values after it would replace what was typed.
    if (!TakeValues()) {
        return Outcome(ActionResult::Invalid);
    }
    ActionResult result = ActionResult::Cancelled;
    std::string file;
    std::string fileError;
    bool unreadable = false;
    if (const auto chosen = m_View.ChooseLoadFile()) {
        file = *chosen;
        TotFileFault fault = TotFileFault::Refused;
        // The terminal is not contacted here: the file fills the blocks, and the values follow
        // only after a successful read.
        if (ReadTotFile(file, m_DevInfo, m_NetCfg, &fileError, &fault)) {
            WindowFromBlocks(m_DevInfo, m_NetCfg, m_Values);
            SetStatus(kStatusLoadSuccess);
            result = ActionResult::Success;
        } else {
            SetStatus(kStatusLoadError);
            unreadable = fault == TotFileFault::Unreadable;
            result = ActionResult::FileError;
        }
    }
    // After a cancelled dialog or a failed read, these are the values taken at the start, so the
    // user's input stays on screen.
    m_View.ShowValues(m_Values);
    ActionOutcome outcome = Outcome(result);
    outcome.file = std::move(file);
    outcome.fileError = std::move(fileError);
    outcome.fileUnreadable = unreadable;
    return outcome;
}
