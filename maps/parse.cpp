// The map file's parser: TOML by toml++, then every rule of the format, each
// failure naming the file, line and column. Nothing of a file with a fault is
// taken.
#include "fold.h"
#include "regmap.h"

#include "common/numbers.h"
#include "common/printable.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace regmap {
namespace {

using numbers::Quoted;

// A fault of the file: where, and what.
struct Problem {
    toml::source_position Where;
    std::string What;
};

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

std::string String(const toml::node &node, std::string_view key)
{
    const auto *text = node.as_string();
    if (text == nullptr)
        Fail(node.source(), std::string(key) + " must be a string");
    return text->get();
}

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

// Letters, digits and '_', not starting with a digit: what may stand in
// REG:FIELD=VALUE and in a script's words.
bool IsName(std::string_view text)
{
    if (text.empty() || text.size() > MaxNameLength || (text[0] >= '0' && text[0] <= '9'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

void CheckName(std::string_view name, const toml::source_region &where, std::string_view what)
{
    if (!IsName(name))
        Fail(where, std::string(what) + " " + Quoted(name) + " is not a name: up to " +
                        std::to_string(MaxNameLength) +
                        " letters, digits and '_', not starting with a digit");
}

std::string NameOf(const toml::table &table, std::string_view what)
{
    const toml::node *node = table.get("name");
    if (node == nullptr)
        Fail(table.source(), std::string(what) + " without a name");
    std::string name = String(*node, "name");
    CheckName(name, node->source(), std::string(what) + " name");
    return name;
}

template <typename T, std::size_t N>
T Choice(const toml::node &node, std::string_view key,
         const std::array<std::pair<std::string_view, T>, N> &words)
{
    const std::string text = String(node, key);
    std::string list;
    for (const auto &[word, value] : words) {
        if (word == text)
            return value;
        list += (list.empty() ? "" : ", ") + std::string(word);
    }
    Fail(node.source(), "unknown " + std::string(key) + " " + Quoted(text) + "; one of " + list);
}

constexpr std::array<std::pair<std::string_view, Access>, 3> AccessWords{
    {{"ro", Access::ReadOnly}, {"rw", Access::ReadWrite}, {"wo", Access::WriteOnly}}};
constexpr std::array<std::pair<std::string_view, ReadEffect>, 4> ReadWords{{{"none", ReadEffect::None},
                                                                            {"clear", ReadEffect::Clear},
                                                                            {"set", ReadEffect::Set},
                                                                            {"modify", ReadEffect::Modify}}};
constexpr std::array<std::pair<std::string_view, WriteEffect>, 6> WriteWords{
    {{"none", WriteEffect::None},
     {"w1c", WriteEffect::OneToClear},
     {"w1s", WriteEffect::OneToSet},
     {"w0c", WriteEffect::ZeroToClear},
     {"w0s", WriteEffect::ZeroToSet},
     {"toggle", WriteEffect::Toggle}}};

// "7:4" or "3", decimal bit numbers.
std::pair<unsigned, unsigned> BitRange(const toml::node &node)
{
    const std::string text = String(node, "bits");
    const numbers::Rule rule{.Plain = numbers::Base::Decimal, .Max = 63, .Prefix = false};
    auto bad = [&] {
        Fail(node.source(), "bits " + Quoted(text) + R"( must be "HIGH:LOW" or one bit, "N")");
    };
    const std::size_t colon = text.find(':');
    const auto hi = numbers::Parse(std::string_view(text).substr(0, colon), rule);
    if (!hi)
        bad();
    if (colon == std::string::npos)
        return {static_cast<unsigned>(hi.Value), static_cast<unsigned>(hi.Value)};
    const auto lo = numbers::Parse(std::string_view(text).substr(colon + 1), rule);
    if (!lo)
        bad();
    if (hi.Value < lo.Value)
        Fail(node.source(), "bits " + Quoted(text) + ": the high bit comes first");
    return {static_cast<unsigned>(hi.Value), static_cast<unsigned>(lo.Value)};
}

bool Before(const toml::source_position &a, const toml::source_position &b)
{
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

std::vector<EnumValue> EnumOf(const toml::node &node, const Field &field)
{
    const auto *table = node.as_table();
    if (table == nullptr)
        Fail(node.source(), "enum must be a table of names and values: { IDLE = 0, RUN = 5 }");
    // toml++ keeps a table's keys sorted: their positions give the file's order.
    std::vector<std::pair<toml::source_position, EnumValue>> values;
    const uint64_t max = field.Mask() >> field.Lo;
    for (auto &&[key, value] : *table) {
        CheckName(key.str(), key.source(), "enum name");
        const auto *number = value.as_integer();
        if (number == nullptr)
            Fail(value.source(), "enum value " + std::string(key.str()) + " must be an integer");
        if (number->get() < 0 || static_cast<uint64_t>(number->get()) > max)
            Fail(value.source(), "enum value " + std::string(key.str()) + " = " +
                                     std::to_string(number->get()) + " does not fit the field's " +
                                     std::to_string(field.Bits()) + " bits (0 to " + std::to_string(max) +
                                     ")");
        values.push_back(
            {key.source().begin, {std::string(key.str()), static_cast<uint64_t>(number->get())}});
    }
    std::sort(values.begin(), values.end(),
              [](const auto &a, const auto &b) { return Before(a.first, b.first); });
    std::vector<EnumValue> out;
    std::unordered_map<std::string, std::size_t> seen;
    for (auto &[where, value] : values) {
        if (!seen.emplace(Upper(value.Name), out.size()).second)
            Fail({where, where, nullptr}, "duplicate enum name " + Quoted(value.Name));
        out.push_back(std::move(value));
    }
    return out;
}

Field FieldOf(const toml::table &table, const Register &reg)
{
    CheckKeys(table, {"name", "bits", "access", "write_effect", "enum", "description"}, "a field");
    Field field;
    field.Name = NameOf(table, "field");
    const toml::node *bits = table.get("bits");
    if (bits == nullptr)
        Fail(table.source(), "field " + field.Name + " without bits");
    std::tie(field.Hi, field.Lo) = BitRange(*bits);
    if (field.Hi >= reg.Width)
        Fail(bits->source(), "field " + field.Name + " bits " + field.BitsText() + " pass the register's " +
                                 std::to_string(reg.Width) + " bits");
    field.Mode = reg.Mode;
    if (const toml::node *node = table.get("access")) {
        field.Mode = Choice(*node, "access", AccessWords);
        if ((reg.Mode == Access::ReadOnly && field.Mode != Access::ReadOnly) ||
            (reg.Mode == Access::WriteOnly && field.Mode != Access::WriteOnly))
            Fail(node->source(), "field " + field.Name + " is " + std::string(Word(field.Mode)) + " in a " +
                                     std::string(Word(reg.Mode)) + " register");
    }
    if (const toml::node *node = table.get("write_effect"))
        field.OnWrite = Choice(*node, "write_effect", WriteWords);
    if (const toml::node *node = table.get("description"))
        field.Description = String(*node, "description");
    if (const toml::node *node = table.get("enum"))
        field.Enum = EnumOf(*node, field);
    return field;
}

// Where a register came from in the file, for messages about it.
struct Origin {
    toml::source_region Name;
    toml::source_region Offset;
    toml::source_region Alternate;
};

class MapParser {
public:
    Map Parse(const toml::table &root)
    {
        CheckKeys(root, {"name", "description", "device_id", "device_ids", "register"}, "the map");
        std::string name;
        std::string description;
        if (const toml::node *node = root.get("name"))
            name = String(*node, "name");
        if (const toml::node *node = root.get("description"))
            description = String(*node, "description");
        std::vector<uint32_t> ids = DeviceIds(root);
        if (const toml::node *node = root.get("register")) {
            const auto *list = node->as_array();
            if (list == nullptr || !list->is_array_of_tables())
                Fail(node->source(), "register must be an array of tables, each [[register]]");
            for (const toml::node &item : *list)
                RegisterOf(*item.as_table());
        }
        CheckNames();
        CheckAlternates();
        CheckOverlaps();
        return {std::move(name), std::move(description), std::move(ids), std::move(m_Registers)};
    }

private:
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
        Origin origin;
        reg.Name = NameOf(table, "register");
        origin.Name = table.get("name")->source();
        if (const toml::node *node = table.get("width")) {
            const uint64_t width = Unsigned(*node, "width", INT32_MAX, false);
            if (width != 8 && width != 16 && width != 32)
                Fail(node->source(), "width " + std::to_string(width) + " is not 8, 16 or 32 bits");
            reg.Width = static_cast<unsigned>(width);
        }
        const toml::node *offset = table.get("offset");
        if (offset == nullptr)
            Fail(table.source(), "register " + reg.Name + " without an offset");
        reg.Offset = static_cast<uint32_t>(Unsigned(*offset, "offset", INT32_MAX, true));
        origin.Offset = offset->source();
        if (reg.Offset % reg.Bytes() != 0)
            Fail(offset->source(), "offset " + HexText(reg.Offset) + " of the " + std::to_string(reg.Width) +
                                       "-bit register " + reg.Name + " is not a multiple of " +
                                       std::to_string(reg.Bytes()) + " bytes");
        if (const toml::node *node = table.get("access"))
            reg.Mode = Choice(*node, "access", AccessWords);
        if (const toml::node *node = table.get("read_effect"))
            reg.OnRead = Choice(*node, "read_effect", ReadWords);
        if (const toml::node *node = table.get("reset")) {
            const auto *number = node->as_integer();
            if (number == nullptr || number->get() < 0 || static_cast<uint64_t>(number->get()) > reg.Max())
                Fail(node->source(), "reset must be an integer that fits " + std::to_string(reg.Width) +
                                         " bits (0 to " + HexText(reg.Max()) + ")");
            reg.Reset = static_cast<uint64_t>(number->get());
        }
        if (const toml::node *node = table.get("description"))
            reg.Description = String(*node, "description");
        if (const toml::node *node = table.get("alternate")) {
            reg.Alternate = String(*node, "alternate");
            origin.Alternate = node->source();
        }
        if (const toml::node *node = table.get("field")) {
            const auto *list = node->as_array();
            if (list == nullptr || !list->is_array_of_tables())
                Fail(node->source(), "field must be an array of tables, each [[register.field]]");
            FieldsOf(*list, reg);
        }
        Elements(table, std::move(reg), origin);
    }

    static void FieldsOf(const toml::array &list, Register &reg)
    {
        std::unordered_map<std::string, std::size_t> names;
        for (const toml::node &item : list) {
            const toml::table &table = *item.as_table();
            Field field = FieldOf(table, reg);
            const toml::source_region &where = table.get("name")->source();
            if (!names.emplace(Upper(field.Name), reg.Fields.size()).second)
                Fail(where, "duplicate field name " + Quoted(field.Name) + " in register " + reg.Name);
            for (const Field &other : reg.Fields)
                if ((other.Mask() & field.Mask()) != 0)
                    Fail(table.get("bits")->source(), "field " + field.Name + " (bits " + field.BitsText() +
                                                          ") overlaps field " + other.Name + " (bits " +
                                                          other.BitsText() + ")");
            reg.Fields.push_back(std::move(field));
        }
    }

    // The register itself, or an array's elements NAME0, NAME1, ...
    void Elements(const toml::table &table, Register reg, const Origin &origin)
    {
        const toml::node *countNode = table.get("count");
        const toml::node *strideNode = table.get("stride");
        if (countNode == nullptr) {
            if (strideNode != nullptr)
                Fail(strideNode->source(), "stride without count");
            Add(std::move(reg), origin, countNode);
            return;
        }
        const uint64_t count = Unsigned(*countNode, "count", MaxRegisters, false);
        if (count == 0)
            Fail(countNode->source(), "count must be 1 or more");
        uint64_t stride = reg.Bytes();
        if (strideNode != nullptr) {
            stride = Unsigned(*strideNode, "stride", INT32_MAX, true);
            if (stride == 0 || stride % reg.Bytes() != 0)
                Fail(strideNode->source(), "stride " + std::to_string(stride) + " is not a multiple of the " +
                                               std::to_string(reg.Bytes()) + " bytes of the register");
        }
        if (reg.Offset + (count - 1) * stride > static_cast<uint64_t>(INT32_MAX))
            Fail(countNode->source(), "the array " + reg.Name + " passes offset " + HexText(INT32_MAX));
        if (reg.Name.size() + std::to_string(count - 1).size() > MaxNameLength)
            Fail(origin.Name, "register name " + reg.Name + " is too long for an array");
        m_Registers.reserve(m_Registers.size() + count);
        m_Origins.reserve(m_Origins.size() + count);
        for (uint64_t i = 0; i < count; ++i) {
            Register element = reg;
            element.Name += std::to_string(i);
            element.Offset = static_cast<uint32_t>(reg.Offset + i * stride);
            Add(std::move(element), origin, countNode);
        }
    }

    void Add(Register reg, const Origin &origin, const toml::node *count)
    {
        if (m_Registers.size() >= MaxRegisters)
            Fail(count != nullptr ? count->source() : origin.Name,
                 "more than " + std::to_string(MaxRegisters) + " registers");
        m_Registers.push_back(std::move(reg));
        m_Origins.push_back(origin);
    }

    void CheckNames()
    {
        m_ByName.reserve(m_Registers.size());
        for (std::size_t i = 0; i < m_Registers.size(); ++i) {
            auto [at, added] = m_ByName.emplace(Upper(m_Registers[i].Name), i);
            if (!added)
                Fail(m_Origins[i].Name, "duplicate register name " + Quoted(m_Registers[i].Name) +
                                            " (also at line " +
                                            std::to_string(m_Origins[at->second].Name.begin.line) + ")");
        }
    }

    void CheckAlternates()
    {
        for (std::size_t i = 0; i < m_Registers.size(); ++i) {
            const Register &reg = m_Registers[i];
            if (reg.Alternate.empty())
                continue;
            const auto other = m_ByName.find(Upper(reg.Alternate));
            if (other == m_ByName.end() || other->second == i)
                Fail(m_Origins[i].Alternate,
                     "alternate " + Quoted(reg.Alternate) + " is not another register of this map");
        }
    }

    // Two registers may share bytes when one is read-only and the other
    // write-only (two faces of one address) or one names the other as its
    // alternate.
    [[nodiscard]] bool MayShare(const Register &a, const Register &b) const
    {
        if ((a.Mode == Access::ReadOnly && b.Mode == Access::WriteOnly) ||
            (a.Mode == Access::WriteOnly && b.Mode == Access::ReadOnly))
            return true;
        return (!a.Alternate.empty() && Upper(a.Alternate) == Upper(b.Name)) ||
               (!b.Alternate.empty() && Upper(b.Alternate) == Upper(a.Name));
    }

    void CheckOverlaps()
    {
        std::vector<std::size_t> order(m_Registers.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return m_Registers[a].Offset < m_Registers[b].Offset;
        });
        // Registers are at most 4 bytes wide: only those that began within
        // the last 3 bytes can still be open.
        std::vector<std::size_t> open;
        for (std::size_t index : order) {
            const Register &reg = m_Registers[index];
            std::erase_if(open, [&](std::size_t other) {
                return m_Registers[other].Offset + m_Registers[other].Bytes() <= reg.Offset;
            });
            for (std::size_t other : open) {
                if (MayShare(reg, m_Registers[other]))
                    continue;
                // Named where the later of the two in the file stands.
                const std::size_t later = std::max(index, other);
                const std::size_t earlier = std::min(index, other);
                const Register &a = m_Registers[later];
                const Register &b = m_Registers[earlier];
                Fail(m_Origins[later].Offset, "register " + a.Name + " (" + HexText(a.Offset) + ", " +
                                                  std::to_string(a.Width) + " bits) overlaps register " +
                                                  b.Name + " (" + HexText(b.Offset) + ", " +
                                                  std::to_string(b.Width) + " bits, line " +
                                                  std::to_string(m_Origins[earlier].Name.begin.line) + ")");
            }
            open.push_back(index);
            if (open.size() > MaxSharing)
                Fail(m_Origins[index].Offset, "more than " + std::to_string(MaxSharing) +
                                                  " registers share the byte at " + HexText(reg.Offset));
        }
    }

    std::vector<Register> m_Registers;
    std::vector<Origin> m_Origins;
    std::unordered_map<std::string, std::size_t> m_ByName;
};

} // namespace

LoadResult ParseMap(std::string_view text, const std::string &name)
{
    auto at = [&](const toml::source_position &where, const std::string &what) {
        return LoadResult{std::nullopt, name + ":" + std::to_string(where.line) + ":" +
                                            std::to_string(where.column) + ": " + printable::Escape(what)};
    };
    try {
        const toml::table root = toml::parse(text, name);
        return {MapParser().Parse(root), {}};
    } catch (const toml::parse_error &error) {
        return at(error.source().begin, std::string(error.description()));
    } catch (const Problem &problem) {
        return at(problem.Where, problem.What);
    }
}

} // namespace regmap
