// The fake print spooler for the end-to-end tests.

#include "spooler_fixture.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "process_checks.h"

// Runs a fake print spooler as a python3 child for the life of one object, with files in a
// temporary folder as the only channel between them. The constructor waits for the child's socket
// or port file, the accessors read what the child wrote, and the destructor stops it before
// removing the folder. Free functions check the screen and send signals or keys to the run.
extern char** environ;

namespace phonsort::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool cups_library_installed() {
    void* library = ::dlopen("libcups.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (library != nullptr) ::dlclose(library);
    return library != nullptr;
}

// Every failure here leaves the object built but not ready, so callers must check ready() first.
FakeSpooler::FakeSpooler(const std::vector<std::string>& modes, Reach reach) {
    char folder[] = "/tmp/phonsort-spooler-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    // For Tcp this path is a plain file holding the port number, not a socket.
    socket_ = folder_ / (reach == Reach::Tcp ? "port" : "s.sock");
    const std::string where = reach == Reach::Tcp ? "tcp:" + socket_.string() : socket_.string();
    std::vector<std::string> argv{"python3", std::string(SOURCE_DIR) + "/tests/shared/fake_spooler.py", where,
                                  (folder_ / "document").string()};
    argv.insert(argv.end(), modes.begin(), modes.end());
    std::vector<char*> args;
    // The pointers lead into argv's strings, so argv must not change until the spawn.
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    wait_for([&] { return fs::exists(socket_); }, 10s);
    if (reach == Reach::Tcp) {
        std::ifstream in(socket_);
        in >> port_;
    }
}

FakeSpooler::~FakeSpooler() {
    // The guard matters: kill with pid -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

bool FakeSpooler::ready() const { return pid_ > 0 && fs::exists(socket_); }

std::string FakeSpooler::server() const {
    return port_ > 0 ? "127.0.0.1:" + std::to_string(port_) : socket_.string();
}

std::string FakeSpooler::reason_name() const { return port_ > 0 ? "127.0.0.1" : socket_.string(); }

std::string FakeSpooler::document() const {
    std::ifstream in(folder_ / "document", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int FakeSpooler::connections() const {
    std::ifstream in(folder_ / "document.connections");
    // Stays 0 when the file does not exist.
    int count = 0;
    in >> count;
    return count;
}

bool shows_line(const Screen& screen, std::string_view line) {
    // Rounds up: 100 characters at 80 columns take 2 rows, the second holding 20 and then blanks.
    const int rows = static_cast<int>((line.size() + Screen::kColumns - 1) / Screen::kColumns);
    for (int first = 1; first + rows - 1 <= Screen::kRows; ++first) {
        bool found = true;
        for (int k = 0; k < rows && found; ++k) {
            const std::string_view part = line.substr(static_cast<std::size_t>(k) * Screen::kColumns, Screen::kColumns);
            const std::string text = screen.row_text(first + k);
            found = text.compare(0, part.size(), part) == 0 &&
                    text.find_first_not_of(' ', part.size()) == std::string::npos;
        }
        if (found) return true;
    }
    return false;
}

void interrupt(TmuxSession& session, Interrupt how) {
    const pid_t pid = session.program_pid();
    if (how == Interrupt::BreakKey) {
        session.send_key("C-c");
    } else if (how == Interrupt::Terminate && pid > 0) {
        ::kill(pid, SIGTERM);
    } else if (how == Interrupt::HangUp && pid > 0) {
        ::kill(pid, SIGHUP);
    } else if (how == Interrupt::StopAndGoOn && pid > 0) {
        ::kill(pid, SIGTSTP);
        // Lets the stop take effect first, since SIGCONT discards a stop signal still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGCONT);
    } else if (how == Interrupt::WindowChange && pid > 0) {
        ::kill(pid, SIGWINCH);
    }
}

}  // namespace phonsort::e2e
