#pragma once

// The print spooler is asked by a child process, the program itself started again as its
// helper, which the program waits for with the step's deadline and its signals and kills
// when either comes: whatever the spooler, the network or the library does, the wait ends.
//
//   PROGRAM --spooler-helper lookup DESTINATION     looks at the destination ("" for the
//                                                   default one, "NAME" or "NAME/INSTANCE")
//   PROGRAM --spooler-helper job                    hands a job over: its header on standard
//                                                   input ("uri U", "resource R", "option
//                                                   NAME=VALUE", "printable H" lines, an
//                                                   empty line), then the document
//
// The helper answers on standard output with lines "KEY VALUE" (no line break in a value):
// "server" first, a "step" before each step it takes, and its answer ("status", "reason",
// the destination's "name", "instance", "uri", "resource", the "option"s a job takes and
// the page's "printable" height), closed by "end".

#include <optional>
#include <string_view>

namespace phonsort::host::posix {

inline constexpr std::string_view kSpoolerHelperMode = "--spooler-helper";
inline constexpr std::string_view kLookupStep = "lookup";
inline constexpr std::string_view kJobStep = "job";

// The steps of a conversation with the spooler, as the "step" records name them.
inline constexpr std::string_view kFindingName = "resolve";
inline constexpr std::string_view kConnecting = "connect";
inline constexpr std::string_view kSecuring = "secure";
inline constexpr std::string_view kRequesting = "request";
inline constexpr std::string_view kConnectingAgain = "reconnect";  // the library's own, after some answers

// The helper's work when the arguments ask for it, or nothing.
std::optional<int> serve_as_spooler_helper(int argc, char** argv);

}
