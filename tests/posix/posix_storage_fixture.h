#pragma once

// What the POSIX storage's tests share: a scratch folder made the current one, the code a
// failure carries, and runs as an ordinary user or of a command.

#include "host/posix/posix_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include "scratch_folder.h"
#include "test_users.h"
#include "skip_reasons.h"
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include "directory/directory_file.h"
#include "directory/rollback_journal.h"

namespace phonsort::host::posix {

namespace fs = std::filesystem;

inline const std::string kFileName(DirectoryFile::kFileName);
inline const std::string kJournal(kJournalName);

using testing::ScratchFolder;

// Makes `folder` the current one for the test's length; PosixStorage works there.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~InFolder()
    {
        if (saved_ >= 0) {
            [[maybe_unused]] const int result = ::fchdir(saved_);
            ::close(saved_);
        }
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    int saved_;
};

using testing::read_file;
using testing::write_file;

// The code `operation` fails with, or 0.
inline int code_of(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const Failure& failure) {
        return static_cast<int>(failure.code());
    }
    return 0;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `operation` as an ordinary user: when the tests run as root, in a child process
// that has given up root, since root opens files whatever their permissions say.
inline int code_as_ordinary_user(const std::function<void()>& operation)
{
    if (::geteuid() != 0)
        return code_of(operation);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 100;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            code = code_of(operation);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Runs a command with its output thrown away; gives its exit status.
inline int run_command_status(const std::vector<std::string>& words)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class PosixStorageTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder / name; }

    ScratchFolder folder;
    InFolder here{folder.path()};
    PosixStorage storage;
    // The folder the names are in, held as the directory file's folder is.
    const int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ~PosixStorageTest() override { ::close(dir); }
};

}  // namespace phonsort::host::posix
