// The first printer port named by a path in a shared sticky folder (as /tmp): the kernel's
// guards on such folders kept, whatever the system is set to.

#include "directory/guarded_directory.h"
#include "host/posix/printer_ports.h"
#include "host/posix/signals.h"
#include "scratch_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel_code.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace phonsort::host::posix {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::ScratchFolder;
using testing::channel_code;

// A listing sent to a name in a shared sticky folder (as /tmp) goes where the kernel's
// guards on such folders would let it, whatever the system is set to: through a link only
// when the link is the running user's or the folder owner's, and into an existing file or
// FIFO only when that is the running user's or the folder owner's. Every link on the way
// counts, the link to a folder and the second link of a chain too. Another owner's links
// and files need root to be made; as another user only the cases that must work are run.
TEST(DevicePortTest, LinksAndFilesOfOthersInSharedStickyFoldersAreNotFollowed)
{
    const bool root = ::geteuid() == 0;
    constexpr uid_t kOther = 2002;  // no user of the database: its reason says "user 2002"
    const uid_t me = ::geteuid();
    const ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    // The victim: a file of the running user's in a folder of its own.
    const fs::path own = scratch / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    const fs::path victim = own / "victim.rc";
    std::ofstream(victim) << "kept\n";
    ::chmod(victim.c_str(), 0600);
    // Folders: shared sticky ones of the running user's and of the other's, and a plain
    // world-writable one.
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        const fs::path path = scratch / name;
        fs::create_directory(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        if (owner != me) {
            EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return path;
    };
    auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_symlink(target, at);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return at;
    };
    auto file = [](const fs::path& at, uid_t owner) {
        std::ofstream(at) << "kept\n";
        ::chmod(at.c_str(), 0666);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::chown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return at;
    };
    const fs::path shared = folder("shared", 01777, me);
    const fs::path plain = folder("plain", 0777, me);
    const fs::path others_shared = root ? folder("others-shared", 01777, kOther) : fs::path();

    struct Case {
        std::string name;
        bool needs_root;
        std::function<fs::path()> make;  // the PHONSORT_LPT1 value
        fs::path written;                // the file that must hold the byte, or empty
        std::string reason;              // part of the reason of a refusal
    };
    const std::string others_link = "is user 2002's, in a sticky folder anyone may write to";
    const std::string others_file = "is a file of user 2002 in a sticky folder anyone may write to";
    const std::vector<Case> cases = {
        {"another's link in a shared folder", true,
         [&] { return link(victim, shared / "LISTING.PRN", kOther); }, {}, "the link " + (shared / "LISTING.PRN").string() + " " + others_link},
        {"another's link to a folder on the way", true,
         [&] { return link(own, shared / "dir", kOther) / "victim.rc"; }, {}, others_link},
        {"the second link of a chain", true,
         [&] {
             link(victim, shared / "second", kOther);
             return link(shared / "second", plain / "first", me);
         }, {}, others_link},
        {"a relative link to another's link", true,
         [&] {
             link(victim, shared / "hop", kOther);
             return link("../shared/hop", plain / "relative", me);
         }, {}, others_link},
        {"the running user's own link", false, [&] { return link(victim, shared / "mine", me); }, victim, {}},
        {"another's link in a folder that is not sticky", true,
         [&] { return link(victim, plain / "theirs", kOther); }, victim, {}},
        {"a link of the shared folder's owner", true,
         [&] { return link(victim, others_shared / "owners", kOther); }, victim, {}},
        {"another's file in a shared folder", true,
         [&] { return file(shared / "theirs.prn", kOther); }, {}, others_file},
        {"another's file in a folder that is not sticky", true,
         [&] { return file(plain / "theirs.prn", kOther); }, plain / "theirs.prn", {}},
        {"a file of the shared folder's owner", true,
         [&] { return file(others_shared / "owners.prn", kOther); }, others_shared / "owners.prn", {}},
        {"the running user's own file in a shared folder", false,
         [&] { return file(shared / "mine.prn", me); }, shared / "mine.prn", {}},
        {"a new file in a shared folder", false, [&] { return shared / "new.prn"; }, shared / "new.prn", {}},
        {"another's FIFO in a shared folder", true,
         [&] {
             const fs::path fifo = shared / "theirs.fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
             EXPECT_EQ(::chown(fifo.c_str(), kOther, static_cast<gid_t>(-1)), 0);
             return fifo;
         }, {}, "is a file of user 2002 in a sticky folder"},
        // Anyone can give any file a second name there where the kernel does not guard
        // hard links: the running user's own file too.
        {"a second name of the running user's file in a shared folder", false,
         [&] {
             fs::create_hard_link(victim, shared / "hard.prn");
             return shared / "hard.prn";
         }, {}, "is a file of 2 names in a sticky folder anyone may write to"},
        {"a dangling link is not made into a file", false,
         [&] { return link(own / "missing.prn", shared / "dangling", me); }, {}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;
        const fs::path printer = c.make();
        const auto port = make_first_printer_port(printer.c_str());
        const std::uint8_t status = port->print_byte('A');
        EXPECT_EQ(port->close(), 0);
        if (!c.written.empty()) {
            EXPECT_EQ(status, kPrinterReady) << port->trouble_reason();
            EXPECT_EQ(read_file(c.written), c.written == shared / "new.prn" ? "A" : "kept\nA");
            if (c.written == victim)
                std::ofstream(victim) << "kept\n";
            continue;
        }
        EXPECT_NE(channel_code(status), 0);
        EXPECT_NE(port->trouble_reason().find(c.reason), std::string::npos) << port->trouble_reason();
        EXPECT_EQ(port->trouble_reason().rfind("printer " + printer.string() + ": ", 0), 0u) << port->trouble_reason();
        EXPECT_EQ(read_file(victim), "kept\n");
    }
    EXPECT_FALSE(fs::exists(own / "missing.prn"));
}

}
}
