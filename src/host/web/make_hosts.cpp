// The browser page's composition: the page's screen and keys, its sound and clock, a
// printer that keeps the listing and the files in the page's memory.

#include "host/make_hosts.h"

#include <cstdio>

#include "host/command_line_conventions.h"

#include "host/web/page.h"

namespace phonsort::host {

namespace {

class WebHostSet final : public HostSet {
public:
    WebHostSet() : printer_(web::page_state().listing)
    {
        web::page_state().listing.clear();
        web::page_state().keys.clear();
        web::page_state().break_requested = false;
    }

    Services services() override { return {screen_, screen_, tone_, clock_, printer_, web::page_state().storage}; }

private:
    web::PageScreen screen_;
    web::PageTone tone_;
    web::PageClock clock_;
    web::ListingPrinter printer_;
};

}

std::unique_ptr<HostSet> make_hosts(const GuardedFiles& guarded)
{
    // The listing never reaches a file here, so the printer guards nothing; the journal
    // rule tells the storage which journal a file put in from outside leaves stale.
    web::page_state().storage.set_journal_rule(guarded.journal_of);
    return std::make_unique<WebHostSet>();
}

// The page has no command line; the help is never asked for there.
CommandLineConventions command_line_conventions()
{
    return {.help_alias = {}, .screen = "page", .manual = "doc/web.md, beside the README"};
}

// The reason lines go to the browser's console, where a developer looks for them.
void say_closing_notice(const std::string& notice, bool /*ended_with_message*/)
{
    if (!notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
}

}
