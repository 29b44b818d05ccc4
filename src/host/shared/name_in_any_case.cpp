/*
 * Folds only ASCII capitals to compare names, and settles which near-match stands for a missing
 * name; the choice takes the caller's list as given and compares nothing itself.
 */
#include "host/shared/name_in_any_case.h"

#include <algorithm>

#include "host/error_code.h"

namespace phonsort::host {

namespace {
char lower(char c)
{
    // Bytes outside A to Z pass unchanged whatever the locale, so É and é in UTF-8 still differ.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}

bool same_name_in_any_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string choose_name_in_any_case(std::string_view wanted, std::vector<std::string> matches)
{
    if (matches.empty())
        return std::string(wanted);
    if (matches.size() == 1)
        return matches.front();
    // Sorting keeps the message the same whatever order the folder was listed in.
    std::sort(matches.begin(), matches.end());
    std::string named;
    // Three matches read "A, B and C".
    for (std::size_t i = 0; i < matches.size(); ++i)
        named.append(i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ").append(matches[i]);
    throw Failure(ErrorCode::PathFileAccessError,
                  std::string(wanted) + " is not in its folder under that name, and " + std::to_string(matches.size()) +
                      " names there differ from it only in capitals: " + named +
                      "; phonsort cannot tell which one is meant. Rename the one to use to " + std::string(wanted) +
                      ", or move the others away.");
}

}
