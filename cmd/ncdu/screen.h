#pragma once
// The full-screen cell terminal the disk-usage browser draws on: initialise and restore, clear,
// size, set one cell, flush, re-synchronise and wait for the next keyboard or resize event.
//
// TerminalScreen drives the process's controlling terminal (standard input and output) through
// ncurses; tests use a screen of their own.
//
// Thread-safety: one thread uses a screen, except Wake, which any thread may call, and Fini (see
// there).
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/errors/errors.h"

namespace zorvex::cmd::ncdu {

enum class Color { kDefault, kBlack, kRed, kWhite };

// One terminal event.
struct Event {
  enum class Type { kKey, kResize, kOther };
  enum class Key { kRune, kUp, kDown, kLeft, kRight, kPgUp, kPgDn, kEnter, kEsc, kCtrlC, kCtrlL, kOther };
  Type type = Type::kOther;
  Key key = Key::kOther;
  char32_t ch = 0;  // the character of a kRune key

  static Event Rune(char32_t c) { return Event{Type::kKey, Key::kRune, c}; }
  static Event Special(Key k) { return Event{Type::kKey, k, 0}; }
};

class Screen {
 public:
  virtual ~Screen() = default;

  // Takes over the terminal. An error leaves it as it was.
  virtual Error Init() = 0;
  // Gives the terminal back as it was before Init. Safe to call more than once, and from another
  // thread (an exit handler) once.
  virtual void Fini() = 0;
  // Blanks every cell in the default colours.
  virtual Error Clear() = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Sets the cell at column x, row y (from 0); cells outside the screen are ignored.
  virtual void SetCell(int x, int y, char32_t ch, Color fg, Color bg) = 0;
  // Shows what was set since the last flush.
  virtual Error Flush() = 0;
  // Redraws the whole terminal from scratch (after something else wrote on it).
  virtual Error Sync() = 0;
  // Waits for the next event; returns nothing when Wake was called (since the last such return)
  // before an event came.
  virtual std::optional<Event> PollEvent() = 0;
  // Makes the waiting PollEvent, or the next one, return nothing.
  virtual void Wake() = 0;
};

// The terminal on standard input and output, through ncurses (terminal type from TERM).
std::unique_ptr<Screen> NewTerminalScreen();

}  // namespace zorvex::cmd::ncdu
