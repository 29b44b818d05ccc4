// The tests' scratch folder: its own, gone at the end whatever a test did to it, and nothing
// outside it touched on the way (the tests run as root too).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "scratch_folder.h"

namespace phonsort::testing {
namespace {

namespace fs = std::filesystem;

// Both folders get the same prefix on purpose: the names can then differ only by the characters
// that mkdtemp puts in place of XXXXXX.
TEST(ScratchFolderTest, IsAFreshEmptyFolderOfItsOwn)
{
    const ScratchFolder first("phonsort-scratch");
    const ScratchFolder second("phonsort-scratch");
    EXPECT_NE(first.path(), second.path());
    // The list holds addresses because a list of folders would need copies, and ScratchFolder's
    // copy constructor is deleted.
    for (const ScratchFolder* folder : {&first, &second}) {
        ASSERT_TRUE(fs::is_directory(folder->path()));
        EXPECT_TRUE(fs::is_empty(folder->path()));
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the path begins with the temporary directory.
        EXPECT_EQ(folder->path().rfind(fs::temp_directory_path().string(), 0), 0u) << folder->path();
    }
}

TEST(ScratchFolderTest, IsRemovedWithFoldersAndFilesWhoseRightsWereTakenAway)
{
    // Declared outside the block so that the path outlives the folder it names.
    std::string where;
    {
        const ScratchFolder folder;
        where = folder.path();
        fs::create_directories(folder / "locked/deeper");
        write_file(folder / "locked/deeper/file", "x");
        write_file(folder / "locked/read-only", "y");
        // Rights go from the inside out: once "locked" has lost its search right, an ordinary user
        // can no longer reach the names below it, and these throwing calls would fail.
        fs::permissions(folder / "locked/read-only", fs::perms::owner_read, fs::perm_options::replace);
        fs::permissions(folder / "locked/deeper", fs::perms::none, fs::perm_options::replace);
        fs::permissions(folder / "locked", fs::perms::owner_read, fs::perm_options::replace);
        fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    }
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(where, ignored)) << where;
}

// A hard link is the same file under another name, and changing rights through a symbolic link
// changes its target. A destructor that loosened rights on everything it met would therefore alter
// the files in the outer folder, which lives on past the inner one.
TEST(ScratchFolderTest, LeavesWhatItsLinksNameAsItWas)
{
    const ScratchFolder outside;
    const std::string kept = outside / "kept";
    write_file(kept, "precious");
    fs::create_directory(outside / "kept-folder");
    write_file(outside / "kept-folder/inside", "also precious");
    fs::permissions(kept, fs::perms::owner_read, fs::perm_options::replace);
    fs::permissions(outside / "kept-folder", fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    // The rights are read back after being set, so the later comparison is with what the file
    // system really stored.
    const fs::perms file_rights = fs::status(kept).permissions();
    const fs::perms folder_rights = fs::status(outside / "kept-folder").permissions();
    // If the file were still writable here, a destructor that wrongly added the write right would
    // change nothing and go unnoticed.
    ASSERT_EQ(file_rights & fs::perms::owner_write, fs::perms::none);
    std::string inner;
    {
        const ScratchFolder folder;
        inner = folder.path();
        fs::create_hard_link(kept, folder / "hard-link");
        std::error_code no_links_here;  // a Windows without the right to make links
        fs::create_symlink(kept, folder / "soft-link", no_links_here);
        fs::create_directory_symlink(outside / "kept-folder", folder / "folder-link", no_links_here);
    }
    // The inner folder's destructor has run by now, so these checks see what it left.
    EXPECT_EQ(read_file(kept), "precious");
    EXPECT_EQ(read_file(outside / "kept-folder/inside"), "also precious");
    EXPECT_EQ(fs::status(kept).permissions(), file_rights);
    EXPECT_EQ(fs::status(outside / "kept-folder").permissions(), folder_rights);
    // Windows does not remove a read-only file by one of its names: what is left goes now.
    std::error_code ignored;
    fs::permissions(kept, fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove_all(inner, ignored);
}

}
}
