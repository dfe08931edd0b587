#include "scrollbox.h"

#include <QApplication>
#include <QChildEvent>
#include <QMoveEvent>
#include <QResizeEvent>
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
    // A child that is added, shown or grown in place can only widen the extent:
    // the content grows to take it in. Anything else may shrink the extent,
    // which takes a look at every child. Adding rows one by one so costs a
    // look at the new child each time, not at all children.
    switch (event->type()) {
    case QEvent::ChildAdded:
        if (watched == widget()) {
            if (auto *child = static_cast<QChildEvent *>(event)->child(); child->isWidgetType()) {
                child->installEventFilter(this);
                TakeIn(*static_cast<QWidget *>(child));
            }
        }
        break;
    case QEvent::Show:
        if (watched != widget())
            TakeIn(*static_cast<QWidget *>(watched));
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (watched != widget()) {
            const auto *w = static_cast<QWidget *>(watched);
            QRect old = w->geometry();
            if (event->type() == QEvent::Move)
                old.moveTopLeft(static_cast<QMoveEvent *>(event)->oldPos());
            else
                old.setSize(static_cast<QResizeEvent *>(event)->oldSize());
            if (w->geometry().contains(old))
                TakeIn(*w);
            else
                FitContent();
        }
        break;
    case QEvent::ChildRemoved:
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

namespace {

// Whether a child of the content counts towards its extent.
bool Counts(const QWidget &w)
{
    return !w.isWindow() && !(w.isHidden() && w.testAttribute(Qt::WA_WState_ExplicitShowHide));
}

QSize Reach(const QWidget &w)
{
    const QRect r = w.geometry();
    return {r.x() + r.width(), r.y() + r.height()};
}

} // namespace

void TScrollBox::FitContent()
{
    QWidget *content = widget();
    QSize extent(0, 0);
    for (const QObject *child : content->children()) {
        if (child->isWidgetType() && Counts(*static_cast<const QWidget *>(child)))
            extent = extent.expandedTo(Reach(*static_cast<const QWidget *>(child)));
    }
    if (content->size() != extent)
        content->resize(extent);
}

void TScrollBox::TakeIn(const QWidget &child)
{
    if (!Counts(child))
        return;
    QWidget *content = widget();
    const QSize extent = content->size().expandedTo(Reach(child));
    if (content->size() != extent)
        content->resize(extent);
}

void TScrollBox::ShowFocused(QWidget *focused)
{
    if (focused != nullptr && widget()->isAncestorOf(focused))
        ensureWidgetVisible(focused, 0, 0);
}

} // namespace ui
