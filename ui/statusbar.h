// A status bar that shows one simple text until it is replaced. Unlike
// QStatusBar's temporary message, hovering or focus changes never clear it.
#pragma once

#include <QStatusBar>

class QLabel;

namespace ui {

class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget *parent = nullptr);

    [[nodiscard]] QString SimpleText() const;
    void SetSimpleText(const QString &text);

private:
    QLabel *m_Text;
};

} // namespace ui
