#pragma once

#include <cstdint>
#include <string_view>

namespace phonsort {

// What every line of the screen or the printer goes through. Columns count from 0; 0
// means nothing stands on the current line yet.
class OutputChannel {
public:
    virtual ~OutputChannel() = default;
    virtual int line_width() = 0;
    virtual int column() = 0;
    virtual void write_byte(std::uint8_t byte) = 0;
    // The bytes in order, as write_byte would take them one by one.
    virtual void write_text(std::string_view text)
    {
        for (const char byte : text)
            write_byte(static_cast<std::uint8_t>(byte));
    }
    virtual void end_line() = 0;
};

}
