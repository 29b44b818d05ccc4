#pragma once

// Small helpers of the benchmark driver: text, files, child commands, figures.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace phonsort::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
double seconds_between(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> values);
// "min-max" of the values in milliseconds, for the spread beside a median.
std::string spread_ms(const std::vector<double>& seconds, int decimals = 2);
std::string milliseconds(double seconds, int decimals = 2);
std::string verdict(bool pass);

std::string read_file(const fs::path& path);
// A file of "key value" lines.
std::map<std::string, long long> read_values(const fs::path& path);
// Runs a shell command and returns what it printed; throws when it fails.
std::string run_and_capture(const std::string& command);
std::string quoted(const std::string& text);
// The program's path on PATH; throws when it is not installed.
std::string find_program(const std::string& name);

}
