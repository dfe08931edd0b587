// A scroll area whose content is sized by its children, like a scroll box:
// the range is the extent of the children, and a child that takes the focus
// is scrolled into view by the least amount.
#pragma once

#include <QScrollArea>

namespace ui {

class TScrollBox : public QScrollArea {
    Q_OBJECT
public:
    explicit TScrollBox(QWidget *parent = nullptr);

    // The widget that children are placed in, in content coordinates.
    [[nodiscard]] QWidget *Content() const { return widget(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void FitContent();
    // Grows the content to take in one child's bounds.
    void TakeIn(const QWidget &child);
    void ShowFocused(QWidget *focused);
};

} // namespace ui
