// The one dispatcher of the tool's commands, from the command line and from
// scripts alike.
#include "command.h"

#include "output.h"
#include "regs.h"
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

namespace cli {

// Splits the time into whole seconds and nanoseconds: 1500 ms is 1 s and 500,000,000 ns. nanosleep
// writes the time left back into `left`, so a signal does not restart the full wait; any other
// error ends it.
void SleepFor(int64_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Depending on the verb, output is collected in session.Text or goes straight to session.Out. The
// caller must print session.Text afterwards, also when the Outcome is a failure, since it may hold
// a partial result.
Outcome Execute(const Command &command, Session &session)
{
    const ops::Place at = command.At;
    switch (command.Kind) {
    case Verb::Read:
        if (const ops::Target *named = command.Named())
            return ReadNamed(*named, command.Json, session.Text);
        // A count below 1 stands for one register.
        return Read({at.Card, at.Offset, std::max(command.Count, 1), command.Json, at.Width}, session.Text);
    case Verb::Write:
        if (command.Values().size() == 1 && !command.Verify) {
            // The line scripts hold most, straight to its operation.
            if (const ops::Result result = ops::Write(at, command.Value); !result.Ok())
                return Outcomes(result, "write");
            return {};
        }
        return Write({at.Card, at.Offset, command.Values(), command.Verify, command.VerifyMask(), at.Width});
    case Verb::Expect:
        return cli::Expect(at, command.Value);
    case Verb::Wait:
        return cli::Wait(at, command.Value, command.Milliseconds());
    case Verb::Sleep:
        SleepFor(command.Milliseconds());
        return {};
    case Verb::Dump: {
        // Here a count of 0 means none was given, and the dump runs to the card's end, unlike read
        // and watch, which take one register.
        const DumpArgs args{at.Card, at.Offset,
                            command.Count > 0 ? std::optional<int32_t>(command.Count) : std::nullopt,
                            command.Json, at.Width};
        // The map belongs to the card, so it is looked up by card number; without one the plain
        // dump is used.
        const ops::CardMap &entry = session.Maps.Of(at.Card);
        if (entry.Map != nullptr)
            return DumpMapped(args, *entry.Map, command.Force, session.Text);
        return Dump(args, session.Text);
    }
    case Verb::Watch: {
        // `More` must be set for watch, map and run, which dereference it without a test.
        const Rare &rare = *command.More;
        WatchArgs args;
        args.Card = at.Card;
        args.Offset = at.Offset;
        args.Count = std::max(command.Count, 1);
        args.IntervalMs = rare.IntervalMs;
        args.EverySample = rare.EverySample;
        args.Form = rare.Form;
        args.Lines = rare.Lines;
        args.TimeoutMs = rare.TimeoutMs;
        args.Width = at.Width;
        return Watch(args, session.Out);
    }
    case Verb::List: {
        bool noCards = false;
        Outcome outcome = List(command.Json, session.Out, noCards, *session.Messages);
        // Having no cards only adds a note; the exit code stays the one List chose.
        if (noCards)
            outcome.Note = "no cards";
        return outcome;
    }
    case Verb::Regs:
        return ListRegisters(session.Maps, at.Card, command.Json, session.Text);
    case Verb::Map:
        return ImportMap(command.More->Word, command.More->Peripheral, session.Out);
    case Verb::Run:
        // Without a script name, RunScript is given "-".
        return RunScript(command.More->Word.empty() ? "-" : command.More->Word, session.Maps);
    case Verb::Help:
    case Verb::Serve:
        break; // answered before
    }
    return {};
}

} // namespace cli
