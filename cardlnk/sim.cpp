// The simulated backend: cards held in memory, with byte registers that
// remember what was written. Serves the built-in cards or those of a file.
#include "sim.h"

#include "config.h"

#include "diagnostics.h"
#include "fileaccess.h"

#include "common/numbers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace cardlnk {

std::vector<SimCard> BuiltinSimCards()
{
    SimCard dio;
    dio.DeviceId = 0x5EED0024;
    dio.Name = "Simulated digital I/O card, 24 lines";
    dio.Registers = 20;
    dio.Values = {0xFF, 0xFF, 0xFF, 0x9B, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x01};
    dio.ReadOnly = {16, 17}; // line count and revision

    SimCard relay;
    relay.DeviceId = 0x5EED0108;
    relay.Name = "Simulated relay card, 8 relays";
    relay.Registers = 8; // rows 8 and up show the driver's error path
    relay.Values = {0x00, 0x00, 0x08, 0x01};
    relay.ReadOnly = {2, 3};

    SimCard adc;
    adc.DeviceId = 0x5EED1016;
    adc.Name = "Simulated A/D converter, 16 channels";
    adc.Registers = 20;
    adc.Values = {0x00, 0x80, 0x3F, 0x12, 0x00, 0x00, 0x00, 0x00};
    adc.ReadOnly = {2, 3};
    adc.Failing = {{19, EIO}}; // a register that always fails, to show the error text
    return {dio, relay, adc};
}

namespace {

// A state file begins with this header, in the host's byte order; the
// registers of every card follow it, card after card.
struct StateHeader {
    std::array<char, 8> Magic{};
    uint32_t Version = 0;
    uint32_t Cards = 0;
    uint64_t Registers = 0; // of all cards together
    uint64_t Layout = 0;    // hash of each card's label and register count
};
static_assert(sizeof(StateHeader) <= SimStateHeaderSize);

constexpr std::array<char, 8> StateMagic{'C', 'A', 'R', 'D', 'L', 'N', 'K', 'S'};
constexpr uint32_t StateVersion = 1;

// The header a state file for these cards must have. FNV-1a over labels and
// register counts, so that reordered, renamed or resized cards are noticed.
StateHeader ExpectedHeader(const std::vector<SimCard> &cards)
{
    StateHeader header;
    header.Magic = StateMagic;
    header.Version = StateVersion;
    header.Cards = static_cast<uint32_t>(cards.size());
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&](std::string_view bytes) {
        for (const char byte : bytes)
            hash = (hash ^ static_cast<uint8_t>(byte)) * 1099511628211ULL;
    };
    for (const auto &card : cards) {
        header.Registers += static_cast<uint64_t>(card.Registers);
        mix(card.Label);
        mix(std::string_view("\0", 1));
        mix(std::to_string(card.Registers));
        mix(std::string_view("\0", 1));
    }
    header.Layout = hash;
    return header;
}

// What went wrong with the state file, and the errno that accesses get when
// the built-in cards cannot reach it; Place tells a folder that cannot be
// had, where the cards are then this process's own.
struct StateError {
    std::string What;
    int Errno = 0;
    bool Place = false;

    [[nodiscard]] bool Failed() const { return !What.empty(); }
};

// errno, with what was being done.
StateError SystemError(const std::string &what)
{
    const int error = errno;
    return {what + ": " + std::strerror(error), error};
}

// A file that is there but not one to use.
StateError Unusable(std::string what)
{
    return {std::move(what), EIO};
}

bool WriteAll(int fd, const void *data, std::size_t size, off_t offset)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t done = pwrite(fd, bytes, size, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        size -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

// Fills an empty state file: the initial values first, the header last, so
// that a file whose making was cut short still has a blank header and is made
// again on the next start. Called with the file locked.
StateError MakeStateFile(int fd, const std::vector<SimCard> &cards, const StateHeader &header)
{
    const auto size = static_cast<off_t>(SimStateHeaderSize + header.Registers);
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0)
        return SystemError("cannot make it");
    auto base = static_cast<off_t>(SimStateHeaderSize);
    for (const auto &card : cards) {
        if (!card.Values.empty() && !WriteAll(fd, card.Values.data(), card.Values.size(), base))
            return SystemError("cannot write it");
        base += card.Registers;
    }
    if (fdatasync(fd) != 0 || !WriteAll(fd, &header, sizeof header, 0))
        return SystemError("cannot write it");
    return {};
}

