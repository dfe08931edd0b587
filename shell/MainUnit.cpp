#include "MainUnit.h"

#include "cardlist.h"
#include "cardlnk.h"
#include "iconpixels.h"
#include "ui/edit.h"
#include "ui/exceptionreport.h"
#include "ui/listpopupstyle.h"
#include "ui/tag.h"
#include "ui/textroutines.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QTextDocument>

#include <cerrno>

std::vector<TPortRow> PortRows; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
TMainForm *MainForm = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

namespace {

constexpr int RowPitch = 32;
constexpr int RowMargin = 8;
constexpr int ButtonSize = 24;
constexpr int ReadLeft = 8;
constexpr int WriteLeft = 40;
constexpr int EditLeft = 72;
constexpr int EditWidth = 64;

// The row whose button raised the event, or null for a row whose building was
// cut short: such a row's buttons do nothing.
TPortRow *RowOf(const QObject &sender)
{
    const int offset = ui::Tag(sender);
    if (offset < 0 || static_cast<std::size_t>(offset) >= PortRows.size() ||
        PortRows[static_cast<std::size_t>(offset)].Edit.isNull())
        return nullptr;
    return &PortRows[static_cast<std::size_t>(offset)];
}

// A tooltip is shown as rich text when it looks like markup; an entry must
// read as it is, whatever its name holds.
QString LiteralToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

// The window icon, from the pixels of its PNG taken at build time: reading
// the PNG at start would look through every image format plugin first, and
// decoding it costs memory that the window keeps.
QIcon WindowIcon()
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): QImage takes pixels as bytes
    const QImage image(reinterpret_cast<const uchar *>(iconpixels::Pixels.data()), iconpixels::Width,
                       iconpixels::Height, QImage::Format_ARGB32);
    return {QPixmap::fromImage(image)};
}

} // namespace

TMainForm::TMainForm(QWidget *parent) : QWidget(parent)
{
    setupUi(this);
    setWindowIcon(WindowIcon());
    // A plain drop-down list of 8 entries below the control, not the style's
    // menu-like popup, which ignores the entry count and measures every entry
    // each time it opens. Every entry is one line of the same font. (A style
    // sheet would do the same at the cost of a style sheet style over the list.)
    CardCombo->setStyle(new ui::ListPopupStyle(CardCombo));
    // The list's width never follows its entries. Set after the style: this
    // makes the list's popup, which then comes with that style at once.
    CardCombo->setMinimumContentsLength(0);
    CardCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    if (auto *view = qobject_cast<QListView *>(CardCombo->view())) {
        view->setUniformItemSizes(true);
        view->setTextElideMode(Qt::ElideRight);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    // On Linux, Qt names a drop-down list after the label whose buddy it is
    // and gives its selected entry as its name: an unseen label carries the
    // list's accessible name there.
    auto *cardLabel = new QLabel(CardCombo->accessibleName(), this);
    cardLabel->setBuddy(CardCombo);
    cardLabel->hide();
    // Entries are often wider than the list: its tooltip shows the selected one whole.
    connect(CardCombo, &QComboBox::currentTextChanged, this,
            [this](const QString &text) { CardCombo->setToolTip(LiteralToolTip(text)); });
    ui::Guard([this] { FormCreate(this); });
}

void TMainForm::FormCreate(QObject * /*Sender*/)
{
    MainLayout->insertWidget(0, CardCombo); // the card list spans the top edge
    FillCardList(*CardCombo);
    BuildPortRows();
}

void TMainForm::BuildPortRows()
{
    PortRows.assign(RowCount, TPortRow{});
    QWidget *content = MainScroll->Content();
    for (std::size_t i = 0; i < PortRows.size(); ++i) {
        auto &row = PortRows[i];
        const int tag = static_cast<int>(i);
        const int top = RowPitch * tag + RowMargin;
        const QString number = ui::IntToHex(static_cast<uint32_t>(tag), 1);
        // A screen reader names the register in full: 0x0A, not A.
        const QString reg = QStringLiteral("0x") + ui::IntToHex(static_cast<uint32_t>(tag), 2);

        MakeRowButton(row.ReadButton, tag, number + QLatin1Char('>'),
                      QStringLiteral("Reads register %1 of the selected card").arg(reg), ReadLeft, top,
                      &TMainForm::PortReadClick);
        MakeRowButton(row.WriteButton, tag, number + QLatin1Char('<'),
                      QStringLiteral("Writes the value box to register %1 of the selected card").arg(reg),
                      WriteLeft, top, &TMainForm::PortWriteClick);

        row.Edit = new ui::TEdit(this);
        ui::SetTag(*row.Edit, tag);
        row.Edit->setAccessibleName(QStringLiteral("Register %1 value").arg(reg));
        row.Edit->setGeometry(EditLeft, top, EditWidth, ButtonSize);
        row.Edit->setParent(content);
    }
    // Tab runs through the rows in the order they were made, then to the card
    // list and round again; the first row's read button has the focus at start.
    if (!PortRows.empty()) {
        setTabOrder(PortRows.back().Edit, CardCombo);
        PortRows.front().ReadButton->setFocus(Qt::OtherFocusReason);
    }
}

// Makes one row button: stored in its row as soon as it exists, bounds set
// before the parent, the click bound last.
void TMainForm::MakeRowButton(QPointer<QPushButton> &slot, int tag, const QString &caption,
                              const QString &description, int left, int top,
                              void (TMainForm::*handler)(QObject *))
{
    slot = new QPushButton(this);
    ui::SetTag(*slot, tag);
    slot->setText(caption);
    // A screen reader says what is seen, then what the button does.
    slot->setAccessibleName(caption);
    slot->setAccessibleDescription(description);
    slot->setGeometry(left, top, ButtonSize, ButtonSize);
    slot->setParent(MainScroll->Content());
    connect(slot, &QPushButton::clicked, this,
            [this, handler, button = slot.data()] { ui::Guard([&] { (this->*handler)(button); }); });
}

void TMainForm::PortReadClick(QObject *Sender)
{
    TPortRow *row = RowOf(*Sender);
    if (row == nullptr)
        return;
    const int32_t offset = ui::Tag(*Sender);
    const int32_t card = CardCombo->currentIndex();
    const uint16_t result = RelInPortB(card, offset);
    if (result == PortErrorWord) {
        const auto errorCode = static_cast<uint32_t>(errno);
        MainStatus->SetSimpleText(QStringLiteral("Error ") + ui::UIntToStr(errorCode) +
                                  QStringLiteral(" on read."));
        return;
    }
    row->Edit->setText(ui::IntToHex(result, 2));
    MainStatus->SetSimpleText(QStringLiteral("Read OK"));
}

void TMainForm::PortWriteClick(QObject *Sender)
{
    TPortRow *row = RowOf(*Sender);
    if (row == nullptr)
        return;
    const int32_t offset = ui::Tag(*Sender);
    const uint32_t value = ui::StrToInt(QLatin1Char('$') + row->Edit->text());
    const int32_t card = CardCombo->currentIndex();
    const uint16_t result = RelOutPortB(card, offset, value);
    if (result == PortErrorWord) {
        const auto errorCode = static_cast<uint32_t>(errno);
        MainStatus->SetSimpleText(QStringLiteral("Error ") + ui::UIntToStr(errorCode) +
                                  QStringLiteral(" on write."));
        return;
    }
    MainStatus->SetSimpleText(QStringLiteral("Write OK"));
}
