#pragma once

// Frames: what a terminal must be sent to show a ScreenImage.

#include <memory>
#include <string>

#include "host/host.h"
#include "host/posix/terminfo.h"

namespace phonsort::host::posix {

enum class GlyphSet {
    Unicode,  // PC glyphs as UTF-8
    Ascii,    // printable ASCII as itself, everything else a look-alike or '?'
};

// Brings a terminal of a given size to show a ScreenImage, sending only the cells that
// differ from what the terminal shows. The 80x25 image sits at the top left; the area
// beyond it is painted in the border colour with erase sequences, so that neither the
// memory nor the work grows with the window; a terminal smaller than 80x24 gets a notice
// instead. Every escape sequence comes from the terminfo entry.
class ScreenPresenter {
public:
    static constexpr int kMinimumRows = ScreenImage::kRows - 1;
    static constexpr int kMinimumColumns = ScreenImage::kColumns;

    ScreenPresenter(TerminalCapabilities capabilities, GlyphSet glyphs);
    ~ScreenPresenter();
    ScreenPresenter(const ScreenPresenter&) = delete;
    ScreenPresenter& operator=(const ScreenPresenter&) = delete;

    // The terminal now has this size and unknown contents: the next frame draws it all.
    void resize(int rows, int columns);
    // The bytes that make the terminal show the image.
    std::string frame(const ScreenImage& image);
    // The image's frame, then the terminal handed back: attributes and colours reset,
    // the cursor shown at the image's cursor position.
    std::string finish(const ScreenImage& image);
    // Attributes and colours reset and the cursor shown, where no frame was drawn.
    std::string release();
    // What release gives on a terminal in a state nobody knows: the bytes an ending that
    // cannot draw hands the terminal back with.
    static std::string release_bytes(const TerminalCapabilities& capabilities);

    bool too_small() const { return rows_ < kMinimumRows || columns_ < kMinimumColumns; }

private:
    class Painter;
    std::unique_ptr<Painter> painter_;
    int rows_ = 0;
    int columns_ = 0;
};

}
