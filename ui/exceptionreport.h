// The default report of an exception that escapes an event handler: a modal
// error box captioned with the application title; the program carries on.
#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace ui {

// The message as the box shows it: with a period added when the last
// character sorts after ".".
QString ReportText(const QString &message);

// The message of an exception as the user should read it.
QString ExceptionMessage(const std::exception &error);

// Shows the box and returns when the user has dismissed it.
void ShowException(const std::exception &error);

// Runs an event handler; an exception that escapes it is reported, not propagated
// into Qt's event loop, which cannot carry exceptions.
template <typename Handler> void Guard(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &error) {
        ShowException(error);
    } catch (...) {
        ShowException(std::runtime_error("Unknown error"));
    }
}

} // namespace ui
