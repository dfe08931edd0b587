#include "statusbar.h"

#include <QApplication>
#include <QLabel>

namespace ui {

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), m_Text(new QLabel(this))
{
    // The system's status-bar font, not the window's.
    setFont(QApplication::font(this));
    m_Text->setObjectName(QStringLiteral("SimpleText"));
    m_Text->setTextFormat(Qt::PlainText);
    // A long text is cut at the bar's edge; it never makes the window wider.
    m_Text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_Text->setMinimumWidth(1);
    addWidget(m_Text, 1);
}

QString TStatusBar::SimpleText() const
{
    return m_Text->text();
}

void TStatusBar::SetSimpleText(const QString &text)
{
    m_Text->setText(text);
}

} // namespace ui
