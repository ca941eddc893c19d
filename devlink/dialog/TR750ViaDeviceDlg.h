// CTR750ViaDeviceDlg: the library's "COMM Mode" dialog, in which the user picks how the device
// object reaches its terminal (serial line, network or USB) and edits that kind's settings. It
// works on a copy of the settings that its owner fills before showing it and reads back after
// Set; it opens no connection and writes no file.
#pragma once

#include <QDialog>
#include <QHash>
#include <cstdint>
#include <string>

#include "CommModeControls.h"
#include "CommModeLanguage.h"
#include "DataExchange.h"
#include "settings/HostSettings.h"

class QComboBox;
class QRadioButton;
namespace ddx {
class CPrompts;
}  // namespace ddx

class CTR750ViaDeviceDlg : public QDialog {
    Q_OBJECT

public:
    // The template's control ids.
    enum ControlId : int {
        kUdpBox = 1000,
        kTimeoutEdit = 1001,
        kSerialMode = 1003,
        kNetworkMode = 1004,
        kUsbMode = 1005,
        kSetButton = 1007,
        kNetworkFrame = 1008,
        kSerialFrame = 1009,
        kNetPortLabel = 1163,
        kNetPortEdit = 1164,
        kIpAddressLabel = 1165,
        kIpAddressEdit = 1166,
        kPasswordLabel = 1167,
        kPasswordEdit = 1168,
        kTimeoutLabel = 1170,
        kMsLabel = 1171,
        kDeviceIdLabel = 2001,
        kDeviceIdEdit = 2002,
        kComPortLabel = 2003,
        kComPortList = 2004,
        kBaudRateList = 2005,
        kBaudRateLabel = 2006,
    };

    // `prompts` shows the validation messages; it must outlive the dialog.
    CTR750ViaDeviceDlg(ddx::CPrompts& prompts, dialog::CommModeLanguage language,
                       QWidget* parent = nullptr);
    ~CTR750ViaDeviceDlg() override;
    CTR750ViaDeviceDlg(const CTR750ViaDeviceDlg&) = delete;
    CTR750ViaDeviceDlg& operator=(const CTR750ViaDeviceDlg&) = delete;

    // The first showing initialises the controls from the settings copy.
    void setVisible(bool visible) override;

    QWidget* GetDlgItem(int id) const { return m_Items.value(id); }
    // Exchanges the members with the controls; taking them, false when a field failed.
    bool UpdateData(bool saveAndValidate);

    // The handlers of the three mode buttons and of Set.
    void OnModeClicked(int id);
    void OnSetClicked();

    // The settings copy as one record, and back: the owner fills it before the dialog opens and
    // reads it after Set.
    void SetSettings(const devlink::HostSettings& settings);
    devlink::HostSettings Settings() const;

    // The settings copy, filled before the dialog opens and written by Set.
    int32_t m_nDeviceId = devlink::HostSettings{}.m_nDeviceId;
    int32_t m_nCommPort = devlink::HostSettings{}.m_nCommPort;
    int32_t m_nBaudRate = devlink::HostSettings{}.m_nBaudRate;
    std::string m_strIpAddress;  // one byte per character
    int32_t m_nNetPort = devlink::HostSettings{}.m_nNetPort;
    int32_t m_nNetPassword = devlink::HostSettings{}.m_nNetPassword;
    int32_t m_nTimeout = devlink::HostSettings{}.m_nTimeout;
    int32_t m_nCallType = devlink::HostSettings{}.m_nCallType;

private:
    void OnInitDialog();
    void OnOK();
    void DoDataExchange(ddx::CDataExchange& dx);
    void FillBaudRateList();
    template <typename Form>
    static dialog::CommModeControls SetUpForm(QDialog* window);
    static QHash<int, QWidget*> ItemsOf(const dialog::CommModeControls& ui);
    // The radio button of a mode id (1003, 1004 or 1005).
    QRadioButton* ModeButton(int id) const;

    ddx::CPrompts& m_Prompts;
    ddx::MessageStyle m_MessageStyle;
    dialog::CommModeControls m_ui;
    QHash<int, QWidget*> m_Items;  // the template's ids, built from m_ui
    bool m_bInitialised = false;

    // Members bound to controls.
    int32_t m_nEditDeviceId = 1;
    int32_t m_nComIndex = -1;
    std::string m_strEditIp;
    int32_t m_nEditPort = 0;
    int32_t m_nEditPassword = 0;
    int32_t m_nEditTimeout = 5000;
    int32_t m_bUdp = 1;
    int32_t m_nCommMode = kUsbMode;
    QComboBox* m_cbComPort = nullptr;
    QComboBox* m_cbBaudRate = nullptr;
};
