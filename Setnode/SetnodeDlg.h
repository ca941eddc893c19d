// CSetnodeDlg: the setup tool's one window. A view of CSetnodeActions: the buttons run the
// actions, which take and show the window's values through the validated exchange and ask the
// user through the prompts seam.
#pragma once

#include <QDialog>
#include <memory>

#include "SetnodeActions.h"

class QAction;
class QKeyEvent;

namespace Ui {
class CSetnodeDlg;
}
namespace ddx {
class CDataExchange;
class CPrompts;
}  // namespace ddx

class CSetnodeDlg : public QDialog, private CSetnodeView {
    Q_OBJECT

public:
    // `prompts` shows every message box and file dialog; it must outlive the window.
    explicit CSetnodeDlg(ddx::CPrompts& prompts, QWidget* parent = nullptr);
    ~CSetnodeDlg() override;
    CSetnodeDlg(const CSetnodeDlg&) = delete;
    CSetnodeDlg& operator=(const CSetnodeDlg&) = delete;

    // The window's values (what the controls showed or gave at the last exchange) and blocks.
    const SetnodeValues& Values() const { return m_Actions.Values(); }
    const CSetnodeActions& Actions() const { return m_Actions; }

    // Exchanges the values with the controls; taking them, false when one failed its check.
    bool UpdateData(bool saveAndValidate);

    // The buttons' and the About entry's handlers.
    void OnGet();
    void OnSet();
    void OnSave();
    void OnLoad();
    void OnAboutBox();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    void OnOK();
    void DoDataExchange(ddx::CDataExchange& dx, SetnodeValues& values);
    bool Exchange(SetnodeValues& values, bool saveAndValidate);

    // CSetnodeView
    void ShowWarning(const std::string& text) override;
    void ShowDeviceFailure(const FailedCall& failure) override;
    bool TakeValues(SetnodeValues& values) override;
    void ShowValues(const SetnodeValues& values) override;
    void ShowStatus(const std::string& status) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    std::optional<std::string> ChooseSaveFile() override;
    std::optional<std::string> ChooseLoadFile() override;

    std::unique_ptr<Ui::CSetnodeDlg> m_ui;
    ddx::CPrompts& m_Prompts;
    CSetnodeActions m_Actions;
    QAction* m_pAboutAction = nullptr;
};
