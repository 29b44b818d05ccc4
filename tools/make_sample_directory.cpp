// Writes a BRIXEL.FON dialing directory of invented entries and empty slots, for demos
// and tests. The same options and seed always give the same bytes.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_record.h"

namespace {

using phonsort::encode_record;
using phonsort::kMaxEntries;
using Record = phonsort::RecordBytes;

constexpr std::size_t kNameWidth = phonsort::kName.width;

// ReverseName and SortedName both sort the finished records, not the bare names, so fields after
// the name can decide between two entries that share it.
enum class Order { Random, ReverseName, SortedName };

struct Options {
    // Left unset unless given, so that an explicit 0 is kept apart from "not given". The defaults
    // depend on the order and on each other, so main works them out after parsing.
    std::optional<int> entries;
    std::optional<int> empty;
    std::uint64_t seed = 1984;
    Order order = Order::Random;
    bool trailing_dashes = true;
    std::string path;
};

// splitmix64: small, and the same on every compiler, unlike the standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    // Only the addition changes the state; the mixing below works on a copy. Unsigned arithmetic
    // wraps by definition, so overflow is harmless and a seed of 0 works like any other.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Gives 0 to bound - 1 and uses exactly one draw. The bound must not be 0, since it is a
    // divisor.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

    // Fisher-Yates from the back: position i - 1 swaps with one of the first i items, itself
    // included, and is then final. A list of n items costs n - 1 draws, and an empty or
    // single-item list costs none.
    template <typename T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            std::swap(items[i - 1], items[below(i)]);
        }
    }

private:
    std::uint64_t state_;
};

// The 25 places and 16 services make 400 pairs before the width check. Adding, removing or moving
// a word changes the pool that gets shuffled, and with it the output of existing seeds.
constexpr std::array kPlaces{
    "Harbor",     "Main Street", "Riverside", "Oak Hill",   "Lakeside",   "Northside",
    "Pioneer",    "Summit",      "Capitol",   "Valley",     "Granite",    "Maple Grove",
    "Cedar Point", "Bayview",    "Hilltop",   "Old Mill",   "Eastgate",   "Westfield",
    "Pine Ridge", "Sunset",      "Prairie",   "Iron Works", "Clearwater", "Fox Hollow",
    "Union Square",
};

constexpr std::array kServices{
    "Bulletin Board", "Library",      "BBS",           "Computer Club", "Data Exchange",
    "User Group",     "Message Base", "Software Swap", "Mail Service",  "Weather Line",
    "Time Service",   "Chess Club",   "Ham Radio Net", "Users Forum",   "Data Line",
    "Info Service",
};

constexpr std::array kBaudRates{300, 1200, 2400, 4800, 9600, 19200, 38400};

// Builds every pair that fits the name field, shuffles the pool once and deals names from it in
// turn. The full pool is shuffled whatever the count, so the draws used here do not depend on how
// many names are wanted.
std::vector<std::string> invented_names(Random& random, std::size_t count) {
    std::vector<std::string> pool;
    for (const char* place : kPlaces) {
        for (const char* service : kServices) {
            std::string name = std::string(place) + " " + service;
            if (name.size() <= kNameWidth) {
                pool.push_back(std::move(name));
            }
        }
    }
    random.shuffle(pool);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // Wraps around when more names are wanted than the pool holds. With a pool of 390, name
        // 390 starts again from pool[0] and takes the numbered form below.
        std::string name = pool[i % pool.size()];
        if (i >= pool.size()) {
            // Once every combination is used, numbered branches keep names apart.
            name = name.substr(0, kNameWidth - 4) + " " + std::to_string(2 + i / pool.size());
        }
        names.push_back(name.substr(0, kNameWidth));
    }
    return names;
}

// The phone numbers stay within 555-0100 to 555-0199, with or without the 1-800 prefix. The longer
// form takes 14 characters and a terminator, which fits the 16-byte buffer.
Record invented_entry(Random& random, const std::string& name) {
    char phone[16];
    const auto line = static_cast<int>(random.below(100));
    if (random.below(2) == 0) {
        std::snprintf(phone, sizeof phone, "555-01%02d", line);
    } else {
        std::snprintf(phone, sizeof phone, "1-800-555-01%02d", line);
    }
    // The draws are made one by one, in this order, so that a seed always gives the same entry.
    const int baud = kBaudRates[random.below(kBaudRates.size())];
    const int data = random.below(2) == 0 ? 7 : 8;
    const int stop = random.below(2) == 0 ? 1 : 2;
    const auto parity = static_cast<std::uint8_t>(random.below(2));
    return encode_record(
        {.name = name, .phone = phone, .baud_rate = baud, .data_bits = data, .stop_bits = stop, .parity = parity});
}

// An empty slot as the terminal program leaves one; its line settings vary from slot to
// slot, so that which slot was copied can be told afterwards.
Record empty_slot(Random& random, bool trailing_dashes) {
    // The name field is filled with dashes while name_length is set to 0 explicitly, so the slot
    // has visible text but no recorded name.
    const std::string name = trailing_dashes ? std::string(kNameWidth, '-') : "------";
    return encode_record({.name = name,
                          .phone = "",
                          .name_length = 0,
                          .baud_rate = kBaudRates[random.below(kBaudRates.size())],
                          .data_bits = 8,
                          .stop_bits = 1});
}

