// The setup tool's four actions (Get, Set, Save, Load), free of any widget. They work on the
// window's values and the two settings blocks and reach the user through a small view interface,
// so the window and the command line are two views of the same actions.
#pragma once

#include <optional>
#include <string>

#include "Records.h"
#include "Trans.h"

// Status-line texts, spaces and all.
inline constexpr const char* kStatusGetSuccess = " Getting device info success...";
inline constexpr const char* kStatusConnectError = " Conect  erro...";
inline constexpr const char* kStatusSetSuccess = " Device info setting success...";
inline constexpr const char* kStatusSaveSuccess = " Save success...";
inline constexpr const char* kStatusLoadSuccess = " Load  file  success...";
inline constexpr const char* kStatusLoadError = " Load  file erro...";
// Save's text when the file could not be written.
inline constexpr const char* kStatusSaveFileError = " Save  file erro...";

// The file dialogs' filters, in the framework's "name|pattern|...|" form.
inline constexpr const char* kSaveFileFilter = "Tot File(*.tot)|*.tot|All File(*.*)|*.*|";
inline constexpr const char* kLoadFileFilter = "Tot File(*.tot)|*.tot||";

// Device commands of the actions.
enum : int32_t {
    kCmdSession = 129,  // parameter 0 before a transfer, 1 after it
    kCmdReadDeviceInfo = 133,
    kCmdWriteDeviceInfo = 134,
    kCmdReadNetConfig = 11,
    kCmdWriteNetConfig = 25,
    kCmdApply = 12,  // sent after both writes
};

// What an action needs from its view. The wrapper's "Conect erro..." messages arrive through the
// inherited ShowDeviceFailure (by default ShowWarning). Every call blocks the action until it
// returns.
class CSetnodeView : public CMessageSink {
public:
    // Validated exchange from the controls into `values`. False when a value failed its check:
    // the view has reported it, and the action ends there, without showing the values, so that
    // what the user typed stays on screen; only the status line is shown again.
    virtual bool TakeValues(SetnodeValues& values) = 0;
    // Shows every value, the status line included.
    virtual void ShowValues(const SetnodeValues& values) = 0;
    // Shows the status line alone.
    virtual void ShowStatus(const std::string& status) = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // The save and open dialogs (filters above): the chosen path, or nothing when cancelled.
    virtual std::optional<std::string> ChooseSaveFile() = 0;
    virtual std::optional<std::string> ChooseLoadFile() = 0;
};

// How an action ended.
enum class ActionResult {
    Success,
    DeviceError,  // a device call failed (the wrapper has shown its message)
    FileError,    // the file could not be read or written (fileError says why)
    Cancelled,    // the file dialog was cancelled
    Invalid,      // a value failed its check; nothing was contacted or changed
};

// Everything an action has to tell, for views that need more than the status line (the window
// ignores it). The wrapper's messages went to the view while the action ran.
struct ActionOutcome {
    ActionResult result = ActionResult::Success;
    std::string status;  // the status line the action left
    // DeviceError: the action's last failed device call.
    FailedCall device;
    // Save and Load: the file used (empty when none was chosen), and why it failed.
    std::string file;
    std::string fileError;
    // A failed Load met a file that exists but could not be read (not a refusal of what it holds).
    bool fileUnreadable = false;

    bool Succeeded() const { return result == ActionResult::Success; }
};

class CSetnodeActions {
public:
    explicit CSetnodeActions(CSetnodeView& view);

    // Each runs to its end on the calling thread, 300 ms pauses and library time-outs included.
    // The status line reads a success text only when every step of the action succeeded.
    ActionOutcome OnGet();
    ActionOutcome OnSet();
    ActionOutcome OnSave();
    ActionOutcome OnLoad();

    SetnodeValues& Values() { return m_Values; }
    const SetnodeValues& Values() const { return m_Values; }
    const DeviceInfoBlock& DevInfo() const { return m_DevInfo; }
    const NetConfigBlock& NetCfg() const { return m_NetCfg; }

private:
    // Takes the window's values; on a failed check they stay as they were, and the status line
    // is cleared: the outcome of an earlier action must not read as this one's.
    bool TakeValues();
    // Reads both blocks from the terminal; true when both reads succeeded.
    bool ReadBlocks(uint32_t& reply);
    // The start of Set and Save: takes the values, opens the exchange, reads both blocks, shows
    // the wait cursor and puts the values into the blocks; `readsDone` tells whether both reads
    // succeeded. Returns the action's outcome when it ends here: Invalid when the values were not
    // taken, DeviceError (status set and shown) when the terminal did not take the opening
    // command.
    std::optional<ActionOutcome> BeginTransfer(uint32_t& reply, bool& readsDone);
    void SetStatus(const char* text) { m_Values.m_strStatus = text; }
    // The outcome `result` with the status line as it stands and, for a device error, the
    // wrapper's last failure.
    ActionOutcome Outcome(ActionResult result) const;

    CSetnodeView& m_View;
    CTrans m_Trans;
    DeviceInfoBlock m_DevInfo{};
    NetConfigBlock m_NetCfg{};
    SetnodeValues m_Values;
};
