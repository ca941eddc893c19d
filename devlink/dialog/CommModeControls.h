// The "COMM Mode" dialog's controls, typed, whichever of its two forms built them. Both forms
// name and type their controls alike; ControlsOf takes each by name from a form's generated class,
// so a control renamed, retyped or missing in either form stops the build.
#pragma once

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace dialog {

struct CommModeControls {
    QFrame* frameSerial = nullptr;
    QRadioButton* radioSerial = nullptr;
    QFrame* frameNetwork = nullptr;
    QRadioButton* radioNetwork = nullptr;
    QComboBox* comboComPort = nullptr;
    QLineEdit* editDeviceId = nullptr;
    QLabel* labelDeviceId = nullptr;
    QLabel* labelComPort = nullptr;
    QComboBox* comboBaudRate = nullptr;
    QLabel* labelBaudRate = nullptr;
    QLineEdit* editIpAddress = nullptr;
    QLineEdit* editNetPort = nullptr;
    QLabel* labelNetPort = nullptr;
    QLabel* labelIpAddress = nullptr;
    QPushButton* buttonSet = nullptr;
    QLineEdit* editPassword = nullptr;
    QLabel* labelPassword = nullptr;
    QLineEdit* editTimeout = nullptr;
    QLabel* labelTimeout = nullptr;
    QCheckBox* checkUdp = nullptr;
    QLabel* labelMs = nullptr;
    QRadioButton* radioUsb = nullptr;
};

// `Form` is a class that uic generated from one of the forms, after its setupUi.
template <typename Form>
CommModeControls ControlsOf(const Form& form) {
    return {
        .frameSerial = form.frameSerial,
        .radioSerial = form.radioSerial,
        .frameNetwork = form.frameNetwork,
        .radioNetwork = form.radioNetwork,
        .comboComPort = form.comboComPort,
        .editDeviceId = form.editDeviceId,
        .labelDeviceId = form.labelDeviceId,
        .labelComPort = form.labelComPort,
        .comboBaudRate = form.comboBaudRate,
        .labelBaudRate = form.labelBaudRate,
        .editIpAddress = form.editIpAddress,
        .editNetPort = form.editNetPort,
        .labelNetPort = form.labelNetPort,
        .labelIpAddress = form.labelIpAddress,
        .buttonSet = form.buttonSet,
        .editPassword = form.editPassword,
        .labelPassword = form.labelPassword,
        .editTimeout = form.editTimeout,
        .labelTimeout = form.labelTimeout,
        .checkUdp = form.checkUdp,
        .labelMs = form.labelMs,
        .radioUsb = form.radioUsb,
    };
}

}  // namespace dialog
