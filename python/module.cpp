// The extension of the Python package cardlnk: a binding of the operations
// core (ops/), so that Python programs do what the cardlnk tool does, by the
// same rules: every driver call, map search, name, field write and dump is
// the core's. Here Python objects become its arguments (checked before
// anything reaches a card) and its results Python values; failures become
// cardlnk.CardError with the tool's words.
#include "common/cardentry.h"
#include "common/numbers.h"
#include "maps/regmap.h"
#include "ops/maps.h"
#include "ops/ops.h"
#include "ops/words.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#ifndef PORTPEEK_PYTHON_TO_DATA
#error "PORTPEEK_PYTHON_TO_DATA: the data folder relative to the package's, from the build"
#endif

namespace py = pybind11;

namespace pycardlnk {

using ops::CauseText;
using ops::Hex;
using ops::ResultText;

namespace {

constexpr int32_t MaxOffset = INT32_MAX;
// A wait sleeps in slices this long at most, so that Ctrl-C ends it.
constexpr auto WaitSlice = std::chrono::milliseconds(100);

// The GIL let go for a driver call, so that the program's other threads run
// while a card (a remote one above all) answers. At the interpreter's exit a
// daemon thread that takes the GIL back is ended with pthread_exit, whose
// unwinding would end the process: pybind11's gil_scoped_release (noexcept)
// calls std::terminate, and pybind11's call frame frees Python objects on the
// way without the GIL. Such a thread waits for the process's end here
// instead, as Python 3.14 makes it do itself: the unwinding is caught and
// never goes on, so that nothing is left to rethrow it.
class Unlocked {
public:
    Unlocked() : m_State(PyEval_SaveThread()) {}
    Unlocked(const Unlocked &) = delete;
    Unlocked(Unlocked &&) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
    Unlocked &operator=(Unlocked &&) = delete;
    ~Unlocked()
    {
        try {
            PyEval_RestoreThread(m_State);
        } catch (abi::__forced_unwind &) {
            while (true)
                pause();
        }
    }

private:
    PyThreadState *m_State;
};

// A library that fails every call with EINTR is taken at its word after
// this many in a row, so that it cannot hang the program.
constexpr int MaxInterrupted = 100;

// After a driver call failed with `error`, whether to make it again: one
// that a signal interrupted (EINTR) raises what the signal's Python handler
// raises (KeyboardInterrupt for Ctrl-C), and is made again when that raises
// nothing, as Python's own I/O does.
bool Again(int error, int &interrupted)
{
    if (error != EINTR)
        return false;
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
    return ++interrupted < MaxInterrupted;
}

int ErrnoOf(const ops::Access &access)
{
    return access.Ok ? 0 : access.Error;
}

int ErrnoOf(const ops::Result &result)
{
    return result.State == ops::Status::CallFailed ? result.Errno : 0;
}

int ErrnoOf(const ops::CardInfo &info)
{
    return info.Ok ? 0 : info.Error;
}

// `call()`, which makes one driver call (or a few in one step), without the
// GIL, made again while a signal interrupts it and its handler raises nothing.
template <typename Call> auto Driven(Call call)
{
    int interrupted = 0;
    while (true) {
        auto result = [&call] {
            const Unlocked unlocked;
            return call();
        }();
        if (!Again(ErrnoOf(result), interrupted))
            return result;
    }
}

// The package's pure Python classes: errors and values.
py::object Type(const char *name)
{
    return py::module_::import("cardlnk._types").attr(name);
}

std::string TypeName(py::handle object)
{
    return Py_TYPE(object.ptr())->tp_name;
}

[[noreturn]] void Raise(const py::object &error)
{
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    throw py::error_already_set();
}

// An operation's failure as CardError, MismatchError or WaitTimeout.
[[noreturn]] void RaiseResult(const ops::Result &result, const char *verb, int64_t timeoutMs = 0)
{
    const std::string text = ResultText(result, verb, timeoutMs);
    const int bits = result.Width * 8;
    switch (result.State) {
    case ops::Status::Differs:
        Raise(Type("MismatchError")(py::none(), text, result.Card, result.Offset, bits, result.Expected,
                                    result.Mask, result.Read));
    case ops::Status::TimedOut:
        Raise(Type("WaitTimeout")(ETIMEDOUT, text, result.Card, result.Offset, bits, result.Expected,
                                  result.Mask, result.Read));
    case ops::Status::Ok:
    case ops::Status::CallFailed:
        break;
    }
    Raise(Type("CardError")(result.Errno, text, result.Card, result.Offset, bits));
}

[[noreturn]] void RaiseCall(ops::Step call, ops::Place at, int error)
{
    RaiseResult(ops::Failure(call, at, error), "read");
}

// An int argument within [low, high]: TypeError for what is not an int (or
// made one by __index__), ValueError outside the range, with `range()` saying
// what fits: made only then, so that a sequence's every value costs no text.
template <typename Range>
int64_t Integer(py::handle object, const char *what, int64_t low, int64_t high, Range range)
{
    if (PyBool_Check(object.ptr()) || !PyIndex_Check(object.ptr()))
        throw py::type_error(std::string(what) + " must be an int, not " + TypeName(object));
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
    if (!number)
        throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr)
        throw py::error_already_set();
    if (overflow != 0 || value < low || value > high)
        throw py::value_error(std::string(what) + " " + py::str(number).cast<std::string>() +
                              " is out of range (" + range() + ")");
    return value;
}

uint32_t MaxOf(unsigned bytes)
{
    return ops::FullMask(static_cast<uint8_t>(bytes));
}

// A register value or mask for `bytes`-wide registers.
uint32_t Value(py::handle object, const char *what, unsigned bytes)
{
    return static_cast<uint32_t>(Integer(object, what, 0, MaxOf(bytes), [bytes] {
        return "it does not fit " + std::to_string(bytes * 8) + " bits: 0 to " + Hex(MaxOf(bytes));
    }));
}

// A plain int 0 to 2^30 - 1, as Python holds it: one digit or none, read
// without a call (PyLong_AsLongAndOverflow took 40 % of a write of 65,536
// values). False for any other object, which Value then takes.
bool SmallInt(PyObject *item, uint32_t &value)
{
    if (!PyLong_CheckExact(item))
        return false;
#if PY_VERSION_HEX >= 0x030C0000
    const auto *number =
        reinterpret_cast<PyLongObject *>(item); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (!_PyLong_IsCompact(number) || _PyLong_CompactValue(number) < 0)
        return false;
    value = static_cast<uint32_t>(_PyLong_CompactValue(number));
#else
    const auto size = static_cast<std::size_t>(Py_SIZE(item));
    if (size > 1)
        return false; // negative or of more digits
    const auto *number =
        reinterpret_cast<PyLongObject *>(item); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    value = number->ob_digit[0] * static_cast<uint32_t>(size);
#endif
    return true;
}

// A sequence of values, its items as Python holds them (a list or tuple as
// it is, any other sequence made a list).
struct Sequence {
    explicit Sequence(py::handle sequence)
        : Items(py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), "value")))
    {
        if (!Items)
            throw py::error_already_set();
        if (Size() > ops::MaxCount)
            throw py::value_error("at most " + std::to_string(ops::MaxCount) + " values, not " +
                                  std::to_string(Size()));
    }

    [[nodiscard]] Py_ssize_t Size() const { return PySequence_Fast_GET_SIZE(Items.ptr()); }

    // The values for `bytes`-wide registers as T, every one checked before
    // the first is sent: a small int in range as it is, anything else through
    // Value for its error. That may run Python code (__index__), which may
    // change a list under the loop: the items are looked at again after it.
    template <typename T> [[nodiscard]] std::vector<T> Values(unsigned bytes = sizeof(T)) const
    {
        const uint32_t max = MaxOf(bytes);
        const Py_ssize_t size = Size();
        std::vector<T> values(static_cast<std::size_t>(size));
        PyObject **items = PySequence_Fast_ITEMS(Items.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            uint32_t value = 0;
            if (!SmallInt(items[i], value) || value > max) {
                value = Value(py::reinterpret_borrow<py::object>(items[i]), "value", bytes);
                if (Size() != size)
                    throw py::value_error("the sequence of values changed while it was read");
                items = PySequence_Fast_ITEMS(Items.ptr());
            }
            values[static_cast<std::size_t>(i)] = static_cast<T>(value);
        }
        return values;
    }

    py::object Items;
};

