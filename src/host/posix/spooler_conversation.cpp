/*
 * Turns a connection to the print spooler into a series of named steps written to standard output,
 * so that the reader knows which step was under way if no answer comes. The Conversation
 * constructor resolves, connects, and secures the connection if needed; the first step that fails
 * leaves its reason in failure_, after which http() gives nullptr and request() sends nothing.
 * Once connected, a second thread polls the descriptor and writes step records of its own beside
 * the main thread's. After a request without an answer, failure() works out the reason from the
 * send status, the connection's HTTP status and the socket, so it is asked before another request.
 */
#include "host/posix/spooler_conversation.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "host/posix/spooler_helper.h"
#include "host/shared/port_trouble.h"

namespace phonsort::host::posix {

// Line breaks in the value become blanks, since a newline ends a record. The line is built whole
// before writing because the watcher thread writes records too; a short write is continued, and an
// error drops the rest silently.
void Records::put(std::string_view key, std::string_view value) const
{
    std::string line(key);
    line += ' ';
    for (const char c : value)
        line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, left.data(), left.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        left.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Records::answer(std::uint8_t status, std::string_view reason) const
{
    char code[8];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(status));
    put("status", code);
    if (!reason.empty())
        put("reason", reason);
    put("end", "");
}

void ReconnectWatch::watch(HttpConnection* http)
{
    try {
        // The watcher only reports, so when no thread can be started the conversation goes on
        // without it.
        thread_ = std::thread([this, http] { run(http); });
    } catch (const std::system_error&) {
    }
}

void ReconnectWatch::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void ReconnectWatch::run(HttpConnection* http)
{
    bool apart = false;
    while (!stopping_) {
        const bool connected = cups_.connection_fd(http) >= 0;
        // Equal flags mean a change: at first apart is false, so a lost descriptor (connected
        // false) matches, sets apart to true and is reported once.
        if (connected == apart) {
            apart = !connected;
            out_.put("step", apart ? kConnectingAgain : kRequesting);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Conversation::Conversation(const CupsLibrary& cups, const Records& out)
    : cups_(cups), out_(out), server_(cups.server())
{
    const std::string port = std::to_string(cups.ipp_port());
    out.put("step", kFindingName);
    HttpAddresses* addresses = cups.address_list(server_.c_str(), AF_UNSPEC, port.c_str());
    if (addresses == nullptr) {
        failure_ = "cannot reach " + spooler_at(server_) + ": no such name";
        return;
    }
    out.put("step", kConnecting);
    const int encryption = cups.encryption();
    // Any stricter setting connects unencrypted first and is raised below, so that securing shows
    // as a step of its own.
    const bool plain = encryption == kHttpEncryptionNever || encryption == kHttpEncryptionIfRequested;
    http_ = cups.connect(server_.c_str(), cups.ipp_port(), addresses, AF_UNSPEC,
                         plain ? encryption : kHttpEncryptionIfRequested, 1, kLongWait, nullptr);
    cups.free_address_list(addresses);
    if (http_ == nullptr) {
        failure_ = "cannot reach " + spooler_at(server_);
        return;
    }
    if (!plain) {
        out.put("step", kSecuring);
        if (cups.set_encryption(http_, encryption) != 0) {
            failure_ = "cannot secure the connection to " + spooler_at(server_);
            return;
        }
    }
    out.put("step", kRequesting);
    watch_.watch(http_);
}

Conversation::~Conversation()
{
    // The watcher reads http_, so it must be joined before the connection is closed.
    watch_.stop();
    if (http_ != nullptr)
        cups_.close_connection(http_);
}

IppMessage* Conversation::request(IppMessage* message, const char* resource, std::string_view document)
{
    if (http() == nullptr)
        return nullptr;
    sent_ = cups_.send_request(http_, message, resource, kLengthVariable);
    if (sent_ == kHttpContinue && !document.empty())
        sent_ = cups_.write_request_data(http_, document.data(), document.size());
    if (sent_ != kHttpContinue)
        return nullptr;
    return cups_.get_response(http_, resource);
}

std::string Conversation::failure() const
{
    if (!failure_.empty())
        return failure_;
    // An error status from sending wins; a negative one, or kHttpContinue, says too little, and
    // the connection's own status is used. From here http_ is not null, as a null one always comes
    // with failure_ set.
    const int status = sent_ != kHttpContinue && sent_ > 0 ? sent_ : cups_.http_status(http_);
    if (status >= kHttpMultipleChoices || (status > 0 && status < kHttpOk && status != kHttpContinue)) {
        const char* text = cups_.http_status_text(status);
        return spooler_at(server_) + " answered: " + (text != nullptr ? text : std::to_string(status));
    }
    if (hung_up())
        return spooler_at(server_) + " hung up without an answer";
    return spooler_at(server_) + " answered something that is not a print spooler's answer";
}

std::string Conversation::refusal(int status) const
{
    const char* name = cups_.ipp_status_name(status);
    const char* message = cups_.last_error_string();
    std::string why = spooler_at(server_) + " answered " + (name != nullptr ? name : std::to_string(status));
    if (message != nullptr && *message != '\0' && (name == nullptr || std::string_view(message) != name))
        why += std::string(": ") + message;
    return why;
}

bool Conversation::hung_up() const
{
    const int fd = cups_.connection_fd(http_);
    if (fd < 0)
        return true;
    char byte;
    // Peeking leaves the byte unread and never blocks: 0 means the other end closed, while EAGAIN
    // means open but quiet.
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == EPIPE));
}

}
