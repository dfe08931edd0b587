// The library's C entry points. They check their arguments, hand the
// work to the backend chosen at the first call and turn its answers into the
// ABI's results, leaving the cause of a failure in errno.
#include "cardlnk.h"

#include "backend.h"
#include "config.h"
#include "diagnostics.h"
#include "lasting.h"
#include "log.h"
#include "names.h"
#include "range.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <pthread.h>

namespace cardlnk {
namespace {

const char *Environment(const char *name)
{
    return std::getenv(name); // NOLINT(concurrency-mt-unsafe): read once, at the first call
}

// The backend, and the access log when calls are logged.
struct Library {
    std::unique_ptr<Backend> Cards;
    std::unique_ptr<AccessLog> Log;
    std::unique_ptr<Library> Before; // the one this process had before a fork()
};

std::unique_ptr<AccessLog> OpenLog(const std::string &path)
{
    return path.empty() ? nullptr : AccessLog::Open(path);
}

Library Start()
{
    auto start = ReadStartSettings(&Environment, SystemConfigFile);
    if (!start.Value) {
        Diagnose(start.Errno, "", start.Error + "; no cards");
        return {MakeNoCardsBackend(), OpenLog(start.Log), nullptr};
    }
    auto log = OpenLog(start.Log);
    return {OpenBackend(*start.Value), std::move(log), nullptr};
}

// Whether this thread is making the library. The start's messages go to the
// program's handler, which may call the library: that call cannot wait for
// the library it is part of the making of, so it is refused with EDEADLK.
bool &Starting()
{
    thread_local bool starting = false;
    return starting;
}

struct CalledWhileStarting {};

// The library of the process: made at the first call, and made anew at the
// first call in a child of fork(). The child's copy of the parent's may hold
// locks that threads the child does not have were holding, and connections
// that are the parent's: it is left as it is, like every one before it, and
// none is ever destroyed, so that a program may end while another thread is
// inside a call. It is made under a lock of its own rather than as a static,
// whose guard a fork() while another thread makes it would leave held in the
// child for ever; the lock is made afresh in the child. Starting looks for
// files and leaves errno changed: the caller's is kept.
class Libraries {
public:
    Libraries() { std::atexit(&Exiting); }

    const Library &Current()
    {
        const Library *current = m_Current.load(std::memory_order_acquire);
        if (current != nullptr && !ForkedFlag().load(std::memory_order_acquire))
            return *current;
        // Only a call that would make the library can be one of its making.
        if (Starting())
            throw CalledWhileStarting{};
        // Threads that call at once wait for the one that makes it.
        const std::lock_guard lock(MakingLock());
        if (m_Current.load(std::memory_order_acquire) == nullptr ||
            ForkedFlag().load(std::memory_order_acquire)) {
            auto made = Made();
            made->Before = std::move(m_Newest);
            m_Newest = std::move(made);
            m_Current.store(m_Newest.get(), std::memory_order_release);
            ForkedFlag().store(false, std::memory_order_release);
        }
        return *m_Current.load(std::memory_order_acquire);
    }

    // The child's side of fork(), registered when the library is loaded, so
    // that a fork() while another thread makes the library is seen.
    static void Forked()
    {
        ResetAfterFork();
        std::construct_at(&MakingLock());
        ForkedFlag().store(true, std::memory_order_release);
    }

private:
    static std::unique_ptr<Library> Made()
    {
        const int saved = errno;
        auto library = std::make_unique<Library>();
        Starting() = true;
        try {
            *library = Start();
        } catch (const std::exception &e) {
            Diagnose(0, "", std::string(e.what()) + "; no cards");
            *library = Library{MakeNoCardsBackend(), nullptr, nullptr};
        }
        Starting() = false;
        errno = saved;
        return library;
    }

    static std::atomic<bool> &ForkedFlag()
    {
        static std::atomic<bool> forked{false};
        return forked;
    }

    static std::mutex &MakingLock()
    {
        static std::mutex making;
        return making;
    }

