/*
 * Answers the driver calls from one shared state that a test fills in beforehand, and records each
 * call there before answering it, so that failed and throwing calls are in the record too. The
 * state outlives a single test, so answers and recorded calls carry over until Reset replaces
 * them.
 */
#include "fakedriver.h"

#include "cardlnk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace fake {

Driver &State()
{
    static Driver driver;
    return driver;
}

void Reset()
{
    State() = Driver{};
}

std::vector<Call> CallsOf(const std::string &function)
{
    std::vector<Call> calls;
    std::copy_if(State().Calls.begin(), State().Calls.end(), std::back_inserter(calls),
                 [&](const Call &c) { return c.Function == function; });
    return calls;
}

} // namespace fake

using fake::State;

extern "C" {

int32_t GetNumCards(void)
{
    State().Calls.push_back({.Function = "GetNumCards"});
    return State().NumCards;
}

int32_t QueryCardInfo(int32_t CardIndex, uint32_t *DeviceId, void *Reserved, int32_t *NameSize,
                      char *NameBuffer)
{
    fake::Call call{.Function = "QueryCardInfo", .Card = CardIndex};
    call.NameSizeIn = *NameSize;
    call.BufferZeroed =
        std::all_of(NameBuffer, NameBuffer + std::max(*NameSize, 0), [](char c) { return c == 0; });
    call.ReservedNull = Reserved == nullptr;
    State().Calls.push_back(call);

    // The number of prepared answers decides here, not NumCards, so a test can report more cards
    // than can be queried.
    if (CardIndex < 0 || static_cast<std::size_t>(CardIndex) >= State().Cards.size()) {
        errno = ENODEV;
        return 0;
    }
    const auto &answer = State().Cards[static_cast<std::size_t>(CardIndex)];
    if (answer.ThrowBadAlloc)
        throw std::bad_alloc();
    const auto room = static_cast<std::size_t>(std::max(call.NameSizeIn, 0));
    // The copy stops at the buffer's size and adds no terminator, although the default size
    // reported below counts one.
    std::memcpy(NameBuffer, answer.NameBytes.data(), std::min(room, answer.NameBytes.size()));
    *DeviceId = answer.DeviceId;
    *NameSize = answer.NameSize.value_or(static_cast<int32_t>(answer.NameBytes.size() + 1));
    if (answer.Result == 0)
        errno = answer.Errno;
    return answer.Result;
}

uint16_t RelInPortB(int32_t CardIndex, int32_t RegisterOffset)
{
    State().Calls.push_back({.Function = "RelInPortB", .Card = CardIndex, .Offset = RegisterOffset});
    // errno is touched only when the prepared result is the error word; after other results it
    // keeps its former value.
    if (State().ReadResult == PortErrorWord)
        errno = State().Errno;
    return State().ReadResult;
}

uint16_t RelOutPortB(int32_t CardIndex, int32_t RegisterOffset, uint32_t Value)
{
    State().Calls.push_back(
        {.Function = "RelOutPortB", .Card = CardIndex, .Offset = RegisterOffset, .Value = Value});
    if (State().WriteResult == PortErrorWord)
        errno = State().Errno;
    return State().WriteResult;
}

} // extern "C"
