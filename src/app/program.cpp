/*
 * Drives one run of the sorter from the start-up screen to its exit, and turns failures, breaks
 * and requests to end into a controlled finish. The loop in run holds the next step as a function
 * object; an exception out of that step picks the following one, until end_program throws
 * ProgramEnded or memory runs out during the end. The normal path is flow: menu, file passes,
 * printing question, listing, finish. Two members steer failures, armed_ by picking the route and
 * reported_line_ by giving the number a general report prints, so both have to be set before the
 * step they cover.
 */
#include "app/program.h"

#include <chrono>
#include <functional>
#include <new>
#include <string>

#include "app/finish_pacing.h"
#include "app/listing.h"
#include "app/printable_text.h"
#include "app/screen_layout.h"
#include "textio/print_list.h"

namespace phonsort {

namespace {

constexpr const char* kFileMessage = "Trouble with BRIXEL.FON file.  Fix and rerun.";
constexpr const char* kPrinterMessage = "TURN YOUR PRINTER ON PLEASE!!!!";

// IllegalFunctionCall belongs here because bad contents raise it too: build_phone_key does so for
// a telephone length over the field's width.
bool is_file_code(ErrorCode code)
{
    switch (code) {
    case ErrorCode::IllegalFunctionCall:
    case ErrorCode::FileNotFound:
    case ErrorCode::InputPastEnd:
    case ErrorCode::DiskWriteProtect:
    case ErrorCode::DiskNotReady:
    case ErrorCode::DiskMediaError:
    case ErrorCode::PathFileAccessError:
    case ErrorCode::PathNotFound:
        return true;
    default:
        return false;
    }
}

bool is_printer_code(ErrorCode code)
{
    return code == ErrorCode::DeviceTimeout || code == ErrorCode::DeviceFault || code == ErrorCode::OutOfPaper;
}

// Storage failures that would otherwise end the run without a word.
bool is_other_storage_code(ErrorCode code)
{
    return code == ErrorCode::DiskFull || code == ErrorCode::TooManyFiles || code == ErrorCode::BadFileMode ||
           code == ErrorCode::BadRecordNumber;
}

}

const char* error_message_text(ErrorCode code)
{
    switch (code) {
    case ErrorCode::IllegalFunctionCall: return "Illegal function call";
    case ErrorCode::DeviceTimeout: return "Device Timeout";
    case ErrorCode::DeviceFault: return "Device Fault";
    case ErrorCode::OutOfPaper: return "Out of Paper";
    case ErrorCode::FileNotFound: return "File not found";
    case ErrorCode::BadFileMode: return "Bad file mode";
    case ErrorCode::DiskFull: return "Disk full";
    case ErrorCode::InputPastEnd: return "Input past end";
    case ErrorCode::BadRecordNumber: return "Bad record number";
    case ErrorCode::TooManyFiles: return "Too many files";
    case ErrorCode::DeviceUnavailable: return "Device Unavailable";
    case ErrorCode::DiskWriteProtect: return "Disk Write Protect";
    case ErrorCode::DiskNotReady: return "Disk not Ready";
    case ErrorCode::DiskMediaError: return "Disk Media Error";
    default: return "Unprintable error";
    }
}

Program::Program(const Hosts& hosts)
    : hosts_(hosts),
      console_(hosts.display, hosts.keys, hosts.tone, hosts.clock),
      printer_(hosts.printer_port),
      file_(hosts.storage)
{
}

void Program::run()
{
    console_.start();
    printer_.init_printer_channel();

    // Each failure, break or termination hands the run to the next step that deals with
    // it; every one of them ends in the program end.
    std::function<void()> next = [this] { flow(); };
    // A handler replaces next only after the call has unwound, so the function object is not
    // overwritten while it runs. A failure in write_back, for instance, takes two rounds: flow
    // throws, then dispatch runs and leaves through ProgramEnded.
    for (;;) {
        try {
            next();
            return;
        } catch (const ProgramEnded&) {
            return;
        } catch (const BreakRequest&) {
            next = [this] { break_report(); };
        } catch (const TerminationRequest&) {
            next = [this] { end_program(); };
        } catch (const Failure& failure) {
            // Dispatched, unless the run was asked to end (a printer write cut short by
            // that request): then the program just ends (failure_step). What the program
            // end's own steps fail at never comes here: end_program and
            // PrinterChannel::close keep it.
            failure_reason_ = failure.reason();
            next = failure_step(failure.code());
        } catch (const std::bad_alloc&) {
            // Memory that cannot be had is a failure like the others, reported once: met
            // again while it is reported, the program ends; met again while the program
            // ends, only what keeps the file and the terminal whole is done.
            if (ending_) {
                // Running end_program again would build the notices and ask for memory once more.
                // This shorter end throws no ProgramEnded, hence the return after it.
                end_without_memory();
                return;
            }
            if (out_of_memory_) {
                next = [this] { end_program(); };
                continue;
            }
            out_of_memory_ = true;
            failure_reason_ = kNotEnoughMemory;
            next = failure_step(ErrorCode::OutOfMemory);
        }
    }
}

// The code is captured by value because the step runs after the handler is left, when the Failure
// it came from is gone.
std::function<void()> Program::failure_step(ErrorCode code)
{
    if (hosts_.keys.termination_requested())
        return [this] { end_program(); };
    return [this, code] { dispatch(code); };
}

void Program::flow()
{
    start_up_screen();
    const SortMode mode = menu();
    file_phase(mode);
    hardcopy_question();
    // One number covers the whole listing. The route is armed through the callback, when
    // print_listing calls it; until then FileTrouble from file_phase still holds.
    reported_line_ = 19;
    print_listing(file_, console_, printer_, hosts_.clock, [this] { arm_route(Route::PrinterTrouble); });
    finish();
}

void Program::start_up_screen()
{
    reported_line_ = 1;
    console_.set_key_line(KeyLine::Off);
    console_.set_colors(15, 1, 0);
    console_.clear_screen();
    reported_line_ = 4;
    move_to_column(console_, kTitleColumn);
    print_text(console_, "PHONSORT  version 3.0    12/07/84    a modern-host edition for BRIXEL");
    console_.end_line();
    reported_line_ = 5;
    // The one line here that sets its row; the others move only the column and take the row the
    // line end before them left.
    move_cursor_to(console_, kIntroduction);
    print_text(console_, "A program to sort and print BRIXEL telephone directories.");
    console_.end_line();
    reported_line_ = 6;
    move_to_column(console_, kTextColumn);
    print_text(console_, "Note:  Prefix file not printed to preserve long distance");
    console_.end_line();
    reported_line_ = 7;
    move_to_column(console_, kTextColumn);
    print_text(console_, "access security.");
    console_.end_line();
}

SortMode Program::menu()
{
    // The key is compared as a whole string, so an empty or longer one matches nothing and the
    // prompt is shown again. Choosing E does not come back from restore_screen_and_end.
    for (;;) {
        reported_line_ = 8;
        move_cursor_to(console_, kMenuPrompt);
        print_text(console_, "SELECT:    Sort by  N(ame)  or  by T(elephone number)  or  E(xit to DOS) ? ");
        reported_line_ = 9;
        const host::KeyString key = console_.wait_key();
        reported_line_ = 10;
        print_text(console_, key);
        console_.end_line();
        reported_line_ = 11;
        if (key == "n" || key == "N")
            return SortMode::ByName;
        if (key == "t" || key == "T")
            return SortMode::ByTelephone;
        if (key == "E" || key == "e")
            restore_screen_and_end();
    }
}

void Program::file_phase(SortMode mode)
{
    reported_line_ = 12;
    // Armed before the load so that its first failure is already routed. Nothing disarms it
    // afterwards, so it also covers the printing question.
    arm_route(Route::FileTrouble);
    reported_line_ = 13;
    load_and_compact(file_, console_, mode, table_, empty_template_);
    reported_line_ = 14;
    sort_entries(table_, mode, console_);
    reported_line_ = 15;
    write_back(file_, console_, table_, empty_template_);
}

void Program::hardcopy_question()
{
    reported_line_ = 16;
    console_.beep();
    reported_line_ = 17;
    move_cursor_to(console_, kHardcopyQuestion);
    print_text(console_, "Do you want hardcopy output ? ");
    console_.end_line();
    reported_line_ = 18;
    const host::KeyString key = console_.wait_key();
    // Any key but Y ends the run here; the sorted directory has already been written back.
    if (key != "Y" && key != "y")
        restore_screen_and_end();
}

void Program::finish()
{
    reported_line_ = 20;
    console_.beep();
    reported_line_ = 21;
    for (int i = 0; i < kFinishRepeats; ++i) {
        move_cursor_to(console_, kClosingLine);
        print_text(console_, "Finished");
        console_.end_line();
        if (i == 0)
            console_.present(host::Presentation::Now);
        // Counting from i + 1 puts the sleep after each full group of repeats, not before the
        // first.
        if ((i + 1) % kFinishRepeatsPerSleep == 0)
            hosts_.clock.sleep_for(kFinishSleep);
    }
    restore_screen_and_end();
}

void Program::restore_screen_and_end()
{
    reported_line_ = 22;
    console_.set_colors(7, 0, 0);
    console_.clear_screen();
    end_program();
}

void Program::end_program()
{
    ending_ = true;
    // Has to precede the line end below: a line end is where a request to end is seen, and it
    // would interrupt the end itself.
    console_.ignore_termination();
    console_.end_line();
    try {
        // A rewrite still under its journal is undone here: close_all puts the saved bytes back
        // before closing, and if that fails the journal stays for the next open.
        file_.close_all();
    } catch (const Failure&) {
        // The run is ending; a close that failed is not tried again.
    }
    console_.end();
    // Starts from empty so that a second pass through the end repeats no line. The first entry
    // gets the bare prefix and later ones a newline before it, so notice A and reason B give two
    // lines, "phonsort: A" and "phonsort: B".
    closing_notice_.clear();
    for (const std::string& notice : file_.notices())
        closing_notice_ += (closing_notice_.empty() ? "phonsort: " : "\nphonsort: ") + printable_text(notice);
    // A failure met while the run was asked to end leaves a reason but no message on the screen;
    // the flag keeps that reason out of the notice.
    if (reason_reported_ && !failure_reason_.empty())
        closing_notice_ += (closing_notice_.empty() ? "phonsort: " : "\nphonsort: ") + printable_text(failure_reason_);
    if (printer_.close() != 0) {
        if (!closing_notice_.empty())
            closing_notice_ += '\n';
        closing_notice_ += "phonsort: the printed listing could not be handed to the print spooler.";
        if (const std::string why = printer_.trouble_reason(); !why.empty())
            closing_notice_ += "\nphonsort: " + printable_text(why);
    }
    throw ProgramEnded{};
}

// Each step has its own try, so a close that fails still lets the terminal be given back. The
// assignment at the end replaces whatever part of a notice end_program had built.
void Program::end_without_memory()
{
    try {
        file_.close_all();
    } catch (const Failure&) {
    } catch (const std::bad_alloc&) {
    }
    try {
        console_.end();
    } catch (const Failure&) {
    } catch (const std::bad_alloc&) {
        // The host gives the terminal back when it is destroyed.
    }
    closing_notice_ = std::string("phonsort: ") + kNotEnoughMemory;
}

void Program::dispatch(ErrorCode code)
{
    // A failure inside a running route must not start that route again, so it goes to the general
    // report, as does one met before any route is armed.
    if (route_running_ || armed_ == Route::None)
        general_failure_report(code);
    route_running_ = true;
    if (armed_ == Route::FileTrouble)
        file_trouble_route(code);
    else
        printer_trouble_route(code);
}

void Program::show_route_message(const char* message)
{
    reason_reported_ = true;
    console_.beep();
    move_cursor_to(console_, kClosingLine);
    print_text(console_, message);
    console_.end_line();
    // Cleared before the close, so a failure there is dispatched afresh. That cannot go round
    // forever: close_all drops its handle before closing, and the next call finds nothing to do.
    route_running_ = false;
    file_.close_all();
    end_program();
}

void Program::file_trouble_route(ErrorCode code)
{
    file_.close_all();
    if (is_file_code(code))
        show_route_message(kFileMessage);
    // Codes that are not plainly the file's fall through to the shared tests. DiskFull, for
    // example, fails is_file_code, passes is_other_storage_code there and still gets the file
    // message.
    printer_trouble_route(code);
}

void Program::printer_trouble_route(ErrorCode code)
{
    if (is_printer_code(code) || code == ErrorCode::DeviceUnavailable)
        show_route_message(kPrinterMessage);
    // No failure ends the run silently: storage trouble gets the file message, anything
    // else the general report.
    if (is_file_code(code) || is_other_storage_code(code))
        show_route_message(kFileMessage);
    file_.close_all();
    route_running_ = false;
    general_failure_report(code);
}

void Program::general_failure_report(ErrorCode code)
{
    reason_reported_ = true;
    // A failure without a reason of its own is at least named on the error stream.
    if (failure_reason_.empty())
        failure_reason_ = std::string(error_message_text(code)) + " (error " + std::to_string(static_cast<int>(code)) +
                          ") in line " + std::to_string(reported_line_);
    console_.end_line();
    print_text(console_, std::string(error_message_text(code)) + " in line " + std::to_string(reported_line_));
    console_.end_line();
    end_program();
}

void Program::break_report()
{
    console_.end_line();
    print_text(console_, "*Break*");
    // A report as the messages are: a window of the program's own waits for it to be read.
    reason_reported_ = true;
    end_program();
}

}
