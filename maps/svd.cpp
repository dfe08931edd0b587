// CMSIS-SVD to map text. The SVD is walked once for the chosen peripheral;
// registers are gathered as elements (arrays taken apart), made to follow the
// map format's rules (rules.h: what breaks one is mended or left out, with a
// note for each), and written out by the map writer, arrays put back
// together where nothing of theirs changed.
#include "svd.h"

#include "fold.h"
#include "regmap.h"
#include "rules.h"
#include "write.h"

#include "common/numbers.h"
#include "common/printable.h"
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

// base + index * step, held at UINT64_MAX rather than wrapped round: a place
// past every bound is left out by the rules, where one wrapped round would
// land on another register, or bit, of the map.
uint64_t Advanced(uint64_t base, uint64_t index, uint64_t step)
{
    if (step != 0 && index > (UINT64_MAX - base) / step)
        return UINT64_MAX;
    return base + index * step;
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

// What the import knows of a register beyond the map's own: where the SVD
// put it, and the array it came from.
struct Element {
    uint64_t At = 0;           // its offset, which may lie past what a map holds
    bool SvdAlternate = false; // the SVD made it an alternate, by group or by name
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

// Places a note names, at most; it counts the others.
constexpr std::size_t MaxNotePlaces = 20;
// Bytes of one place a note shows, at most: a name or number of megabytes is
// cut, its length said.
constexpr std::size_t MaxPlaceLength = 200;
// Links of a derivedFrom chain, at most, the element's own counted.
constexpr std::size_t MaxDerived = 8;
// Clusters within clusters, at most.
constexpr int MaxDepth = 16;
// Fields of all registers together, at most: 32 for each of the most registers.
constexpr std::size_t MaxFieldsInAll = 32 * MaxRegisters;
// Times the rules are asked about the registers together while mends (names
// made unique, alternates) may still help; after that what breaks them goes.
constexpr int MendingPasses = 6;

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
        Props props = Inherit({}, {m_Device}, "device " + Text({m_Device}, "name"));
        // Reverse iterators rather than a reverse_view, which clang 14 cannot
        // build with this standard library.
        for (auto node = peripheral.rbegin(); node != peripheral.rend(); ++node)
            props = Inherit(props, {*node}, "peripheral " + Text({*node}, "name"));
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
    // A note names its first MaxNotePlaces places and counts the rest: an
    // array's every element may have the same loss.
    void Note(const std::string &kind, const std::string &where)
    {
        auto [at, added] = m_NoteIndex.emplace(kind, m_Notes.size());
        if (added)
            m_Notes.push_back({kind, {}, 0});
        NoteOf &note = m_Notes[at->second];
        if (note.Places.size() < MaxNotePlaces)
            note.Places.push_back(where.size() <= MaxPlaceLength
                                      ? where
                                      : where.substr(0, MaxPlaceLength) + "... (" +
                                            std::to_string(where.size()) + " bytes)");
        ++note.Count;
    }

public:
    std::vector<std::string> Notes() const
    {
        std::vector<std::string> out;
        for (const NoteOf &note : m_Notes) {
            std::string line = note.Kind + ": ";
            for (std::size_t i = 0; i < note.Places.size(); ++i)
                line += (i == 0 ? "" : ", ") + note.Places[i];
            if (note.Count > note.Places.size())
                line += " and " + std::to_string(note.Count - note.Places.size()) + " more";
            // Places name what the file calls them, which may hold anything.
            out.push_back(printable::Escape(line));
        }
        return out;
    }

private:
    // node and what it derives from, through derivedFrom, at most
    // MaxDerived deep and never around a loop; notes call it by its name,
    // or `where` for a list that has none.
    template <typename Find> Chain Derived(pugi::xml_node node, Find find, std::string_view where = {})
    {
        Chain chain{node};
        const std::string name(where.empty() ? Trim(node.child_value("name")) : where);
        for (;;) {
            std::string_view from = Trim(chain.back().attribute("derivedFrom").value());
            if (from.empty())
                break;
            if (chain.size() == MaxDerived) {
                Note("derivedFrom chains more than " + std::to_string(MaxDerived) +
                         " deep (what lies further is not taken)",
                     name + " from " + std::string(from));
                break;
            }
            // A dotted path names the element last.
            if (const std::size_t dot = from.rfind('.'); dot != std::string_view::npos)
                from.remove_prefix(dot + 1);
            pugi::xml_node base = find(from);
            if (!base) {
                Note("derivedFrom that names nothing in the file (the element's own content taken)",
                     name + " from " + std::string(from));
                break;
            }
            if (std::find(chain.begin(), chain.end(), base) != chain.end()) {
                Note("derivedFrom that goes round a loop (taken up to where it comes back)",
                     name + " from " + std::string(from));
                break;
            }
            chain.push_back(base);
        }
        return chain;
    }

    // An element's own size, access and reset over those it inherits; a
    // number that is none (-8, 0xZZ) is named, and the inherited one kept.
    Props Inherit(Props props, const Chain &chain, const std::string &where)
    {
        auto number = [&](const char *key, std::optional<uint64_t> &into) {
            const std::string text = Text(chain, key);
            if (text.empty())
                return;
            if (auto value = SvdNumber(text))
                into = value;
            else
                Note(std::string(key) + " that is not a number from 0 (the one it inherits taken)",
                     where + " " + key + " " + text);
        };
        number("size", props.Size);
        if (std::string access = Text(chain, "access"); !access.empty())
            props.Access = access;
        number("resetValue", props.Reset);
        number("resetMask", props.ResetMask);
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

    // Past the most registers a map holds, or the memory it may take, the
    // walk stops: clusters of arrays of arrays cannot make it run without end
    // nor copy a long description without end.
    [[nodiscard]] bool Full() const { return m_Full; }

    void Take(Register reg, Element info)
    {
        if (m_Full)
            return;
        if (const auto findings = Spend(m_Budget, reg); !findings.empty()) {
            m_Full = true;
            Note(std::string(Kind(findings.front().Broken)) + " (left out)",
                 findings.front().Place + " and after");
            return;
        }
        m_Registers.push_back(std::move(reg));
        m_Info.push_back(std::move(info));
    }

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

    // A cluster's or register's addressOffset, or a note of why there is none.
    std::optional<uint64_t> OffsetOf(const Chain &chain, const std::string &kind, const std::string &where)
    {
        const std::string text = Text(chain, "addressOffset");
        const auto offset = SvdNumber(text);
        if (text.empty())
            Note(kind + "s without an addressOffset (left out)", where);
        else if (!offset)
            Note(kind + "s whose addressOffset is not a number from 0 (left out)", where + " at " + text);
        return offset;
    }

    void Cluster(pugi::xml_node node, const Props &outer, uint64_t base, const std::string &prefix, int depth)
    {
        const Chain chain = Derived(node, [&](std::string_view name) { return Named(name); });
        const std::string pattern = Text(chain, "name");
        const std::string where = prefix + pattern;
        const Props props = Inherit(outer, chain, where);
        const auto offset = OffsetOf(chain, "cluster", where);
        if (!offset)
            return;
        // The registers of the cluster's own, or else of the one it derives from.
        pugi::xml_node content = chain.front();
        for (const pugi::xml_node &link : chain)
            if (link.child("register") || link.child("cluster")) {
                content = link;
                break;
            }
        const DimInfo dim = Dim(chain, where);
        if (dim.Indexes.empty()) {
            Container(content, props, Advanced(base, 1, *offset), prefix + Sanitize(pattern) + "_", depth);
            return;
        }
        for (std::size_t i = 0; i < dim.Indexes.size() && !Full(); ++i)
            Container(content, props, Advanced(Advanced(base, 1, *offset), i, dim.Increment),
                      prefix + Sanitize(ElementName(pattern, dim.Indexes[i])) + "_", depth);
    }

    void RegisterOf(pugi::xml_node node, const Props &outer, uint64_t base, const std::string &prefix)
    {
        const Chain chain = Derived(node, [&](std::string_view name) { return Named(name); });
        const std::string pattern = Text(chain, "name");
        const std::string where = prefix + pattern;
        const Props props = Inherit(outer, chain, where);
        const auto offset = OffsetOf(chain, "register", where);
        if (!offset)
            return;
        Register reg;
        Element info;
        info.At = Advanced(base, 1, *offset);
        // Past 32 bits, an offset no map holds: the rules leave it out.
        reg.Offset = static_cast<uint32_t>(std::min<uint64_t>(info.At, UINT32_MAX));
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
            info.SvdAlternate = true;
        }
        if (!Text(chain, "alternateGroup").empty())
            info.SvdAlternate = true;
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
            Take(std::move(reg), std::move(info));
            return;
        }
        // The elements' fields as one: each element would have the same
        // faults, and the notes would name each.
        reg.Name = prefix + Sanitize(ElementName(pattern, dim.Indexes.front()));
        Mend(reg, false);
        const bool array = ArrayNames(pattern, dim) && dim.Increment > 0;
        const int id = array ? m_NextArray++ : -1;
        for (std::size_t i = 0; i < dim.Indexes.size() && !Full(); ++i) {
            Register element = reg;
            Element elementInfo = info;
            element.Name = prefix + Sanitize(ElementName(pattern, dim.Indexes[i]));
            NoteRename(ElementName(pattern, dim.Indexes[i]), element.Name, prefix, where);
            elementInfo.At = Advanced(info.At, i, dim.Increment);
            element.Offset = static_cast<uint32_t>(std::min<uint64_t>(elementInfo.At, UINT32_MAX));
            if (array) {
                elementInfo.Array = id;
                elementInfo.ArrayBase = prefix + Sanitize(ArrayBase(pattern));
                elementInfo.Index = i;
                elementInfo.Stride = dim.Increment;
            }
            Take(std::move(element), std::move(elementInfo));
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

    void FieldsOf(pugi::xml_node fields, Register &reg, const std::string &registerWrite,
                  const std::string &where)
    {
        bool cut = false; // fields past MaxFields noted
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
                if (TakeField(reg, place, cut))
                    reg.Fields.push_back(std::move(field));
                continue;
            }
            for (std::size_t i = 0; i < dim.Indexes.size() && TakeField(reg, place, cut); ++i) {
                Field element = field;
                element.Name = Sanitize(ElementName(pattern, dim.Indexes[i]));
                if (element.Name != ElementName(pattern, dim.Indexes[i]))
                    Note("names that are not letters, digits and '_' (renamed)",
                         place + " as " + element.Name);
                element.Lo = static_cast<unsigned>(std::min<uint64_t>(Advanced(lo, i, dim.Increment), 4096));
                element.Hi = element.Lo + width - 1;
                reg.Fields.push_back(std::move(element));
            }
        }
    }

    // Whether one more field may be gathered: a register holds at most
    // MaxFields, and an import at most MaxFieldsInAll.
    bool TakeField(const Register &reg, const std::string &place, bool &cut)
    {
        if (reg.Fields.size() >= MaxFields) {
            if (!cut) {
                cut = true;
                Note(std::string(Kind(Rule::TooManyFields)) + " (left out)", place + " and after");
            }
            return false;
        }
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
        // Once, whether or not any list has a name: each field's derivedFrom
        // that names nothing must not search the file again.
        if (!m_EnumsIndexed)
            for (pugi::xpath_node hit : m_Device.select_nodes("//enumeratedValues[name]"))
                m_EnumsByName.emplace(std::string(Trim(hit.node().child_value("name"))), hit.node());
        m_EnumsIndexed = true;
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
                const Chain chain = Derived(
                    list, [&](std::string_view name) { return EnumeratedValuesNamed(name); }, place);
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
                    if (out.Enum.size() == MaxEnumValues) {
                        Note(std::string(Kind(Rule::TooManyValues)) + " (left out)", what + " and after");
                        return;
                    }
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
    bool Mend(Register &reg, bool itself);
    void Sweep();

    pugi::xml_node m_Device;
    SvdImport &m_Result;
    std::unordered_map<std::string, pugi::xml_node> m_ByName;
    std::unordered_map<std::string, pugi::xml_node> m_EnumsByName;
    bool m_EnumsIndexed = false;
    struct NoteOf {
        std::string Kind;
        std::vector<std::string> Places;
        std::size_t Count = 0;
    };
    std::vector<NoteOf> m_Notes;
    std::unordered_map<std::string, std::size_t> m_NoteIndex;
    // The registers gathered, and what the import knows of each.
    std::vector<Register> m_Registers;
    std::vector<Element> m_Info;
    Budget m_Budget;
    bool m_Full = false;
    int m_NextArray = 0;
    // Fields gathered, of every register: arrays of registers derived from
    // one with many fields cannot make the import run without end.
    std::size_t m_Fields = 0;

public:
    std::string m_PeripheralName;
    std::string m_Description;
};

// Drops the registers marked in m_Info, and what of theirs other registers name.
void Importer::Sweep()
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_Registers.size(); ++i) {
        if (m_Info[i].Dropped)
            continue;
        if (kept != i) {
            m_Registers[kept] = std::move(m_Registers[i]);
            m_Info[kept] = std::move(m_Info[i]);
        }
        ++kept;
    }
    m_Registers.resize(kept);
    m_Info.resize(kept);
}

