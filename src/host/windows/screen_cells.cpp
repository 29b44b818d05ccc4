#include "host/windows/screen_cells.h"

#include "host/cp437.h"

namespace phonsort::host::windows {

wchar_t console_glyph(std::uint8_t code)
{
    // Every PC glyph lies in the Basic Multilingual Plane: one UTF-16 unit each.
    return static_cast<wchar_t>(cp437_to_unicode(code));
}

std::uint16_t console_attribute(std::uint8_t attribute)
{
    return static_cast<std::uint16_t>(attribute & 0x7F);
}

std::uint16_t border_attribute(std::uint8_t border)
{
    return static_cast<std::uint16_t>(((border & 0x0F) << 4) | 0x07);
}

}
