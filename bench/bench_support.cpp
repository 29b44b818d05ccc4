/*
 * Supplies the benchmark driver with text formatting, file reading, shell commands and simple
 * statistics. The functions keep no state between calls. Failed commands and programs that cannot
 * be found throw, while unreadable files and empty lists give empty or neutral results, so callers
 * must tell those apart themselves.
 */
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace phonsort::bench {

std::string format(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    // The first vsnprintf, which only measures, uses up its argument list, so the second needs a
    // copy made beforehand.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    // One byte more than the length leaves room for the terminating NUL, which the final resize
    // drops. A negative length, meaning a format error, ends as an empty string.
    std::string text(static_cast<std::size_t>(std::max(0, length)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(std::max(0, length)));
    return text;
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. For 1, 2, 3, 10 the middle is
// index 2 and the result (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string read_file(const fs::path& path)
{
    // A file that cannot be opened reads as empty, without an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, long long> read_values(const fs::path& path)
{
    std::map<std::string, long long> values;
    std::ifstream in(path);
    std::string key;
    long long value = 0;
    // Reading stops at the first pair that does not parse as a word and an integer; a repeated key
    // keeps its last value.
    while (in >> key >> value)
        values[key] = value;
    return values;
}

std::string run_and_capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        // The pipe is drained before pclose, so a child with much output is not cut off or left
        // blocked.
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        if (::pclose(pipe) != 0)
            throw std::runtime_error("failed: " + command);
    } else {
        throw std::runtime_error("cannot run: " + command);
    }
    return output;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string spread_ms(const std::vector<double>& seconds, int decimals)
{
    if (seconds.empty())
        return "-";
    const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
    return milliseconds(*low, decimals) + "-" + milliseconds(*high, decimals);
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // The first match in PATH order wins, as in a shell; an empty entry yields a path relative to
    // the current folder.
    while (std::getline(dirs, dir, ':'))
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return (fs::path(dir) / name).string();
    throw std::runtime_error(name + " is not installed");
}


std::string verdict(bool pass)
{
    return pass ? "PASS" : "FAIL";
}

std::string milliseconds(double seconds, int decimals)
{
    return format("%.*f", decimals, seconds * 1e3);
}

}
