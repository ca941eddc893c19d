#include "SetnodeDlg.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>

#include "AboutDlg.h"
#include "CommandLine.h"
#include "DataExchange.h"
#include "DialogUnits.h"
#include "Prompts.h"
#include "SetnodeApp.h"
#include "ui_SetnodeDlg.h"

namespace {

// An address field's text must scan whole, or a typo would reach the terminal as 0.0.0.0 or as
// some other address; the rule is the command line's.
constexpr int kMaxAddressChars = 15;

// An address field: its text, at most 15 characters, a valid dotted address.
void ExchangeAddress(ddx::CDataExchange& dx, QLineEdit* edit, std::string& text) {
    dx.Text(edit, text);
    dx.MaxChars(text, kMaxAddressChars);
    dx.Validate(CheckIPv4(text).empty(),
                QCoreApplication::translate(
                    "CSetnodeDlg",
                    "Please enter four numbers from 0 to 255 separated by dots, like "
                    "192.168.0.100."));
}

}  // namespace

CSetnodeDlg::CSetnodeDlg(ddx::CPrompts& prompts, QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CSetnodeDlg>()),
      m_Prompts(prompts),
      m_Actions(*this) {
    m_ui->setupUi(this);
    ddx::FitFormToFont(this);
    // A fixed frame with a caption and a close box, as laid out; no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    connect(m_ui->buttonGet, &QPushButton::clicked, this, &CSetnodeDlg::OnGet);
    connect(m_ui->buttonSet, &QPushButton::clicked, this, &CSetnodeDlg::OnSet);
    connect(m_ui->buttonLoad, &QPushButton::clicked, this, &CSetnodeDlg::OnLoad);
    connect(m_ui->buttonSave, &QPushButton::clicked, this, &CSetnodeDlg::OnSave);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    OnInitDialog();
}

CSetnodeDlg::~CSetnodeDlg() = default;

void CSetnodeDlg::OnInitDialog() {
    // The window manager owns the system menu; the About entry sits in the window's own context
    // menu and on F1 instead.
    m_pAboutAction = new QAction(tr("&About Setnode..."), this);
    m_pAboutAction->setObjectName(QStringLiteral("actionAbout"));
    m_pAboutAction->setShortcut(QKeySequence(Qt::Key_F1));
    m_pAboutAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_pAboutAction, &QAction::triggered, this, &CSetnodeDlg::OnAboutBox);
    addAction(m_pAboutAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    setWindowIcon(SetnodeIcon());

    m_Actions.Values() = DefaultValues();
    UpdateData(false);
    m_ui->buttonCancel->setFocus(Qt::OtherFocusReason);
}

bool CSetnodeDlg::UpdateData(bool saveAndValidate) {
    return Exchange(m_Actions.Values(), saveAndValidate);
}

bool CSetnodeDlg::Exchange(SetnodeValues& values, bool saveAndValidate) {
    return ddx::UpdateData(m_Prompts, this, saveAndValidate,
                           [&](ddx::CDataExchange& dx) { DoDataExchange(dx, values); });
}

void CSetnodeDlg::DoDataExchange(ddx::CDataExchange& dx, SetnodeValues& v) {
    dx.Text(m_ui->editServerName, v.m_strServerName);
    dx.MaxChars(v.m_strServerName, 127);
    dx.Text(m_ui->editResWaitTime, v.m_nResWaitTime);
    dx.MinMax(v.m_nResWaitTime, 1U, 60U);
    dx.Check(m_ui->checkDHCP, v.m_bDHCP);
    dx.Check(m_ui->checkDNS, v.m_bDNS);
    dx.Text(m_ui->editStatus, v.m_strStatus);
    dx.Text(m_ui->editDeviceID, v.m_strDeviceID);
    dx.MaxChars(v.m_strDeviceID, 15);
    ExchangeAddress(dx, m_ui->editIPAddress, v.m_strIPAddress);
    ExchangeAddress(dx, m_ui->editServerIP, v.m_strServerIP);
    ExchangeAddress(dx, m_ui->editSubnetMask, v.m_strSubnetMask);
    ExchangeAddress(dx, m_ui->editGateway, v.m_strGateway);
    ExchangeAddress(dx, m_ui->editNTPAddress, v.m_strNTPAddress);
    dx.Check(m_ui->checkOffline, v.m_bOffline);
    dx.Text(m_ui->editMACAddress, v.m_strMACAddress);
    dx.MaxChars(v.m_strMACAddress, 17);
    dx.Text(m_ui->editDeviceName, v.m_strDeviceName);
    dx.MaxChars(v.m_strDeviceName, 31);
    dx.Text(m_ui->editServerPort, v.m_lServerPort);
    dx.MinMax(v.m_lServerPort, 1, 9999);
    dx.Text(m_ui->editHomepage, v.m_strHomepage);
    dx.MaxChars(v.m_strHomepage, 31);
}

