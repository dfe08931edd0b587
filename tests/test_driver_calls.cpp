// The tool's calls into the driver library, against byte calls of this test's
// own (they take the place of the library's): what a failure's errno becomes.
#include "ops/driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// What the failing calls below set errno to; 0 leaves it as it was.
thread_local int SetErrno = 0; // NOLINT(*-avoid-non-const-global-variables): the calls' setting

} // namespace

extern "C" {

uint16_t RelInPortB(int32_t /*CardIndex*/, int32_t /*RegisterOffset*/)
{
    if (SetErrno != 0)
        errno = SetErrno;
    return PortErrorWord;
}

uint16_t RelOutPortB(int32_t /*CardIndex*/, int32_t /*RegisterOffset*/, uint32_t /*Value*/)
{
    if (SetErrno != 0)
        errno = SetErrno;
    return PortErrorWord;
}

} // extern "C"

namespace {

// A driver that fails without a cause shows 0, not what errno held before.
TEST(DriverCalls, AFailureWithoutErrnoIsZero)
{
    SetErrno = 0;
    errno = EIO;
    EXPECT_EQ(ops::WriteRegister(0, 1, 2).Error, 0);
    errno = EIO;
    EXPECT_EQ(ops::ReadRegister(0, 1).Error, 0);
}

// Each thread's failure is its own errno, whichever thread called first.
TEST(DriverCalls, EachThreadHasItsOwnErrno)
{
    SetErrno = ETIMEDOUT;
    EXPECT_EQ(ops::WriteRegister(0, 1, 2).Error, ETIMEDOUT);
    errno = EIO;
    int write = 0;
    int read = 0;
    std::thread other([&] {
        SetErrno = ENODEV;
        write = ops::WriteRegister(0, 1, 2).Error;
        read = ops::ReadRegister(0, 1).Error;
    });
    other.join();
    EXPECT_EQ(write, ENODEV);
    EXPECT_EQ(read, ENODEV);
    EXPECT_EQ(errno, EIO);
}

} // namespace
