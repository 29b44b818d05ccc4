#pragma once

// What the console's control handler tells the rest of the host: the break key, a request
// to end (the window closed, logoff, shutdown), and an event that wakes whoever waits.

#include <windows.h>

namespace phonsort::host::windows {

// Installs the control handler once; safe to call again.
void install_control_handler();

// The event set whenever a break or an end request arrives (manual reset by the waiter).
HANDLE control_wake_event();
// Tests and clears the break request.
bool take_break_request();
// Looks at the break request without clearing it.
bool break_requested();
void request_break();
bool termination_requested();
void request_termination();
// Forgets a request to end: tests that make one go on running.
void withdraw_termination_request();
// Tells a control handler that waits for the program's end that it has ended: a closed
// console window gives the program a few seconds before Windows ends the process.
void program_has_ended();

// The tone's hook: called from the control handler on a break, on the handler's thread.
void set_break_silencer(void (*silence)());

}