// Consecutive registers written whole in one range call, the values in the
// library's layout already.
// One interrupted goes on from the first register it did not write.
template <typename T> void WriteRun(ops::Place at, std::span<const T> values)
{
    int error = 0;
    int32_t done = 0;
    int interrupted = 0;
    do {
        const Unlocked unlocked;
        const std::span<const T> left = values.subspan(static_cast<std::size_t>(done));
        const int32_t offset = at.Offset + done * at.Width;
        if constexpr (sizeof(T) == 4)
            done += ops::OutRange(at.Card, offset, at.Width, left, error);
        else
            done += ops::OutRange(at.Card, offset, left, error);
    } while (done != static_cast<int32_t>(values.size()) && Again(error, interrupted));
    if (done != static_cast<int32_t>(values.size()))
        RaiseResult(ops::Failure(ops::Step::Write, {at.Card, at.Offset + done * at.Width, at.Width}, error),
                    "write");
}

template <typename T> void WriteRun(ops::Place at, const std::vector<T> &values)
{
    WriteRun(at, std::span<const T>(values));
}

// Whether a buffer's elements are unsigned ints as wide as `bytes` in the
// host's order: "B", "H", "I", "L", "Q", native ("@", "=") or unmarked.
bool UnsignedOf(const Py_buffer &view, unsigned bytes)
{
    std::string_view format = view.format != nullptr ? view.format : "B";
    if (!format.empty() && (format.front() == '@' || format.front() == '='))
        format.remove_prefix(1);
    return view.itemsize == static_cast<Py_ssize_t>(bytes) && format.size() == 1 &&
           std::string_view("BHILQ").find(format.front()) != std::string_view::npos;
}

