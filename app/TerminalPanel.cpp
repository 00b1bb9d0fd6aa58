/*
 * Runs the panel on the local terminal with ncurses. Each round of run() reads the models and lays
 * out the lines on the main queue, draws them on the calling thread, waits briefly for a key and
 * passes it back through the main queue.
 */
#include "app/TerminalPanel.h"

#include <curses.h>

#include <clocale>

#include "base/text/UnicodeText.h"
namespace tavelo::app {

namespace named = host::window_viewer::key;

std::optional<host::window_viewer::Key> panelKeyFromCurses(int key) {
    switch (key) {
        case KEY_UP: return named::up;
        case KEY_DOWN: return named::down;
        case KEY_PPAGE: return named::pageUp;
        case KEY_NPAGE: return named::pageDown;
        case KEY_ENTER:
        case '\n':
        case '\r': return named::enter;
        case 27: return named::escape;
        case KEY_BACKSPACE:
        case 127:
        case '\b': return named::backspace;
        default: break;
    }
    // Printable ASCII passes unchanged, so 'm' stays 'm'; other codes give nothing and run() skips
    // them.
    if (key >= 0x20 && key <= 0x7E) return static_cast<host::window_viewer::Key>(key);
    return std::nullopt;
}

void drawPanelLines(const std::vector<std::string>& lines) {
    erase();
    for (size_t i = 0; i < lines.size(); ++i) mvaddstr(static_cast<int>(i), 0, displaySafe(lines[i]).c_str());
    refresh();
}

CursesTerminal::CursesTerminal() {
    // Set before initscr(), as ncurses takes its character handling from the locale.
    std::setlocale(LC_ALL, "");
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
}

CursesTerminal::~CursesTerminal() { endwin(); }

void TerminalPanel::run(const std::atomic<bool>& stop) {
    CursesTerminal terminal;
    // getch() gives ERR after 150 ms without a key, so the loop still redraws and notices `stop`.
    timeout(150);
    PanelView view(shell_, windows_, menu_);
    while (!stop.load()) {
        PanelView::Frame frame;
        std::vector<std::string> lines;
        main_->sync([&] {
            frame = view.read();
            lines = view.lines(frame, std::max(getmaxy(stdscr), 1));
        });
        drawPanelLines(lines);
        const int key = getch();
        if (key == ERR) continue;
        const auto panelKey = panelKeyFromCurses(key);
        if (!panelKey) continue;
        // Uses the frame that was drawn, not a newer one. The outcome is ignored: only `stop` ends
        // the loop.
        main_->sync([&] { view.press(*panelKey, frame); });
    }
}

}  // namespace tavelo::app
