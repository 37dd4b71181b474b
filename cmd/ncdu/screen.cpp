#include "cmd/ncdu/screen.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace zorvex::cmd::ncdu {
namespace {

// ncurses names the default colour -1 once use_default_colors succeeded.
short cursesColor(Color c, bool have_default) {
  switch (c) {
    case Color::kBlack:
      return COLOR_BLACK;
    case Color::kRed:
      return COLOR_RED;
    case Color::kWhite:
      return COLOR_WHITE;
    case Color::kDefault:
      break;
  }
  return have_default ? -1 : COLOR_WHITE;
}

// Colour pair 1 + fg * 4 + bg for each of the 16 combinations.
short pairOf(Color fg, Color bg) { return static_cast<short>(1 + static_cast<int>(fg) * 4 + static_cast<int>(bg)); }

class TerminalScreen final : public Screen {
 public:
  ~TerminalScreen() override {
    Fini();
    if (screen_ != nullptr) delscreen(screen_);
    if (wake_r_ >= 0) close(wake_r_);
    if (wake_w_ >= 0) close(wake_w_);
  }

  Error Init() override {
    std::setlocale(LC_CTYPE, "");
    if (wake_r_ < 0) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errors::Errorf("pipe: %s", std::strerror(errno));
      wake_r_ = fds[0];
      wake_w_ = fds[1];
    }
    const char* term = std::getenv("TERM");
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) return errors::Errorf("can't open terminal %q", term ? term : "");
    set_term(screen_);
    active_ = true;
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    if (has_colors()) {
      start_color();
      have_default_ = use_default_colors() == OK;
      const Color all[] = {Color::kDefault, Color::kBlack, Color::kRed, Color::kWhite};
      for (Color fg : all) {
        for (Color bg : all) init_pair(pairOf(fg, bg), cursesColor(fg, have_default_), cursesColor(bg, have_default_));
      }
    }
    return Error();
  }

  // Also called by the exit handler of a signal, from another thread: only the terminal's modes
  // are restored here, once; the screen's memory goes with the destructor.
  void Fini() override {
    if (active_.exchange(false)) endwin();
  }

  Error Clear() override {
    wbkgdset(stdscr, static_cast<chtype>(COLOR_PAIR(pairOf(Color::kDefault, Color::kDefault))) | ' ');
    if (werase(stdscr) == ERR) return errors::Errorf("erase failed");
    return Error();
  }

  int Width() const override { return getmaxx(stdscr); }
  int Height() const override { return getmaxy(stdscr); }

  void SetCell(int x, int y, char32_t ch, Color fg, Color bg) override {
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return;
    wchar_t text[2] = {static_cast<wchar_t>(ch), 0};
    cchar_t cell;
    if (setcchar(&cell, text, A_NORMAL, pairOf(fg, bg), nullptr) == ERR) return;
    // Writing the bottom-right cell moves the cursor off the screen, which ncurses reports as a
    // failure although the cell is set.
    (void)mvwadd_wch(stdscr, y, x, &cell);
  }

  Error Flush() override {
    if (wrefresh(stdscr) == ERR) return errors::Errorf("refresh failed");
    return Error();
  }

  Error Sync() override {
    clearok(curscr, TRUE);
    if (wrefresh(stdscr) == ERR) return errors::Errorf("refresh failed");
    return Error();
  }

  std::optional<Event> PollEvent() override {
    for (;;) {
      // ncurses may hold input it has read already: ask it before waiting on the terminal.
      wint_t wch = 0;
      int r = wget_wch(stdscr, &wch);
      if (r == KEY_CODE_YES) return special(wch);
      if (r == OK) return character(wch);
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) continue;  // a signal (SIGWINCH gives a resize event on the next read)
      if (fds[1].revents != 0) {
        char buf[64];
        while (read(wake_r_, buf, sizeof buf) > 0) {
        }
        return std::nullopt;
      }
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
        // The terminal went away: nothing will come any more; report it as a quit key.
        return Event::Special(Event::Key::kCtrlC);
      }
    }
  }

  void Wake() override {
    if (wake_w_ < 0) return;
    char c = 1;
    // A full pipe already holds a pending wake-up.
    (void)!write(wake_w_, &c, 1);
  }

 private:
  static Event special(wint_t code) {
    switch (code) {
      case KEY_UP:
        return Event::Special(Event::Key::kUp);
      case KEY_DOWN:
        return Event::Special(Event::Key::kDown);
      case KEY_LEFT:
        return Event::Special(Event::Key::kLeft);
      case KEY_RIGHT:
        return Event::Special(Event::Key::kRight);
      case KEY_PPAGE:
        return Event::Special(Event::Key::kPgUp);
      case KEY_NPAGE:
        return Event::Special(Event::Key::kPgDn);
      case KEY_ENTER:
        return Event::Special(Event::Key::kEnter);
      case KEY_RESIZE:
        return Event{Event::Type::kResize, Event::Key::kOther, 0};
      default:
        return Event::Special(Event::Key::kOther);
    }
  }
  static Event character(wint_t c) {
    switch (c) {
      case 27:
        return Event::Special(Event::Key::kEsc);
      case 3:
        return Event::Special(Event::Key::kCtrlC);
      case 12:
        return Event::Special(Event::Key::kCtrlL);
      case '\r':
      case '\n':
        return Event::Special(Event::Key::kEnter);
      default:
        return Event::Rune(static_cast<char32_t>(c));
    }
  }

  SCREEN* screen_ = nullptr;
  std::atomic<bool> active_ = false;
  bool have_default_ = false;
  int wake_r_ = -1;
  int wake_w_ = -1;
};

}  // namespace

std::unique_ptr<Screen> NewTerminalScreen() { return std::make_unique<TerminalScreen>(); }

}  // namespace zorvex::cmd::ncdu
