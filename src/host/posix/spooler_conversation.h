#pragma once

// The helper's connection to the print spooler, made step by step and each step said, and
// the IPP requests and answers it carries; the records the helper answers with.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "host/posix/cups_library.h"

namespace phonsort::host::posix {

// The records the helper answers with, each in one write.
class Records {
public:
    void put(std::string_view key, std::string_view value) const;
    void answer(std::uint8_t status, std::string_view reason) const;
};

// Says when the library drops the connection to make one anew on its own (it does so after
// some answers, such as 426 and 417), and when it has one again. It reads the connection's
// descriptor while the library may change it: an int, read for a report only.
class ReconnectWatch {
public:
    ReconnectWatch(const CupsLibrary& cups, const Records& out) : cups_(cups), out_(out) {}
    ~ReconnectWatch() { stop(); }
    ReconnectWatch(const ReconnectWatch&) = delete;
    ReconnectWatch& operator=(const ReconnectWatch&) = delete;

    void watch(HttpConnection* http);
    void stop();

private:
    void run(HttpConnection* http);

    const CupsLibrary& cups_;
    const Records& out_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One connection to the spooler, made step by step, each step said before it is taken; and
// what the spooler did with a request on it.
class Conversation {
public:
    Conversation(const CupsLibrary& cups, const Records& out);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    HttpConnection* http() const { return failure_.empty() ? http_ : nullptr; }
    const std::string& server() const { return server_; }

    // Sends an IPP request (with `document` after it); the spooler's answer, read whole, or
    // nullptr. The caller deletes the answer.
    IppMessage* request(IppMessage* message, const char* resource, std::string_view document = {});

    // Why there was no answer: the connection's trouble, an HTTP status, a hang-up, or an
    // answer that is no spooler's.
    std::string failure() const;

    // An IPP refusal: the spooler's own words and the status's name.
    std::string refusal(int status) const;

private:
    static constexpr int kLongWait = 60'000;           // the program's deadline comes first
    static constexpr std::size_t kLengthVariable = 0;  // the request is sent in chunks

    // A spooler that closed its end has nothing more to read.
    bool hung_up() const;

    const CupsLibrary& cups_;
    const Records& out_;
    std::string server_;
    HttpConnection* http_ = nullptr;
    std::string failure_;
    int sent_ = kHttpContinue;
    ReconnectWatch watch_{cups_, out_};
};

// An IPP request: the operation, the printer's URI (none: empty) and who asks.
class IppRequest {
public:
    IppRequest(const CupsLibrary& cups, int operation, const std::string& printer_uri)
        : cups_(cups), message_(cups.new_request(operation))
    {
        if (!printer_uri.empty())
            add(kIppTagUri, "printer-uri", printer_uri);
        add(kIppTagName, "requesting-user-name", cups.user());
    }
    ~IppRequest() { cups_.delete_message(message_); }
    IppRequest(const IppRequest&) = delete;
    IppRequest& operator=(const IppRequest&) = delete;

    void add(int value_tag, const char* name, const std::string& value)
    {
        cups_.add_string(message_, kIppTagOperation, value_tag, name, nullptr, value.c_str());
    }
    IppMessage* message() const { return message_; }

private:
    const CupsLibrary& cups_;
    IppMessage* message_;
};

// An answer, deleted with it.
class IppAnswer {
public:
    IppAnswer(const CupsLibrary& cups, IppMessage* answer) : cups_(cups), answer_(answer) {}
    ~IppAnswer()
    {
        if (answer_ != nullptr)
            cups_.delete_message(answer_);
    }
    IppAnswer(const IppAnswer&) = delete;
    IppAnswer& operator=(const IppAnswer&) = delete;

    bool received() const { return answer_ != nullptr; }
    int status() const { return cups_.status_code(answer_); }

private:
    const CupsLibrary& cups_;
    IppMessage* answer_;
};

}
