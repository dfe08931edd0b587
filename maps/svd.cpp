// CMSIS-SVD to map text. The SVD is walked once for the chosen peripheral;
// registers are gathered as elements (arrays taken apart), made to follow the
// map format's rules, with a note for each change, and written out, arrays
// put back together where nothing of theirs changed.
#include "svd.h"

#include "fold.h"
#include "regmap.h"

#include "common/numbers.h"
#include "common/suggest.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace regmap {
namespace {

using numbers::Quoted;

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// SVD's scaledNonNegativeInteger: decimal, 0x hexadecimal or #binary, with
// an optional k, M, G or T multiplier.
std::optional<uint64_t> SvdNumber(std::string_view text)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    uint64_t scale = 1;
    if (!text.empty() && !(text.size() > 1 && (text[1] == 'x' || text[1] == 'X'))) {
        switch (text.back()) {
        case 'k':
        case 'K':
            scale = uint64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            scale = uint64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            scale = uint64_t{1} << 30;
            break;
        case 't':
        case 'T':
            scale = uint64_t{1} << 40;
            break;
        default:
            break;
        }
        if (scale != 1)
            text.remove_suffix(1);
    }
    uint64_t value = 0;
    if (!text.empty() && text.front() == '#') {
        const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), value, 2);
        if (error != std::errc() || end != text.data() + text.size() || text.size() == 1)
            return std::nullopt;
    } else {
        // Vendors write decimal numbers with leading zeros: they mean decimal.
        while (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9')
            text.remove_prefix(1);
        const auto number = numbers::Parse(text, {});
        if (!number)
            return std::nullopt;
        value = number.Value;
    }
    if (value > UINT64_MAX / scale)
        return std::nullopt;
    return value * scale;
}

// Letters, digits and '_', not starting with a digit.
std::string Sanitize(std::string_view text)
{
    std::string out;
    for (char c : Trim(text))
        out += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') ? c
                                                                                                        : '_';
    if (out.empty() || (out[0] >= '0' && out[0] <= '9'))
        out.insert(0, "_");
    // Room for an array's index and a suffix that makes a name unique.
    if (out.size() > MaxNameLength - 12)
        out.resize(MaxNameLength - 12);
    return out;
}

