#include "TR750ViaDeviceDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "DataExchange.h"
#include "DialogUnits.h"
#include "TR750ViaDev.h"
#include "ui_CommModeDlg_en.h"
#include "ui_CommModeDlg_zh.h"

namespace {

using devlink::kMaxAddressChars;
using devlink::kMinTimeout;

// Every control of a connection kind's section, in the order the mode rule disables them.
constexpr int kSectionControls[] = {
    CTR750ViaDeviceDlg::kComPortLabel,   CTR750ViaDeviceDlg::kComPortList,
    CTR750ViaDeviceDlg::kBaudRateLabel,  CTR750ViaDeviceDlg::kBaudRateList,
    CTR750ViaDeviceDlg::kIpAddressLabel, CTR750ViaDeviceDlg::kIpAddressEdit,
    CTR750ViaDeviceDlg::kNetPortLabel,   CTR750ViaDeviceDlg::kNetPortEdit,
    CTR750ViaDeviceDlg::kPasswordLabel,  CTR750ViaDeviceDlg::kPasswordEdit,
    CTR750ViaDeviceDlg::kTimeoutLabel,   CTR750ViaDeviceDlg::kTimeoutEdit,
    CTR750ViaDeviceDlg::kMsLabel,        CTR750ViaDeviceDlg::kUdpBox};
constexpr size_t kSerialSectionCount = 4;  // the first four: the serial section

// The framework's messages that this dialog can show, in the words of the Chinese form.
QString ChineseMessage(const char* english) {
    static const std::pair<const char*, const char*> kMessages[] = {
        {"Please enter an integer.", "请输入整数。"},
        {"Please enter no more than %1 characters.", "请输入不超过 %1 个字符。"},
        {"Please enter only Latin-1 characters (Western European).",
         "请只输入西欧（Latin-1）字符。"},
        {"%1: %2", "%1：%2"},
    };
    for (const auto& [source, chinese] : kMessages) {
        if (std::strcmp(source, english) == 0) {
            return QString::fromUtf8(chinese);
        }
    }
    return {};
}

// A mode button sits on its section's frame, as a caption would: the frame's top line runs
// through the button's middle, and the button hides the line behind itself.
void PutOnFrameLine(QWidget* button, QWidget* frame) {
    QRect rect = frame->geometry();
    rect.setTop(button->geometry().center().y());
    frame->setGeometry(rect);
    button->setAutoFillBackground(true);
    button->raise();
}

// A list item's text as an unsigned decimal number; 0 when it is not one.
int32_t ItemNumber(const QString& text) {
    bool ok = false;
    const uint32_t value = text.trimmed().toUInt(&ok, 10);
    return ok ? static_cast<int32_t>(value) : 0;
}

}  // namespace

CTR750ViaDeviceDlg::CTR750ViaDeviceDlg(ddx::CPrompts& prompts, dialog::CommModeLanguage language,
                                       QWidget* parent)
    : QDialog(parent), m_Prompts(prompts) {
    if (language == dialog::CommModeLanguage::SimplifiedChinese) {
        m_ui = SetUpForm<Ui::CommModeDlgZh>(this);
        m_MessageStyle.translate = ChineseMessage;
    } else {
        m_ui = SetUpForm<Ui::CommModeDlgEn>(this);
    }
    // The messages speak the form's language under its caption, and a field that the user is
    // not in (Set clicked, another mode chosen) is named.
    m_MessageStyle.caption = windowTitle();
    m_MessageStyle.nameField = true;
    ddx::FitFormToFont(this);
    // A fixed frame with a caption and a close box; no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    // A host's own windows decide when it ends, not a settings dialog it shows.
    setAttribute(Qt::WA_QuitOnClose, false);

    m_Items = ItemsOf(m_ui);
    m_cbComPort = m_ui.comboComPort;
    m_cbBaudRate = m_ui.comboBaudRate;
    PutOnFrameLine(m_ui.radioSerial, m_ui.frameSerial);
    PutOnFrameLine(m_ui.radioNetwork, m_ui.frameNetwork);

    for (const int id : {kSerialMode, kNetworkMode, kUsbMode}) {
        connect(ModeButton(id), &QRadioButton::clicked, this, [this, id] { OnModeClicked(id); });
    }
    connect(m_ui.buttonSet, &QPushButton::clicked, this, &CTR750ViaDeviceDlg::OnSetClicked);
}

CTR750ViaDeviceDlg::~CTR750ViaDeviceDlg() = default;

