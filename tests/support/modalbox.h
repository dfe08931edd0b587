// Catches the modal message box that an action opens, records what it shows
// and presses its first button, so that tests can run code that reports errors.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

struct ModalBox {
    bool Shown = false;
    QString Title;
    QString Text;
    // How the box's label reads its text: as plain text, or rich text when it
    // looks like markup.
    Qt::TextFormat TextFormat = Qt::AutoText;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QStringList Buttons;
};

inline ModalBox CatchModalBox(const std::function<void()> &action)
{
    ModalBox seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || seen.Shown)
            return;
        seen.Shown = true;
        seen.Title = box->windowTitle();
        seen.Text = box->text();
        if (const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
            seen.TextFormat = label->textFormat();
        seen.Icon = box->icon();
        const auto buttons = box->buttons();
        for (auto *button : buttons)
            seen.Buttons << button->text().remove(QLatin1Char('&'));
        if (!buttons.isEmpty())
            buttons.front()->click();
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}
