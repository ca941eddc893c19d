#include "AboutDlg.h"

#include "DialogUnits.h"

#include "SetnodeApp.h"
#include "ui_AboutDlg.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::CAboutDlg>()) {
    m_ui->setupUi(this);
    ddx::FitFormToFont(this);
    setFixedSize(size());
    m_ui->labelIcon->setPixmap(SetnodeIcon().pixmap(32, 32));
    connect(m_ui->buttonOK, &QPushButton::clicked, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

// Meta-object code of the class in the header: compiled here rather than in a unit of its own
// that would parse Qt once more.
#include "moc_AboutDlg.cpp"