template <typename Form>
dialog::CommModeControls CTR750ViaDeviceDlg::SetUpForm(QDialog* window) {
    Form form;
    form.setupUi(window);
    return dialog::ControlsOf(form);
}

// Every id of the template, once; a control that a form lacks is found here, when the dialog is
// built, not at its first use.
QHash<int, QWidget*> CTR750ViaDeviceDlg::ItemsOf(const dialog::CommModeControls& ui) {
    const std::pair<int, QWidget*> items[] = {
        {kSerialFrame, ui.frameSerial},
        {kSerialMode, ui.radioSerial},
        {kNetworkFrame, ui.frameNetwork},
        {kNetworkMode, ui.radioNetwork},
        {kComPortList, ui.comboComPort},
        {kDeviceIdEdit, ui.editDeviceId},
        {kDeviceIdLabel, ui.labelDeviceId},
        {kComPortLabel, ui.labelComPort},
        {kBaudRateList, ui.comboBaudRate},
        {kBaudRateLabel, ui.labelBaudRate},
        {kIpAddressEdit, ui.editIpAddress},
        {kNetPortEdit, ui.editNetPort},
        {kNetPortLabel, ui.labelNetPort},
        {kIpAddressLabel, ui.labelIpAddress},
        {kSetButton, ui.buttonSet},
        {kPasswordEdit, ui.editPassword},
        {kPasswordLabel, ui.labelPassword},
        {kTimeoutEdit, ui.editTimeout},
        {kTimeoutLabel, ui.labelTimeout},
        {kUdpBox, ui.checkUdp},
        {kMsLabel, ui.labelMs},
        {kUsbMode, ui.radioUsb},
    };
    QHash<int, QWidget*> map;
    for (const auto& [id, widget] : items) {
        if (widget == nullptr) {
            qFatal("COMM Mode dialog: the form has no control %d", id);
        }
        map.insert(id, widget);
    }
    return map;
}

QRadioButton* CTR750ViaDeviceDlg::ModeButton(int id) const {
    switch (id) {
        case kSerialMode:
            return m_ui.radioSerial;
        case kNetworkMode:
            return m_ui.radioNetwork;
        default:
            return m_ui.radioUsb;
    }
}

void CTR750ViaDeviceDlg::SetSettings(const devlink::HostSettings& settings) {
    m_nDeviceId = settings.m_nDeviceId;
    m_nCommPort = settings.m_nCommPort;
    m_nBaudRate = settings.m_nBaudRate;
    m_strIpAddress = devlink::AddressOf(settings.m_szIpAddress);
    m_nNetPort = settings.m_nNetPort;
    m_nNetPassword = settings.m_nNetPassword;
    m_nTimeout = settings.m_nTimeout;
    m_nCallType = settings.m_nCallType;
}

devlink::HostSettings CTR750ViaDeviceDlg::Settings() const {
    devlink::HostSettings settings;
    settings.m_nDeviceId = m_nDeviceId;
    settings.m_nCommPort = m_nCommPort;
    settings.m_nBaudRate = m_nBaudRate;
    // The field takes no more than fits; cut all the same rather than overrun.
    devlink::CopyAddress(settings.m_szIpAddress, m_strIpAddress);
    settings.m_nNetPort = m_nNetPort;
    settings.m_nNetPassword = m_nNetPassword;
    settings.m_nTimeout = m_nTimeout;
    settings.m_nCallType = m_nCallType;
    return settings;
}

