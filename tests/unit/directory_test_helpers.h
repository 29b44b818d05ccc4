/*
 * Turns text into the byte forms the directory code uses and back, and runs an operation to catch
 * the Failure it throws.
 */
#pragma once

// What the directory file's tests share: records and journals from text, and the code or
// reason a failure carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"

namespace phonsort::testing {

inline RecordBytes record_from(const std::string& bytes)
{
    RecordBytes record{};
    // Longer text is cut at kRecordLength; after shorter text the zeros from the initialisation
    // stay.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kRecordLength), record.begin());
    return record;
}

inline std::string text_of(std::span<const std::uint8_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

inline ErrorCode code_of(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.code();
    }
    // Marks the test failed without stopping it, so a value must still be returned.
    ADD_FAILURE() << "no failure";
    return ErrorCode{0};
}

// The length and the count of saved 'o' bytes are given separately and need not agree.
inline std::string journal_text(std::uint64_t original_length, std::size_t saved)
{
    const std::vector<std::uint8_t> bytes = encode_journal({original_length, std::vector<std::uint8_t>(saved, 'o')});
    return {bytes.begin(), bytes.end()};
}

// Unlike code_of, a missing failure fails nothing here; the caller must compare the text.
inline std::string reason_of(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.reason();
    }
    return "no failure";
}

}
