#pragma once

// A name as a person means it on a disk that keeps case (a directory copied from a DOS or
// FAT disk as brixel.fon, a journal a Windows run named after the file it found): where
// the name itself is missing, the one name in the folder that differs from it only in the
// case of its letters stands for it. Each host lists the folder; this chooses.

#include <string>
#include <string_view>
#include <vector>

namespace phonsort::host {

// True when a and b are the same name but for the case of the letters A to Z.
bool same_name_in_any_case(std::string_view a, std::string_view b);

// Chooses among the names of a folder that differ from `wanted` only in case (`matches`,
// `wanted` itself not among them): `wanted` when there are none, the one when there is
// one. Two or more throw Failure (PathFileAccessError) naming them all, in order.
std::string choose_name_in_any_case(std::string_view wanted, std::vector<std::string> matches);

}