void CTR750ViaDeviceDlg::setVisible(bool visible) {
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CTR750ViaDeviceDlg::OnInitDialog() {
    setWindowIcon(QIcon(QStringLiteral(":/devlink/icons/commmode.png")));

    m_nEditDeviceId = m_nDeviceId;

    m_cbComPort->clear();
    for (int port = devlink::kMinCommPort; port <= devlink::kMaxCommPort; ++port) {
        m_cbComPort->addItem(QStringLiteral("COM%1").arg(port));
    }
    m_nComIndex = m_nCommPort - devlink::kMinCommPort;

    FillBaudRateList();

    m_strEditIp = m_strIpAddress;
    m_nEditPort = m_nNetPort;
    m_nEditPassword = m_nNetPassword;
    m_nEditTimeout = std::max(m_nTimeout, kMinTimeout);

    m_bUdp = 0;
    switch (m_nCallType) {
        case CALL_SERIAL:
            m_nCommMode = kSerialMode;
            break;
        case CALL_TCP:
            m_nCommMode = kNetworkMode;
            break;
        case CALL_UDP:
            m_nCommMode = kNetworkMode;
            m_bUdp = 1;
            break;
        default:
            m_nCommMode = kUsbMode;
            break;
    }

    UpdateData(false);
    OnModeClicked(m_nCommMode);
}

// The stored rate selects the first item that begins with its digits; a rate that none begins
// with becomes an item of its own, so that it stays selectable.
void CTR750ViaDeviceDlg::FillBaudRateList() {
    m_cbBaudRate->clear();
    m_cbBaudRate->addItems({QStringLiteral("9600"), QStringLiteral("19200"),
                            QStringLiteral("38400"), QStringLiteral("57600"),
                            QStringLiteral("115200")});
    const QString rate = QString::number(m_nBaudRate);
    int index = m_cbBaudRate->findText(rate, Qt::MatchStartsWith);
    if (index < 0) {
        m_cbBaudRate->addItem(rate);
        index = m_cbBaudRate->count() - 1;
    }
    m_cbBaudRate->setCurrentIndex(index);
}

bool CTR750ViaDeviceDlg::UpdateData(bool saveAndValidate) {
    return ddx::UpdateData(
        m_Prompts, this, saveAndValidate, [this](ddx::CDataExchange& dx) { DoDataExchange(dx); },
        m_MessageStyle);
}

// Only the chosen connection kind's fields are asked for: a field of a section that is switched
// off, which the user cannot even edit, never stops Set; it is taken when it reads and otherwise
// keeps its stored value.
void CTR750ViaDeviceDlg::DoDataExchange(ddx::CDataExchange& dx) {
    dx.Text(m_ui.editDeviceId, m_nEditDeviceId);
    dx.Index(m_cbComPort, m_nComIndex);
    dx.SetLenient(m_nCommMode != kNetworkMode);
    // The device object holds no longer address: the field takes no more.
    dx.Text(m_ui.editIpAddress, m_strEditIp);
    dx.MaxChars(m_strEditIp, kMaxAddressChars);
    dx.Text(m_ui.editNetPort, m_nEditPort);
    dx.Text(m_ui.editPassword, m_nEditPassword);
    dx.Text(m_ui.editTimeout, m_nEditTimeout);
    dx.Check(m_ui.checkUdp, m_bUdp);
    dx.SetLenient(false);
}

void CTR750ViaDeviceDlg::OnModeClicked(int id) {
    m_nCommMode = id;
    for (const int control : kSectionControls) {
        GetDlgItem(control)->setEnabled(false);
    }
    ModeButton(id)->setChecked(true);
    // Tab enters the three buttons at the marked one.
    for (const int mode : {kSerialMode, kNetworkMode, kUsbMode}) {
        GetDlgItem(mode)->setFocusPolicy(mode == id ? Qt::StrongFocus : Qt::ClickFocus);
    }
    const auto* first = std::begin(kSectionControls);
    if (id == kSerialMode) {
        std::for_each(first, first + kSerialSectionCount,
                      [this](int control) { GetDlgItem(control)->setEnabled(true); });
    } else if (id == kNetworkMode) {
        std::for_each(first + kSerialSectionCount, std::end(kSectionControls),
                      [this](int control) { GetDlgItem(control)->setEnabled(true); });
    }
    // Read last, as the chosen kind's fields are asked for, so that a field that fails is one the
    // user can mend, and gets the focus. It has been reported; the rule has applied all the same.
    UpdateData(true);
}

void CTR750ViaDeviceDlg::OnSetClicked() {
    if (!UpdateData(true)) {
        return;  // the message is shown and the focus is on the field
    }
    m_nDeviceId = m_nEditDeviceId;
    m_nCommPort = m_nComIndex + devlink::kMinCommPort;
    m_nBaudRate = ItemNumber(m_cbBaudRate->currentText());
    m_strIpAddress = m_strEditIp;
    m_nNetPort = m_nEditPort;
    m_nNetPassword = m_nEditPassword;
    m_nTimeout = std::max(m_nEditTimeout, kMinTimeout);
    if (m_nCommMode == kNetworkMode) {
        m_nCallType = m_bUdp != 0 ? CALL_UDP : CALL_TCP;
    } else if (m_nCommMode == kUsbMode) {
        m_nCallType = CALL_USBSERIAL;
    } else {
        m_nCallType = CALL_SERIAL;
    }
    OnOK();
}

void CTR750ViaDeviceDlg::OnOK() {
    if (UpdateData(true)) {
        accept();
    }
}

// Meta-object code of the class in the header: compiled here rather than in a unit of its own
// that would parse Qt once more.
#include "moc_TR750ViaDeviceDlg.cpp"