// "locked by process 1234 for more than 5 seconds": a wait for a lock that
// ran out, and who held the lock where that could be learned (0: not).
std::string LockedText(pid_t holder, std::chrono::milliseconds wait)
{
    const auto ms = wait.count();
    return "locked by " +
           (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
           " for more than " +
           (ms % 1000 == 0 && ms > 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                     : std::to_string(ms) + " ms");
}

// The process that holds an flock on the file open as fd, as /proc/locks
// tells it ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the device
// in hexadecimal); 0 when it cannot be learned. Waiters' lines ("->") are
// left out.
pid_t FlockHolder(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    std::ostringstream id;
    id << std::hex << std::setfill('0') << std::setw(2) << major(info.st_dev) << ':' << std::setw(2)
       << minor(info.st_dev) << ':' << std::dec << info.st_ino;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        std::string pid;
        std::string file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == id.str())
            return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    }
    return 0;
}

// Waits a while for a process that holds the lock, polling: first at once,
// then at growing steps of up to 10 ms, so that a short hold costs little
// and a long one little processor time. tryLock returns 0, or the errno
// of its failure; busy is the one that says another process holds the
// lock. Past wait the result is EBUSY.
template <typename TryLock> int WaitForLock(std::chrono::milliseconds wait, TryLock tryLock, int busy)
{
    constexpr auto Longest = std::chrono::microseconds(10000);
    // The clock is read only once the lock was found held: an access that
    // finds it free, nearly every one, costs its one system call.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    auto step = std::chrono::microseconds(50);
    for (;;) {
        const int error = tryLock();
        if (error == 0 || (error != busy && error != EINTR))
            return error;
        if (error == EINTR)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (!deadline)
            deadline = now + wait;
        if (now >= *deadline)
            return EBUSY;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, *deadline - now));
        step = std::min(step * 2, Longest);
    }
}

// Waits a while for a process that is making or checking the file; a lock
// held for longer is an error rather than a hang. The lock goes with the
// descriptor.
StateError Lock(int fd, std::chrono::milliseconds wait)
{
    const int error = WaitForLock(
        wait, [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }, EWOULDBLOCK);
    if (error == EBUSY)
        return {LockedText(FlockHolder(fd), wait), EBUSY};
    if (error != 0) {
        errno = error;
        return SystemError("cannot lock");
    }
    return {};
}