// Values in a buffer of unsigned ints of the registers' width (bytes and
// bytearray at 8 bits, array.array("H") at 16, a memoryview of them): each
// fits by its type, and the library takes the buffer as it is. False for any
// other object, which is read as a sequence.
bool WroteBuffer(ops::Place at, py::handle value)
{
    if (PyObject_CheckBuffer(value.ptr()) == 0)
        return false;
    Py_buffer view{};
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    // Held until the write is done: the exporter keeps its memory in place.
    const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> held(&view, PyBuffer_Release);
    const auto address =
        reinterpret_cast<uintptr_t>(view.buf); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (!UnsignedOf(view, at.Width) || address % at.Width != 0)
        return false;
    const Py_ssize_t count = view.len / view.itemsize;
    if (count > ops::MaxCount)
        throw py::value_error("at most " + std::to_string(ops::MaxCount) + " values, not " +
                              std::to_string(count));
    if (int64_t{at.Offset} + (count - 1) * at.Width > MaxOffset)
        throw py::value_error("the values run past offset 0x7FFFFFFF");
    const auto size = static_cast<std::size_t>(count);
    if (size == 0)
        return true;
    if (at.Width == 1)
        WriteRun(at, std::span(static_cast<const uint8_t *>(view.buf), size));
    else if (at.Width == 2)
        WriteRun(at, std::span(static_cast<const uint16_t *>(view.buf), size));
    else
        WriteRun(at, std::span(static_cast<const uint32_t *>(view.buf), size));
    return true;
}

// Bits 8, 16 or 32 as bytes; 0 for None (not given).
unsigned WidthBytes(py::handle width)
{
    if (width.is_none())
        return 0;
    if (PyBool_Check(width.ptr()) || !PyIndex_Check(width.ptr()))
        throw py::type_error("width must be an int, not " + TypeName(width));
    const auto bits = py::reinterpret_steal<py::object>(PyNumber_Index(width.ptr()));
    if (!bits)
        throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(bits.ptr(), &overflow);
    if (overflow == 0 && (value == 8 || value == 16 || value == 32))
        return static_cast<unsigned>(value / 8);
    throw py::value_error("width must be 8, 16 or 32 (bits), not " + py::str(bits).cast<std::string>());
}

int32_t Count(py::handle count)
{
    return static_cast<int32_t>(
        Integer(count, "count", 0, ops::MaxCount, [] { return "0 to " + std::to_string(ops::MaxCount); }));
}

// Reads `count` registers into `out` (widened); returns how many were read,
// with the cause of the first one that was not in `error`. One interrupted
// goes on from the first register it did not read: none is read twice.
int ReadRun(ops::Place at, int32_t count, std::vector<uint32_t> &out, int &error)
{
    out.resize(static_cast<std::size_t>(count));
    int32_t done = 0;
    int interrupted = 0;
    do {
        const Unlocked unlocked;
        done += ops::InRange(at.Card, at.Offset + done * at.Width, at.Width,
                             std::span(out).subspan(static_cast<std::size_t>(done)), error);
    } while (done != count && Again(error, interrupted));
    out.resize(static_cast<std::size_t>(done));
    return done;
}