    // Ends what the backend started outside the process. A child of fork()
    // that made no call since has the parent's library, whose commands are
    // the parent's to end.
    static void Exiting() noexcept;

    std::unique_ptr<Library> m_Newest; // owns those before it
    std::atomic<const Library *> m_Current{nullptr};
};

__attribute__((constructor)) void WatchForks()
{
    pthread_atfork(nullptr, nullptr, &Libraries::Forked);
}

Libraries &TheLibraries()
{
    static Lasting<Libraries> libraries;
    return *libraries;
}

const Library &Instance()
{
    return TheLibraries().Current();
}

void Libraries::Exiting() noexcept
{
    if (ForkedFlag().load(std::memory_order_acquire))
        return;
    const Library *current = TheLibraries().m_Current.load(std::memory_order_acquire);
    if (Backend *cards = current != nullptr ? current->Cards.get() : nullptr)
        cards->Close();
}

Backend *Driver()
{
    return Instance().Cards.get();
}

// The access log, or null when calls are not logged. Usually Driver() has
// made the library already; when not (a call refused before it, or making it
// failed), it is made here, where nothing may throw.
AccessLog *Log() noexcept
{
    try {
        return Instance().Log.get();
    } catch (...) {
        return nullptr;
    }
}

bool ValidCard(Backend &driver, int32_t card)
{
    return card >= 0 && card < driver.Count();
}

// Both bounds are checked here, once for every backend.
int CheckAccess(Backend &driver, int32_t card, int32_t offset)
{
    if (!ValidCard(driver, card))
        return ENODEV;
    if (offset < 0 || static_cast<uint64_t>(offset) >= driver.Registers(card))
        return EINVAL;
    return 0;
}

// Runs one backend operation; a failure or an exception becomes errno, and
// is returned as well. A call that succeeds leaves errno as it found it.
template <typename F> int Run(F &&operation)
{
    const int saved = errno;
    int error = 0;
    try {
        error = operation();
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    } catch (const CalledWhileStarting &) {
        error = EDEADLK;
    } catch (...) {
        error = EIO;
    }
    errno = error != 0 ? error : saved;
    return error;
}

} // namespace
} // namespace cardlnk

using namespace cardlnk;

extern "C" {

__attribute__((visibility("default"))) int32_t GetNumCards(void)
{
    int32_t count = 0;
    const int error = Run([&] {
        count = Driver()->Count();
        return 0;
    });
    if (AccessLog *log = Log())
        log->Count(count, error);
    return count;
}

__attribute__((visibility("default"))) int32_t
QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize, char *NameBuffer)
{
    const int error = Run([&] {
        if (DeviceId == nullptr || NameSize == nullptr || NameBuffer == nullptr || Reserved != nullptr)
            return EINVAL;
        Backend *driver = Driver();
        if (!ValidCard(*driver, CardIndex))
            return ENODEV;
        CardInfo info;
        if (int error = driver->Query(CardIndex, info); error != 0)
            return error;
        info.Name = SafeName(info.Name);
        const auto needed = static_cast<int32_t>(info.Name.size() + 1);
        if (*NameSize < needed) {
            *NameSize = needed;
            return ERANGE;
        }
        std::memcpy(NameBuffer, info.Name.c_str(), info.Name.size() + 1);
        *NameSize = needed;
        *DeviceId = info.DeviceId;
        return 0;
    });
    const int32_t result = error == 0 ? 1 : 0;
    if (AccessLog *log = Log())
        log->Query({.Card = CardIndex,
                    .Result = result,
                    .Error = error,
                    .DeviceId = DeviceId,
                    .NameSize = NameSize,
                    .Name = error == 0 ? std::string_view(NameBuffer, *NameSize - 1) : std::string_view()});
    return result;
}

__attribute__((visibility("default"))) uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    uint8_t value = 0;
    const int error = Run([&] {
        Backend *driver = Driver();
        if (int error = CheckAccess(*driver, CardIndex, RegisterOffset); error != 0)
            return error;
        return driver->Read(CardIndex, RegisterOffset, value);
    });
    const uint16_t result = error == 0 ? value : PortErrorWord;
    if (AccessLog *log = Log())
        log->Read(CardIndex, RegisterOffset, result, error);
    return result;
}

