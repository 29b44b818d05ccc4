// The storage's seam of system calls: interrupted, short, failing and empty answers in
// place of the real calls, each handled once, and close and fsync never tried again.

#include "host/posix/posix_storage.h"
#include "posix_storage_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace phonsort::host::posix {
namespace {

// Scripted system calls for the seam: each call takes the next answer from its script, and
// an empty script does the real call.
struct Script {
    std::vector<std::pair<ssize_t, int>> pwrite;  // result, errno
    std::vector<std::pair<ssize_t, int>> pread;
    std::vector<std::pair<int, int>> close;
    std::vector<std::pair<int, int>> fsync;
    std::vector<std::size_t> pwrite_sizes;
    int closes = 0;
    int fsyncs = 0;
};
Script script;

template <typename Result>
bool scripted(std::vector<std::pair<Result, int>>& answers, Result& result)
{
    if (answers.empty())
        return false;
    result = answers.front().first;
    errno = answers.front().second;
    answers.erase(answers.begin());
    return true;
}

const SystemCalls kScripted{
    [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
        ssize_t result;
        if (scripted(script.pread, result))
            return result > 0 ? ::pread(fd, buffer, std::min<size_t>(count, static_cast<size_t>(result)), offset) : result;
        return ::pread(fd, buffer, count, offset);
    },
    [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
        script.pwrite_sizes.push_back(count);
        ssize_t result;
        if (scripted(script.pwrite, result))
            return result > 0 ? ::pwrite(fd, buffer, std::min<size_t>(count, static_cast<size_t>(result)), offset) : result;
        return ::pwrite(fd, buffer, count, offset);
    },
    ::ftruncate,
    [](int fd) {
        ++script.fsyncs;
        int result;
        if (scripted(script.fsync, result))
            return result;
        return ::fsync(fd);
    },
    ::flock,
    [](int fd) {
        ++script.closes;
        int result;
        if (scripted(script.close, result)) {
            ::close(fd);
            return result;
        }
        return ::close(fd);
    },
};

class SystemCallSeam : public PosixStorageTest {
protected:
    void SetUp() override { script = {}; }
    PosixStorage seam{kScripted};
};

TEST_F(SystemCallSeam, InterruptedAndShortTransfersAreCarriedOnToTheEnd)
{
    const Storage::Handle file = seam.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    const std::string text(100, 'x');
    // Interrupted before anything moved, then 30 bytes, interrupted again, then the rest.
    script.pwrite = {{-1, EINTR}, {30, 0}, {-1, EINTR}};
    seam.write_at(file, 0, bytes_of(text));
    EXPECT_EQ(script.pwrite_sizes, (std::vector<std::size_t>{100, 100, 70, 70}));
    EXPECT_EQ(read_file(path(kFileName)), text);

    script.pread = {{-1, EINTR}, {10, 0}};
    std::vector<std::uint8_t> buffer(100);
    EXPECT_EQ(seam.read_at(file, 0, buffer), 100u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), text);
    seam.close(file);
}

TEST_F(SystemCallSeam, AWriteThatTakesNothingIsAFullDisk)
{
    const Storage::Handle file = seam.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    script.pwrite = {{0, 0}};
    try {
        seam.write_at(file, 0, bytes_of("abc"));
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), ErrorCode::DiskFull);
        EXPECT_EQ(failure.reason(), "No space left on device");
    }
    seam.close(file);
}

TEST_F(SystemCallSeam, CloseAndFlushAreNeverRetried)
{
    Storage::Handle file = seam.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    // An interrupted close has closed the descriptor all the same: no second close.
    script.close = {{-1, EINTR}};
    EXPECT_NO_THROW(seam.close(file));
    EXPECT_EQ(script.closes, 1);

    file = seam.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    script.close = {{-1, EIO}};
    EXPECT_EQ(code_of([&] { seam.close(file); }), 72);
    EXPECT_EQ(script.closes, 2);

    file = seam.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    script.fsync = {{-1, EINTR}};
    EXPECT_EQ(code_of([&] { seam.flush(file); }), 72);
    script.fsync = {{-1, EIO}};
    EXPECT_EQ(code_of([&] { seam.flush(file); }), 72);
    EXPECT_EQ(script.fsyncs, 2);
    seam.close(file);
}

}  // namespace
}  // namespace phonsort::host::posix