py::list ReadList(ops::Place at, int32_t count)
{
    std::vector<uint32_t> values;
    int error = 0;
    if (const int done = ReadRun(at, count, values, error); done != count)
        RaiseCall(ops::Step::Read, {at.Card, at.Offset + done * at.Width, at.Width}, error);
    py::list list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *item = PyLong_FromUnsignedLong(values[i]);
        if (item == nullptr)
            throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A write (`call()`, ops::Write's or a field's) without the GIL, made again
// when a signal interrupted its only write or the read before it, which
// wrote nothing; one interrupted in its read back has written, and is not.
template <typename Call> ops::Result Written(Call call)
{
    int interrupted = 0;
    while (true) {
        const ops::Result result = [&call] {
            const Unlocked unlocked;
            return call();
        }();
        const bool wrote = result.Call == ops::Step::ReadBack;
        if (!Again(ErrnoOf(result), interrupted) || wrote)
            return result;
    }
}

// A register written whole, or with a mask, or read back: the operations
// library's write, at every width.
void WriteOne(ops::Place at, ops::Masked value, std::optional<uint32_t> verify)
{
    if (const ops::Result result = Written([&] { return ops::Write(at, value, verify); }); !result.Ok())
        RaiseResult(result, "write");
}

// What a read by name gives: the value as an int that carries its fields.
py::object FieldObject(const regmap::FieldValue &field)
{
    return Type("FieldValue")(field.Value, field.Fld->Name, field.Fld->BitsText(),
                              field.Enum != nullptr ? py::object(py::str(field.Enum->Name))
                                                    : py::object(py::none()));
}

py::object RegisterObject(const regmap::Register &reg, uint64_t value)
{
    py::dict fields;
    for (const regmap::FieldValue &field : regmap::Decode(reg, value))
        fields[py::str(field.Fld->Name)] = FieldObject(field);
    return Type("RegisterValue")(value, reg.Name, reg.Offset, reg.Width, fields);
}

py::object OneField(const regmap::Register &reg, const regmap::Field &wanted, uint64_t value)
{
    for (const regmap::FieldValue &field : regmap::Decode(reg, value)) {
        if (field.Fld == &wanted)
            return FieldObject(field);
    }
    return py::none();
}

// One register or field read once: a field or a named register decoded by
// its map, a bare offset as a plain int.
py::object ReadOnce(const ops::Target &target)
{
    if (target.Reg != nullptr && !target.Reg->Readable())
        throw py::value_error("register " + target.Reg->Name + " is write-only");
    const ops::Access reg = Driven([&target] { return ops::ReadAt(target.At); });
    if (!reg.Ok)
        RaiseCall(ops::Step::Read, target.At, reg.Error);
    if (target.Fld != nullptr)
        return OneField(*target.Reg, *target.Fld, reg.Value);
    if (target.Reg != nullptr)
        return RegisterObject(*target.Reg, reg.Value);
    return py::int_(reg.Value);
}

// A field's value as the map's words take it: an enum name as it is, a
// number in hexadecimal.
std::string FieldValueWord(py::handle value)
{
    if (PyUnicode_Check(value.ptr()))
        return value.cast<std::string>();
    const int64_t number = Integer(value, "value", 0, INT64_MAX,
                                   [] { return "a field's value is 0 or more, or one of its enum names"; });
    return "0x" + numbers::Hex(static_cast<uint64_t>(number), 1);
}

// ValueError, or KeyError where a name is looked up as a key (card.regs).
[[noreturn]] void Refuse(const std::string &why, bool asKey)
{
    if (asKey)
        throw py::key_error(why);
    throw py::value_error(why);
}

class Card {
public:
    explicit Card(py::handle index, py::handle mapFile);

    py::object Read(py::handle offset, py::handle count, py::handle width, bool force);
    void Write(py::handle offset, py::handle value, py::handle width, py::handle mask, bool verify);
    void Wait(py::handle offset, py::handle value, py::handle mask, py::handle timeout, py::handle width);
    py::object Dump(py::handle offset, py::handle count, py::handle width, bool force);

    // "REG:FIELD=VALUE" words, all of one register, written as the core plans them.
    void WriteFields(const std::vector<std::string> &words);

    ops::Target Resolve(py::handle where, unsigned widthBytes, bool asKey);
    // The card's map, or why it has none; the map files passed over on the
    // way are said as warnings.
    const ops::CardMap &Map();
    // The card's map; ValueError (KeyError for a lookup) when it has none.
    const regmap::Map &RequireMap(bool asKey);
    // The tool's rule for a range by offset (`verb` "read" or "dump"): a map
    // that should be there and does not load stops it; one that keeps a
    // register from a read (a read effect, write-only) refuses a range over
    // it unless forced. ValueError naming why.
    void CheckRange(ops::Place at, int32_t count, bool force, const char *verb);

    void CheckOpen() const
    {
        if (m_Closed)
            throw py::value_error("I/O operation on closed card");
    }

    int32_t Index = 0;
    std::optional<uint32_t> DeviceId;
    std::optional<std::string> Name;
    bool m_Closed = false;

    // The maps of Map(), for the core's lookups by name.
    ops::CardMaps &Maps()
    {
        Map();
        return *m_Maps;
    }

private:
    std::string m_File;      // the map given to open(), or empty
    std::string m_Installed; // the maps installed with the package
    // Its maps refer into it: held where a move of the card leaves them.
    std::unique_ptr<ops::CardMaps> m_Maps;
    const ops::CardMap *m_Entry = nullptr; // the card's, once looked for
};

// The maps installed relative to this package, as the install lays them out
// (the build tree too).
std::string InstalledMaps()
{
    const auto module = py::module_::import("cardlnk._cardlnk").attr("__file__").cast<std::string>();
    return (std::filesystem::path(module).parent_path() / PORTPEEK_PYTHON_TO_DATA / "cardlnk" / "maps")
        .lexically_normal()
        .string();
}

Card::Card(py::handle index, py::handle mapFile)
{
    Index = static_cast<int32_t>(Integer(index, "card", 0, INT32_MAX, [] { return "0 to 2147483647"; }));
    std::string file;
    if (!mapFile.is_none())
        file = py::str(py::module_::import("os").attr("fspath")(mapFile)).cast<std::string>();
    const ops::CardInfo info = Driven([this] { return ops::QueryCard(Index); });
    if (info.Ok) {
        DeviceId = info.DeviceId;
        const std::string_view name = cardentry::Name(info.NameSize, info.Name);
        Name = py::reinterpret_steal<py::str>(
                   PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"))
                   .cast<std::string>();
    } else if (info.Error == ENODEV) {
        // No such card: nothing more could reach it.
        Raise(Type("CardError")(info.Error,
                                "query card " + std::to_string(Index) + ": " + CauseText(info.Error), Index,
                                py::none()));
    }
    m_File = std::move(file);
    m_Installed = InstalledMaps();
}

const ops::CardMap &Card::Map()
{
    // Looked for once: a read by offset asks each time.
    if (m_Entry != nullptr)
        return *m_Entry;
    // The search asks the card for its device ID and reads map files: done
    // without the GIL, in maps of its own, which no other thread's search of
    // this card meets half made; the first one done is kept. One whose query
    // a signal interrupted is made again, unless the signal's handler raises.
    std::unique_ptr<ops::CardMaps> maps;
    const ops::CardMap *entry = nullptr;
    int interrupted = 0;
    do {
        maps = std::make_unique<ops::CardMaps>(
            m_File, m_Installed, [](const char *name) -> const char * { return std::getenv(name); });
        const Unlocked unlocked;
        entry = &maps->Of(Index);
    } while (entry->Absent == ops::NoMap::QueryFailed && Again(entry->QueryErrno, interrupted));
    if (m_Entry != nullptr)
        return *m_Entry;
    m_Maps = std::move(maps);
    m_Entry = entry;
    for (const std::string &skipped : m_Maps->TakeSkipped()) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, skipped.c_str(), 1) != 0)
            throw py::error_already_set();
    }
    return *m_Entry;
}

