// The handler lives from the first CardlnkSetMessageHandler call to the end
// of the process; it is read under a lock and called outside it, so that a
// handler may set another one.
#include "diagnostics.h"

#include "cardlnk.h"
#include "common/printable.h"
#include "lasting.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace cardlnk {
namespace {

struct Handler {
    CardlnkMessageHandler Function = nullptr;
    void *Context = nullptr;
};

class Channel {
public:
    void Set(Handler handler)
    {
        const std::lock_guard lock(m_Mutex);
        m_Handler = handler;
    }

    void ResetLock() noexcept
    {
        // Nothing else runs in the child yet; whoever held it is gone.
        std::construct_at(&m_Mutex);
    }

    Handler Get()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Handler;
    }

private:
    std::mutex m_Mutex;
    Handler m_Handler;
};

// Never destroyed: a thread may report while the process exits.
Channel &TheChannel()
{
    static Lasting<Channel> channel;
    return *channel;
}

} // namespace

void ResetAfterFork() noexcept
{
    TheChannel().ResetLock();
}

void Diagnose(int errnum, std::string_view source, std::string_view message) noexcept
{
    const int saved = errno;
    try {
        if (const Handler handler = TheChannel().Get(); handler.Function != nullptr) {
            // The program gets the text as it is; it escapes what it shows.
            const std::string from(source);
            const std::string text(message);
            handler.Function(handler.Context, errnum, from.c_str(), text.c_str());
        } else {
            std::string line = "cardlnk: ";
            if (!source.empty())
                line += printable::Escape(source) + ": ";
            line += printable::Escape(message) + "\n";
            std::fputs(line.c_str(), stderr);
        }
    } catch (...) {
        // Out of memory: the message is lost rather than the call.
    }
    errno = saved;
}

void SetMessageHandler(CardlnkMessageHandler handler, void *context)
{
    TheChannel().Set({handler, handler != nullptr ? context : nullptr});
}

} // namespace cardlnk
