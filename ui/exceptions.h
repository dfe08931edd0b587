// Exceptions that carry a user-facing message.
#pragma once

#include <QString>

#include <exception>

namespace ui {

class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_Message(std::move(message)), m_Utf8(m_Message.toUtf8()) {}

    [[nodiscard]] const QString &Message() const noexcept { return m_Message; }
    [[nodiscard]] const char *what() const noexcept override { return m_Utf8.constData(); }

private:
    QString m_Message;
    QByteArray m_Utf8;
};

// Raised by the text-to-number conversion for text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

} // namespace ui