void Card::CheckRange(ops::Place at, int32_t count, bool force, const char *verb)
{
    if (std::string refusal = ops::RangeRefusal(Maps(), at, count, force, verb, "force=True reads it");
        !refusal.empty())
        throw py::value_error(refusal);
}

const regmap::Map &Card::RequireMap(bool asKey)
{
    const ops::CardMap &entry = Map();
    if (entry.Map == nullptr)
        Refuse(ops::NoMapText(Index, entry), asKey);
    return *entry.Map;
}

ops::Target Card::Resolve(py::handle where, unsigned widthBytes, bool asKey)
{
    if (PyUnicode_Check(where.ptr())) {
        // A str is a name: offsets are ints.
        const auto text = where.cast<std::string>();
        if (!ops::MayBeName(text))
            Refuse(py::repr(where).cast<std::string>() +
                       " is not a register's name (a letter or _ first); an offset is an int",
                   asKey);
        const ops::CardMap &entry = Map();
        if (entry.Map == nullptr)
            Refuse(ops::NoMapText(Index, entry), asKey);
        ops::Target target;
        if (std::string problem = ops::Resolve(Maps(), Index, text, 1, target); !problem.empty())
            Refuse(problem, asKey);
        if (target.Reg == nullptr)
            // A name the map does not have, which spells a number: not taken as one.
            Refuse(entry.Map != nullptr ? entry.Map->Lookup(text).Error : ops::NoMapText(Index, entry),
                   asKey);
        if (widthBytes != 0 && widthBytes != target.Reg->Bytes())
            throw py::value_error("register " + target.Reg->Name + " is " +
                                  std::to_string(target.Reg->Width) + " bits wide, not " +
                                  std::to_string(widthBytes * 8));
        if (target.Reg->Offset > static_cast<uint32_t>(MaxOffset))
            throw py::value_error("register " + target.Reg->Name + " is past the offsets the driver reaches");
        return target;
    }
    if (PyBool_Check(where.ptr()) || !PyIndex_Check(where.ptr()))
        throw py::type_error("offset must be an int or a register name, not " + TypeName(where));
    const unsigned bytes = widthBytes == 0 ? 1 : widthBytes;
    const auto offset =
        static_cast<int32_t>(Integer(where, "offset", 0, MaxOffset, [] { return "0 to 0x7FFFFFFF"; }));
    if (offset % static_cast<int32_t>(bytes) != 0)
        throw py::value_error("offset " + Hex(static_cast<uint64_t>(offset)) +
                              " is not a multiple of the width, " + std::to_string(bytes) + " bytes");
    return {{Index, offset, static_cast<uint8_t>(bytes)}, nullptr, nullptr};
}

py::object Card::Read(py::handle offset, py::handle count, py::handle width, bool force)
{
    CheckOpen();
    const ops::Target target = Resolve(offset, WidthBytes(width), false);
    if (target.Reg != nullptr) {
        // A name asks for its register, whatever its read does.
        if (!count.is_none())
            throw py::value_error("count: a register read by name is one register");
        return ReadOnce(target);
    }
    const int32_t n = count.is_none() ? 1 : Count(count);
    CheckRange(target.At, n, force, "read");
    if (count.is_none())
        return ReadOnce(target);
    if (n == 0)
        return py::list();
    return ReadList(target.At, n);
}

void Card::WriteFields(const std::vector<std::string> &words)
{
    const std::vector<std::string_view> views(words.begin(), words.end());
    ops::FieldPlan plan;
    if (std::string problem = ops::PlanFieldWrite(Maps(), Index, views, plan); !problem.empty())
        throw py::value_error(problem);
    if (const ops::Result result = Written([&plan] { return ops::WriteFields(plan); }); !result.Ok())
        RaiseResult(result, "write");
}