// A register by itself: a field's access beyond its register's is taken as
// the register's; whatever else breaks a rule is left out, field or enum
// value, with a note. Asked again until nothing is found: what was left out
// may have hidden another fault (a field overlapping one that was mended).
// False, with a note, when the register itself breaks one (`itself`; else
// nothing is said of it, nor of its fields).
bool Importer::Mend(Register &reg, bool itself)
{
    for (auto findings = CheckRegister(reg); !findings.empty(); findings = CheckRegister(reg)) {
        std::vector<bool> dropField(reg.Fields.size());
        std::vector<std::vector<bool>> dropValue(reg.Fields.size());
        for (const Finding &finding : findings) {
            const std::string kind(Kind(finding.Broken));
            if (finding.Field == NoIndex) {
                if (itself)
                    Note(kind + " (left out)", finding.Place);
                return false;
            }
            if (finding.Broken == Rule::FieldAccess) {
                Note(kind + " (taken as the register's)", finding.Place);
                reg.Fields[finding.Field].Mode = reg.Mode;
            } else if (finding.Value == NoIndex) {
                Note(kind + " (left out)", finding.Place);
                // Past the most fields a register holds, all the rest go.
                for (std::size_t f = finding.Field;
                     f < dropField.size() && (f == finding.Field || finding.Broken == Rule::TooManyFields);
                     ++f)
                    dropField[f] = true;
            } else {
                Note(kind + " (left out)", finding.Place);
                auto &values = dropValue[finding.Field];
                values.resize(reg.Fields[finding.Field].Enum.size());
                // Past the most values a field holds, all the rest go.
                for (std::size_t v = finding.Value;
                     v < values.size() && (v == finding.Value || finding.Broken == Rule::TooManyValues); ++v)
                    values[v] = true;
            }
        }
        for (std::size_t f = 0; f < reg.Fields.size(); ++f) {
            std::size_t v = 0;
            std::erase_if(reg.Fields[f].Enum, [&](const EnumValue &) {
                const bool drop = v < dropValue[f].size() && dropValue[f][v];
                ++v;
                return drop;
            });
        }
        std::size_t f = 0;
        std::erase_if(reg.Fields, [&](const Field &) { return dropField[f++]; });
    }
    return true;
}

