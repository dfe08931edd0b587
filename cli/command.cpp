/*
 * Turns the words given to a verb into one Command, or into the text of what is wrong with them.
 * Check first has Place sort the positional words into the slots of the verb's row, then reads the
 * options, then checks what the verb needs; verbs that reach registers go through CheckRegisters,
 * which resolves names against the card's map. The inner helpers mostly return false with the
 * message in `problem`, while Check itself returns the message, empty for success. A command may
 * be partly filled when a check fails, so it counts only after an empty result.
 */
#include "command.h"

#include "arguments.h"

#include "common/numbers.h"
#include "ops/words.h"

#include <algorithm>

namespace cli {
namespace {

using numbers::Quoted;

std::string Usage(const VerbRow &verb)
{
    return "usage: " + UsageLine(verb);
}

// A number of its kind into `out`; false with what is wrong in `problem`,
// named by the kind ("COUNT: '0' is not ...").
[[gnu::noinline]] bool Refuse(std::string_view word, const Kind &kind, std::string &problem)
{
    // Reads the word a second time just to learn its fault. Take can then stay small where it is
    // inlined, and the cost of building a message falls on bad words alone.
    problem = std::string(kind.Name) + ": " +
              numbers::Message(word, kind.Rule, numbers::Parse(word, kind.Rule).Problem);
    return false;
}

// Inline, so that the kind's rule is a constant where the number is read:
// a script reads a number or three a line.
[[gnu::always_inline]] inline bool Take(std::string_view word, const Kind &kind, int64_t &out,
                                        std::string &problem)
{
    std::size_t used = 0;
    const numbers::Result number = numbers::Scan(word, kind.Rule, used);
    // Scan reports how many characters it used, so a word with anything left over is refused: in
    // "12x" the number ends after two of three characters.
    if (!number || used != word.size())
        return Refuse(word, kind, problem);
    out = static_cast<int64_t>(number.Value);
    return true;
}

template <typename Number> std::string TakeDuration(std::string_view word, Number &out)
{
    int64_t ms = 0;
    if (std::string problem = ParseDuration(word, ms); !problem.empty())
        return std::string(arg::Milliseconds.Name) + ": " + problem;
    // The cast loses nothing for the 32-bit and 64-bit fields that callers pass, since
    // ParseDuration allows at most 86,400,000 ms.
    out = static_cast<Number>(ms);
    return {};
}

// One part of VALUE[:MASK]; `reg`, when named, words the limit as its own.
bool TakePart(std::string_view part, const char *name, uint8_t width, const regmap::Register *reg,
              uint32_t &out, std::string &problem)
{
    const numbers::Rule &rule = ValueKind(width).Rule;
    std::size_t used = 0;
    numbers::Result number = numbers::Scan(part, rule, used);
    if (used != part.size())
        number = {0, numbers::Fault::NotANumber}; // as Parse has it
    if (!number) {
        // The rule is shared and constant, so the register's wording goes into a copy. `named.Why`
        // points into `why`, which therefore has to live until Message has built its text.
        numbers::Rule named = rule;
        const std::string why =
            reg != nullptr ? "register " + reg->Name + " holds " + std::to_string(reg->Width) + " bits" : "";
        if (reg != nullptr)
            named.Why = why.c_str();
        problem = std::string(name) + ": " + numbers::Message(part, named, number.Problem);
        return false;
    }
    out = static_cast<uint32_t>(number.Value);
    return true;
}

// VALUE[:MASK] for a register of `width` bytes. The value, and a mask
// after it, are read in one pass; what does not read as numbers of the
// width is taken apart again for its message.
bool TakeMasked(std::string_view word, uint8_t width, const regmap::Register *reg, ops::Masked &out,
                std::string &problem)
{
    const numbers::Rule &rule = ValueKind(width).Rule; // MaskKind's is the same
    std::size_t used = 0;
    // For a one-byte register "5" gives value 5 with mask FF. In "5:F" the scan stops at index 1,
    // finds the colon and reads the rest as the mask, giving 5 and F. The mask counts only if its
    // scan reaches the end of the word.
    if (const numbers::Result value = numbers::Scan(word, rule, used)) {
        if (used == word.size()) {
            out = {static_cast<uint32_t>(value.Value), ops::FullMask(width)};
            return true;
        }
        if (word[used] == ':') {
            const std::string_view after = word.substr(used + 1);
            std::size_t maskUsed = 0;
            if (const numbers::Result mask = numbers::Scan(after, rule, maskUsed);
                mask && maskUsed == after.size()) {
                out = {static_cast<uint32_t>(value.Value), static_cast<uint32_t>(mask.Value)};
                return true;
            }
        }
    }
    // With no colon, std::find yields the end and `colon` equals the word's size, which the last
    // line takes as "no mask". The value is taken before the mask, so when both are wrong the
    // message is about the value.
    const auto colon = static_cast<std::size_t>(std::find(word.begin(), word.end(), ':') - word.begin());
    out.Mask = ops::FullMask(width);
    if (!TakePart(word.substr(0, colon), "VALUE", width, reg, out.Value, problem))
        return false;
    return colon == word.size() || TakePart(word.substr(colon + 1), "MASK", width, reg, out.Mask, problem);
}

bool Reaches(const VerbRow &verb)
{
    return verb.Args.size() >= 2 && verb.Args[0].Type == ArgKind::Card &&
           verb.Args[1].Type == ArgKind::Offset;
}

// The positional words in the places of the verb's row: those that Many
// takes apart. expect and wait on REGISTER:FIELD=VALUE take no VALUE word.
struct Placed {
    std::array<std::string_view, 4> Word; // one not given views nothing (a null data())
    // Many's words as a pointer and a count: made for every line of a
    // script, this way it is cleared in four stores, as a span it is not.
    const std::string_view *ManyAt = nullptr;
    uint32_t ManyCount = 0;
    bool FieldValue = false; // the offset's word is REGISTER:FIELD=VALUE

