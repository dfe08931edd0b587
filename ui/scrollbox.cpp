#include "scrollbox.h"

#include <QApplication>
#include <QChildEvent>
#include <QScrollBar>

namespace ui {

namespace {
constexpr int LineStep = 8;
}

TScrollBox::TScrollBox(QWidget *parent) : QScrollArea(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(false);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("Content"));
    content->resize(0, 0);
    content->installEventFilter(this);
    setWidget(content);
    verticalScrollBar()->setSingleStep(LineStep);
    horizontalScrollBar()->setSingleStep(LineStep);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget * /*old*/, QWidget *now) { ShowFocused(now); });
}

bool TScrollBox::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        if (watched == widget()) {
            if (auto *child = static_cast<QChildEvent *>(event)->child(); child->isWidgetType())
                child->installEventFilter(this);
            FitContent();
        }
        break;
    case QEvent::ChildRemoved:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        if (watched != widget())
            FitContent();
        break;
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}

// Skips QScrollArea's own scrolling, which keeps a 50-pixel margin; the focus
// handler below scrolls by the least amount instead.
bool TScrollBox::focusNextPrevChild(bool next)
{
    return QWidget::focusNextPrevChild(next); // NOLINT(bugprone-parent-virtual-call)
}

void TScrollBox::FitContent()
{
    QWidget *content = widget();
    QSize extent(0, 0);
    for (const QObject *child : content->children()) {
        if (!child->isWidgetType())
            continue;
        const auto *w = static_cast<const QWidget *>(child);
        if (w->isWindow() || (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            continue;
        const QRect r = w->geometry();
        extent = extent.expandedTo(QSize(r.x() + r.width(), r.y() + r.height()));
    }
    if (content->size() != extent)
        content->resize(extent);
}

void TScrollBox::ShowFocused(QWidget *focused)
{
    if (focused != nullptr && widget()->isAncestorOf(focused))
        ensureWidgetVisible(focused, 0, 0);
}

} // namespace ui