void Card::Write(py::handle offset, py::handle value, py::handle width, py::handle mask, bool verify)
{
    CheckOpen();
    const ops::Target target = Resolve(offset, WidthBytes(width), false);
    if (target.Fld != nullptr) {
        if (!mask.is_none())
            throw py::value_error("a field is written without a mask: the map gives its bits");
        WriteFields({target.Reg->Name + ":" + target.Fld->Name + "=" + FieldValueWord(value)});
        return;
    }
    if (target.Reg != nullptr && !target.Reg->Writable())
        throw py::value_error("register " + target.Reg->Name + " is read-only");
    const unsigned bytes = target.At.Width;
    const uint32_t full = ops::FullMask(target.At.Width);
    const bool masked = !mask.is_none();
    const uint32_t compared = masked ? Value(mask, "mask", bytes) : full;
    if (PyUnicode_Check(value.ptr()) || (!PyIndex_Check(value.ptr()) && !PySequence_Check(value.ptr())) ||
        PyBool_Check(value.ptr()))
        throw py::type_error("value must be an int or a sequence of ints, not " + TypeName(value));
    if (PyIndex_Check(value.ptr())) {
        const uint32_t one = Value(value, "value", bytes);
        WriteOne(target.At, {one, compared}, verify ? std::optional<uint32_t>(compared) : std::nullopt);
        return;
    }
    if (!masked && !verify && WroteBuffer(target.At, value))
        return;
    const Sequence sequence(value);
    const auto size = static_cast<int64_t>(sequence.Size());
    if (int64_t{target.At.Offset} + (size - 1) * bytes > MaxOffset)
        throw py::value_error("the values run past offset 0x7FFFFFFF");
    if (size == 0)
        return;
    if (!masked && !verify) {
        if (bytes == 1)
            WriteRun(target.At, sequence.Values<uint8_t>());
        else if (bytes == 2)
            WriteRun(target.At, sequence.Values<uint16_t>());
        else
            WriteRun(target.At, sequence.Values<uint32_t>());
        return;
    }
    // Masked or read back: one register at a time, its value in 32 bits.
    const std::vector<uint32_t> values = sequence.Values<uint32_t>(bytes);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ops::Place at{target.At.Card, target.At.Offset + static_cast<int32_t>(i * bytes),
                            target.At.Width};
        WriteOne(at, {values[i], compared}, verify ? std::optional<uint32_t>(compared) : std::nullopt);
    }
}

void Card::Wait(py::handle offset, py::handle value, py::handle mask, py::handle timeout, py::handle width)
{
    CheckOpen();
    ops::Target target = Resolve(offset, WidthBytes(width), false);
    ops::Masked expected;
    if (target.Fld != nullptr) {
        if (!mask.is_none())
            throw py::value_error("a field is waited for without a mask: the map gives its bits");
        const std::string word = target.Reg->Name + ":" + target.Fld->Name + "=" + FieldValueWord(value);
        if (std::string problem = ops::PlanFieldCompare(Maps(), Index, word, target, expected);
            !problem.empty())
            throw py::value_error(problem);
    } else {
        if (target.Reg != nullptr && !target.Reg->Readable())
            throw py::value_error("register " + target.Reg->Name + " is write-only");
        expected.Value = Value(value, "value", target.At.Width);
        expected.Mask =
            mask.is_none() ? ops::FullMask(target.At.Width) : Value(mask, "mask", target.At.Width);
    }
    if (PyBool_Check(timeout.ptr()) || PyNumber_Check(timeout.ptr()) == 0 || PyUnicode_Check(timeout.ptr()))
        throw py::type_error("timeout must be a number of seconds, not " + TypeName(timeout));
    const double seconds = py::float_(py::reinterpret_borrow<py::object>(timeout));
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400.0 * 365)
        throw py::value_error("timeout " + py::repr(timeout).cast<std::string>() +
                              " is out of range (0 to a year, in seconds)");
    const auto total = std::chrono::milliseconds(std::llround(seconds * 1000));
    const auto deadline = std::chrono::steady_clock::now() + total;
    int interrupted = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ops::Result result;
        {
            const Unlocked unlocked;
            result =
                ops::Wait(target.At, expected, std::clamp(left, std::chrono::milliseconds(0), WaitSlice));
        }
        if (result.Ok())
            return;
        // The next slice after one that timed out, or whose read a signal
        // interrupted (unless the signal's handler raises).
        const bool next = result.State == ops::Status::TimedOut
                              ? left > WaitSlice
                              : Again(ErrnoOf(result), interrupted) && left > std::chrono::milliseconds(0);
        if (!next)
            RaiseResult(result, "wait", total.count());
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

py::object Card::Dump(py::handle offset, py::handle count, py::handle width, bool force)
{
    CheckOpen();
    const ops::Target target = Resolve(offset, WidthBytes(width), false);
    if (target.Fld != nullptr)
        throw py::value_error("a dump reads registers, not a field");
    const ops::Place at = target.At;
    const std::optional<int32_t> registers = count.is_none() ? std::nullopt : std::optional(Count(count));
    // An explicit range is a range by offset; to the card's end, the
    // registers the map keeps from a read are skipped, unless forced.
    const ops::CardMap &entry = Map();
    if (registers)
        CheckRange(at, *registers, force, "dump");
    else if (entry.Broken())
        throw py::value_error(entry.Why);
    ops::MappedDump dump;
    {
        const Unlocked unlocked;
        if (entry.Map != nullptr)
            dump = ops::DumpMapped(at, registers, *entry.Map, force);
        else
            dump.Read = ops::Dump(at, registers);
    }
    // A dump reads on behind a register that fails. One that a signal
    // interrupted raises what the signal's handler raises; else it shows as
    // failed, with EINTR.
    const auto interrupted = [](const ops::Access &reg) { return ErrnoOf(reg) == EINTR; };
    if ((ErrnoOf(dump.Read.Failure) == EINTR || std::ranges::any_of(dump.Read.Registers, interrupted)) &&
        PyErr_CheckSignals() != 0)
        throw py::error_already_set();
    if (!dump.Read.Failure.Ok())
        RaiseResult(dump.Read.Failure, "read");
    const std::vector<ops::Access> &read = dump.Read.Registers;
    py::list values(static_cast<Py_ssize_t>(read.size()));
    py::list skipped;
    py::dict failed;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ops::Place here{at.Card, at.Offset + static_cast<int32_t>(i) * at.Width, at.Width};
        py::object item = py::none();
        if (read[i].Ok) {
            item = py::int_(read[i].Value);
        } else if (i < dump.Skipped.size() && dump.Skipped[i] != 0) {
            skipped.append(here.Offset);
        } else {
            // A register that fails shows as not read, as cardlnk dump's "--".
            failed[py::int_(here.Offset)] = Type("CardError")(
                read[i].Error, ResultText(ops::Failure(ops::Step::Read, here, read[i].Error), "read"),
                here.Card, here.Offset, here.Width * 8);
        }
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return Type("Dump")(values, at.Offset, at.Width * 8, skipped, failed);
}

