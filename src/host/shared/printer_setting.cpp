#include "host/shared/printer_setting.h"

namespace phonsort::host {

namespace {

// Blanks and the line ends a value copied from a text file of either system may carry.
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool same_word(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// cmd keeps the quotes of `set PHONSORT_LPT1="C:\My Files\x.txt"` in the value.
std::string_view unquoted(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

}

std::string windows_path_as_opened(std::string_view path)
{
    const std::size_t separator = path.find_last_of("\\/:");
    const std::size_t leaf = separator == std::string_view::npos ? 0 : separator + 1;
    std::string_view last = path.substr(leaf);
    if (last == "." || last == "..")
        return std::string(path);
    while (!last.empty() && (last.back() == ' ' || last.back() == '.'))
        last.remove_suffix(1);
    return std::string(path.substr(0, leaf)).append(last);
}

PrinterSetting read_printer_setting(const char* value, PathRules rules)
{
    if (value == nullptr)
        return {};
    const std::string_view given(value);
    std::string_view word = trimmed(given);
    if (rules == PathRules::Windows)
        word = trimmed(unquoted(word));
    if (same_word(word, "none"))
        return {PrinterSetting::Kind::None, {}};
    if (same_word(word, "spool"))
        return {PrinterSetting::Kind::Spool, {}};
    if (word.size() >= 6 && same_word(word.substr(0, 6), "spool:")) {
        std::string_view name = trimmed(word.substr(6));
        if (rules == PathRules::Windows)
            name = trimmed(unquoted(name));
        return {PrinterSetting::Kind::Spool, std::string(name)};
    }
    // A path is the user's to the byte on a Posix system, where " x" and "x " are names of
    // their own; Windows reads it as its file dialogs and cmd do.
    if (rules == PathRules::Posix)
        return {PrinterSetting::Kind::Device, std::string(given)};
    return {PrinterSetting::Kind::Device, windows_path_as_opened(word)};
}

}
