// A directory in any case is one directory: on a disk that keeps case, a BRIXEL.FON that
// came from a DOS disk or a Windows run as brixel.fon is sorted in place, its journal named
// after it and found in any case too; two names that differ only in capitals are refused.
// The real binary on the real file system, a run killed in its rewrite by strace.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "directory_fixture.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kFoundAs =
    "phonsort: BRIXEL.FON was found as brixel.fon, the same name in other capitals; that file was used.";

struct SortRun {
    int status = -1;
    Screen screen;
};

// A sort by name in `folder` that answers no listing, in a session of its own; with
// `killed_at`, killed by strace as it enters that write (the journal's is the first).
SortRun sort_run(const fs::path& folder, std::optional<int> killed_at = {})
{
    TmuxSession session;
    Launch launch;
    if (killed_at)
        launch.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                          "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(*killed_at)};
    launch.wrapper.insert(launch.wrapper.end(), {"env", "-C", folder.string()});
    SortRun run;
    if (!start_at_menu(session, launch))
        return run;
    session.send_text("n");
    if (!killed_at) {
        session.wait_until([](const Screen& s) { return s.shows(17, 12, kHardcopyQuestion) || s.shows(20, 12, kFileTrouble); });
        if (session.capture().shows(17, 12, kHardcopyQuestion))
            session.send_text("n");
    }
    run.status = session.wait_for_exit().value_or(-1);
    run.screen = session.capture();
    return run;
}

TEST(NameInAnyCase, BrixelFonInSmallLettersIsSortedInPlaceWithALineSayingSo)
{
    const testing::ScratchFolder scratch("phonsort-case");
    const fs::path folder = scratch.path();
    const Bytes original = make_sample(folder / "brixel.fon", {"--order", "reverse-name"});
    const SortRun run = sort_run(folder);
    EXPECT_EQ(run.status, 0) << run.screen.dump();
    EXPECT_EQ(read_bytes(folder / "brixel.fon"), expected_run(original, SortKey::WholeRecord).file);
    EXPECT_FALSE(fs::exists(folder / "BRIXEL.FON")) << "an empty BRIXEL.FON was made beside brixel.fon";
    EXPECT_FALSE(fs::exists(folder / "brixel.fon-journal"));
    EXPECT_NE(joined_rows(run.screen, 1).find(kFoundAs), std::string::npos) << run.screen.dump();
}

// The journal a run killed on brixel.fon leaves is brixel.fon-journal, byte for byte the
// journal a Windows run leaves there; the next run plays it back before it sorts (only
// from the old file does a sort give the sorted old file). Renamed
// to BRIXEL.FON meanwhile, the file still finds that journal, whose name now differs only
// in capitals.
TEST(NameInAnyCase, AJournalLeftBesideBrixelFonIsPlayedBackByTheNextRun)
{
    if (const std::string why = strace_unusable(); !why.empty())
        GTEST_SKIP() << why;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "the file renamed to BRIXEL.FON before the next run" : "the next run on brixel.fon");
        const testing::ScratchFolder scratch("phonsort-case");
        const fs::path folder = scratch.path();
        const Bytes original = make_sample(folder / "brixel.fon", {"--order", "reverse-name"});
        const SortRun killed = sort_run(folder, 101);
        ASSERT_EQ(killed.status, 128 + 9) << killed.screen.dump();
        ASSERT_TRUE(fs::exists(folder / "brixel.fon-journal"));
        ASSERT_FALSE(fs::exists(folder / "BRIXEL.FON-journal"));
        ASSERT_NE(read_bytes(folder / "brixel.fon"), original) << "the kill came before the rewrite";
        const fs::path sorted_file = folder / (renamed ? "BRIXEL.FON" : "brixel.fon");
        if (renamed)
            fs::rename(folder / "brixel.fon", sorted_file);
        const SortRun next = sort_run(folder);
        EXPECT_EQ(next.status, 0) << next.screen.dump();
        EXPECT_EQ(read_bytes(sorted_file), expected_run(original, SortKey::WholeRecord).file);
        EXPECT_FALSE(fs::exists(folder / "brixel.fon-journal"));
        const std::string said = joined_rows(next.screen, 1);
        EXPECT_NE(said.find(renamed ? "phonsort: BRIXEL.FON-journal was found as brixel.fon-journal" : kFoundAs),
                  std::string::npos)
            << next.screen.dump();
    }
}

TEST(NameInAnyCase, TwoNamesThatDifferOnlyInCapitalsAreRefusedAndNamed)
{
    const testing::ScratchFolder scratch("phonsort-case");
    const fs::path folder = scratch.path();
    const Bytes small = make_sample(folder / "brixel.fon", {"--seed", "3"});
    const Bytes mixed = make_sample(folder / "Brixel.Fon", {"--seed", "4"});
    const SortRun run = sort_run(folder);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.screen.shows(20, 12, kFileTrouble)) << run.screen.dump();
    EXPECT_NE(joined_rows(run.screen, 21).find("phonsort: BRIXEL.FON is not in its folder under that name, and 2 names "
                                               "there differ from it only in capitals: Brixel.Fon and brixel.fon"),
              std::string::npos)
        << run.screen.dump();
    EXPECT_EQ(read_bytes(folder / "brixel.fon"), small);
    EXPECT_EQ(read_bytes(folder / "Brixel.Fon"), mixed);
    EXPECT_FALSE(fs::exists(folder / "BRIXEL.FON"));
}

// A journal is found in any case, so the printer is never a file in a case of the
// journal's name: the next run would take the listing for a journal.
TEST(NameInAnyCase, NoPrinterFileIsMadeUnderTheJournalsNameInAnyCase)
{
    for (const char* printer : {"brixel.fon-journal", "Brixel.Fon-JOURNAL"}) {
        SCOPED_TRACE(printer);
        const testing::ScratchFolder scratch("phonsort-case");
        const fs::path folder = scratch.path();
        make_sample(folder / "BRIXEL.FON", {"--seed", "5", "--entries", "12", "--empty", "3"});
        TmuxSession session;
        Launch launch;
        launch.environment = {{"PHONSORT_LPT1", (folder / printer).string()}};
        launch.wrapper = {"env", "-C", folder.string()};
        ASSERT_TRUE(start_listing(session, launch));
        ASSERT_EQ(session.wait_for_exit().value_or(-1), 0);
        const Screen screen = session.capture();
        EXPECT_TRUE(screen.shows(20, 12, kPrinterTrouble)) << screen.dump();
        EXPECT_NE(joined_rows(screen, 21).find("is the journal of BRIXEL.FON, not a printer"), std::string::npos)
            << screen.dump();
        EXPECT_FALSE(fs::exists(folder / printer));
    }
}

// A name of exactly BRIXEL.FON is the directory, whatever else the folder holds.
TEST(NameInAnyCase, TheExactNameWinsOverTheOthers)
{
    const testing::ScratchFolder scratch("phonsort-case");
    const fs::path folder = scratch.path();
    const Bytes original = make_sample(folder / "BRIXEL.FON", {"--order", "reverse-name"});
    const Bytes other = make_sample(folder / "brixel.fon", {"--seed", "4"});
    const SortRun run = sort_run(folder);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_bytes(folder / "BRIXEL.FON"), expected_run(original, SortKey::WholeRecord).file);
    EXPECT_EQ(read_bytes(folder / "brixel.fon"), other);
    EXPECT_EQ(joined_rows(run.screen, 1).find("found as"), std::string::npos) << run.screen.dump();
}

}  // namespace
}  // namespace phonsort::e2e