__attribute__((visibility("default"))) uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset,
                                                            uint32_t Value)
{
    const int error = Run([&] {
        Backend *driver = Driver();
        if (int error = CheckAccess(*driver, CardIndex, RegisterOffset); error != 0)
            return error;
        // A value the register cannot hold is refused, not cut to its low bits.
        if (Value > 0xFFU)
            return EINVAL;
        return driver->Write(CardIndex, RegisterOffset, static_cast<uint8_t>(Value));
    });
    const uint16_t result = error == 0 ? 0 : PortErrorWord;
    if (AccessLog *log = Log())
        log->Write(CardIndex, RegisterOffset, Value, result, error);
    return result;
}

__attribute__((visibility("default"))) int RelInPortRange(int CardIndex, int RegisterOffset, int Width,
                                                          void *Values, int Count)
{
    RangeOutcome outcome;
    const int error = Run([&] {
        outcome = ReadRange(*Driver(), CardIndex, RegisterOffset, Width, Values, Count);
        return outcome.Error;
    });
    if (error != 0 && outcome.Error == 0)
        outcome = {0, error}; // thrown: what was done is unknown, so nothing counts as done
    if (AccessLog *log = Log())
        log->Range({.Card = CardIndex,
                    .Offset = RegisterOffset,
                    .Width = Width,
                    .Count = Count,
                    .Done = outcome.Result,
                    .Error = error});
    return outcome.Result;
}

__attribute__((visibility("default"))) int RelOutPortRange(int CardIndex, int RegisterOffset, int Width,
                                                           const void *Values, int Count)
{
    RangeOutcome outcome;
    const int error = Run([&] {
        outcome = WriteRange(*Driver(), CardIndex, RegisterOffset, Width, Values, Count);
        return outcome.Error;
    });
    if (error != 0 && outcome.Error == 0)
        outcome = {0, error};
    if (AccessLog *log = Log())
        log->Range({.Write = true,
                    .Card = CardIndex,
                    .Offset = RegisterOffset,
                    .Width = Width,
                    .Count = Count,
                    .Done = outcome.Result,
                    .Error = error});
    return outcome.Result;
}

__attribute__((visibility("default"))) int RelModifyPort(int CardIndex, int RegisterOffset, int Width,
                                                         uint32_t Value, uint32_t Mask, uint32_t *Old)
{
    uint32_t old = 0;
    const int error =
        Run([&] { return ModifyRegister(*Driver(), CardIndex, RegisterOffset, Width, Value, Mask, old); });
    if (error == 0 && Old != nullptr)
        *Old = old;
    if (AccessLog *log = Log())
        log->Modify({.Card = CardIndex,
                     .Offset = RegisterOffset,
                     .Width = Width,
                     .Value = Value,
                     .Mask = Mask,
                     .Old = old,
                     .Error = error});
    return error == 0 ? 0 : -1;
}

__attribute__((visibility("default"))) int CardlnkMapFile(int CardIndex, char *Path, int Size)
{
    int32_t length = -1;
    const int error = Run([&] {
        if (Size < 0 || (Path == nullptr && Size > 0))
            return EINVAL;
        Backend *driver = Driver();
        if (!ValidCard(*driver, CardIndex))
            return ENODEV;
        std::string path;
        if (const int error = driver->MapFile(CardIndex, path); error != 0)
            return error;
        const auto needed = static_cast<int32_t>(path.size());
        // Size 0 asks for the length alone.
        if (Size > 0 && Size <= needed)
            return ERANGE;
        if (Size > 0)
            std::memcpy(Path, path.c_str(), path.size() + 1);
        length = needed;
        return 0;
    });
    // Not logged: no card is reached.
    return error != 0 ? -1 : length;
}

__attribute__((visibility("default"))) void CardlnkSetMessageHandler(CardlnkMessageHandler Handler,
                                                                     void *Context)
{
    SetMessageHandler(Handler, Context);
}

} // extern "C"