// What is wrong with a state file's contents for these cards, or nothing;
// blank tells an empty file, or one whose making was cut short (its header
// still blank): one to make.
StateError CheckContents(int fd, uint64_t actual, const StateHeader &expected, bool &blank)
{
    const uint64_t size = SimStateHeaderSize + expected.Registers;
    std::array<char, SimStateHeaderSize> raw{};
    if (actual >= raw.size() && pread(fd, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
        return SystemError("cannot read");
    blank = actual == 0 ||
            (actual == size && std::all_of(raw.begin(), raw.end(), [](char byte) { return byte == 0; }));
    if (blank)
        return {};
    StateHeader found;
    std::memcpy(&found, raw.data(), sizeof found);
    if (found.Magic != StateMagic)
        return Unusable("not a cardlnk state file");
    if (found.Version != StateVersion)
        return Unusable("state file of version " + std::to_string(found.Version) +
                        "; this library reads version " + std::to_string(StateVersion));
    if (found.Cards != expected.Cards || found.Registers != expected.Registers ||
        found.Layout != expected.Layout)
        return Unusable("made for other cards (" + std::to_string(found.Cards) + " cards, " +
                        std::to_string(found.Registers) +
                        " registers); remove it or name another state file");
    if (actual != size)
        return Unusable("holds " + std::to_string(actual) + " bytes where its cards need " +
                        std::to_string(size));
    return {};
}

// The library's own file of another layout is replaced whole: a new file is
// made beside it and renamed over it, so that no process ever sees a file
// half one layout, half the other. Called with the old file locked.
StateError ReplaceStateFile(const std::vector<SimCard> &cards, const std::string &path)
{
    std::string name = path + ".XXXXXX";
    const UniqueFd made(AboveStandardStreams(mkostemp(name.data(), O_CLOEXEC)));
    if (made.Fd() < 0)
        return SystemError("cannot make a new one");
    StateError error = MakeStateFile(made.Fd(), cards, ExpectedHeader(cards));
    if (!error.Failed() && rename(name.c_str(), path.c_str()) != 0)
        error = SystemError("cannot replace it");
    if (error.Failed())
        unlink(name.c_str());
    return error;
}

// The folder of the library's own file: made for this user alone when
// missing, and refused when it is not this user's folder or others may write
// in it (they could put a file of theirs in its place), as tmux does with its
// socket folder.
StateError PrepareOwnFolder(const std::string &path)
{
    auto place = [](StateError error) {
        error.Place = true;
        return error;
    };
    const std::string folder = std::filesystem::path(path).parent_path();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return place(SystemError("cannot make its folder"));
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return place(SystemError("cannot read its folder"));
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return place({"its folder is not a folder of this user's", EACCES});
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return place({"its folder may be written by other users", EACCES});
    return {};
}

struct OpenedState {
    UniqueFd File;
    StateError Error;
};

// Opens the state file for these cards, makes it if it is missing or blank,
// and checks that it fits them otherwise. The descriptor checked is the one
// the backend keeps: a file put in its place later is never written with
// this layout. A lock on the file keeps two processes that start at once
// from both making it; one that waited for it opens the file again if it was
// replaced meanwhile.
OpenedState OpenStateFile(const std::vector<SimCard> &cards, const std::string &path,
                          const StateOptions &options)
{
    if (options.Own) {
        if (auto error = PrepareOwnFolder(path); error.Failed())
            return {UniqueFd(), error};
    }
    const StateHeader expected = ExpectedHeader(cards);
    constexpr int Attempts = 4;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        // Refused before it is opened: a device has no business here, and
        // O_NONBLOCK keeps a FIFO put in its place meanwhile from hanging.
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return {UniqueFd(), Unusable("not a regular file")};
        const int flags = O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | (options.Own ? O_NOFOLLOW : 0);
        UniqueFd file(OpenDescriptor(path.c_str(), flags, options.Own ? 0600 : 0666));
        if (file.Fd() < 0)
            return {UniqueFd(), SystemError("cannot open")};
        if (auto error = Lock(file.Fd(), options.LockWait); error.Failed())
            return {UniqueFd(), error};
        if (fstat(file.Fd(), &info) != 0)
            return {UniqueFd(), SystemError("cannot read")};
        if (!S_ISREG(info.st_mode))
            return {UniqueFd(), Unusable("not a regular file")};
        // The library's own file is this user's: one of another user's is
        // in a folder swapped under this one (TMPDIR writable by others,
        // without the sticky bit), as the folder of another's is refused.
        if (options.Own && info.st_uid != geteuid()) {
            StateError error{"not a file of this user's", EACCES, true};
            return {UniqueFd(), error};
        }
        struct stat named {};
        if (stat(path.c_str(), &named) != 0 || named.st_ino != info.st_ino || named.st_dev != info.st_dev)
            continue; // replaced or removed while this process waited
        bool blank = false;
        StateError error = CheckContents(file.Fd(), static_cast<uint64_t>(info.st_size), expected, blank);
        if (error.Failed() && options.Own) {
            if (error = ReplaceStateFile(cards, path); error.Failed())
                return {UniqueFd(), error};
            continue; // the new file is opened and checked like any other
        }
        if (!error.Failed() && blank)
            error = MakeStateFile(file.Fd(), cards, expected);
        if (!error.Failed() && flock(file.Fd(), LOCK_UN) != 0)
            error = SystemError("cannot unlock");
        if (error.Failed())
            return {UniqueFd(), error};
        return {std::move(file), {}};
    }
    return {UniqueFd(), {"replaced again and again while it was opened", EBUSY}};
}

// Element i of a range's values, whose elements are width bytes wide.
uint32_t Element(const void *values, int32_t i, int width)
{
    const auto *at = static_cast<const uint8_t *>(values) + static_cast<std::ptrdiff_t>(i) * width;
    uint32_t wide = 0;
    uint16_t half = 0;
    switch (width) {
    case 1:
        return *at;
    case 2:
        std::memcpy(&half, at, sizeof half);
        return half;
    default:
        std::memcpy(&wide, at, sizeof wide);
        return wide;
    }
}

void SetElement(void *values, int32_t i, int width, uint32_t value)
{
    auto *at = static_cast<uint8_t *>(values) + static_cast<std::ptrdiff_t>(i) * width;
    const auto half = static_cast<uint16_t>(value);
    switch (width) {
    case 1:
        *at = static_cast<uint8_t>(value);
        break;
    case 2:
        std::memcpy(at, &half, sizeof half);
        break;
    default:
        std::memcpy(at, &value, sizeof value);
        break;
    }
}

// A wider register of a simulated card is its bytes, the lowest first.
uint32_t Compose(const uint8_t *bytes, int width)
{
    uint32_t value = 0;
    for (int k = width - 1; k >= 0; --k)
        value = (value << 8U) | bytes[k];
    return value;
}

void Decompose(uint32_t value, uint8_t *bytes, int width)
{
    for (int k = 0; k < width; ++k)
        bytes[k] = static_cast<uint8_t>(value >> (8U * static_cast<unsigned>(k)));
}

// Holds a record lock over bytes of the state file, so that another process
// sees a range's write whole or not at all. Threads of this process are kept
// apart by the backend's mutex, which record locks do not do. A single byte
// read is never seen in part: it goes without. Every write takes the lock,
// so that none falls between the read and the write of a masked write.
class RecordLock {
public:
    // Waits at most wait for another process's lock over those bytes; past
    // it Error() is EBUSY and Holder() the process that held it, where the
    // system could tell.
    RecordLock(int fd, short type, uint64_t start, uint64_t length, std::chrono::milliseconds wait)
        : m_Fd(fd), m_Start(start), m_Length(type == F_RDLCK && length <= 1 ? 0 : length)
    {
        if (m_Length == 0)
            return;
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(start);
        lock.l_len = static_cast<off_t>(length);
        // EACCES as well as EAGAIN: POSIX allows either for a lock held.
        m_Error = WaitForLock(
            wait,
            [&] {
                if (fcntl(m_Fd, F_SETLK, &lock) == 0) // NOLINT(*-vararg)
                    return 0;
                return errno == EACCES ? EAGAIN : errno;
            },
            EAGAIN);
        if (m_Error != EBUSY)
            return;
        struct flock holder = lock;
        if (fcntl(m_Fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) // NOLINT(*-vararg)
            m_Holder = holder.l_pid;
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;
    RecordLock(RecordLock &&) = delete;
    RecordLock &operator=(RecordLock &&) = delete;
    ~RecordLock()
    {
        if (m_Error != 0 || m_Length == 0)
            return;
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(m_Start);
        lock.l_len = static_cast<off_t>(m_Length);
        fcntl(m_Fd, F_SETLK, &lock); // NOLINT(*-vararg)
    }
    [[nodiscard]] int Error() const { return m_Error; }
    [[nodiscard]] pid_t Holder() const { return m_Holder; }

private:
    int m_Fd;
    uint64_t m_Start;
    uint64_t m_Length;
    int m_Error = 0;
    pid_t m_Holder = 0; // of the lock that Error() EBUSY waited for; 0: not known
};

// A range's bytes: on the stack for the short ranges that most calls move.
class RangeBytes {
public:
    explicit RangeBytes(std::size_t size)
    {
        if (size > m_Small.size())
            m_Large.resize(size);
    }
    [[nodiscard]] uint8_t *Data() { return m_Large.empty() ? m_Small.data() : m_Large.data(); }

private:
    std::array<uint8_t, 64> m_Small{};
    std::vector<uint8_t> m_Large;
};

// What a pread or pwrite of `size` bytes returned, as 0 or an errno value.
int WholeTransfer(ssize_t moved, std::size_t size)
{
    if (moved == static_cast<ssize_t>(size))
        return 0;
    return moved < 0 ? errno : EIO;
}

// Registers live in memory, allocated for a card at its first write, or in a
// state file whose descriptor the backend keeps.
class SimBackend final : public Backend {
public:
    explicit SimBackend(std::vector<SimCard> cards, FileOps ops = SystemFileOps(), int unreachable = 0)
        : m_Cards(std::move(cards)), m_Written(m_Cards.size()), m_Ops(ops), m_Unreachable(unreachable)
    {
    }

    SimBackend(std::vector<SimCard> cards, UniqueFd state, std::string path, const StateOptions &options)
        : SimBackend(std::move(cards), options.Ops)
    {
        m_Path = std::move(path);
        m_LockWait = options.LockWait;
        uint64_t base = SimStateHeaderSize;
        for (const auto &card : m_Cards) {
            m_Base.push_back(base);
            base += static_cast<uint64_t>(card.Registers);
        }
        // Read and written with pread and pwrite rather than mapped: a write
        // into a hole of the sparse file on a full file system is then ENOSPC,
        // where a mapping would raise SIGBUS. Processes still share every value
        // at once, through the page cache.
        m_State = std::move(state);
    }

    [[nodiscard]] int32_t Count() const override { return static_cast<int32_t>(m_Cards.size()); }

    [[nodiscard]] uint64_t Registers(int32_t card) const override
    {
        return static_cast<uint64_t>(m_Cards[static_cast<std::size_t>(card)].Registers);
    }

    int Query(int32_t card, CardInfo &info) override
    {
        const auto &c = m_Cards[static_cast<std::size_t>(card)];
        if (c.QueryError != 0)
            return c.QueryError;
        info.DeviceId = c.DeviceId;
        info.Name = c.Name;
        return 0;
    }

    int Read(int32_t card, int32_t offset, uint8_t &value) override
    {
        int32_t done = 0;
        return ReadRange(card, offset, 1, &value, 1, done);
    }

    int Write(int32_t card, int32_t offset, uint8_t value) override
    {
        int32_t done = 0;
        return WriteRange(card, offset, 1, &value, 1, done);
    }

    // The elements before the first failing register are done; the range's
    // bytes are read in one step, under the lock.
    int ReadRange(int32_t card, int32_t offset, int width, void *values, int32_t count,
                  int32_t &done) override
    {
        done = 0;
        if (m_Unreachable != 0)
            return m_Unreachable;
        const auto index = static_cast<std::size_t>(card);
        const auto [reachable, failure] = Reachable(card, offset, width, count);
        if (reachable > 0) {
            const auto size = static_cast<std::size_t>(reachable) * static_cast<std::size_t>(width);
            RangeBytes buffer(size);
            uint8_t *bytes = buffer.Data();
            const auto at = static_cast<std::size_t>(offset);
            const std::lock_guard lock(m_Mutex);
            if (m_State.Fd() >= 0) {
                const uint64_t start = m_Base[index] + at;
                const RecordLock shared(m_State.Fd(), F_RDLCK, start, size, m_LockWait);
                if (shared.Error() != 0)
                    return Refused(shared, card, offset);
                if (const int error = WholeTransfer(
                        m_Ops.PRead(m_State.Fd(), bytes, size, static_cast<off_t>(start)), size);
                    error != 0)
                    return error;
            } else {
                const auto &written = m_Written[index];
                const auto &initial = m_Cards[index].Values;
                for (std::size_t k = 0; k < size; ++k)
                    bytes[k] = !written.empty()          ? written[at + k]
                               : at + k < initial.size() ? initial[at + k]
                                                         : 0;
            }
            for (int32_t i = 0; i < reachable; ++i)
                SetElement(values, i, width, Compose(bytes + static_cast<std::ptrdiff_t>(i) * width, width));
            done = reachable;
        }
        return failure;
    }

    // A read-only register keeps its value, also when it is one byte of a
    // wider write.
    int WriteRange(int32_t card, int32_t offset, int width, const void *values, int32_t count,
                   int32_t &done) override
    {
        done = 0;
        if (m_Unreachable != 0)
            return m_Unreachable;
        const auto index = static_cast<std::size_t>(card);
        const auto [reachable, failure] = Reachable(card, offset, width, count);
        if (reachable > 0) {
            const auto size = static_cast<std::size_t>(reachable) * static_cast<std::size_t>(width);
            const auto at = static_cast<std::size_t>(offset);
            const auto &readOnly = m_Cards[index].ReadOnly;
            const auto firstKept = readOnly.lower_bound(offset);
            const bool keeps =
                firstKept != readOnly.end() && static_cast<std::size_t>(*firstKept) < at + size;
            if (keeps && size == 1) {
                done = reachable; // ignored, as on hardware
                return failure;
            }
            RangeBytes buffer(size);
            uint8_t *bytes = buffer.Data();
            for (int32_t i = 0; i < reachable; ++i)
                Decompose(Element(values, i, width), bytes + static_cast<std::ptrdiff_t>(i) * width, width);
            const std::lock_guard lock(m_Mutex);
            if (m_State.Fd() >= 0) {
                const uint64_t start = m_Base[index] + at;
                const RecordLock exclusive(m_State.Fd(), F_WRLCK, start, size, m_LockWait);
                if (exclusive.Error() != 0)
                    return Refused(exclusive, card, offset);
                if (keeps) {
                    RangeBytes old(size);
                    if (const int error = WholeTransfer(
                            m_Ops.PRead(m_State.Fd(), old.Data(), size, static_cast<off_t>(start)), size);
                        error != 0)
                        return error;
                    Keep(readOnly, at, size, old.Data(), bytes);
                }
                if (const int error = WholeTransfer(
                        m_Ops.PWrite(m_State.Fd(), bytes, size, static_cast<off_t>(start)), size);
                    error != 0)
                    return error;
            } else {
                auto &written = m_Written[index];
                if (written.empty()) {
                    written = m_Cards[index].Values;
                    written.resize(static_cast<std::size_t>(m_Cards[index].Registers));
                }
                if (keeps)
                    Keep(readOnly, at, size, written.data() + at, bytes);
                std::copy_n(bytes, size, written.begin() + static_cast<std::ptrdiff_t>(at));
            }
            done = reachable;
        }
        return failure;
    }

    int MapFile(int32_t card, std::string &path) const override
    {
        const auto &map = m_Cards[static_cast<std::size_t>(card)].Map;
        if (map.empty())
            return ENOENT;
        path = map;
        return 0;
    }

    // One step under the mutex and, for a state file, under one record lock
    // over the register's bytes: no other thread or process writes between
    // the read and the write.
    int Modify(int32_t card, int32_t offset, int width, uint32_t value, uint32_t mask, uint32_t &old) override
    {
        if (m_Unreachable != 0)
            return m_Unreachable;
        if (const auto [reachable, failure] = Reachable(card, offset, width, 1); reachable == 0)
            return failure;
        const auto index = static_cast<std::size_t>(card);
        const auto size = static_cast<std::size_t>(width);
        const auto at = static_cast<std::size_t>(offset);
        std::array<uint8_t, 4> before{};
        std::array<uint8_t, 4> after{};
        const std::lock_guard lock(m_Mutex);
        if (m_State.Fd() >= 0) {
            const uint64_t start = m_Base[index] + at;
            const RecordLock exclusive(m_State.Fd(), F_WRLCK, start, size, m_LockWait);
            if (exclusive.Error() != 0)
                return Refused(exclusive, card, offset);
            if (const int error = WholeTransfer(
                    m_Ops.PRead(m_State.Fd(), before.data(), size, static_cast<off_t>(start)), size);
                error != 0)
                return error;
            old = Compose(before.data(), width);
            if (!Changed(card, at, size, before.data(), value, mask, after.data()))
                return 0;
            return WholeTransfer(m_Ops.PWrite(m_State.Fd(), after.data(), size, static_cast<off_t>(start)),
                                 size);
        }
        auto &written = m_Written[index];
        const auto &initial = m_Cards[index].Values;
        for (std::size_t k = 0; k < size; ++k)
            before[k] = !written.empty() ? written[at + k] : at + k < initial.size() ? initial[at + k] : 0;
        old = Compose(before.data(), width);
        if (!Changed(card, at, size, before.data(), value, mask, after.data()))
            return 0;
        if (written.empty()) {
            written = initial;
            written.resize(static_cast<std::size_t>(m_Cards[index].Registers));
        }
        std::copy_n(after.data(), size, written.begin() + static_cast<std::ptrdiff_t>(at));
        return 0;
    }

private:
    // An access whose lock could not be had: its errno, and for a wait that
    // ran out one line that says which process holds the registers, so that
    // a stopped or hanging program can be found.
    [[nodiscard]] int Refused(const RecordLock &lock, int32_t card, int32_t offset) const
    {
        if (lock.Error() == EBUSY)
            Diagnose(EBUSY, m_Path,
                     "card " + std::to_string(card) + " offset 0x" +
                         numbers::Hex(static_cast<uint64_t>(offset)) + ": " +
                         LockedText(lock.Holder(), m_LockWait));
        return lock.Error();
    }

    // The bytes that a masked write leaves in `after`, read-only registers
    // kept; whether any byte differs from `before`, so that a write that
    // changes nothing is not made.
    bool Changed(int32_t card, std::size_t at, std::size_t size, const uint8_t *before, uint32_t value,
                 uint32_t mask, uint8_t *after) const
    {
        const int width = static_cast<int>(size);
        Decompose((Compose(before, width) & ~mask) | (value & mask), after, width);
        Keep(m_Cards[static_cast<std::size_t>(card)].ReadOnly, at, size, before, after);
        return !std::equal(before, before + size, after);
    }

    struct Reach {
        int32_t Elements = 0; // before the first that covers a failing register
        int Error = 0;        // of that register, or 0
    };

    // How many elements of the range come before one that covers a failing
    // register, and that register's errno.
    [[nodiscard]] Reach Reachable(int32_t card, int32_t offset, int width, int32_t count) const
    {
        const auto &failing = m_Cards[static_cast<std::size_t>(card)].Failing;
        const auto first = failing.lower_bound(offset);
        const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(count) * width;
        if (first == failing.end() || first->first >= end)
            return {count, 0};
        return {static_cast<int32_t>((first->first - offset) / width), first->second};
    }

    // Puts back into bytes, the size bytes to be written from register at
    // on, the values that the read-only registers among them hold in old.
    static void Keep(const std::set<int32_t> &readOnly, std::size_t at, std::size_t size, const uint8_t *old,
                     uint8_t *bytes)
    {
        const auto end = static_cast<int32_t>(at + size);
        for (auto it = readOnly.lower_bound(static_cast<int32_t>(at)); it != readOnly.end() && *it < end;
             ++it) {
            const auto k = static_cast<std::size_t>(*it) - at;
            bytes[k] = old[k];
        }
    }

    std::vector<SimCard> m_Cards;
    std::vector<std::vector<uint8_t>> m_Written; // per card, in memory; empty until written
    std::mutex m_Mutex;                          // over m_Written, and each access to the state file
    UniqueFd m_State;                            // with a state file
    std::vector<uint64_t> m_Base;                // each card's first register in the state file
    std::string m_Path;                          // the state file's, for messages
    std::chrono::milliseconds m_LockWait{0};     // longest wait for its record locks
    FileOps m_Ops;                               // the state file's pread and pwrite
    int m_Unreachable = 0;                       // errno of every access when the file could not be had
};

// Offsets here are decimal, as files written before 0x was taken rely on;
// hexadecimal digits without 0x are most likely an offset meant as
// hexadecimal, so the message says how to write one. Offsets are checked
// against the register count once the section is complete.
std::string ParseOffset(std::string_view word, int32_t &offset)
{
    const numbers::Rule rule{.Max = MaxSimRegisters - 1};
    const numbers::Result number = numbers::Parse(word, rule);
    if (number) {
        offset = static_cast<int32_t>(number.Value);
        return {};
    }
    if (number.Problem == numbers::Fault::NotANumber && !word.empty() &&
        std::all_of(word.begin(), word.end(), [](char c) { return numbers::HexDigit(c) < 16; }))
        return "register offset " + Quoted(word) +
               " is not decimal: offsets in this file are decimal, and 0x" + std::string(word) +
               " is hexadecimal";
    return "register offset " + numbers::Message(word, rule, number.Problem);
}

std::string ParseRegisters(SimCard &card, std::string_view value)
{
    uint64_t number = 0;
    if (!ParseUnsigned(value, MaxSimRegisters, number))
        return "registers must be a count from 0 to " + std::to_string(MaxSimRegisters) + ", not " +
               Quoted(value);
    card.Registers = static_cast<int32_t>(number);
    return {};
}

std::string ParseValues(SimCard &card, std::string_view value)
{
    card.Values.clear();
    for (auto word : Words(value)) {
        uint64_t number = 0;
        if (word.size() > 2 || !ParseUnsigned("0x" + std::string(word), 0xFF, number))
            return "values must be hexadecimal bytes, not " + Quoted(word);
        card.Values.push_back(static_cast<uint8_t>(number));
    }
    return {};
}

std::string ParseReadOnly(SimCard &card, std::string_view value)
{
    for (auto word : Words(value)) {
        int32_t offset = 0;
        if (auto error = ParseOffset(word, offset); !error.empty())
            return error;
        card.ReadOnly.insert(offset);
    }
    return {};
}

std::string ParseFail(SimCard &card, std::string_view value)
{
    for (auto word : Words(value)) {
        auto colon = word.find(':');
        int32_t offset = 0;
        int error = 0;
        if (colon == std::string_view::npos)
            return "fail takes offset:errno pairs, not " + Quoted(word);
        if (auto bad = ParseOffset(word.substr(0, colon), offset); !bad.empty())
            return bad;
        if (!ParseErrno(word.substr(colon + 1), error))
            return "bad errno " + Quoted(word.substr(colon + 1));
        card.Failing[offset] = error;
    }
    return {};
}

std::string ParseQueryError(SimCard &card, std::string_view value)
{
    if (!ParseErrno(value, card.QueryError))
        return "bad errno " + Quoted(value);
    return {};
}

// The keys of a [card.LABEL] section.
constexpr std::array CardKeys{
    CardIdKey<SimCard>,
    CardNameKey<SimCard>,
    KeyRow<SimCard>{"registers", &ParseRegisters, "20", "the number of byte registers, 0 to 65536"},
    KeyRow<SimCard>{"values", &ParseValues, "", "initial values from offset 0, hexadecimal bytes"},
    KeyRow<SimCard>{"read_only", &ParseReadOnly, "", "offsets whose writes are ignored"},
    KeyRow<SimCard>{"fail", &ParseFail, "", "offset:errno pairs of registers that always fail"},
    KeyRow<SimCard>{"query_error", &ParseQueryError, "", "the errno QueryCardInfo fails with"},
    CardMapKey<SimCard>,
};

} // namespace

bool SimSettings::Owns(std::string_view section) const
{
    return section.starts_with("card.") && section.size() > 5;
}

std::string SimSettings::Begin(std::string_view section, int line)
{
    Cards.emplace_back().Label = section.substr(5);
    m_Lines.push_back(line);
    return {};
}

std::string SimSettings::Key(std::string_view section, std::string_view key, std::string_view value)
{
    return SetKey(CardKeys, Cards.back(), section, key, value);
}

std::vector<KeyDoc> SimSettings::Keys() const
{
    std::vector<KeyDoc> docs;
    DocumentKeys(docs, "card.LABEL", CardKeys);
    return docs;
}

// Checks what a single key cannot: offsets against the card's register count.
std::pair<int, std::string> SimSettings::Finish()
{
    uint64_t total = 0;
    for (std::size_t i = 0; i < Cards.size(); ++i) {
        const auto &card = Cards[i];
        const int line = m_Lines[i];
        total += static_cast<uint64_t>(card.Registers);
        if (total > MaxSimTotalRegisters)
            return {line, "the cards have more than " + std::to_string(MaxSimTotalRegisters) +
                              " registers together"};
        auto tooHigh = [&](int32_t offset) { return offset >= card.Registers; };
        if (card.Values.size() > static_cast<std::size_t>(card.Registers))
            return {line, "more values than registers"};
        for (auto offset : card.ReadOnly)
            if (tooHigh(offset))
                return {line, "read_only offset " + std::to_string(offset) + " beyond the registers"};
        for (auto [offset, error] : card.Failing)
            if (tooHigh(offset))
                return {line, "fail offset " + std::to_string(offset) + " beyond the registers"};
    }
    return {};
}

std::unique_ptr<Backend> MakeSimBackend(std::vector<SimCard> cards)
{
    return std::make_unique<SimBackend>(std::move(cards));
}

std::unique_ptr<Backend> MakeUnreachableSimBackend(std::vector<SimCard> cards, int error)
{
    return std::make_unique<SimBackend>(std::move(cards), SystemFileOps(), error);
}

SimStart MakeSharedSimBackend(std::vector<SimCard> cards, const std::string &statePath,
                              const StateOptions &options)
{
    auto opened = OpenStateFile(cards, statePath, options);
    if (opened.Error.Failed())
        return {nullptr, statePath + ": " + opened.Error.What, opened.Error.Errno, opened.Error.Place};
    return {std::make_unique<SimBackend>(std::move(cards), std::move(opened.File), statePath, options), {}};
}

std::unique_ptr<Settings> NewSimSettings()
{
    return std::make_unique<SimSettings>();
}

namespace {

// The library's own file in folder for a configuration's cards: named from
// the file's canonical path and the cards' layout, so that two files never
// share one, and a layout changed in the file starts a file of its own
// rather than meet the old one. Files of layouts left behind stay in the
// runtime folder, which is cleared at logout.
std::string ConfiguredStateFile(const std::string &folder, const std::string &file,
                                const std::vector<SimCard> &cards)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(file, error);
    if (error)
        canonical = std::filesystem::absolute(file, error).lexically_normal();
    const StateHeader layout = ExpectedHeader(cards);
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&](const void *data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            hash = (hash ^ static_cast<const uint8_t *>(data)[i]) * 1099511628211ULL;
    };
    const std::string path = canonical.string();
    mix(path.data(), path.size() + 1);
    mix(&layout.Cards, sizeof layout.Cards);
    mix(&layout.Registers, sizeof layout.Registers);
    mix(&layout.Layout, sizeof layout.Layout);
    std::string name = "config-";
    numbers::AppendHex(name, hash, 16, true);
    return (std::filesystem::path(folder) / (name + ".state")).string();
}

} // namespace

