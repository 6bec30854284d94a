/*
 * Each of the four settings is read once into its control when the dialog is built, and only
 * accept writes them back; Cancel closes without writing anything. The test address is the one
 * value checked before storing, and the check comes before every write, so a rejected address
 * leaves all four settings as they were. The rate, the format's index and the text go back as the
 * controls hold them.
 */
#include "window/options_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <cmath>

#include "core/setting_keys.h"
#include "core/text.h"
#include "export/subscriber_file.h"
#include "mail/address_book.h"
#include "run/run_request.h"
#include "settings/settings_store.h"
#include "window/blink_box.h"

namespace larvesta {

OptionsDialog::OptionsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(QStringLiteral("Параметры рассылки"));
    setModal(true);

    spnRate = new QSpinBox(this);
    spnRate->setObjectName(QStringLiteral("spnRate"));
    // At the minimum, 0, the spin box shows the special text instead of the number, so 0 reads as
    // no limit; a stored rate above 10000 is clamped by the spin box and written back clamped on
    // OK.
    spnRate->setRange(0, 10'000);
    spnRate->setSpecialValueText(QStringLiteral("без ограничения"));
    spnRate->setToolTip(QStringLiteral("0 - без ограничения"));
    spnRate->setValue(MailsPerMinuteFrom(ReadSetting(setting_key::kMailsPerMinute).toStdString()));

    txtTestTo = new QLineEdit(ReadSetting(setting_key::kTestTo), this);
    txtTestTo->setObjectName(QStringLiteral("txtTestTo"));
    txtTestTo->setToolTip(QStringLiteral("Пока адрес указан, все письма уходят на него, а не абонентам"));

    cboFormat = new QComboBox(this);
    cboFormat->setObjectName(QStringLiteral("cboFormat"));
    // The choices in the order of FileFormat's values.
    cboFormat->addItem(QStringLiteral(".xls (текст с табуляцией)"));
    cboFormat->addItem(QStringLiteral(".xlsx (книга Excel)"));
    // A stored name that is neither counts as the text format.
    cboFormat->setCurrentIndex(static_cast<int>(FileFormatFrom(ReadSetting(setting_key::kFileFormat).toStdString())));

    txtMailText = new QPlainTextEdit(ReadSetting(setting_key::kMailText), this);
    txtMailText->setObjectName(QStringLiteral("txtMailText"));
    txtMailText->setTabChangesFocus(true);
    txtMailText->setPlaceholderText(QStringLiteral("Без текста: только вложение"));
    txtMailText->setToolTip(
        QStringLiteral("{номер} заменяется номером абонента, {файл} - именем файла; в теме письма тоже"));
    // Room for six lines and a little more; a longer text scrolls.
    const qreal textHeight =
        txtMailText->fontMetrics().lineSpacing() * 6.5 + 2 * txtMailText->document()->documentMargin();
    // With a line spacing of 16 and a document margin of 4, this is 16 × 6.5 + 8 = 112, and a
    // frame width of 1 makes the box 114 pixels high.
    txtMailText->setFixedHeight(static_cast<int>(std::ceil(textHeight)) + 2 * txtMailText->frameWidth());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &OptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &OptionsDialog::reject);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Не более писем в минуту"), spnRate);
    form->addRow(QStringLiteral("Проверочный адрес"), txtTestTo);
    form->addRow(QStringLiteral("Формат файлов"), cboFormat);
    form->addRow(QStringLiteral("Текст письма"), txtMailText);
    form->addRow(buttons);
}

void OptionsDialog::BlinkTestTo() { BlinkBox(txtTestTo, false); }

void OptionsDialog::accept() {
    // Checked as the sender is: without the spaces around it.
    const std::string testTo = TestToFrom(txtTestTo->text().toStdString());
    // An empty address passes and is stored empty, which leaves no test address; a bad one returns
    // before any write, so the dialog stays open and nothing changes.
    if (!testTo.empty() && !IsValidMail(testTo)) {
        BlinkBox(txtTestTo, false);
        return;
    }
    // A failed write is not reported, as with the window's own settings.
    WriteSetting(setting_key::kMailsPerMinute, QString::number(spnRate->value()));
    WriteSetting(setting_key::kTestTo, QString::fromStdString(testTo));
    // The index goes back to a FileFormat by the same item order the constructor relied on.
    const std::string_view format = FormatName(static_cast<FileFormat>(cboFormat->currentIndex()));
    // The size is passed explicitly because a string_view need not end in a null character.
    WriteSetting(setting_key::kFileFormat, QString::fromLatin1(format.data(), static_cast<qsizetype>(format.size())));
    WriteSetting(setting_key::kMailText, txtMailText->toPlainText());
    // Closing only after the writes lets a caller that sees the dialog accepted read the new
    // settings straight away.
    QDialog::accept();
}

}  // namespace larvesta