// Descriptions spread over indented lines in the XML, as one line.
std::string OneLine(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (char c : Trim(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string TomlString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            numbers::AppendHex(out, byte, 2);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Hex(uint64_t value, int digits = 2)
{
    return "0x" + numbers::Hex(value, digits);
}

// An element and what it derives from, nearest first: a child is the
// element's own, or else the first one of those it derives from.
using Chain = std::vector<pugi::xml_node>;

pugi::xml_node Child(const Chain &chain, const char *name)
{
    for (const pugi::xml_node &node : chain)
        if (pugi::xml_node child = node.child(name))
            return child;
    return {};
}

std::string Text(const Chain &chain, const char *name)
{
    return std::string(Trim(Child(chain, name).child_value()));
}

// The register properties that SVD passes down from the device to peripherals,
// clusters and registers.
struct Props {
    std::optional<uint64_t> Size;
    std::string Access;
    std::optional<uint64_t> Reset;
    std::optional<uint64_t> ResetMask;
};

struct Element {
    std::string Name;
    uint64_t Offset = 0;
    unsigned Width = 32;
    Access Mode = Access::ReadWrite;
    ReadEffect OnRead = ReadEffect::None;
    std::optional<uint64_t> Reset;
    std::string Description;
    std::string Alternate;
    bool SvdAlternate = false; // the SVD made it an alternate, by group or by name
    std::vector<Field> Fields;
    // Of an array that may be written back as one: its id, base name, index
    // and stride; -1 for a register of its own.
    int Array = -1;
    std::string ArrayBase;
    uint64_t Index = 0;
    uint64_t Stride = 0;
    bool Changed = false; // renamed or given an alternate of its own
    bool Dropped = false;
};

struct DimInfo {
    std::vector<std::string> Indexes;
    uint64_t Increment = 0;
};

// Clusters within clusters, at most.
constexpr int MaxDepth = 16;
// Fields of all registers together, at most: 32 for each of the most registers.
constexpr std::size_t MaxFieldsInAll = 32 * MaxRegisters;

class Importer {
public:
    Importer(pugi::xml_node device, SvdImport &result) : m_Device(device), m_Result(result) {}

    std::string Run(std::string_view wanted)
    {
        std::vector<pugi::xml_node> peripherals;
        for (pugi::xml_node node : m_Device.child("peripherals").children("peripheral"))
            peripherals.push_back(node);
        if (peripherals.empty())
            return "no peripherals in the file";
        pugi::xml_node chosen;
        if (wanted.empty()) {
            if (peripherals.size() > 1) {
                for (pugi::xml_node node : peripherals)
                    m_Result.Peripherals.emplace_back(Trim(node.child_value("name")));
                return {};
            }
            chosen = peripherals.front();
        } else {
            std::vector<std::string> names;
            for (pugi::xml_node node : peripherals) {
                names.emplace_back(Trim(node.child_value("name")));
                if (Upper(names.back()) == Upper(wanted)) {
                    chosen = node;
                    break;
                }
            }
            if (!chosen) {
                const std::string *close = suggest::Closest(wanted, names, true);
                return "no peripheral " + Quoted(wanted) + " in the file" +
                       (close != nullptr ? "; did you mean " + Quoted(*close) + "?" : "");
            }
        }
        Chain peripheral = Derived(chosen, [&](std::string_view name) -> pugi::xml_node {
            for (pugi::xml_node node : peripherals)
                if (Trim(node.child_value("name")) == name)
                    return node;
            return {};
        });
        Props props = Inherit({}, {m_Device});
        // Reverse iterators rather than a reverse_view, which clang 14 cannot
        // build with this standard library.
        for (auto node = peripheral.rbegin(); node != peripheral.rend(); ++node)
            props = Inherit(props, {*node});
        m_PeripheralName = Text(peripheral, "name");
        m_Description = OneLine(Child(peripheral, "description").child_value());
        // Registers of the peripheral's own, or else of the one it derives from.
        pugi::xml_node registers;
        for (const pugi::xml_node &node : peripheral)
            if ((registers = node.child("registers")))
                break;
        if (registers) {
            Index(registers);
            Container(registers, props, 0, "");
        }
        Conform();
        return {};
    }

    std::string Write() const;

private:
    void Note(const std::string &kind, const std::string &where)
    {
        auto [at, added] = m_NoteIndex.emplace(kind, m_Notes.size());
        if (added)
            m_Notes.emplace_back(kind, std::vector<std::string>{});
        m_Notes[at->second].second.push_back(where);
    }

public:
    std::vector<std::string> Notes() const
    {
        std::vector<std::string> out;
        for (const auto &[kind, places] : m_Notes) {
            std::string line = kind + ": ";
            for (std::size_t i = 0; i < places.size(); ++i)
                line += (i == 0 ? "" : ", ") + places[i];
            out.push_back(std::move(line));
        }
        return out;
    }

private:
    // node and what it derives from, through derivedFrom, at most a few deep
    // and never around a loop.
    template <typename Find> Chain Derived(pugi::xml_node node, Find find)
    {
        Chain chain{node};
        while (chain.size() < 8) {
            std::string_view from = Trim(chain.back().attribute("derivedFrom").value());
            if (from.empty())
                break;
            // A dotted path names the element last.
            if (const std::size_t dot = from.rfind('.'); dot != std::string_view::npos)
                from.remove_prefix(dot + 1);
            pugi::xml_node base = find(from);
            if (!base || std::find(chain.begin(), chain.end(), base) != chain.end()) {
                Note("derivedFrom that names nothing in the file (the element's own content taken)",
                     std::string(Trim(node.child_value("name"))) + " from " + std::string(from));
                break;
            }
            chain.push_back(base);
        }
        return chain;
    }

    static Props Inherit(Props props, const Chain &chain)
    {
        if (auto size = SvdNumber(Text(chain, "size")))
            props.Size = size;
        if (std::string access = Text(chain, "access"); !access.empty())
            props.Access = access;
        if (auto reset = SvdNumber(Text(chain, "resetValue")))
            props.Reset = reset;
        if (auto mask = SvdNumber(Text(chain, "resetMask")))
            props.ResetMask = mask;
        return props;
    }

    // Every register and cluster of the peripheral by name, for derivedFrom.
    void Index(pugi::xml_node container, int depth = 0)
    {
        if (depth > MaxDepth)
            return;
        for (pugi::xml_node node : container.children()) {
            const std::string_view kind = node.name();
            if (kind != "register" && kind != "cluster")
                continue;
            m_ByName.emplace(std::string(Trim(node.child_value("name"))), node);
            if (kind == "cluster")
                Index(node, depth + 1);
        }
    }

    pugi::xml_node Named(std::string_view name) const
    {
        const auto found = m_ByName.find(std::string(name));
        return found != m_ByName.end() ? found->second : pugi::xml_node{};
    }

    DimInfo Dim(const Chain &chain, const std::string &where)
    {
        DimInfo info;
        const std::string dimText = Text(chain, "dim");
        if (dimText.empty())
            return info;
        const auto dim = SvdNumber(dimText);
        info.Increment = SvdNumber(Text(chain, "dimIncrement")).value_or(0);
        if (!dim || *dim == 0 || *dim > MaxRegisters) {
            Note("dim that is not a count from 1 to " + std::to_string(MaxRegisters) +
                     " (taken as one element)",
                 where);
            info.Indexes.emplace_back("");
            return info;
        }
        const std::string index = Text(chain, "dimIndex");
        if (index.empty()) {
            for (uint64_t i = 0; i < *dim; ++i)
                info.Indexes.push_back(std::to_string(i));
        } else if (const std::size_t dash = index.find('-');
                   dash != std::string::npos && index.find(',') == std::string::npos) {
            const auto first = SvdNumber(index.substr(0, dash));
            const auto last = SvdNumber(index.substr(dash + 1));
            if (first && last && *last >= *first && *last - *first + 1 == *dim) {
                for (uint64_t i = *first; i <= *last; ++i)
                    info.Indexes.push_back(std::to_string(i));
            } else {
                // Letters, A-D.
                const std::string a(Trim(index.substr(0, dash)));
                const std::string b(Trim(index.substr(dash + 1)));
                if (a.size() == 1 && b.size() == 1 && b[0] >= a[0] &&
                    static_cast<uint64_t>(b[0]) - static_cast<uint64_t>(a[0]) + 1 == *dim)
                    for (char c = a[0]; c <= b[0]; ++c)
                        info.Indexes.emplace_back(1, c);
            }
        } else {
            std::string_view rest = index;
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                info.Indexes.emplace_back(Trim(rest.substr(0, comma)));
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
        }
        if (info.Indexes.size() != *dim) {
            Note("dimIndex that does not give dim indexes (numbered from 0 instead)", where);
            info.Indexes.clear();
            for (uint64_t i = 0; i < *dim; ++i)
                info.Indexes.push_back(std::to_string(i));
        }
        return info;
    }

    // The name of one element of a dim list: %s, or [%s], replaced by its index.
    static std::string ElementName(const std::string &pattern, const std::string &index)
    {
        std::string name = pattern;
        if (const std::size_t at = name.find("[%s]"); at != std::string::npos)
            name.replace(at, 4, index);
        else if (const std::size_t at2 = name.find("%s"); at2 != std::string::npos)
            name.replace(at2, 2, index);
        return name;
    }

    // Whether a dim list's names are BASE0, BASE1, ...: an array in the map.
    static bool ArrayNames(const std::string &pattern, const DimInfo &dim)
    {
        const bool atEnd = pattern.ends_with("[%s]") || pattern.ends_with("%s");
        if (!atEnd || dim.Indexes.size() < 2)
            return false;
        for (std::size_t i = 0; i < dim.Indexes.size(); ++i)
            if (dim.Indexes[i] != std::to_string(i))
                return false;
        return true;
    }

    static std::string ArrayBase(const std::string &pattern)
    {
        std::string base = pattern;
        if (base.ends_with("[%s]"))
            base.resize(base.size() - 4);
        else if (base.ends_with("%s"))
            base.resize(base.size() - 2);
        return base;
    }

    // Past the most registers a map holds, the walk stops: clusters of
    // arrays of arrays cannot make it run without end.
    [[nodiscard]] bool Full() const { return m_Elements.size() > MaxRegisters; }

    void Container(pugi::xml_node container, const Props &props, uint64_t base, const std::string &prefix,
                   int depth = 0)
    {
        for (pugi::xml_node node : container.children()) {
            if (Full())
                return;
            const std::string_view kind = node.name();
            if (kind == "register")
                RegisterOf(node, props, base, prefix);
            else if (kind == "cluster" && depth >= MaxDepth)
                Note("clusters nested more than " + std::to_string(MaxDepth) + " deep (left out)",
                     prefix + std::string(Trim(node.child_value("name"))));
            else if (kind == "cluster")
                Cluster(node, props, base, prefix, depth + 1);
        }
    }

    void Cluster(pugi::xml_node node, const Props &outer, uint64_t base, const std::string &prefix, int depth)
    {
        const Chain chain = Derived(node, [&](std::string_view name) { return Named(name); });
        const Props props = Inherit(outer, chain);
        const std::string pattern = Text(chain, "name");
        const std::string where = prefix + pattern;
        const auto offset = SvdNumber(Text(chain, "addressOffset"));
        if (!offset) {
            Note("cluster without an addressOffset (left out)", where);
            return;
        }
        // The registers of the cluster's own, or else of the one it derives from.
        pugi::xml_node content = chain.front();
        for (const pugi::xml_node &link : chain)
            if (link.child("register") || link.child("cluster")) {
                content = link;
                break;
            }
        const DimInfo dim = Dim(chain, where);
        if (dim.Indexes.empty()) {
            Container(content, props, base + *offset, prefix + Sanitize(pattern) + "_", depth);
            return;
        }
        for (std::size_t i = 0; i < dim.Indexes.size() && !Full(); ++i)
            Container(content, props, base + *offset + i * dim.Increment,
                      prefix + Sanitize(ElementName(pattern, dim.Indexes[i])) + "_", depth);
    }

    void RegisterOf(pugi::xml_node node, const Props &outer, uint64_t base, const std::string &prefix)
    {
        const Chain chain = Derived(node, [&](std::string_view name) { return Named(name); });
        const Props props = Inherit(outer, chain);
        const std::string pattern = Text(chain, "name");
        const std::string where = prefix + pattern;
        const auto offset = SvdNumber(Text(chain, "addressOffset"));
        if (!offset) {
            Note("register without an addressOffset (left out)", where);
            return;
        }
        Element reg;
        reg.Offset = base + *offset;
        reg.Width = static_cast<unsigned>(std::min<uint64_t>(props.Size.value_or(32), 4096));
        reg.Mode = AccessOf(props.Access, where);
        reg.Description = OneLine(Child(chain, "description").child_value());
        if (const std::string action = Text(chain, "readAction"); !action.empty())
            reg.OnRead = ReadEffectOf(action, where);
        if (props.Reset && reg.Width <= 32) {
            const uint64_t mask = props.ResetMask.value_or(UINT64_MAX);
            const uint64_t widthMask = reg.Width >= 64 ? UINT64_MAX : (uint64_t{1} << reg.Width) - 1;
            if ((mask & widthMask) != widthMask)
                Note("resetMask with bits of unknown reset value (their reset taken as 0)", where);
            reg.Reset = *props.Reset & mask & widthMask;
        }
        if (const std::string alternate = Text(chain, "alternateRegister"); !alternate.empty()) {
            reg.Alternate = prefix + Sanitize(alternate);
            reg.SvdAlternate = true;
        }
        if (!Text(chain, "alternateGroup").empty())
            reg.SvdAlternate = true;
        if (Child(chain, "writeConstraint"))
            Note("writeConstraint (not in the map format)", where);
        if (!Text(chain, "dataType").empty())
            Note("dataType (not in the map format)", where);
        const std::string registerWrite = Text(chain, "modifiedWriteValues");
        if (pugi::xml_node fields = Child(chain, "fields"))
            FieldsOf(fields, reg, registerWrite, where);
        else if (!registerWrite.empty() && registerWrite != "modify")
            Note("modifiedWriteValues of a register without fields (a map gives it to fields only)", where);

        const DimInfo dim = Dim(chain, where);
        if (dim.Indexes.empty()) {
            reg.Name = prefix + Sanitize(pattern);
            NoteRename(pattern, reg.Name, prefix, where);
            m_Elements.push_back(std::move(reg));
            return;
        }
        const bool array = ArrayNames(pattern, dim) && dim.Increment > 0;
        const int id = array ? m_NextArray++ : -1;
        for (std::size_t i = 0; i < dim.Indexes.size() && !Full(); ++i) {
            Element element = reg;
            element.Name = prefix + Sanitize(ElementName(pattern, dim.Indexes[i]));
            NoteRename(ElementName(pattern, dim.Indexes[i]), element.Name, prefix, where);
            element.Offset = reg.Offset + i * dim.Increment;
            if (array) {
                element.Array = id;
                element.ArrayBase = prefix + Sanitize(ArrayBase(pattern));
                element.Index = i;
                element.Stride = dim.Increment;
            }
            m_Elements.push_back(std::move(element));
        }
    }

    void NoteRename(const std::string &pattern, const std::string &name, const std::string &prefix,
                    const std::string &where)
    {
        if (prefix + std::string(Trim(pattern)) != name)
            Note("names that are not letters, digits and '_' (renamed)", where + " as " + name);
    }

    Access AccessOf(const std::string &word, const std::string &where)
    {
        if (word.empty() || word == "read-write")
            return Access::ReadWrite;
        if (word == "read-only")
            return Access::ReadOnly;
        if (word == "write-only")
            return Access::WriteOnly;
        if (word == "writeOnce") {
            Note("access writeOnce (taken as write-only)", where);
            return Access::WriteOnly;
        }
        if (word == "read-writeOnce") {
            Note("access read-writeOnce (taken as read-write)", where);
            return Access::ReadWrite;
        }
        Note("unknown access " + Quoted(word) + " (taken as read-write)", where);
        return Access::ReadWrite;
    }

    ReadEffect ReadEffectOf(const std::string &word, const std::string &where)
    {
        if (word == "clear")
            return ReadEffect::Clear;
        if (word == "set")
            return ReadEffect::Set;
        if (word == "modify")
            return ReadEffect::Modify;
        if (word == "modifyExternal") {
            Note("readAction modifyExternal (taken as modify)", where);
            return ReadEffect::Modify;
        }
        Note("unknown readAction " + Quoted(word) + " (taken as modify)", where);
        return ReadEffect::Modify;
    }

    WriteEffect WriteEffectOf(const std::string &word, const std::string &where)
    {
        if (word.empty() || word == "modify")
            return WriteEffect::None;
        if (word == "oneToClear")
            return WriteEffect::OneToClear;
        if (word == "oneToSet")
            return WriteEffect::OneToSet;
        if (word == "zeroToClear")
            return WriteEffect::ZeroToClear;
        if (word == "zeroToSet")
            return WriteEffect::ZeroToSet;
        if (word == "oneToToggle")
            return WriteEffect::Toggle;
        Note("modifiedWriteValues " + word + " (no such write_effect; taken as none)", where);
        return WriteEffect::None;
    }

    void FieldsOf(pugi::xml_node fields, Element &reg, const std::string &registerWrite,
                  const std::string &where)
    {
        std::unordered_map<std::string, pugi::xml_node> byName;
        for (pugi::xml_node node : fields.children("field"))
            byName.emplace(std::string(Trim(node.child_value("name"))), node);
        for (pugi::xml_node node : fields.children("field")) {
            const Chain chain = Derived(node, [&](std::string_view name) {
                const auto found = byName.find(std::string(name));
                return found != byName.end() ? found->second : pugi::xml_node{};
            });
            const std::string pattern = Text(chain, "name");
            std::string place = where;
            place.append(":").append(pattern);
            unsigned lo = 0;
            unsigned width = 0;
            if (!BitsOf(chain, lo, width)) {
                Note("field without a bit range (left out)", place);
                continue;
            }
            Field field;
            field.Mode = reg.Mode;
            if (const std::string access = Text(chain, "access"); !access.empty())
                field.Mode = AccessOf(access, place);
            const std::string write = Text(chain, "modifiedWriteValues");
            field.OnWrite = WriteEffectOf(write.empty() ? registerWrite : write, place);
            if (const std::string action = Text(chain, "readAction"); !action.empty()) {
                const ReadEffect effect = ReadEffectOf(action, place);
                if (reg.OnRead != ReadEffect::None && reg.OnRead != effect)
                    reg.OnRead = ReadEffect::Modify;
                else
                    reg.OnRead = effect;
                Note("readAction of a field (given to its whole register)", place);
            }
            if (Child(chain, "writeConstraint"))
                Note("writeConstraint (not in the map format)", place);
            field.Description = OneLine(Child(chain, "description").child_value());
            EnumsOf(chain, field, place);
            const DimInfo dim = Dim(chain, place);
            if (dim.Indexes.empty()) {
                field.Name = Sanitize(pattern);
                if (field.Name != pattern)
                    Note("names that are not letters, digits and '_' (renamed)", place + " as " + field.Name);
                field.Lo = lo;
                field.Hi = lo + width - 1;
                if (TakeField(place))
                    reg.Fields.push_back(std::move(field));
                continue;
            }
            for (std::size_t i = 0; i < dim.Indexes.size(); ++i) {
                Field element = field;
                element.Name = Sanitize(ElementName(pattern, dim.Indexes[i]));
                if (element.Name != ElementName(pattern, dim.Indexes[i]))
                    Note("names that are not letters, digits and '_' (renamed)",
                         place + " as " + element.Name);
                element.Lo = static_cast<unsigned>(std::min<uint64_t>(lo + i * dim.Increment, 4096));
                element.Hi = element.Lo + width - 1;
                if (TakeField(place))
                    reg.Fields.push_back(std::move(element));
            }
        }
    }

    bool TakeField(const std::string &place)
    {
        if (m_Fields == MaxFieldsInAll)
            Note("fields past the " + std::to_string(MaxFieldsInAll) + " an import takes (left out)",
                 place + " and after");
        return ++m_Fields <= MaxFieldsInAll;
    }

    static bool BitsOf(const Chain &chain, unsigned &lo, unsigned &width)
    {
        constexpr uint64_t Limit = 4096;
        if (auto offset = SvdNumber(Text(chain, "bitOffset"))) {
            const auto bits = SvdNumber(Text(chain, "bitWidth")).value_or(1);
            if (*offset > Limit || bits == 0 || bits > Limit)
                return false;
            lo = static_cast<unsigned>(*offset);
            width = static_cast<unsigned>(bits);
            return true;
        }
        const auto lsb = SvdNumber(Text(chain, "lsb"));
        const auto msb = SvdNumber(Text(chain, "msb"));
        if (lsb && msb) {
            if (*msb < *lsb || *msb > Limit)
                return false;
            lo = static_cast<unsigned>(*lsb);
            width = static_cast<unsigned>(*msb - *lsb + 1);
            return true;
        }
        std::string_view range = Trim(Child(chain, "bitRange").child_value());
        if (range.size() < 5 || range.front() != '[' || range.back() != ']')
            return false;
        range = range.substr(1, range.size() - 2);
        const std::size_t colon = range.find(':');
        if (colon == std::string_view::npos)
            return false;
        const auto hi = SvdNumber(range.substr(0, colon));
        const auto low = SvdNumber(range.substr(colon + 1));
        if (!hi || !low || *hi < *low || *hi > Limit)
            return false;
        lo = static_cast<unsigned>(*low);
        width = static_cast<unsigned>(*hi - *low + 1);
        return true;
    }

    pugi::xml_node EnumeratedValuesNamed(std::string_view name)
    {
        if (m_EnumsByName.empty())
            for (pugi::xpath_node hit : m_Device.select_nodes("//enumeratedValues[name]"))
                m_EnumsByName.emplace(std::string(Trim(hit.node().child_value("name"))), hit.node());
        const auto found = m_EnumsByName.find(std::string(name));
        return found != m_EnumsByName.end() ? found->second : pugi::xml_node{};
    }

    void EnumsOf(const Chain &field, Field &out, const std::string &place)
    {
        std::unordered_set<std::string> names;
        for (const pugi::xml_node &link : field) {
            if (!link.child("enumeratedValues"))
                continue;
            for (pugi::xml_node list : link.children("enumeratedValues")) {
                const Chain chain =
                    Derived(list, [&](std::string_view name) { return EnumeratedValuesNamed(name); });
                pugi::xml_node values = chain.front();
                for (const pugi::xml_node &node : chain)
                    if ((values = node).child("enumeratedValue"))
                        break;
                for (pugi::xml_node value : values.children("enumeratedValue")) {
                    const std::string raw(Trim(value.child_value("name")));
                    const std::string name = Sanitize(raw);
                    std::string what = place;
                    what.append("=").append(raw);
                    if (!Trim(value.child_value("isDefault")).empty()) {
                        Note("isDefault enumerated values (no default in the map format)", what);
                        continue;
                    }
                    const std::string text(Trim(value.child_value("value")));
                    const auto number = SvdNumber(text);
                    if (!number) {
                        Note("enumerated values with don't-care bits or no number (left out)", what);
                        continue;
                    }
                    if (!names.insert(Upper(name)).second)
                        continue; // the same value in the read and the write list
                    if (name != raw)
                        Note("names that are not letters, digits and '_' (renamed)",
                             what.append(" as ").append(name));
                    out.Enum.push_back({name, *number});
                }
            }
            break; // the field's own enumerated values, or else those of the one it derives from
        }
    }

    // The map format's rules, kept by changing what breaks them, with a note.
    void Conform();

    pugi::xml_node m_Device;
    SvdImport &m_Result;
    std::unordered_map<std::string, pugi::xml_node> m_ByName;
    std::unordered_map<std::string, pugi::xml_node> m_EnumsByName;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_Notes;
    std::unordered_map<std::string, std::size_t> m_NoteIndex;
    std::vector<Element> m_Elements;
    int m_NextArray = 0;
    // Fields gathered, of every register: arrays of registers derived from
    // one with many fields cannot make the import run without end.
    std::size_t m_Fields = 0;

public:
    std::string m_PeripheralName;
    std::string m_Description;
};

void Importer::Conform()
{
    // What a map cannot hold.
    for (Element &reg : m_Elements) {
        if (reg.Width != 8 && reg.Width != 16 && reg.Width != 32) {
            Note("registers that are not 8, 16 or 32 bits wide (left out)",
                 reg.Name + " (" + std::to_string(reg.Width) + " bits)");
            reg.Dropped = true;
        } else if (reg.Offset > static_cast<uint64_t>(INT32_MAX)) {
            Note("registers beyond offset 0x7FFFFFFF (left out)", reg.Name);
            reg.Dropped = true;
        } else if (reg.Offset % (reg.Width / 8) != 0) {
            Note("registers at an offset that is not a multiple of their width (left out)",
                 reg.Name + " at " + Hex(reg.Offset));
            reg.Dropped = true;
        }
        if (reg.Dropped)
            continue;
        // Fields: within the width, not overlapping, names unique, enum
        // values that fit; the first in the file wins.
        std::vector<Field> kept;
        uint64_t used = 0;
        std::unordered_set<std::string> names;
        for (Field &field : reg.Fields) {
            const std::string place = reg.Name + ":" + field.Name;
            if (field.Hi >= reg.Width) {
                Note("fields beyond their register's width (left out)", place + " bits " + field.BitsText());
                continue;
            }
            if ((used & field.Mask()) != 0) {
                Note("fields that overlap another (left out)", place + " bits " + field.BitsText());
                continue;
            }
            if (!names.insert(Upper(field.Name)).second) {
                Note("fields of a name taken already in the register (left out)", place);
                continue;
            }
            if ((reg.Mode == Access::ReadOnly && field.Mode != Access::ReadOnly) ||
                (reg.Mode == Access::WriteOnly && field.Mode != Access::WriteOnly)) {
                Note("field access beyond its register's (taken as the register's)", place);
                field.Mode = reg.Mode;
            }
            const uint64_t max = field.Mask() >> field.Lo;
            std::erase_if(field.Enum, [&](const EnumValue &value) {
                if (value.Value <= max)
                    return false;
                Note("enumerated values that do not fit their field (left out)", place + "=" + value.Name);
                return true;
            });
            used |= field.Mask();
            kept.push_back(std::move(field));
        }
        reg.Fields = std::move(kept);
    }
    std::erase_if(m_Elements, [](const Element &reg) { return reg.Dropped; });
    if (m_Elements.size() > MaxRegisters) {
        Note("registers past the " + std::to_string(MaxRegisters) + " a map may hold (left out)",
             m_Elements[MaxRegisters].Name + " and after");
        m_Elements.resize(MaxRegisters);
    }

    // Names unique whatever their case.
    std::unordered_set<std::string> taken;
    for (const Element &reg : m_Elements)
        taken.insert(Upper(reg.Name));
    std::unordered_set<std::string> seen;
    for (Element &reg : m_Elements) {
        if (seen.insert(Upper(reg.Name)).second)
            continue;
        std::string name;
        for (int n = 2;; ++n) {
            name = reg.Name + "_" + std::to_string(n);
            if (!taken.contains(Upper(name)))
                break;
        }
        Note("registers of a name taken already (renamed)",
             reg.Name + " at " + Hex(reg.Offset) + " as " + name);
        reg.Name = name;
        reg.Changed = true;
        taken.insert(Upper(name));
        seen.insert(Upper(name));
    }
    std::unordered_map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < m_Elements.size(); ++i)
        byName.emplace(Upper(m_Elements[i].Name), i);
    for (Element &reg : m_Elements) {
        if (reg.Alternate.empty())
            continue;
        const auto other = byName.find(Upper(reg.Alternate));
        if (other == byName.end() || &m_Elements[other->second] == &reg) {
            Note("alternateRegister that names no other register (left out)",
                 reg.Name + " of " + reg.Alternate);
            reg.Alternate.clear();
            reg.Changed = true;
        }
    }

    // Overlaps: two faces, or alternates; else the later one becomes an
    // alternate of the earlier, which the SVD may have said by its group.
    auto related = [](const Element &a, const Element &b) {
        if ((a.Mode == Access::ReadOnly && b.Mode == Access::WriteOnly) ||
            (a.Mode == Access::WriteOnly && b.Mode == Access::ReadOnly))
            return true;
        return (!a.Alternate.empty() && Upper(a.Alternate) == Upper(b.Name)) ||
               (!b.Alternate.empty() && Upper(b.Alternate) == Upper(a.Name));
    };
    std::vector<std::size_t> order(m_Elements.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return m_Elements[a].Offset < m_Elements[b].Offset;
    });
    std::vector<std::size_t> open;
    for (std::size_t index : order) {
        Element &reg = m_Elements[index];
        std::erase_if(open, [&](std::size_t other) {
            return m_Elements[other].Offset + m_Elements[other].Width / 8 <= reg.Offset;
        });
        if (open.size() >= MaxSharing) {
            Note("registers that share their bytes with more than " + std::to_string(MaxSharing - 1) +
                     " others (left out)",
                 reg.Name);
            reg.Dropped = true;
            continue;
        }
        for (std::size_t otherIndex : open) {
            Element &other = m_Elements[otherIndex];
            if (related(reg, other))
                continue;
            Element &later = index > otherIndex ? reg : other;
            Element &earlier = index > otherIndex ? other : reg;
            if (later.Alternate.empty()) {
                later.Alternate = earlier.Name;
                later.Changed = true;
            } else if (earlier.Alternate.empty()) {
                earlier.Alternate = later.Name;
                earlier.Changed = true;
            } else {
                Note("registers that overlap others (left out)", reg.Name);
                reg.Dropped = true;
                break;
            }
            if (!later.SvdAlternate && !earlier.SvdAlternate)
                Note("registers that overlap another without being its alternate (made its alternate)",
                     later.Name + " and " + earlier.Name);
        }
        if (!reg.Dropped)
            open.push_back(index);
    }
    if (std::any_of(m_Elements.begin(), m_Elements.end(), [](const Element &reg) { return reg.Dropped; })) {
        std::erase_if(m_Elements, [](const Element &reg) { return reg.Dropped; });
        // An alternate that was left out cannot be named.
        std::unordered_set<std::string> names;
        for (const Element &reg : m_Elements)
            names.insert(Upper(reg.Name));
        for (Element &reg : m_Elements)
            if (!reg.Alternate.empty() && !names.contains(Upper(reg.Alternate))) {
                reg.Alternate.clear();
                reg.Changed = true;
            }
    }
}

void AppendRegister(std::string &out, const Element &reg, const std::string &name, std::size_t count)
{
    out += "\n[[register]]\nname = " + TomlString(name) + "\noffset = " + Hex(reg.Offset) + "\n";
    if (reg.Width != 8)
        out += "width = " + std::to_string(reg.Width) + "\n";
    if (reg.Mode != Access::ReadWrite)
        out += "access = \"" + std::string(Word(reg.Mode)) + "\"\n";
    if (reg.OnRead != ReadEffect::None)
        out += "read_effect = \"" + std::string(Word(reg.OnRead)) + "\"\n";
    if (reg.Reset)
        out += "reset = " + Hex(*reg.Reset, static_cast<int>(reg.Width / 4)) + "\n";
    if (count > 1)
        out += "count = " + std::to_string(count) + "\nstride = " + Hex(reg.Stride) + "\n";
    if (!reg.Alternate.empty())
        out += "alternate = " + TomlString(reg.Alternate) + "\n";
    if (!reg.Description.empty())
        out += "description = " + TomlString(reg.Description) + "\n";
    for (const Field &field : reg.Fields) {
        out += "  [[register.field]]\n  name = " + TomlString(field.Name) + "\n  bits = \"" +
               field.BitsText() + "\"\n";
        if (field.Mode != reg.Mode)
            out += "  access = \"" + std::string(Word(field.Mode)) + "\"\n";
        if (field.OnWrite != WriteEffect::None)
            out += "  write_effect = \"" + std::string(Word(field.OnWrite)) + "\"\n";
        if (!field.Enum.empty()) {
            out += "  enum = {";
            for (std::size_t i = 0; i < field.Enum.size(); ++i)
                out +=
                    (i == 0 ? " " : ", ") + field.Enum[i].Name + " = " + std::to_string(field.Enum[i].Value);
            out += " }\n";
        }
        if (!field.Description.empty())
            out += "  description = " + TomlString(field.Description) + "\n";
    }
}

std::string Importer::Write() const
{
    std::string out = "# Made from CMSIS-SVD: peripheral " + OneLine(m_PeripheralName) +
                      ". Add the card's device_id (or device_ids) for the map to be found by it.\n";
    out += "name = " + TomlString(OneLine(m_PeripheralName)) + "\n";
    if (!m_Description.empty())
        out += "description = " + TomlString(m_Description) + "\n";
    for (std::size_t i = 0; i < m_Elements.size();) {
        const Element &first = m_Elements[i];
        std::size_t end = i + 1;
        if (first.Array >= 0 && first.Index == 0) {
            while (end < m_Elements.size() && m_Elements[end].Array == first.Array)
                ++end;
            // Written back as an array when every element is as the SVD made it.
            bool whole = first.Stride % (first.Width / 8) == 0;
            for (std::size_t k = i; k < end && whole; ++k) {
                const Element &e = m_Elements[k];
                whole = !e.Changed && e.Index == k - i && e.Alternate == first.Alternate &&
                        e.Name == first.ArrayBase + std::to_string(k - i);
            }
            // Without the other elements' names, the base's name itself is free.
            if (whole && end - i > 1) {
                AppendRegister(out, first, first.ArrayBase, end - i);
                i = end;
                continue;
            }
            end = i + 1;
        }
        AppendRegister(out, first, first.Name, 1);
        i = end;
    }
    return out;
}

} // namespace