void usage(std::ostream& out) {
    out << "usage: make_sample_directory [options] FILE\n"
           "  --entries N          invented entries (default 60; 200 for --order reverse-name)\n"
           "  --empty N            empty slots (default 200 minus the entries, at least 0)\n"
           "  --seed S             seed of the invented data (default 1984)\n"
           "  --order ORDER        random, reverse-name (strictly descending records, the\n"
           "                       worst case of the name sort) or sorted-name\n"
           "  --no-trailing-dashes empty slots hold six dashes and then blanks instead of\n"
           "                       25 dashes (empty for loading, but they do not end a listing)\n"
           "Entries and empty slots are written in random interleaving; a total below 200\n"
           "records makes a short file, above 200 a file with records past the directory.\n";
}

// Accepts plain decimal digits only. Empty text, a sign, a leading blank or a value beyond 64 bits
// fails in from_chars, and the ptr == end test turns down leftovers such as the "x" in "12x".
bool parse_number(std::string_view text, std::uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && ptr == end;
}

// Returns nothing on a bad command line, and main then prints the usage text. If an option is
// repeated, the last value wins.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Reads the argument after the current option. It captures i by reference and steps past
        // the value only on success, so the loop's own ++i then lands on the next option.
        auto number_argument = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
            std::uint64_t value = 0;
            if (i + 1 >= argc || !parse_number(argv[i + 1], value) || value > limit) {
                std::cerr << "make_sample_directory: " << arg << " needs a number up to " << limit
                          << "\n";
                return std::nullopt;
            }
            ++i;
            return value;
        };
        if (arg == "--entries" || arg == "--empty") {
            // The limit keeps the cast to int, and the later sum of entries and empty slots, well
            // within range.
            const auto value = number_argument(10000);
            if (!value) {
                return std::nullopt;
            }
            (arg == "--entries" ? options.entries : options.empty) = static_cast<int>(*value);
        } else if (arg == "--seed") {
            const auto value = number_argument(UINT64_MAX);
            if (!value) {
                return std::nullopt;
            }
            options.seed = *value;
        } else if (arg == "--order") {
            // The bound check comes before ++i, so an --order at the end of the line does not read
            // past the arguments.
            const std::string_view order = i + 1 < argc ? argv[++i] : "";
            if (order == "random") {
                options.order = Order::Random;
            } else if (order == "reverse-name") {
                options.order = Order::ReverseName;
            } else if (order == "sorted-name") {
                options.order = Order::SortedName;
            } else {
                std::cerr << "make_sample_directory: unknown order '" << order << "'\n";
                return std::nullopt;
            }
        } else if (arg == "--no-trailing-dashes") {
            options.trailing_dashes = false;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            // Help leaves here with status 0 and prints to standard output; returning nothing
            // would make main print the usage as an error with status 2.
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "make_sample_directory: unknown option " << arg << "\n";
            return std::nullopt;
        } else if (options.path.empty()) {
            options.path = arg;
        } else {
            std::cerr << "make_sample_directory: only one FILE may be given\n";
            return std::nullopt;
        }
    }
    if (options.path.empty()) {
        return std::nullopt;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        usage(std::cerr);
        return 2;
    }
    const int entries =
        options->entries.value_or(options->order == Order::ReverseName ? kMaxEntries : 60);
    // With a directory of 200, the default 60 entries get 140 empty slots. For 250 entries the
    // difference is -50, which max turns into 0.
    const int empties = options->empty.value_or(std::max(0, kMaxEntries - entries));

    // One generator serves the whole run: the name shuffle, then each entry, then the slot
    // shuffle, then the empty slots. Adding, dropping or moving a draw changes everything after it
    // for the same seed.
    Random random(options->seed);
    std::vector<Record> kept;
    for (const auto& name : invented_names(random, static_cast<std::size_t>(entries))) {
        kept.push_back(invented_entry(random, name));
    }
    if (options->order != Order::Random) {
        std::sort(kept.begin(), kept.end());
        // Sorting puts equal records side by side, so comparing neighbours finds every duplicate.
        // A duplicate would break the strictly descending order that reverse-name promises. Random
        // order skips this check and may contain equal records.
        if (std::adjacent_find(kept.begin(), kept.end()) != kept.end()) {
            std::cerr << "make_sample_directory: too many entries for distinct records\n";
            return 1;
        }
        if (options->order == Order::ReverseName) {
            std::reverse(kept.begin(), kept.end());
        }
    }

    // Where the empty slots go among the entries; the entries keep their order.
    std::vector<char> slot_is_empty(static_cast<std::size_t>(entries), 0);
    slot_is_empty.resize(static_cast<std::size_t>(entries + empties), 1);
    random.shuffle(slot_is_empty);

    std::vector<std::uint8_t> bytes;
    std::size_t next_entry = 0;
    for (const char is_empty : slot_is_empty) {
        // The flags hold exactly as many zeros as kept has records, so next_entry cannot run past
        // the end. Only empty slots draw from the generator here.
        const Record record =
            is_empty ? empty_slot(random, options->trailing_dashes) : kept[next_entry++];
        bytes.insert(bytes.end(), record.begin(), record.end());
    }

    // Binary mode stops newline translation, which would alter record bytes on some platforms.
    std::ofstream out(options->path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffer, so a failure that shows up only then, such as a
    // full disk, is still reported. A failed open or write also leaves the stream in a failed
    // state, so one check covers all three.
    out.close();
    if (!out) {
        std::cerr << "make_sample_directory: cannot write " << options->path << "\n";
        return 1;
    }
    return 0;
}