void CSetnodeDlg::OnGet() {
    m_Actions.OnGet();
}

void CSetnodeDlg::OnSet() {
    m_Actions.OnSet();
}

void CSetnodeDlg::OnSave() {
    m_Actions.OnSave();
}

void CSetnodeDlg::OnLoad() {
    m_Actions.OnLoad();
}

void CSetnodeDlg::OnAboutBox() {
    CAboutDlg about(this);
    about.exec();
}

void CSetnodeDlg::OnOK() {
    if (UpdateData(true)) {
        accept();
    }
}

void CSetnodeDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (!enter || !plain) {
        QDialog::keyPressEvent(event);
        return;
    }
    // There is no OK button: Enter on a push button presses it, anywhere else it is OK.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        button->click();
    } else {
        OnOK();
    }
}

void CSetnodeDlg::ShowWarning(const std::string& text) {
    m_Prompts.Warning(this, QString(), QCoreApplication::translate("CTrans", text.c_str()));
}

// The wrapper's box names no cause; the second line gives the one the command line gives.
void CSetnodeDlg::ShowDeviceFailure(const FailedCall& failure) {
    QString message = QCoreApplication::translate("CTrans", kConnectErrorMessage);
    for (const std::string& line : DeviceFailureCause(failure)) {
        message += QLatin1Char('\n') + QFile::decodeName(QByteArray::fromStdString(line));
    }
    m_Prompts.Warning(this, QString(), message);
}

bool CSetnodeDlg::TakeValues(SetnodeValues& values) {
    return Exchange(values, true);
}

void CSetnodeDlg::ShowValues(const SetnodeValues& values) {
    SetnodeValues shown = values;
    Exchange(shown, false);
}

void CSetnodeDlg::ShowStatus(const std::string& status) {
    m_ui->editStatus->setText(
        QString::fromLatin1(status.data(), static_cast<qsizetype>(status.size())));
}

void CSetnodeDlg::BeginWaitCursor() {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

void CSetnodeDlg::EndWaitCursor() {
    QApplication::restoreOverrideCursor();
}

std::optional<std::string> CSetnodeDlg::ChooseSaveFile() {
    const QString file =
        m_Prompts.SaveFileName(this, ddx::QtFileFilter(QString::fromLatin1(kSaveFileFilter)));
    if (file.isEmpty()) {
        return std::nullopt;
    }
    return QFile::encodeName(file).toStdString();
}

std::optional<std::string> CSetnodeDlg::ChooseLoadFile() {
    const QStringList files = m_Prompts.OpenFileNames(
        this, ddx::QtFileFilter(QString::fromLatin1(kLoadFileFilter)), true);
    if (files.isEmpty()) {
        return std::nullopt;
    }
    // Several files come back as their folder, which no .tot file can be.
    const QString path =
        files.size() == 1 ? files.first() : QFileInfo(files.first()).absolutePath();
    return QFile::encodeName(path).toStdString();
}

// Meta-object code of the class in the header: compiled here rather than in a unit of its own
// that would parse Qt once more.
#include "moc_SetnodeDlg.cpp"
