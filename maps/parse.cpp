// The map file's parser: TOML by toml++, the file's words and types, then
// the format's rules (rules.h), each failure naming the file, line and
// column. Nothing of a file with a fault is taken.
#include "regmap.h"
#include "rules.h"

#include "common/numbers.h"
#include "common/printable.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

namespace regmap {
namespace {

using numbers::Quoted;

// A fault of the file: where, and what.
struct Problem {
    toml::source_position Where;
    std::string What;
};

// Ends the parse at the first fault by throwing a Problem that Guarded catches. Since it does not
// return, callers may use a pointer right after the null test that leads here. Only the start of
// the region is kept.
[[noreturn]] void Fail(const toml::source_region &where, std::string what)
{
    throw Problem{where.begin, std::move(what)};
}

std::string HexText(uint64_t value)
{
    return "0x" + numbers::Hex(value);
}

// The keys a table may have, and nothing else.
void CheckKeys(const toml::table &table, std::initializer_list<std::string_view> allowed,
               std::string_view what)
{
    // The table hands out its keys sorted, so of several unknown keys the one reported is the
    // first in that order, which need not be the first in the file.
    for (auto &&[key, node] : table) {
        if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end())
            continue;
        std::string list;
        for (std::string_view name : allowed)
            list += (list.empty() ? "" : ", ") + std::string(name);
        Fail(key.source(),
             "unknown key " + Quoted(key.str()) + " in " + std::string(what) + "; the keys are " + list);
    }
}

// The key serves the message only. The text is returned as it stands, empty or not; judging its
// content is left to the callers and the rules.
std::string String(const toml::node &node, std::string_view key)
{
    const auto *text = node.as_string();
    if (text == nullptr)
        Fail(node.source(), std::string(key) + " must be a string");
    return text->get();
}

// The hex flag changes only how the upper bound is written in the message, not which numbers pass;
// the value itself is shown in decimal. A device_id of 0x1FFFFFFFF, checked against UINT32_MAX,
// fails here, so the callers' narrowing to 32 bits cannot cut it down to another ID.
uint64_t Unsigned(const toml::node &node, std::string_view key, uint64_t max, bool hex)
{
    const auto *number = node.as_integer();
    const std::string range = hex ? "from 0 to " + HexText(max) : "from 0 to " + std::to_string(max);
    if (number == nullptr)
        Fail(node.source(), std::string(key) + " must be an integer " + range);
    const int64_t value = number->get();
    if (value < 0 || static_cast<uint64_t>(value) > max)
        Fail(node.source(), std::string(key) + " " + std::to_string(value) + " is not " + range);
    return static_cast<uint64_t>(value);
}

// The name of a register or field: a string; the rules judge it as a name.
std::string NameOf(const toml::table &table, std::string_view what)
{
    // FieldOf and RegisterOf call this before they read the position of the name key without a
    // null test; the failure here is what makes that dereference valid.
    const toml::node *node = table.get("name");
    if (node == nullptr)
        Fail(table.source(), std::string(what) + " without a name");
    return String(*node, "name");
}

// The words of the format, as Word() writes them, in the order messages list them.
template <typename T, std::size_t N>
T Choice(const toml::node &node, std::string_view key, const std::array<T, N> &values)
{
    // The comparison is exact, letter case included. The list of words grows while the loop passes
    // over them, so it is complete by the time nothing has matched.
    const std::string text = String(node, key);
    std::string list;
    for (const T value : values) {
        if (Word(value) == text)
            return value;
        list += (list.empty() ? "" : ", ") + std::string(Word(value));
    }
    Fail(node.source(), "unknown " + std::string(key) + " " + Quoted(text) + "; one of " + list);
}

// These three arrays decide both what Choice accepts and what its message lists: an enumerator
// left out of its array is an unknown word in a file.
constexpr std::array Accesses{Access::ReadOnly, Access::ReadWrite, Access::WriteOnly};
constexpr std::array ReadEffects{ReadEffect::None, ReadEffect::Clear, ReadEffect::Set, ReadEffect::Modify};
constexpr std::array WriteEffects{WriteEffect::None,        WriteEffect::OneToClear, WriteEffect::OneToSet,
                                  WriteEffect::ZeroToClear, WriteEffect::ZeroToSet,  WriteEffect::Toggle};

// "7:4" or "3", decimal bit numbers.
std::pair<unsigned, unsigned> BitRange(const toml::node &node)
{
    // The value must be a string even for one bit: bits = 3 without quotes fails here. "7:4" gives
    // the pair 7 and 4, "3" gives 3 and 3. The two numbers are not compared, so "4:7" comes back
    // as 4 and 7.
    const std::string text = String(node, "bits");
    // 63 is merely the highest bit number that parses. Whether the bits lie within the register is
    // judged later, by CheckRegister, when the width is known.
    const numbers::Rule rule{.Plain = numbers::Base::Decimal, .Max = 63, .Prefix = false};
    auto bad = [&] {
        Fail(node.source(), "bits " + Quoted(text) + R"( must be "HIGH:LOW" or one bit, "N")");
    };
    const std::size_t colon = text.find(':');
    // Without a colon the position is npos and substr takes the whole text, so this one call reads
    // both the single bit and the high end of a pair.
    const auto hi = numbers::Parse(std::string_view(text).substr(0, colon), rule);
    if (!hi)
        bad();
    if (colon == std::string::npos)
        return {static_cast<unsigned>(hi.Value), static_cast<unsigned>(hi.Value)};
    const auto lo = numbers::Parse(std::string_view(text).substr(colon + 1), rule);
    if (!lo)
        bad();
    return {static_cast<unsigned>(hi.Value), static_cast<unsigned>(lo.Value)};
}

// The line decides first and the column only within one line, which matters for inline tables,
// where several keys share a line.
bool Before(const toml::source_position &a, const toml::source_position &b)
{
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Where a field's parts stand in the file, for the rules' findings.
// (Regions of keys a table leaves out are zero: toml++ does not initialise
// them.)
struct FieldOrigin {
    // A region whose line is 0 stands for a key the table does not have.
    toml::source_region Name{}, Bits{}, Access{}, Enum{};
    // Runs in step with the field's Enum, so the value index of a finding picks the matching pair
    // here.
    std::vector<std::pair<toml::source_region, toml::source_region>> Values; // key, value; in Enum's order
};

// Where a register's parts stand: of its table, for the rules on it alone.
struct TableOrigin {
    // Count and Stride stay zero until Elements fills them, and for a register that is no array;
    // the lookup of a finding's place tests for that.
    toml::source_region Name{}, Offset{}, Width{}, Reset{}, Count{}, Stride{};
    // One entry for each of the register's fields, in the same order, so that a finding's field
    // index fits both lists.
    std::vector<FieldOrigin> Fields;
};

// Where each register (each element of an array) came from, for the rules on
// registers together.
struct Origin {
    // Kept after the TableOrigin is gone, because CheckTogether runs once all the registers are
    // read.
    toml::source_region Name{};
    toml::source_region Offset{};
    toml::source_region Alternate{};
};

// Collects the names and values with their positions, sorts them back into file order, then fills
// the field and its origin side by side. For { RUN = 5, IDLE = 0 } the table yields IDLE first;
// sorting by key position puts RUN in front again.
void EnumOf(const toml::node &node, Field &field, FieldOrigin &origin)
{
    const auto *table = node.as_table();
    if (table == nullptr)
        Fail(node.source(), "enum must be a table of names and values: { IDLE = 0, RUN = 5 }");
    origin.Enum = node.source();
    // toml++ keeps a table's keys sorted: their positions give the file's order.
    struct Entry {
        toml::source_region Key, Value;
        EnumValue Item;
    };
    std::vector<Entry> values;
    for (auto &&[key, value] : *table) {
        const auto *number = value.as_integer();
        if (number == nullptr)
            Fail(value.source(), "enum value " + printable::Escape(key.str()) + " must be an integer");
        // With INT64_MAX as the bound only a negative number can fail here. Whether the value fits
        // the field's bits is a matter for the rules, reported as ValueFit.
        const uint64_t item = Unsigned(value, "enum value " + printable::Escape(key.str()), INT64_MAX, false);
        values.push_back({key.source(), value.source(), {std::string(key.str()), item}});
    }
    std::sort(values.begin(), values.end(),
              [](const Entry &a, const Entry &b) { return Before(a.Key.begin, b.Key.begin); });
    // Both lists must be filled in this one loop, after the sort: a different order in either
    // would make a finding point at the wrong entry.
    for (Entry &entry : values) {
        field.Enum.push_back(std::move(entry.Item));
        origin.Values.emplace_back(entry.Key, entry.Value);
    }
}

Field FieldOf(const toml::table &table, Access registerMode, FieldOrigin &origin)
{
    CheckKeys(table, {"name", "bits", "access", "write_effect", "enum", "description"}, "a field");
    Field field;
    field.Name = NameOf(table, "field");
    origin.Name = table.get("name")->source();
    const toml::node *bits = table.get("bits");
    if (bits == nullptr)
        Fail(table.source(), "field " + printable::Escape(field.Name) + " without bits");
    origin.Bits = bits->source();
    std::tie(field.Hi, field.Lo) = BitRange(*bits);
    // The register's access is the default, replaced below when the field has its own. The caller
    // must therefore have read the register's access already.
    field.Mode = registerMode;
    if (const toml::node *node = table.get("access")) {
        field.Mode = Choice(*node, "access", Accesses);
        origin.Access = node->source();
    }
    if (const toml::node *node = table.get("write_effect"))
        field.OnWrite = Choice(*node, "write_effect", WriteEffects);
    if (const toml::node *node = table.get("description"))
        field.Description = String(*node, "description");
    if (const toml::node *node = table.get("enum"))
        EnumOf(*node, field, origin);
    return field;
}

// A finding of the rules on one register's table, where it stands.
[[noreturn]] void Fail(const Finding &finding, const TableOrigin &origin)
{
    // A field index past the list gives null, and the cases below then keep the register's name as
    // the place.
    const FieldOrigin *field = finding.Field < origin.Fields.size() ? &origin.Fields[finding.Field] : nullptr;
    const toml::source_region *where = &origin.Name;
    switch (finding.Broken) {
    case Rule::Width:
        where = &origin.Width;
        break;
    case Rule::Offset:
    case Rule::Alignment:
        where = &origin.Offset;
        break;
    case Rule::Reset:
        where = &origin.Reset;
        break;
    case Rule::FieldBits:
    case Rule::FieldPastWidth:
    case Rule::FieldOverlap:
        where = field != nullptr ? &field->Bits : where;
        break;
    case Rule::FieldAccess:
        where = field != nullptr ? &field->Access : where;
        break;
    case Rule::TooManyValues:
        where = field != nullptr ? &field->Enum : where;
        break;
    // A value that does not fit is shown at the number; a bad or repeated name is shown at the
    // key.
    case Rule::ValueName:
    case Rule::ValueDuplicate:
    case Rule::ValueFit:
        if (field != nullptr && finding.Value < field->Values.size())
            where = finding.Broken == Rule::ValueFit ? &field->Values[finding.Value].second
                                                     : &field->Values[finding.Value].first;
        break;
    case Rule::ArrayCount:
    case Rule::ArrayEnd:
    case Rule::TooManyRegisters:
    case Rule::TooLarge:
        where = origin.Count.begin.line != 0 ? &origin.Count : where;
        break;
    case Rule::ArrayStride:
        where = origin.Stride.begin.line != 0 ? &origin.Stride : where;
        break;
    default:
        where = field != nullptr ? &field->Name : where;
        break;
    }
    Fail(*where, finding.What);
}

// One object parses one map. RegisterOf reads and checks a table, Elements appends it, expanded if
// it is an array, to m_Registers and m_Origins, and Parse runs the checks across registers last.
// Parse moves the registers out, so an object is used once.
class MapParser {
public:
    // The top table's keys, but for the registers.
    static Map Head(const toml::table &root)
    {
        // The register key is allowed although it is not read here: Head also gets whole files,
        // from Parse and from the second attempt of ParseDeviceIds.
        CheckKeys(root, {"name", "description", "device_id", "device_ids", "register"}, "the map");
        std::string name;
        std::string description;
        if (const toml::node *node = root.get("name"))
            name = String(*node, "name");
        if (const toml::node *node = root.get("description"))
            description = String(*node, "description");
        return {std::move(name), std::move(description), DeviceIds(root), {}};
    }

    Map Parse(const toml::table &root)
    {
        // The top keys are read first, so a fault in them is reported ahead of any fault in a
        // register.
        Map head = Head(root);
        if (const toml::node *node = root.get("register")) {
            const auto *list = node->as_array();
            // This test is what allows the loop below to dereference as_table() for each item.
            if (list == nullptr || !list->is_array_of_tables())
                Fail(node->source(), "register must be an array of tables, each [[register]]");
            for (const toml::node &item : *list)
                RegisterOf(*item.as_table());
        }
        // The rules know registers by index only; this callback lets their messages name another
        // register by the line where its name stands.
        const auto findings = CheckTogether(m_Registers, [&](std::size_t index) {
            return "line " + std::to_string(m_Origins[index].Name.begin.line);
        });
        // Only the first finding is reported, as a Problem carries one place and one text.
        if (!findings.empty()) {
            const Finding &finding = findings.front();
            const Origin &origin = m_Origins[finding.Register];
            Fail(finding.Broken == Rule::Alternate           ? origin.Alternate
                 : finding.Broken == Rule::RegisterDuplicate ? origin.Name
                                                             : origin.Offset,
                 finding.What);
        }
        return {head.Name(), head.Description(), head.DeviceIds(), std::move(m_Registers)};
    }

private:
    // Gives an empty list when neither key is there or device_ids is empty. Repeated IDs are kept
    // as written.
    static std::vector<uint32_t> DeviceIds(const toml::table &root)
    {
        const toml::node *one = root.get("device_id");
        const toml::node *many = root.get("device_ids");
        if (one != nullptr && many != nullptr)
            Fail(many->source(), "device_id and device_ids both given: list every ID in device_ids");
        if (one != nullptr)
            return {static_cast<uint32_t>(Unsigned(*one, "device_id", UINT32_MAX, true))};
        std::vector<uint32_t> ids;
        if (many != nullptr) {
            const auto *list = many->as_array();
            if (list == nullptr)
                Fail(many->source(), "device_ids must be a list of integers: [ 0x10EE7024, 0x10EE7025 ]");
            for (const toml::node &item : *list)
                ids.push_back(static_cast<uint32_t>(Unsigned(item, "device ID", UINT32_MAX, true)));
        }
        return ids;
    }

    void RegisterOf(const toml::table &table)
    {
        CheckKeys(table,
                  {"name", "offset", "width", "access", "read_effect", "reset", "description", "alternate",
                   "count", "stride", "field"},
                  "a register");
        Register reg;
        TableOrigin origin;
        Origin placed;
        reg.Name = NameOf(table, "register");
        origin.Name = placed.Name = table.get("name")->source();
        if (const toml::node *node = table.get("width")) {
            // The bound only keeps the number within the range of the cast; which widths a
            // register may have is decided in CheckRegister.
            reg.Width = static_cast<unsigned>(Unsigned(*node, "width", INT32_MAX, false));
            origin.Width = node->source();
        }
        const toml::node *offset = table.get("offset");
        if (offset == nullptr)
            Fail(table.source(), "register " + printable::Escape(reg.Name) + " without an offset");
        reg.Offset = static_cast<uint32_t>(Unsigned(*offset, "offset", MaxOffset, true));
        origin.Offset = placed.Offset = offset->source();
        // Must come before the fields are read, since FieldOf takes reg.Mode as the default access
        // of a field.
        if (const toml::node *node = table.get("access"))
            reg.Mode = Choice(*node, "access", Accesses);
        if (const toml::node *node = table.get("read_effect"))
            reg.OnRead = Choice(*node, "read_effect", ReadEffects);
        if (const toml::node *node = table.get("reset")) {
            // A reset that is not a number from 0 is one that fits no register.
            const auto *number = node->as_integer();
            // A reset of -1, or one that is a string, becomes UINT64_MAX and is left to the Reset
            // rule, which reports it at this key. No number in the file can give that value by
            // itself, as TOML integers here are signed 64-bit.
            reg.Reset =
                number != nullptr && number->get() >= 0 ? static_cast<uint64_t>(number->get()) : UINT64_MAX;
            origin.Reset = node->source();
        }
        if (const toml::node *node = table.get("description"))
            reg.Description = String(*node, "description");
        // The name is only stored. The register it refers to may stand further down, so it is
        // checked in CheckTogether.
        if (const toml::node *node = table.get("alternate")) {
            reg.Alternate = String(*node, "alternate");
            placed.Alternate = node->source();
        }
        if (const toml::node *node = table.get("field")) {
            const auto *list = node->as_array();
            if (list == nullptr || !list->is_array_of_tables())
                Fail(node->source(), "field must be an array of tables, each [[register.field]]");
            for (const toml::node &item : *list) {
                // The origin is added before the field is read, because FieldOf fills it in place.
                // Both lists grow by one in each round and stay in step.
                origin.Fields.emplace_back();
                reg.Fields.push_back(FieldOf(*item.as_table(), reg.Mode, origin.Fields.back()));
            }
        }
        // The register is checked once, before it is multiplied, so a fault in an array is found
        // without building its elements.
        if (const auto findings = CheckRegister(reg); !findings.empty())
            Fail(findings.front(), origin);
        Elements(table, std::move(reg), origin, placed);
    }

    // The register itself, or an array's elements NAME0, NAME1, ...
    void Elements(const toml::table &table, Register reg, TableOrigin &origin, const Origin &placed)
    {
        const toml::node *countNode = table.get("count");
        const toml::node *strideNode = table.get("stride");
        if (countNode == nullptr) {
            if (strideNode != nullptr)
                Fail(strideNode->source(), "stride without count");
            // The budget is charged before the register is stored. It is shared by the whole map,
            // so many small tables use it up just as one large array does.
            if (const auto findings = Spend(m_Budget, reg); !findings.empty())
                Fail(findings.front(), origin);
            m_Registers.push_back(std::move(reg));
            m_Origins.push_back(placed);
            return;
        }
        origin.Count = countNode->source();
        // A count of 0 passes this range test and is left to CheckArray.
        const uint64_t count = Unsigned(*countNode, "count", MaxRegisters, false);
        // Without a stride the elements follow each other without gaps, one register's bytes
        // apart.
        uint64_t stride = reg.Bytes();
        if (strideNode != nullptr) {
            origin.Stride = strideNode->source();
            stride = Unsigned(*strideNode, "stride", INT32_MAX, true);
        }
        // The shape of the array is checked first, so an array that already has a finding is not
        // charged to the budget.
        auto findings = CheckArray(reg, count, stride);
        if (findings.empty())
            findings = Spend(m_Budget, reg, count);
        if (!findings.empty())
            Fail(findings.front(), origin);
        // Memory is reserved only after the count has passed the rules and the budget.
        m_Registers.reserve(m_Registers.size() + count);
        m_Origins.reserve(m_Origins.size() + count);
        for (uint64_t i = 0; i < count; ++i) {
            Register element = reg;
            element.Name += std::to_string(i);
            // The sum is formed in 64 bits and then narrowed, after CheckArray has accepted the
            // array's end. A register CH at 0x100 with count 3 and stride 4 becomes CH0 at 0x100,
            // CH1 at 0x104 and CH2 at 0x108.
            element.Offset = static_cast<uint32_t>(reg.Offset + i * stride);
            m_Registers.push_back(std::move(element));
            // All elements share the position of their table, so a clash of any one of them points
            // at the array's entry in the file.
            m_Origins.push_back(placed);
        }
    }

    std::vector<Register> m_Registers;
    // Entry i belongs to m_Registers[i]; the two are appended to together.
    std::vector<Origin> m_Origins;
    Budget m_Budget;
};

// Most parts of a dotted key, and most arrays and inline tables one within
// another: toml++ goes down each by recursion, and a file of a few hundred
// kilobytes of them overflowed the stack. A map needs three or four.
constexpr std::size_t MaxNesting = 32;

// Where the text nests deeper than MaxNesting, and how, looked at before toml++
// sees it: outside strings and comments, the dots of one key (up to '=',
// a bracket, a comma or the line's end) and the brackets and braces open.
std::optional<Problem> TooDeep(std::string_view text)
{
    // The position is kept by hand because toml++ has not seen the text yet: line counts from 1,
    // and the column is the distance in bytes from lineStart, plus one.
    std::size_t line = 1;
    std::size_t lineStart = 0;
    std::size_t dots = 0;
    std::size_t open = 0;
    auto at = [&](std::size_t i, std::string what) {
        toml::source_position where{static_cast<toml::source_index>(line),
                                    static_cast<toml::source_index>(i - lineStart + 1)};
        return Problem{where, std::move(what)};
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A line's end closes a key but not a bracket, since an array may run over several lines.
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            dots = 0;
        } else if (c == '#') {
            // Stops in front of the newline, so that the next round of the loop counts the line.
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
        } else if (c == '"' || c == '\'') {
            // A string, on one line or, opened by three quotes, on several.
            const bool multi = text.substr(i, 3) == std::string(3, c);
            const std::string_view end = multi ? text.substr(i, 3) : text.substr(i, 1);
            i += end.size();
            // Looks for the same delimiter that opened the string, one quote or three, so the
            // other kind of quote inside it is plain text.
            while (i < text.size() && text.substr(i, end.size()) != end) {
                if (text[i] == '\n') {
                    if (!multi)
                        break;
                    ++line;
                    lineStart = i + 1;
                } else if (c == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i; // an escaped character, which may be a quote
                }
                ++i;
            }
            // The loop's own ++i follows either branch: stepping back one lands it on the newline,
            // and stepping to the delimiter's last character lands it just past the string. For
            // the empty string "" the index rests on the second quote.
            if (i < text.size() && text[i] == '\n')
                --i; // an unclosed string ends with its line, whose end is counted above
            else
                i += end.size() - 1;
        } else if (c == '.') {
            // Parts are one more than dots, hence >=: 31 dots make 32 parts and pass, the 32nd dot
            // makes a 33rd part and fails.
            if (++dots >= MaxNesting)
                return at(i, "a dotted key of more than " + std::to_string(MaxNesting) + " parts");
        } else if (c == '[' || c == '{') {
            dots = 0;
            // Here the count is of the brackets themselves, hence >: 32 open ones pass and the
            // 33rd fails.
            if (++open > MaxNesting)
                return at(i, "arrays, inline tables or brackets nested more than " +
                                 std::to_string(MaxNesting) + " deep");
        } else if (c == ']' || c == '}') {
            dots = 0;
            // A closing bracket without an opening one leaves the count at 0 instead of wrapping
            // the unsigned number round; the syntax error is left to toml++.
            open -= open > 0 ? 1 : 0;
        } else if (c == '=' || c == ',') {
            dots = 0;
        }
    }
    return std::nullopt;
}

toml::table Toml(std::string_view text, const std::string &name)
{
    // The nesting check has to come before the parse, whose recursion is what it limits.
    if (auto problem = TooDeep(text))
        throw std::move(*problem);
    return toml::parse(text, name);
}

// Runs the parse and then the body, and turns either kind of failure, toml++'s or a Problem, into
// an error of the form NAME:LINE:COLUMN: TEXT with no value. Other exceptions, such as
// std::bad_alloc, pass through to the caller.
template <typename Body> LoadResult Guarded(std::string_view text, const std::string &name, Body body)
{
    auto at = [&](const toml::source_position &where, const std::string &what) {
        // The text is escaped because it may quote bytes from the file; the name goes in as the
        // caller gave it.
        return LoadResult{std::nullopt, name + ":" + std::to_string(where.line) + ":" +
                                            std::to_string(where.column) + ": " + printable::Escape(what)};
    };
    try {
        return {body(Toml(text, name)), {}};
    } catch (const toml::parse_error &error) {
        return at(error.source().begin, std::string(error.description()));
    } catch (const Problem &problem) {
        return at(problem.Where, problem.What);
    }
}

} // namespace