// card.regs, the map as a mapping of names to what their registers read, is
// the package's Registers (Python); these are what it asks the card.

// A register (or REG:FIELD) named by a str, as a key.
ops::Target Named(Card &card, py::handle name)
{
    card.CheckOpen();
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error("a register's name must be a str, not " + TypeName(name));
    const ops::Target target = card.Resolve(name, 0, true);
    if (target.Reg == nullptr) // a name always has its register
        throw py::key_error(name.cast<std::string>());
    return target;
}

py::object GetRegister(Card &card, py::handle name)
{
    return ReadOnce(Named(card, name));
}

void SetRegister(Card &card, py::handle name, py::handle value)
{
    const ops::Target target = Named(card, name);
    if (target.Fld != nullptr) {
        card.WriteFields({target.Reg->Name + ":" + target.Fld->Name + "=" + FieldValueWord(value)});
        return;
    }
    card.Write(name, value, py::none(), py::none(), false);
}

// Several fields of one register in one write: (name, value) pairs.
void SetFields(Card &card, py::handle name, const std::vector<std::pair<py::object, py::object>> &fields)
{
    const ops::Target target = Named(card, name);
    if (target.Fld != nullptr)
        throw py::value_error("fields are set on a register: " + target.Reg->Name + ", not " +
                              target.Reg->Name + ":" + target.Fld->Name);
    std::vector<std::string> words;
    for (const auto &[field, value] : fields) {
        if (!PyUnicode_Check(field.ptr()))
            throw py::type_error("a field's name must be a str, not " + TypeName(field));
        const std::string ref = target.Reg->Name + ":" + field.cast<std::string>();
        if (const auto found = card.RequireMap(true).LookupField(ref); !found)
            throw py::key_error(found.Error);
        words.push_back(ref + "=" + FieldValueWord(value));
    }
    if (!words.empty())
        card.WriteFields(words);
}

bool HasRegister(Card &card, const std::string &name)
{
    card.CheckOpen();
    const regmap::Map &map = card.RequireMap(false);
    if (name.find(':') != std::string::npos)
        return static_cast<bool>(map.LookupField(name));
    return map.Find(name) != nullptr;
}

py::list RegisterNames(Card &card)
{
    card.CheckOpen();
    py::list names;
    for (const regmap::Register &reg : card.RequireMap(false).Registers())
        names.append(reg.Name);
    return names;
}

// As cardlnk regs --json lists them.
py::list DescribeRegisters(Card &card)
{
    card.CheckOpen();
    py::list registers;
    for (const regmap::Register &reg : card.RequireMap(false).Registers()) {
        py::list fields;
        for (const regmap::Field &field : reg.Fields) {
            py::dict values;
            for (const regmap::EnumValue &value : field.Enum)
                values[py::str(value.Name)] = value.Value;
            fields.append(py::dict(py::arg("name") = field.Name, py::arg("bits") = field.BitsText(),
                                   py::arg("access") = std::string(regmap::Word(field.Mode)),
                                   py::arg("write_effect") = std::string(regmap::Word(field.OnWrite)),
                                   py::arg("enum") = values, py::arg("description") = field.Description));
        }
        registers.append(py::dict(py::arg("name") = reg.Name, py::arg("offset") = reg.Offset,
                                  py::arg("width") = reg.Width,
                                  py::arg("access") = std::string(regmap::Word(reg.Mode)),
                                  py::arg("read_effect") = std::string(regmap::Word(reg.OnRead)),
                                  py::arg("description") = reg.Description, py::arg("fields") = fields));
    }
    return registers;
}

