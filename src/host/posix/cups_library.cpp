/*
 * Loads the CUPS client library at run time and hands out a table of its functions, so the program
 * starts and runs on a system without it. The first call of cups_library() opens the file the
 * platform names, looks up the symbols in three groups and installs a password callback; later
 * calls return the same table, or the same nullptr. A load that fails may leave the loader's
 * reason in a string shared within this file, from which no_cups_library() makes its message. That
 * message is therefore meant for after cups_library() has returned nullptr.
 */
#include "host/posix/cups_library.h"

#include <dlfcn.h>

#include <optional>
#include <string_view>

#include "host/posix/platform.h"

namespace phonsort::host::posix {

namespace {

// The pointer type is deduced from the table's field, and dlsym() knows nothing of types: a field
// whose signature differs from the C function's still binds, and goes wrong only when called.
template <typename Function>
bool bind_symbol(void* library, const char* name, Function& function)
{
    void* address = ::dlsym(library, name);
    if (address == nullptr)
        return false;
    function = reinterpret_cast<Function>(address);
    return true;
}

// Why the library could not be loaded when it is there (a memory limit, a broken copy): the
// loader's own words. Empty when it is not installed.
std::string cups_load_failure;

// The && chain stops at the first name not found, leaving the later fields null, so a table is
// usable only when all three groups return true.
bool bind_destination_calls(void* library, CupsLibrary& cups)
{
    return bind_symbol(library, "cupsGetNamedDest", cups.get_named_dest) &&
           bind_symbol(library, "cupsFreeDests", cups.free_dests) &&
           bind_symbol(library, "cupsGetOption", cups.get_option) &&
           bind_symbol(library, "cupsCopyDestInfo", cups.copy_dest_info) &&
           bind_symbol(library, "cupsFreeDestInfo", cups.free_dest_info) &&
           bind_symbol(library, "cupsFindDestDefault", cups.find_dest_default) &&
           bind_symbol(library, "pwgMediaForPPD", cups.media_for_ppd_name) &&
           bind_symbol(library, "pwgMediaForLegacy", cups.media_for_legacy_name) &&
           bind_symbol(library, "cupsGetDestMediaByName", cups.media_by_name) &&
           bind_symbol(library, "cupsAddOption", cups.add_option) &&
           bind_symbol(library, "cupsFreeOptions", cups.free_options) &&
           bind_symbol(library, "cupsEncodeOptions2", cups.encode_options);
}

bool bind_connection_calls(void* library, CupsLibrary& cups)
{
    return bind_symbol(library, "cupsSetPasswordCB2", cups.set_password_callback) &&
           bind_symbol(library, "cupsServer", cups.server) && bind_symbol(library, "cupsSetServer", cups.set_server) &&
           bind_symbol(library, "ippPort", cups.ipp_port) && bind_symbol(library, "cupsEncryption", cups.encryption) &&
           bind_symbol(library, "cupsUser", cups.user) && bind_symbol(library, "httpConnect2", cups.connect) &&
           bind_symbol(library, "httpClose", cups.close_connection) &&
           bind_symbol(library, "httpSetTimeout", cups.set_timeout) &&
           bind_symbol(library, "httpGetFd", cups.connection_fd) &&
           bind_symbol(library, "httpAddrGetList", cups.address_list) &&
           bind_symbol(library, "httpAddrFreeList", cups.free_address_list) &&
           bind_symbol(library, "httpEncryption", cups.set_encryption) &&
           bind_symbol(library, "httpGetStatus", cups.http_status) &&
           bind_symbol(library, "httpStatus", cups.http_status_text);
}

bool bind_request_calls(void* library, CupsLibrary& cups)
{
    return bind_symbol(library, "cupsWriteRequestData", cups.write_request_data) &&
           bind_symbol(library, "cupsLastError", cups.last_error) &&
           bind_symbol(library, "cupsLastErrorString", cups.last_error_string) &&
           bind_symbol(library, "ippNewRequest", cups.new_request) &&
           bind_symbol(library, "ippAddString", cups.add_string) &&
           bind_symbol(library, "ippDelete", cups.delete_message) &&
           bind_symbol(library, "cupsSendRequest", cups.send_request) &&
           bind_symbol(library, "cupsGetResponse", cups.get_response) &&
           bind_symbol(library, "ippGetStatusCode", cups.status_code) &&
           bind_symbol(library, "ippErrorString", cups.ipp_status_name) &&
           bind_symbol(library, "ippFindAttribute", cups.find_attribute) &&
           bind_symbol(library, "ippGetString", cups.attribute_text);
}

std::optional<CupsLibrary> load_cups()
{
    const char* file = platform::library_file(platform::Library::Cups);
    if (file == nullptr)
        return std::nullopt;
    // Kept loaded for the rest of the run: the library keeps per-thread state.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror() hands over the last error and clears it, so it is asked once and its text
        // copied before another loader call can replace it.
        const char* why = ::dlerror();
        // A reason such as "cannot open shared object file: No such file or directory" is not
        // kept; the string stays empty, which no_cups_library() words as "is not installed".
        if (why != nullptr && std::string_view(why).find("No such file") == std::string_view::npos)
            cups_load_failure = why;
        return std::nullopt;
    }
    CupsLibrary cups{};
    // One missing symbol gives up the whole library, so callers need not test single pointers for
    // null.
    if (!bind_destination_calls(library, cups) || !bind_connection_calls(library, cups) ||
        !bind_request_calls(library, cups)) {
        ::dlclose(library);
        return std::nullopt;
    }
    // A spooler asking for a password must not prompt on the terminal the screen is drawn on.
    cups.set_password_callback([](const char*, HttpConnection*, const char*, const char*, void*) -> const char* {
        // A null password tells CUPS to give up authenticating, so the request fails instead of
        // waiting for an answer.
        return nullptr;
    }, nullptr);
    return cups;
}

}

const CupsLibrary* cups_library()
{
    // Initialised once, even with several threads calling; a failed load is remembered too and not
    // tried again.
    static const std::optional<CupsLibrary> library = load_cups();
    // Points into the static, so it stays valid between calls and is not the caller's to free.
    return library ? &*library : nullptr;
}

std::string no_cups_library()
{
    const char* file = platform::library_file(platform::Library::Cups);
    if (file == nullptr)
        return "this system has no CUPS client library";
    const std::string library = std::string("the CUPS client library (") + file + ") ";
    return library + (cups_load_failure.empty() ? "is not installed" : "cannot be loaded (" + cups_load_failure + ")");
}

}