LoadResult ParseMap(std::string_view text, const std::string &name)
{
    // A new MapParser for each call, so neither registers nor budget carry over from one map to
    // the next.
    return Guarded(text, name, [](const toml::table &root) { return MapParser().Parse(root); });
}

// Registers are not checked here, so a map with a faulty register can still give its IDs. ParseMap
// is the one that judges the whole file.
IdsResult ParseDeviceIds(std::string_view text, const std::string &name)
{
    // Keys of the top table stand before the first table header: that part
    // alone is parsed, unless it cuts a string (then the whole file is).
    std::size_t end = 0;
    // Goes forward by whole lines, so end is a line's start or the end of the text. For "device_id
    // = 1", a newline and "[[register]]" it stops at 14, and the first 14 bytes are parsed.
    while (end < text.size()) {
        std::size_t first = end;
        while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
            ++first;
        // Looks at the line's first character only, so a line inside a multi-line string or array
        // that begins with a bracket stops the search too; the second attempt below covers that
        // case.
        if (first < text.size() && text[first] == '[')
            break;
        const std::size_t next = text.find('\n', end);
        end = next == std::string_view::npos ? text.size() : next + 1;
    }
    IdsResult result;
    auto ids = [](const toml::table &root) { return MapParser::Head(root); };
    // The part starts at the top of the file, so positions in its errors are those of the whole
    // file.
    auto head = Guarded(text.substr(0, end), name, ids);
    // Any failure of the first part leads here, a real fault in the top keys included; the second
    // result then replaces the first, error and all. When the first part was already the whole
    // text, parsing again would change nothing.
    if (!head.Value && end < text.size())
        head = Guarded(text, name, ids);
    if (head.Value)
        result.Value = head.Value->DeviceIds();
    result.Error = std::move(head.Error);
    return result;
}

} // namespace regmap