py::list Cards()
{
    py::list cards;
    const int32_t count = [] {
        const Unlocked unlocked;
        return ops::CardCount();
    }();
    const py::object cardInfo = Type("CardInfo");
    for (int32_t card = 0; card < count; ++card) {
        const ops::CardInfo info = Driven([card] { return ops::QueryCard(card); });
        const std::string text = cardentry::Text(card, info.Ok, info.DeviceId, info.NameSize, info.Name,
                                                 static_cast<uint32_t>(info.Error));
        const auto shown = py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (info.Ok) {
            const std::string_view name = cardentry::Name(info.NameSize, info.Name);
            const auto decoded = py::reinterpret_steal<py::str>(
                PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
            cards.append(cardInfo(card, info.DeviceId, decoded, py::none(), shown));
        } else {
            cards.append(cardInfo(card, py::none(), py::none(), info.Error, shown));
        }
    }
    return cards;
}

} // namespace
} // namespace pycardlnk

PYBIND11_MODULE(_cardlnk, module)
{
    using namespace pycardlnk;
    module.doc() = "The extension behind the cardlnk package; use the package: import cardlnk.";
    module.attr("__version__") = PORTPEEK_VERSION;
    // Each docstring starts with its signature in Python's words, not pybind11's handles.
    py::options options;
    options.disable_function_signatures();

    // The package's Card (cardlnk/_card.py) adds what is Python's own: the
    // context manager, repr, card.regs.
    py::class_<Card>(module, "Card", R"(One card of the driver library, as cardlnk.open() gives it.

Offsets are ints (hexadecimal in the tool's words: card.read(0x10)) or names
of the card's register map ("CONTROL", and "CONTROL:MODE" for a field). Widths
are in bits: 8, 16 or 32; a register named by the map has its own. A card is
a context manager; after close() every call raises ValueError.)")
        .def(py::init<py::handle, py::handle>(), py::arg("index"), py::arg("map") = py::none())
        .def_readonly("index", &Card::Index, "The card's number in the driver's list.")
        .def_readonly("device_id", &Card::DeviceId, "The card's device ID; None when its query failed.")
        .def_readonly("name", &Card::Name, "The card's name; None when its query failed.")
        .def_property_readonly(
            "closed", [](const Card &card) { return card.m_Closed; }, "Whether close() was called.")
        .def("read", &Card::Read, py::arg("offset"), py::arg("count") = py::none(),
             py::arg("width") = py::none(), py::arg("force") = false,
             R"(read(offset, count=None, width=None, force=False) -> int | list[int]

Reads the register at offset: an int. With count, that many registers from
offset in one range call: a list of ints. A register named by the map gives a
RegisterValue (an int with .fields), "REG:FIELD" a FieldValue; a name takes no
count. A range that covers a register the card's map keeps from a read
(read_effect not none, or write-only) raises ValueError, unless force.
width: 8, 16 or 32 bits (default 8, or the named register's). Raises
CardError when the driver fails.)")
        .def("write", &Card::Write, py::arg("offset"), py::arg("value"), py::arg("width") = py::none(),
             py::arg("mask") = py::none(), py::arg("verify") = false,
             R"(write(offset, value, width=None, mask=None, verify=False)

Writes value (an int, or a sequence of ints for consecutive registers in one
range call) to the register at offset. mask: only its bits change, by
read-modify-write (nothing is written when that read fails). verify: reads
back and compares the bits of the mask (MismatchError when they differ).
"REG:FIELD" writes one field as the map's rules say; value is a number or an
enum name. Values that do not fit the width raise ValueError, wrong types
TypeError, before anything is sent.)")
        .def("wait", &Card::Wait, py::arg("offset"), py::arg("value"), py::arg("mask") = py::none(),
             py::arg("timeout") = 1.0, py::arg("width") = py::none(),
             R"(wait(offset, value, mask=None, timeout=1.0, width=None)

Reads the register until the bits of mask (default all of the width: 0xFF)
equal value's, for at most timeout seconds, as cardlnk run's wait does; then
raises WaitTimeout (a CardError and TimeoutError) naming the last value read.
"REG:FIELD" waits for a field's value or enum name.)")
        .def("dump", &Card::Dump, py::arg("offset") = 0, py::arg("count") = py::none(),
             py::arg("width") = py::none(), py::arg("force") = false,
             R"(dump(offset=0, count=None, width=None, force=False) -> Dump

The registers from offset, count of them or up to the card's end (at most
65536), as cardlnk dump reads them: a list of their values. A register that
the card's map says reading acts on (read_effect not none) or that is
write-only is not read, unless force: it shows as None, its offset in
.skipped. A register whose read fails shows as None too, its CardError in
.failed (offset: error). Raises CardError when not even the first register
is there, ValueError when the card's map does not load (unless force).)")
        .def(
            "close", [](Card &card) { card.m_Closed = true; },
            "Ends the use of the card; calls after it raise ValueError.")
        .def("_get", &GetRegister)
        .def("_set", &SetRegister)
        .def("_set_fields", &SetFields)
        .def("_has", &HasRegister)
        .def("_names", &RegisterNames)
        .def("_describe", &DescribeRegisters)
        .def("_map_name",
             [](Card &card) {
                 card.CheckOpen();
                 return card.RequireMap(false).Name();
             })
        .def("_map_path", [](Card &card) {
            card.CheckOpen();
            card.RequireMap(false);
            return card.Map().Path;
        });

    module.def("cards", &Cards, R"(cards() -> list[CardInfo]

The driver's cards in order: index, device_id and name each, or errno for a
card whose query failed.)");
}
