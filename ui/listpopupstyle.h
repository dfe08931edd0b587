// The application's style, except that a drop-down list opens as a plain list
// below the control rather than the style's menu-like popup.
#pragma once

#include <QProxyStyle>

namespace ui {

class ListPopupStyle : public QProxyStyle {
    Q_OBJECT
public:
    // A style of the application style's kind; `parent` owns it.
    explicit ListPopupStyle(QObject *parent);

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};

} // namespace ui