SvdImport ImportSvd(std::string_view xml, std::string_view peripheral)
{
    SvdImport result;
    if (xml.size() > MaxSvdSize) {
        result.Error = "larger than " + std::to_string(MaxSvdSize) + " bytes";
        return result;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        // The line of the fault, from its byte offset.
        const auto at = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
        const std::string_view before = xml.substr(0, std::min(at, xml.size()));
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const std::size_t start = before.rfind('\n');
        const std::size_t column = before.size() - (start == std::string_view::npos ? 0 : start + 1) + 1;
        result.Error = "line " + std::to_string(line) + ", column " + std::to_string(column) +
                       ": not XML: " + parsed.description();
        return result;
    }
    pugi::xml_node device = document.child("device");
    if (!device) {
        result.Error = "not a CMSIS-SVD file: no <device> element at the top";
        return result;
    }
    Importer importer(device, result);
    result.Error = importer.Run(peripheral);
    if (!result.Error.empty() || !result.Peripherals.empty())
        return result;
    result.Toml = importer.Write();
    result.Notes = importer.Notes();
    // What is written must load: a fault here is a fault of the importer.
    if (auto check = ParseMap(result.Toml, "imported map"); !check.Value) {
        result.Error = "the map made does not load, a fault of the import: " + check.Error;
        result.Toml.clear();
    }
    return result;
}

} // namespace regmap