// Without a configuration file the built-in cards serve; a file's cards, even
// none, replace them. The built-in cards, and a file's cards without a state
// key, are shared through the library's own file in its folder; a state key
// names a file instead (relative: beside the configuration file), or none.
// Where the library's own file has no place, the cards are still there, each
// process with its own; where the file is there but cannot be had (locked,
// unreadable), their accesses fail: a write that other processes would not
// see is not a success.
std::unique_ptr<Backend> SimSettings::Make(const DriverSettings &driver) const
{
    const bool builtin = driver.File.empty();
    auto cards = builtin ? BuiltinSimCards() : Cards;
    for (auto &card : cards)
        if (!card.Map.empty())
            card.Map = driver.MapPathFromFile(card.Map);
    const bool own = builtin || driver.State.empty();
    std::string path;
    if (!own)
        path = driver.PathFromFile(driver.State);
    else if (driver.StateFolder.empty() || (!builtin && driver.PrivateState))
        return MakeSimBackend(std::move(cards));
    else
        path = builtin ? (std::filesystem::path(driver.StateFolder) / "builtin.state").string()
                       : ConfiguredStateFile(driver.StateFolder, driver.File, cards);
    const StateOptions options{.LockWait = std::chrono::milliseconds(driver.StateWait), .Own = own};
    auto shared = MakeSharedSimBackend(cards, path, options);
    if (shared.Value)
        return std::move(shared.Value);
    const std::string which = builtin ? "the built-in cards" : "the configured cards";
    if (own && shared.Place) {
        Diagnose(shared.Errno, "", shared.Error + "; " + which + " are this process's own");
        return MakeSimBackend(std::move(cards));
    }
    if (own) {
        Diagnose(shared.Errno, "", shared.Error + "; " + which + " cannot be reached");
        return MakeUnreachableSimBackend(std::move(cards), shared.Errno != 0 ? shared.Errno : EIO);
    }
    Diagnose(shared.Errno, "", shared.Error + "; no cards");
    return MakeNoCardsBackend();
}

} // namespace cardlnk