void Importer::Conform()
{
    for (std::size_t index = 0; index < m_Registers.size(); ++index)
        m_Info[index].Dropped = !Mend(m_Registers[index], true);
    Sweep();

    // The registers together: a name taken already is made unique, an
    // alternate that names nothing is left out, and of two registers that
    // overlap without being faces or alternates one is made the other's
    // alternate. After a few passes, what still breaks a rule goes.
    for (int pass = 0;; ++pass) {
        const auto findings = CheckTogether(m_Registers);
        if (findings.empty())
            return;
        const bool mend = pass < MendingPasses;
        std::unordered_set<std::string> taken;
        // Per name, the suffix to try first: those below are taken, and a
        // name that 60,000 registers share must not try each of them again.
        std::unordered_map<std::string, int> firstFree;
        if (mend)
            for (const Register &reg : m_Registers)
                taken.insert(Upper(reg.Name));
        for (const Finding &finding : findings) {
            Register &reg = m_Registers[finding.Register];
            Element &info = m_Info[finding.Register];
            const std::string kind(Kind(finding.Broken));
            if (info.Dropped || (finding.Other != NoIndex && m_Info[finding.Other].Dropped))
                continue;
            if (!mend || finding.Broken == Rule::Sharing) {
                Note(kind + " (left out)", finding.Place);
                info.Dropped = true;
            } else if (finding.Broken == Rule::RegisterDuplicate) {
                std::string name;
                int &n = firstFree.try_emplace(Upper(reg.Name), 2).first->second;
                for (;; ++n) {
                    name = reg.Name + "_" + std::to_string(n);
                    if (!taken.contains(Upper(name)))
                        break;
                }
                Note(kind + " (renamed)", finding.Place + " as " + name);
                reg.Name = name;
                info.Changed = true;
                taken.insert(Upper(name));
            } else if (finding.Broken == Rule::Alternate) {
                Note(kind + " (left out)", finding.Place);
                reg.Alternate.clear();
                info.Changed = true;
            } else if (finding.Broken == Rule::Overlap) {
                Register &earlier = m_Registers[finding.Other];
                Element &earlierInfo = m_Info[finding.Other];
                if (MayShare(reg, earlier))
                    continue; // mended by an earlier finding of this pass
                if (reg.Alternate.empty()) {
                    reg.Alternate = earlier.Name;
                    info.Changed = true;
                } else if (earlier.Alternate.empty()) {
                    earlier.Alternate = reg.Name;
                    earlierInfo.Changed = true;
                } else {
                    Note(kind + " (left out)", finding.Place);
                    info.Dropped = true;
                    continue;
                }
                if (!info.SvdAlternate && !earlierInfo.SvdAlternate)
                    Note(kind + " (made its alternate)", finding.Place);
            }
        }
        Sweep();
    }
}

