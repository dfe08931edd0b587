#include "listpopupstyle.h"

#include <QApplication>

namespace ui {

ListPopupStyle::ListPopupStyle(QObject *parent) : QProxyStyle(QApplication::style()->name())
{
    setParent(parent);
}

int ListPopupStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                              QStyleHintReturn *returnData) const
{
    // 0: the plain list, which honours the entry count and measures only the
    // entries it shows.
    if (hint == SH_ComboBox_Popup)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

} // namespace ui
