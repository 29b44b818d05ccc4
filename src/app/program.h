#pragma once

#include <functional>
#include <string>

#include "app/passes.h"
#include "directory/directory_file.h"
#include "host/host.h"
#include "textio/console.h"
#include "textio/printer_channel.h"

namespace phonsort {

// The hosts a run is made over: the contract's services.
using Hosts = host::Services;

enum class Route { None, FileTrouble, PrinterTrouble };

// Thrown by the program end; nothing of the program runs after it.
struct ProgramEnded {};

// The whole run, from the start-up screen to the program end.
class Program {
public:
    explicit Program(const Hosts& hosts);

    // Runs until the program end. The exit status is always 0.
    void run();

    // Said on the error stream after the terminal has been given back, one line each: what
    // the file's open mended by itself (a stale journal removed), the reason behind a
    // message that ended the run, and a printed listing that could not be handed to the
    // spooler at the program end. Empty after a run that ended normally with nothing mended.
    const std::string& closing_notice() const { return closing_notice_; }
    // True when the run ended with a message or a failure report on the screen.
    bool ended_with_message() const { return reason_reported_ || !closing_notice_.empty(); }

private:
    [[noreturn]] void flow();
    void start_up_screen();
    SortMode menu();
    void file_phase(SortMode mode);
    void hardcopy_question();
    [[noreturn]] void finish();
    void arm_route(Route route) { armed_ = route; }
    // What a failure with this code leads to: the dispatch, or the end of a run asked to end.
    std::function<void()> failure_step(ErrorCode code);

    // Each of these ends the program: end_program throws ProgramEnded to run.
    [[noreturn]] void restore_screen_and_end();
    [[noreturn]] void end_program();
    // The program end's file and screen steps, for an end that cannot get memory.
    void end_without_memory();
    [[noreturn]] void dispatch(ErrorCode code);
    [[noreturn]] void file_trouble_route(ErrorCode code);
    [[noreturn]] void printer_trouble_route(ErrorCode code);
    [[noreturn]] void show_route_message(const char* message);
    [[noreturn]] void general_failure_report(ErrorCode code);
    [[noreturn]] void break_report();

    Hosts hosts_;
    Console console_;
    PrinterChannel printer_;
    DirectoryFile file_;
    EntryTable table_;
    EmptyTemplate empty_template_;

    Route armed_ = Route::None;
    bool route_running_ = false;
    // The number the general failure report prints after "in line ": each step of the run
    // sets its own before it starts, so that a failure names the step it arose in.
    int reported_line_ = 0;
    std::string failure_reason_;  // of the failure being dealt with
    bool reason_reported_ = false;  // a message or report about that failure was shown
    std::string closing_notice_;
    bool ending_ = false;  // the program end has begun
    bool out_of_memory_ = false;  // memory could not be had once already
};

// The text a failure's code is reported with, or "Unprintable error".
const char* error_message_text(ErrorCode code);

}