std::string Importer::Write() const
{
    std::vector<Declared> declared;
    for (std::size_t i = 0; i < m_Registers.size();) {
        const Element &first = m_Info[i];
        std::size_t end = i + 1;
        if (first.Array >= 0 && first.Index == 0) {
            while (end < m_Registers.size() && m_Info[end].Array == first.Array)
                ++end;
            // Written back as an array when every element is as the SVD made
            // it, and the array keeps the rules.
            bool whole = end - i > 1 && CheckArray(m_Registers[i], end - i, first.Stride).empty();
            for (std::size_t k = i; k < end && whole; ++k) {
                const Element &e = m_Info[k];
                whole = !e.Changed && e.Index == k - i &&
                        m_Registers[k].Alternate == m_Registers[i].Alternate &&
                        m_Registers[k].Name == first.ArrayBase + std::to_string(k - i);
            }
            // Without the other elements' names, the base's name itself is free.
            if (whole) {
                declared.push_back({&m_Registers[i], first.ArrayBase, end - i, first.Stride});
                i = end;
                continue;
            }
            end = i + 1;
        }
        declared.push_back({&m_Registers[i], {}, 0, 0});
        i = end;
    }
    const std::string name = OneLine(m_PeripheralName);
    return WriteMap({"Made from CMSIS-SVD: peripheral " + name +
                         ". Add the card's device_id (or device_ids) for the map to be found by it.",
                     name,
                     m_Description,
                     {}},
                    declared);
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
    // What is written must load: a map file past the loader's size is
    // refused whole (a map cut short would lack registers without saying
    // which), and any other fault here is a fault of the importer.
    if (result.Toml.size() > MaxMapFileSize) {
        result.Error = "the map made would be " + std::to_string(result.Toml.size()) +
                       " bytes, more than the " + std::to_string(MaxMapFileSize) +
                       " a map file may be; nothing is written";
        result.Toml.clear();
        result.Notes.clear();
    } else if (auto check = ParseMap(result.Toml, "imported map"); !check.Value) {
        result.Error = "the map made does not load, a fault of the import: " + check.Error;
        result.Toml.clear();
    }
    return result;
}

} // namespace regmap
