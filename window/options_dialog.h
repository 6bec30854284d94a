// "Параметры рассылки": the mail options that are not fields of the window —
// the pace of mailing, a test address that receives every mail instead of the
// subscribers, the format of the subscriber files and the text of the mails.
// Each is a setting of its own ("MailsPerMinute", "TestTo", "FileFormat",
// "MailText"), read by the command line too.
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace larvesta {

class OptionsDialog : public QDialog {
    Q_OBJECT
  public:
    // Fills the controls from the stored settings.
    explicit OptionsDialog(QWidget* parent = nullptr);

    // OK: a test address that is not a valid address blinks and keeps the
    // dialog open; otherwise the four settings are stored and it closes.
    void accept() override;

    // Draws the eye to the test address (one stored that is no valid address).
    void BlinkTestTo();

  private:
    QSpinBox* spnRate = nullptr;
    QLineEdit* txtTestTo = nullptr;
    QComboBox* cboFormat = nullptr;
    QPlainTextEdit* txtMailText = nullptr;
};

}  // namespace larvesta
