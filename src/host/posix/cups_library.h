#pragma once

// The few parts of the CUPS client library that printing needs, loaded at the first use
// (the system names the library's file: see host/posix/platform.h).

#include <cstddef>
#include <string>

namespace phonsort::host::posix {

struct CupsOption {
    char* name;
    char* value;
};
struct CupsDest {
    char* name;
    char* instance;
    int is_default;
    int num_options;
    CupsOption* options;
};
struct HttpConnection;
struct IppMessage;
struct HttpAddresses;
struct CupsDestInfo;
// A paper size as the spooler gives it: hundredths of a millimetre.
struct CupsSize {
    char media[128];
    int width;
    int length;
    int bottom;
    int left;
    int right;
    int top;
};
using PasswordCallback = const char* (*)(const char* prompt, HttpConnection* http, const char* method,
                                         const char* resource, void* user_data);

constexpr int kHttpContinue = 100;
constexpr int kHttpOk = 200;
constexpr int kHttpMultipleChoices = 300;
constexpr int kHttpEncryptionIfRequested = 0;
constexpr int kHttpEncryptionNever = 1;
constexpr int kIppOkConflicting = 0x0002;
constexpr int kIppPrintJob = 0x0002;
constexpr int kIppGetPrinterAttributes = 0x000B;
constexpr int kCupsGetDefault = 0x4001;
constexpr int kIppTagOperation = 0x01;
constexpr int kIppTagJob = 0x02;
constexpr int kIppTagZero = 0x00;
constexpr int kIppTagName = 0x42;
constexpr int kIppTagKeyword = 0x44;
constexpr int kIppTagUri = 0x45;
constexpr int kIppTagMimeType = 0x49;
constexpr int kIppNotFound = 0x0406;
constexpr int kIppGone = 0x0407;
constexpr int kIppNotAcceptingJobs = 0x0506;
// The statuses the library makes of an HTTP answer that refuses the user.
constexpr int kIppForbidden = 0x0401;
constexpr int kIppNotAuthenticated = 0x0402;
constexpr int kIppNotAuthorized = 0x0403;
constexpr int kIppAuthenticationCanceled = 0x1000;

struct CupsLibrary {
    CupsDest* (*get_named_dest)(HttpConnection*, const char* name, const char* instance);
    void (*free_dests)(int count, CupsDest* dests);
    const char* (*get_option)(const char* name, int count, CupsOption* options);
    int (*write_request_data)(HttpConnection*, const char* buffer, std::size_t length);
    int (*last_error)();
    const char* (*last_error_string)();
    void (*set_password_callback)(PasswordCallback callback, void* user_data);
    const char* (*server)();
    void (*set_server)(const char* server);
    int (*ipp_port)();
    int (*encryption)();
    const char* (*user)();
    HttpConnection* (*connect)(const char* host, int port, void* addresses, int family, int encryption,
                               int blocking, int msec, int* cancel);
    void (*close_connection)(HttpConnection*);
    void (*set_timeout)(HttpConnection*, double timeout, int (*callback)(HttpConnection*, void*), void* data);
    int (*connection_fd)(HttpConnection*);
    IppMessage* (*new_request)(int operation);
    void* (*add_string)(IppMessage*, int group, int value_tag, const char* name, const char* language,
                        const char* value);
    void (*delete_message)(IppMessage*);
    int (*send_request)(HttpConnection*, IppMessage*, const char* resource, std::size_t length);
    IppMessage* (*get_response)(HttpConnection*, const char* resource);
    int (*status_code)(IppMessage*);
    HttpAddresses* (*address_list)(const char* host, int family, const char* service);
    void (*free_address_list)(HttpAddresses*);
    int (*set_encryption)(HttpConnection*, int encryption);
    int (*http_status)(HttpConnection*);
    const char* (*http_status_text)(int status);
    const char* (*ipp_status_name)(int status);
    CupsDestInfo* (*copy_dest_info)(HttpConnection*, CupsDest*);
    void (*free_dest_info)(CupsDestInfo*);
    // A paper's names: the first of the fields is its PWG name ("na_letter_8.5x11in").
    const char* const* (*media_for_ppd_name)(const char* ppd_name);
    const char* const* (*media_for_legacy_name)(const char* legacy_name);
    void* (*find_dest_default)(HttpConnection*, CupsDest*, CupsDestInfo*, const char* option);
    int (*media_by_name)(HttpConnection*, CupsDest*, CupsDestInfo*, const char* media, unsigned flags, CupsSize* size);
    int (*add_option)(const char* name, const char* value, int count, CupsOption** options);
    void (*free_options)(int count, CupsOption* options);
    void (*encode_options)(IppMessage*, int count, CupsOption* options, int group);
    void* (*find_attribute)(IppMessage*, const char* name, int value_tag);
    const char* (*attribute_text)(void* attribute, int element, const char** language);
};

// The library, loaded once and kept for the rest of the run; nullptr when it cannot be had.
const CupsLibrary* cups_library();

// Why there is no library: "the CUPS client library (FILE) is not installed", or cannot be
// loaded (with the loader's own words), or the system has none.
std::string no_cups_library();

}