    [[nodiscard]] std::span<const std::string_view> Many() const { return {ManyAt, ManyCount}; }
};

bool Place(const VerbRow &verb, const Words &words, Placed &placed, std::string &problem)
{
    const auto &given = words.Positional;
    // The size test has to come first, as it keeps given[1] in range. Reaches limits this to verbs
    // whose second word is an offset, so that a similar word given to another verb is left as it
    // stands.
    placed.FieldValue =
        given.size() >= 2 && ops::MayBeName(given[1]) && Reaches(verb) && ops::IsFieldValue(given[1]);
    const bool compare = placed.FieldValue && (verb.Id == Verb::Expect || verb.Id == Verb::Wait);
    std::size_t next = 0;
    for (std::size_t i = 0; i < verb.Args.size(); ++i) {
        const Positional &word = verb.Args[i];
        // Slots follow the position in the row, not the count of words given, so CheckRegisters
        // can rely on fixed indices. at() throws for a row of more than four entries instead of
        // writing past the array.
        std::string_view &slot = placed.Word.at(i);
        slot = {};
        // The slot stays null and `next` does not move, so the following word lands in its own
        // place: after a field comparison, wait's timeout is still found in Word[3].
        if (compare && word.Type == ArgKind::MaskedValue)
            continue; // the field's value is in the offset's word
        if (word.Many) {
            // write's VALUE is looked for once its OFFSET is known to be no field.
            const auto many = std::span(given).subspan(std::min(next, given.size()));
            // Takes all the remaining words, so a Many entry has to be the last of its row;
            // entries after it would not be visited. The pointer views Words::Positional, which
            // must not change while `placed` is in use.
            placed.ManyAt = many.data();
            placed.ManyCount = static_cast<uint32_t>(many.size());
            next = given.size();
            break;
        }
        if (next < given.size()) {
            slot = given[next++];
        } else if (word.Required) {
            problem = std::string(word.Name) + " is required; " + Usage(verb);
            return false;
        }
    }
    if (next < given.size()) {
        problem = Quoted(given[next]) + " is one word too many; " + Usage(verb);
        return false;
    }
    return true;
}

std::string WidthText(unsigned bits)
{
    return std::to_string(bits) + " bits wide";
}

// Sets what is wrong: false, unless `why` is empty.
bool Refused(std::string &problem, std::string why)
{
    problem = std::move(why);
    // Gives true for an empty text, so a check that may find nothing wrong can be passed straight
    // in and its result returned, as the range rule is at the end of CheckRegisters.
    return problem.empty();
}

// A range by offset that would read what the map keeps from a read.
std::string RangeRule(const VerbRow &verb, ops::Place at, int32_t count, bool force, ops::CardMaps &maps)
{
    return ops::RangeRefusal(maps, at, count, force, verb.Name,
                             verb.Id == Verb::Watch ? "--force polls it" : "--force reads it");
}

// The words of verbs that reach a card's registers: false with what is
// wrong in `problem`.
bool CheckRegisters(const VerbRow &verb, const Words &words, const Placed &placed, uint8_t width,
                    ops::CardMaps &maps, Command &out, ops::Target &target, std::string &problem)
{
    // The order matters: the card selects the map, the map or --width settles the register's
    // width, and that width then limits alignment, values, masks and range. `number` is scratch,
    // reused for card, offset and count.
    int64_t number = 0;
    if (!Take(placed.Word[0], arg::Card, number, problem))
        return false;
    const auto card = static_cast<int32_t>(number);
    const std::string_view offsetWord = placed.Word[1];
    // Kept apart from `width`, which is 1 both by default and for --width 8. A named 32-bit
    // register is fine without the option, but contradicts an explicit --width 8.
    const bool widthGiven = words.Value(OptionId::Width).has_value();
    if (verb.Id == Verb::Write && placed.FieldValue) {
        // The first field stands in the offset's slot and any others among Many's words, so they
        // are joined again to be planned as one write.
        std::vector<std::string_view> all{offsetWord};
        const auto many = placed.Many();
        all.insert(all.end(), many.begin(), many.end());
        ops::FieldPlan plan;
        if (problem = ops::PlanFieldWrite(maps, card, all, plan); !problem.empty())
            return false;
        if (words.Value(OptionId::Mask))
            return Refused(problem, "--mask: a write of fields reads back the fields it writes");
        if (widthGiven && plan.At.At.Width != width)
            return Refused(problem, "register " + plan.At.Reg->Name + " is " + WidthText(plan.At.Reg->Width) +
                                        ", not " + std::to_string(8 * width));
        target = plan.At;
        out.Fields = true;
        out.Value = plan.Value;
        // The plan decides whether the write is read back and on which bits, replacing what Check
        // stored from --verify. The branch returns here, so the write checks further down see only
        // values for whole registers.
        out.Verify = plan.Verify.has_value();
        if (plan.Verify)
            out.Extra().VerifyMask = plan.Verify;
        return true;
    }
    if (placed.FieldValue) {
        // expect and wait compare a field's bits in its register.
        ops::Masked value;
        if (problem = ops::PlanFieldCompare(maps, card, offsetWord, target, value); !problem.empty())
            return false;
        // A null data() means that no word was given, which differs from an empty word. Only
        // expect has a mask in this slot; for wait it holds the timeout.
        if (placed.Word[3].data() != nullptr && verb.Id == Verb::Expect)
            return Refused(problem, "MASK: a field's value compares the field's bits alone");
        out.Value = value;
    } else if (offsetWord.data() != nullptr && !ops::MayBeName(offsetWord)) {
        // Digits and 0x begin offsets, whatever a map holds.
        if (!Take(offsetWord, arg::Offset, number, problem))
            return false;
        target = {{card, static_cast<int32_t>(number), width}, nullptr, nullptr};
    } else if (offsetWord.data() != nullptr) {
        // A map that does not load names itself: file, line and column.
        if (const ops::CardMap &entry = maps.Of(card); entry.Broken())
            return Refused(problem, entry.Why);
        if (problem = ops::Resolve(maps, card, offsetWord, width, target); !problem.empty())
            return Refused(problem, "OFFSET: " + problem);
    } else {
        // Without an offset the range starts at 0, in registers of --width's size or of one byte.
        target = {{card, 0, width}, nullptr, nullptr};
    }
    const regmap::Register *reg = target.Reg;
    if (reg != nullptr && widthGiven && target.At.Width != width)
        return Refused(problem, "register " + reg->Name + " is " + WidthText(reg->Width) + ", not " +
                                    std::to_string(8 * width));
    // Only read may name a bare field. The text added in brackets points write, expect and wait to
    // the form with a value that they do take.
    if (target.Fld != nullptr && verb.Id != Verb::Read && !placed.FieldValue)
        return Refused(problem, std::string(offsetWord) + ": " + std::string(verb.Name) +
                                    " takes a register, not a field" +
                                    (verb.Id == Verb::Write ? " (write sets one as REGISTER:FIELD=VALUE)"
                                     : verb.Id == Verb::Expect || verb.Id == Verb::Wait
                                         ? " (REGISTER:FIELD=VALUE compares one)"
                                         : ""));
    const uint8_t bytes = target.At.Width;
    // For width 4 the test is offset & 3: offset 6 leaves 2 and is refused, 8 leaves 0 and passes.
    // For width 1 the mask is 0, so every offset passes.
    if ((target.At.Offset & (bytes - 1)) != 0) // widths are powers of two: no division a line
        return Refused(problem, AlignmentError(target.At.Offset, bytes));
    // The registers' values, at their width.
    if (verb.Id == Verb::Write) {
        const auto many = placed.Many();
        if (many.empty())
            return Refused(problem, "VALUE is required; " + Usage(verb));
        if (reg != nullptr && !reg->Writable())
            return Refused(problem, "register " + reg->Name + " is read-only");
        // A single value goes into the command itself and needs no Rare. For several, Extra()
        // makes the Rare that the loop reaches through out.More, and the list gets its full size
        // first so that each value is read into its place.
        if (many.size() > 1)
            out.Extra().Values.resize(many.size());
        for (std::size_t i = 0; i < many.size(); ++i) {
            ops::Masked &value = many.size() > 1 ? out.More->Values[i] : out.Value;
            if (!TakeMasked(many[i], bytes, reg, value, problem))
                return false;
        }
        // Keeps Value equal to the first value written, whether one or several were given.
        if (many.size() > 1)
            out.Value = out.More->Values.front();
    }
    if ((verb.Id == Verb::Expect || verb.Id == Verb::Wait) && !placed.FieldValue) {
        ops::Masked value;
        if (!TakeMasked(placed.Word[2], bytes, reg, value, problem))
            return false;
        if (verb.Id == Verb::Expect && placed.Word[3].data() != nullptr) {
            // The mask as a word of its own, as 1.1.0 took it.
            if (placed.Word[2].find(':') != std::string_view::npos)
                return Refused(problem, "MASK: given twice, as VALUE:MASK and as a word of its own");
            const numbers::Rule &rule = MaskKind(bytes).Rule;
            const numbers::Result mask = numbers::Parse(placed.Word[3], rule);
            if (!mask)
                return Refused(problem, "MASK: " + numbers::Message(placed.Word[3], rule, mask.Problem));
            value.Mask = static_cast<uint32_t>(mask.Value);
        }
        out.Value = value;
    }
    // Both verbs have to read the register to compare it. The test stands outside the block above
    // so that it covers comparisons of fields too.
    if ((verb.Id == Verb::Expect || verb.Id == Verb::Wait) && reg != nullptr && !reg->Readable())
        return Refused(problem, "register " + reg->Name + " is write-only");
    if (verb.Id == Verb::Wait)
        if (problem = TakeDuration(placed.Word[3], out.Extra().Milliseconds); !problem.empty())
            return false;
    if (verb.Id == Verb::Read || verb.Id == Verb::Dump || verb.Id == Verb::Watch) {
        if (const std::string_view count = placed.Word[2]; count.data() != nullptr) {
            if (!Take(count, arg::Count, number, problem))
                return false;
            if (reg != nullptr && verb.Id == Verb::Read)
                return Refused(problem, "COUNT: a register read by name is one register");
            // Count stays 0 when no word gave it. That is kept apart from 1, because a dump
            // without a count runs to the card's end; the checks below use at least 1.
            out.Count = static_cast<int32_t>(number);
        }
        if (reg != nullptr && verb.Id == Verb::Read && !reg->Readable())
            return Refused(problem, "register " + reg->Name + " is write-only");
    }
    const int64_t span =
        verb.Id == Verb::Write ? static_cast<int64_t>(out.Values().size()) : std::max(out.Count, 1);
    // Does RangeError's sum here so that its text is built only on failure. At width 2, two
    // registers from 0x7FFFFFFE would put the second at 0x80000000, past the limit.
    if (int64_t{target.At.Offset} + (span - 1) * bytes > INT32_MAX)
        return Refused(problem, RangeError(target.At.Offset, span, bytes));
    // A name asks for its register, whatever its read does; a range by offset
    // is kept from what the map says reading changes. A dump to the card's
    // end marks those registers instead.
    const bool byOffset = reg == nullptr;
    // Watch is held to the map's rule even when it names its register, unlike read, because it
    // polls. Everything else about the command is settled by now, so the rule's answer is the
    // result.
    if ((verb.Id == Verb::Read && byOffset) || verb.Id == Verb::Watch ||
        (verb.Id == Verb::Dump && out.Count > 0))
        return Refused(problem, RangeRule(verb, target.At, std::max(out.Count, 1), out.Force, maps));
    // A dump without a count is not refused for registers that reading changes, but it needs the
    // map to know which ones to mark, so a map that did not load stops it.
    if (verb.Id == Verb::Dump)
        if (const ops::CardMap &entry = maps.Of(card); entry.Broken())
            return Refused(problem, entry.Why);
    return true;
}

// watch's options.
std::string CheckWatch(const Words &words, Rare &rare)
{
    if (const auto &format = words.Value(OptionId::Format)) {
        if (*format == "csv")
            rare.Form = WatchFormat::Csv;
        else if (*format == "json")
            rare.Form = WatchFormat::Json;
        else if (*format != "text")
            return "--format: " + Quoted(*format) + " is no format: text, csv or json";
    }
    const auto &every = words.Value(OptionId::Every);
    const auto &interval = words.Value(OptionId::Interval);
    // Both options write IntervalMs. They are compared only after each has been read, so a bad
    // duration is reported before the conflict between them.
    if (interval)
        if (std::string problem = TakeDuration(*interval, rare.IntervalMs); !problem.empty())
            return "--interval: " + problem;
    if (every) {
        if (std::string problem = TakeDuration(*every, rare.IntervalMs); !problem.empty())
            return "--every: " + problem;
        // Zero is refused for --every alone; --interval accepts it here.
        if (rare.IntervalMs == 0)
            return "--every: 0 ms is no rate; 1 or more";
        if (interval)
            return "--every and --interval: one or the other (--every prints every sample)";
        rare.EverySample = true;
    }
    int64_t number = 0;
    std::string problem;
    if (const auto &lines = words.Value(OptionId::Lines)) {
        // Uses the rule of a register count, so the number of lines also runs from 1 to MaxCount.
        if (!Take(*lines, arg::Count, number, problem))
            return "--count: " + problem;
        rare.Lines = static_cast<int32_t>(number);
    }
    if (const auto &timeout = words.Value(OptionId::Timeout)) {
        if (std::string problem = TakeDuration(*timeout, number); !problem.empty())
            return "--timeout: " + problem;
        rare.TimeoutMs = number;
    }
    return {};
}

} // namespace

const Option *FindOption(const VerbRow &verb, std::string_view word, std::optional<std::string_view> &value)
{
    for (const Option &option : verb.Options) {
        const std::string_view name = option.Name;
        if (word == name || (option.Short != nullptr && word == option.Short))
            return &option;
        // The '=' has to follow the full name: "--width=16" gives "16", while "--width16" does not
        // match. The size test keeps word[name.size()] in range. "--width=" gives an empty value,
        // whereas a match without '=' leaves `value` untouched. The short form is matched only as
        // a whole word.
        if (option.ValueName != nullptr && word.size() > name.size() && word.starts_with(name) &&
            word[name.size()] == '=') {
            value = word.substr(name.size() + 1);
            return &option;
        }
    }
    return nullptr;
}

std::string Check(const VerbRow &verb, const Words &words, ops::CardMaps &maps, Command &out)
{
    out.Kind = verb.Id;
    Placed placed;
    if (std::string problem; !Place(verb, words, placed, problem))
        return problem;
    uint8_t width = 1;
    // Most lines of a script give no option: their command keeps the defaults.
    if (words.Options) {
        out.Json = words.Flag(OptionId::Json);
        out.Verify = words.Flag(OptionId::Verify);
        out.Force = words.Flag(OptionId::Force);
        if (const auto &bits = words.Value(OptionId::Width); bits) {
            // WidthBytes reports no fault of its own, so the text has to pass WordProblem first.
            if (std::string problem = WordProblem(*bits, ArgKind::Width); !problem.empty())
                return std::string(arg::Width.Name) + ": " + problem;
            width = WidthBytes(*bits);
        }
        // Tested before any verb's own checks, so --mask alone gets this message even on a write
        // of fields.
        if (words.Value(OptionId::Mask) && !out.Verify)
            return "--mask needs --verify";
    }
    switch (verb.Id) {
    case Verb::Read:
    case Verb::Write:
    case Verb::Expect:
    case Verb::Wait:
    case Verb::Dump:
    case Verb::Watch: {
        if (verb.Id == Verb::Watch) {
            // CheckWatch writes straight into the Rare, so it has to exist first. CheckRegisters
            // adds to the same one through Extra().
            out.More = std::make_unique<Rare>();
            if (std::string problem = CheckWatch(words, *out.More); !problem.empty())
                return problem;
        }
        ops::Target target;
        if (std::string problem; !CheckRegisters(verb, words, placed, width, maps, out, target, problem))
            return problem;
        out.At = target.At;
        if (target.Reg != nullptr && verb.Id == Verb::Read) {
            out.Extra().Named = target;
        }
        // Waits until the target is known, since a name may set the width: FFFF is a valid mask
        // for a 16-bit register and too large for a one-byte one. A write of fields has already
        // refused --mask, so the plan's own mask is not overwritten here.
        if (const auto &mask = words.Value(OptionId::Mask)) {
            const numbers::Rule &rule = MaskKind(out.At.Width).Rule;
            const numbers::Result bits = numbers::Parse(*mask, rule);
            if (!bits)
                return "MASK: " + numbers::Message(*mask, rule, bits.Problem);
            out.Extra().VerifyMask = static_cast<uint32_t>(bits.Value);
        }
        return {};
    }
    case Verb::Sleep:
        return TakeDuration(placed.Word[0], out.Extra().Milliseconds);
    case Verb::Regs: {
        int64_t card = 0;
        if (std::string problem; !Take(placed.Word[0], arg::Card, card, problem))
            return problem;
        out.At.Card = static_cast<int32_t>(card);
        if (const ops::CardMap &entry = maps.Of(out.Card()); entry.Broken())
            return entry.Why;
        return {};
    }
    case Verb::Help:
    case Verb::Run:
    case Verb::Map:
        out.More = std::make_unique<Rare>();
        // Copies the word, so the command does not depend on the text it came from. A topic or
        // script that was not given becomes an empty string.
        out.More->Word = placed.Word[0];
        if (verb.Id == Verb::Map) {
            if (out.More->Word != "import")
                return Quoted(out.More->Word) + ": map does import FILE.svd";
            // The first word only had to be "import"; the file then takes its place, so Word holds
            // the path when the command runs.
            out.More->Word = placed.Word[1];
            out.More->Peripheral = words.Value(OptionId::Peripheral).value_or("");
        }
        return {};
    case Verb::Serve:
        out.More = std::make_unique<Rare>();
        out.More->ReadOnly = words.Flag(OptionId::ReadOnly);
        return {};
    case Verb::List:
        return {};
    }
    return {};
}

} // namespace cli
