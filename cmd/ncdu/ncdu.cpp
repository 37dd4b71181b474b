/*
 * Runs a full-screen browser over a directory tree that is still being scanned. Show owns the
 * loop: it draws, takes at most one message from the scan, and waits for a key only when the scan
 * has nothing to report. Entries keep the order the scan gave them; sortPerm_ maps display
 * positions to entry indexes, and the cursor of a directory is kept under its path. Because of
 * this, d_, entries_, path_ and sortPerm_ must change together, which setCurrentDir does. Pop-up
 * boxes share one set of fields, and a deletion runs from the handler stored there once it is
 * confirmed.
 */
#include "cmd/ncdu/ncdu.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "cmd/cmd.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/operations/change.h"
#include "fs/operations/delete.h"
#include "fs/sizesuffix.h"
#include "fs/version_text.h"
#include "fs/atexit/atexit.h"
#include "lib/gofmt/gofmt.h"

// Handed to the clipboard program, which finds its display through the environment.
extern char** environ;

namespace zorvex::cmd::ncdu {
namespace {

// Gives the part after the last slash: "a/b/c" becomes "c", and a name without a slash is returned
// whole.
std::string leafOf(const std::string& remote) {
  size_t slash = remote.rfind('/');
  return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

// ---- Clipboard ----

// The program that writes its standard input to the clipboard, or nothing.
std::optional<std::vector<std::string>> clipboardCommand() {
  auto on_path = [](const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string p = path;
    size_t start = 0;
    // The test is <= so that an empty last element is seen too: "/bin:" yields "/bin" and then the
    // empty string.
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string dir = p.substr(start, end - start);
      // An empty element of PATH stands for the current directory.
      if (dir.empty()) dir = ".";
      if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  };
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Wayland is tried first, and the X11 programs are the fallback when its display or its program
  // is absent.
  if (wayland != nullptr && *wayland != '\0' && on_path("wl-copy")) return std::vector<std::string>{"wl-copy"};
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (on_path("xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
    if (on_path("xsel")) return std::vector<std::string>{"xsel", "--clipboard", "--input"};
  }
  return std::nullopt;
}

// Writes text to the clipboard through the clipboard program.
Error writeClipboard(const std::string& text) {
  std::optional<std::vector<std::string>> command = clipboardCommand();
  if (!command) return errors::Errorf("no clipboard available");
  int fds[2];
  // Close-on-exec keeps the write end out of the child; if the child held it, it would never see
  // the end of its own input. The copy that dup2 puts on standard input stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // Output of the program would land in the middle of the full-screen display, so it is discarded.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in command, which must stay unchanged until the spawn has
  // returned.
  for (std::string& arg : *command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return errors::Errorf("failed to start %s", (*command)[0]);
  }
  size_t done = 0;
  // A pipe may take less than was offered, so writing goes on from where the last call stopped. A
  // break leaves done short, and that is reported as a failure below.
  while (done < text.size()) {
    ssize_t n = write(fds[1], text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closing comes before waiting: the program reads until end of input, so the other order would
  // leave both sides waiting.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (done < text.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Errorf("%s failed", (*command)[0]);
  }
  return Error();
}

std::string longHelp() {
  std::string s =
      "This displays a text based user interface allowing the navigation of a\n"
      "remote. It is most useful for answering the question - \"What is using all\n"
      "my disk space?\".\n"
      "\n"
      "To make the user interface it first scans the entire remote given and\n"
      "builds an in memory representation. zorvex ncdu can be used during this\n"
      "scanning phase and you will see it building up the directory structure as\n"
      "it goes along.\n"
      "\n"
      "Here are the keys - press '?' to toggle the help on and off\n"
      "\n";
  std::vector<std::string> lines = UI::helpText();
  for (size_t i = 1; i < lines.size(); ++i) s += "    " + lines[i] + "\n";
  s +=
      "\n"
      "This is an homage to the ncdu tool but for zorvex remotes. It is missing lots\n"
      "of features at the moment but is useful as it stands.\n"
      "\n"
      "Note that it might take some time to delete big files/folders. The UI won't\n"
      "respond in the meantime since the deletion is done synchronously.\n";
  return s;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  // The temporary UI lives until the end of the full expression, hence for the whole of Show.
  Run(false, false, c, [&]() -> Error { return NewUI(f)->Show(); });
}

}  // namespace

// The search is made once and its result kept. The help lines therefore stay the same during a
// run, which togglePopupBox relies on to recognise an open help box.
bool clipboardAvailable() {
  static const bool available = clipboardCommand().has_value();
  return available;
}

// ---- UI ----

UI::UI(fs::FsPtr f, std::unique_ptr<Screen> screen)
    : f_(std::move(f)), screen_(screen ? std::move(screen) : NewTerminalScreen()) {
  // Reads f_, not f, which has been moved from by now.
  fsName_ = f_->Name() + ":" + f_->Root();
}

std::unique_ptr<UI> NewUI(fs::FsPtr f) { return std::make_unique<UI>(std::move(f)); }

std::vector<std::string> UI::helpText() {
  std::vector<std::string> lines = {
      "zorvex ncdu",
      " ↑,↓ or k,j to Move",
      " →,l to enter",
      " ←,h to return",
      " c toggle counts",
      " g toggle graph",
      " n,s,C sort by name,size,count",
      " d delete file/directory",
  };
  if (clipboardAvailable()) lines.push_back(" y copy current path to clipbard");
  lines.push_back(" Y display current path");
  lines.push_back(" ^L refresh screen");
  lines.push_back(" ? to toggle help on and off");
  lines.push_back(" q/ESC/c-C to quit");
  return lines;
}

// Makes the full path of something in the remote; an empty rel means its root. The result serves
// as the key of dirPosMap_ as well as for display, so a change of its form affects both.
std::string UI::joinPath(const std::string& rel) const {
  return rel.empty() ? fspath::Clean(fsName_) : fspath::Clean(fsName_ + "/" + rel);
}

void UI::Line(int x, int y, int xmax, Color fg, Color bg, char32_t spacer, const std::string& text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0 && x < xmax) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      // Not UTF-8: show the byte as the replacement character and go on.
      c = 0xFFFD;
      // Stepping one byte guarantees progress, since utf8proc_iterate returns a negative value for
      // a bad sequence.
      n = 1;
    }
    p += n;
    left -= n;
    screen_->SetCell(x, y, static_cast<char32_t>(c), fg, bg);
    // Zero-width characters take a cell of their own here, so nothing overwrites them.
    x += std::max(1, utf8proc_charwidth(c));
  }
  for (; x < xmax; ++x) screen_->SetCell(x, y, spacer, fg, bg);
}

// The 4 covers the blank and bracket on either side, as in " <cancel> ". For "cancel" and
// "confirm" the sum is 10 + 11 = 21. Lengths are in bytes, which equal the drawn cells for ASCII
// options.
int UI::lineOptionLength(const std::vector<std::string>& options) {
  int n = 0;
  for (const std::string& o : options) n += static_cast<int>(o.size()) + 4;
  return n;
}

void UI::LineOptions(int x, int y, int xmax, Color fg, Color bg, const std::vector<std::string>& options,
                     int selected) {
  // Centres the options between x and xmax; when they are wider than the space, pad is not
  // positive and no blanks are drawn.
  int pad = (xmax - x - lineOptionLength(options)) / 2;
  for (int i = 0; i < pad; ++i) screen_->SetCell(x++, y, ' ', fg, bg);
  for (size_t i = 0; i < options.size(); ++i) {
    Color ofg = fg;
    Color obg = bg;
    if (static_cast<int>(i) == selected) {
      ofg = Color::kWhite;
      obg = Color::kBlack;
    }
    screen_->SetCell(x++, y, ' ', fg, bg);
    screen_->SetCell(x++, y, '<', ofg, obg);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(options[i].data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(options[i].size());
    while (left > 0) {
      utf8proc_int32_t c = 0;
      utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
      if (n <= 0) {
        c = 0xFFFD;
        n = 1;
      }
      p += n;
      left -= n;
      screen_->SetCell(x++, y, static_cast<char32_t>(c), ofg, obg);
    }
    screen_->SetCell(x++, y, '>', ofg, obg);
    screen_->SetCell(x++, y, ' ', fg, bg);
  }
  for (int i = 0; i < pad; ++i) screen_->SetCell(x++, y, ' ', fg, bg);
}

// Draws the box in the middle of the screen, over what is there. The text takes columns x to xmax
// - 1, and the frame lies one cell outside it on each side.
void UI::Box() {
  const int w = screen_->Width();
  const int h = screen_->Height();
  int width = 10;
  for (const std::string& line : boxText_) {
    int n = static_cast<int>(line.size());
    // A line too long for the screen doesn't widen the box; Line cuts it at xmax. On 80 columns a
    // longest line of 31 gives x = 24 and xmax = 55.
    if (n < w - 4 && n > width) width = n;
  }
  int x = (w - width) / 2;
  int xmax = x + width;
  if (!boxMenu_.empty()) xmax = std::max(xmax, x + lineOptionLength(boxMenu_));
  int y = (h - static_cast<int>(boxText_.size())) / 2;
  for (size_t i = 0; i < boxText_.size(); ++i) {
    Line(x, y + static_cast<int>(i), xmax, i == 0 ? Color::kRed : Color::kBlack, Color::kWhite, ' ', boxText_[i]);
  }
  int rows = static_cast<int>(boxText_.size());
  if (!boxMenu_.empty()) {
    LineOptions(x, y + rows, xmax, Color::kBlack, Color::kWhite, boxMenu_, boxMenuButton_);
    // Counts the menu row, so that the frame drawn below encloses it.
    ++rows;
  }
  const Color fg = Color::kBlack;
  const Color bg = Color::kWhite;
  for (int r = y; r < y + rows; ++r) {
    screen_->SetCell(x - 1, r, U'\u2502', fg, bg);
    screen_->SetCell(xmax, r, U'\u2502', fg, bg);
  }
  for (int c = x; c < xmax; ++c) {
    screen_->SetCell(c, y - 1, U'\u2500', fg, bg);
    screen_->SetCell(c, y + rows, U'\u2500', fg, bg);
  }
  screen_->SetCell(x - 1, y - 1, U'\u250C', fg, bg);
  screen_->SetCell(xmax, y - 1, U'\u2510', fg, bg);
  screen_->SetCell(x - 1, y + rows, U'\u2514', fg, bg);
  screen_->SetCell(xmax, y + rows, U'\u2518', fg, bg);
}

int64_t UI::biggestEntry() {
  int64_t biggest = 0;
  if (!d_) return 0;
  for (size_t i = 0; i < entries_.size(); ++i) biggest = std::max(biggest, d_->AttrI(i).size);
  return biggest;
}

// Scales size to ten cells, rounding to the nearest bar with an exact half going down. With
// biggest 1000 a bar is worth 100: 250 gives 299 / 100 = 2 bars and 251 gives 300 / 100 = 3.
std::string UI::graph(int64_t size, int64_t biggest) {
  int64_t per_bar = biggest / 10;
  // Avoids a division by zero when the biggest entry is smaller than 10.
  if (per_bar == 0) per_bar = 1;
  int64_t bars = (size + per_bar / 2 - 1) / per_bar;
  // Both bounds are needed: size 0 with per_bar 1 gives -1, and size 19 with biggest 19 gives 18.
  bars = std::clamp<int64_t>(bars, 0, 10);
  return std::string(static_cast<size_t>(bars), '#') + std::string(static_cast<size_t>(10 - bars), ' ');
}

Error UI::Draw() {
  if (Error err = screen_->Clear()) return errors::Wrap(errors::Wrap(err, "failed to clear screen"), "draw failed");
  const int w = screen_->Width();
  const int h = screen_->Height();
  // Title, path and totals take three rows: 24 rows leave 21 for entries, at y = 2 to 22. The
  // value is refreshed on each draw, and move uses it for scrolling and paging.
  dirListHeight_ = h - 3;

  Line(0, 0, w, Color::kBlack, Color::kWhite, ' ',
       gofmt::Sprintf("zorvex ncdu %s - use the arrow keys to navigate, press ? for help", fs::kVersion));
  Line(0, 1, w, Color::kWhite, Color::kBlack, '-', gofmt::Sprintf("-- %s ", path_));

  if (d_) {
    // Looking up a directory not seen before creates its cursor at the top.
    const dirPos& pos = dirPosMap_[path_];
    const int64_t biggest = biggestEntry();
    int y = 2;
    for (int n = std::max(0, pos.offset); n < static_cast<int>(sortPerm_.size()) && y < h - 1; ++n, ++y) {
      size_t index = sortPerm_[static_cast<size_t>(n)];
      scan::EntryAttr a = d_->AttrI(index);
      Color fg = Color::kWhite;
      Color bg = Color::kBlack;
      if (n == pos.entry) {
        fg = Color::kBlack;
        bg = Color::kWhite;
      }
      std::string extras;
      // Nine blanks match the eight-wide number and its space, so the columns stay aligned.
      if (showCounts_) extras += a.count > 0 ? gofmt::Sprintf("%8v ", fs::SizeSuffix(a.count)) : std::string(9, ' ');
      if (showGraph_) extras += "[" + graph(a.size, biggest) + "] ";
      Line(0, y, w, fg, bg, ' ',
           gofmt::Sprintf("%8v %s%c%s%s", fs::SizeSuffix(a.size), extras, a.isDir ? '/' : ' ',
                          leafOf(entries_[index]->Remote()), a.readable ? "" : " [not read yet]"));
    }
  }

  if (d_) {
    auto [size, count] = d_->Attr();
    Line(0, h - 1, w, Color::kBlack, Color::kWhite, ' ',
         gofmt::Sprintf("Total usage: %v, Objects: %d%s", fs::SizeSuffix(size), count,
                        listing_ ? " [listing in progress]" : ""));
  } else {
    Line(0, h - 1, w, Color::kBlack, Color::kWhite, ' ', "Waiting for root directory...");
  }

  // Drawn last, so that the box covers the list.
  if (showBox_) Box();
  if (Error err = screen_->Flush()) return errors::Wrap(errors::Wrap(err, "failed to flush screen"), "draw failed");
  return Error();
}

// Moves the cursor by step, keeps it within the entries, and scrolls by the same amount when it
// leaves the visible rows. With 21 rows and offset 0, going from entry 20 to 21 makes the offset
// 1. Paging down from entry 0 of a long list sets both to 21.
void UI::move(int step) {
  if (!d_) return;
  dirPos& pos = dirPosMap_[path_];
  const int n = static_cast<int>(entries_.size());
  pos.entry += step;
  if (pos.entry < 0) {
    pos.entry = 0;
  } else if (pos.entry >= n) {
    // In an empty directory a step down gives -1, which is why enter and deleteEntry check for a
    // negative position.
    pos.entry = n - 1;
  }
  const int abs_step = step < 0 ? -step : step;
  if (pos.entry - pos.offset < 0) {
    pos.offset -= abs_step;
  } else if (pos.entry - pos.offset >= dirListHeight_) {
    pos.offset += abs_step;
  }
  if (n == 0 || pos.offset < 0) {
    pos.offset = 0;
  } else if (pos.offset >= n) {
    pos.offset = n - 1;
  }
}

void UI::setRoot(const scan::DirPtr& root) {
  root_ = root;
  setCurrentDir(root);
}

// Switches the view to d. The entries and path are replaced before the sort, which reads the
// entries, and the cursor follows from the new path, so going back to a directory finds its old
// position.
void UI::setCurrentDir(const scan::DirPtr& d) {
  d_ = d;
  entries_ = d->Entries();
  path_ = joinPath(d->Path());
  sortCurrentDir();
}

void UI::enter() {
  if (!d_) return;
  const dirPos& pos = dirPosMap_[path_];
  if (pos.entry < 0 || pos.entry >= static_cast<int>(sortPerm_.size())) return;
  scan::EntryDir sub = d_->GetDir(sortPerm_[static_cast<size_t>(pos.entry)]);
  // Without a directory to show at that entry, the view stays where it is.
  if (sub.dir) setCurrentDir(sub.dir);
}

void UI::up() {
  if (!d_) return;
  if (scan::DirPtr parent = d_->Parent()) setCurrentDir(parent);
}

void UI::sortCurrentDir() {
  sortPerm_.resize(entries_.size());
  // Starts from the identity and sorts only the indexes. The entries must keep their places,
  // because AttrI, GetDir and Remove are called with those indexes.
  std::iota(sortPerm_.begin(), sortPerm_.end(), size_t{0});
  if (!d_) return;
  // The totals are read once per entry before sorting: the scan may change them meanwhile, and
  // a comparison that changes its mind in the middle of a sort breaks the sort.
  struct Key {
    int64_t size;
    int64_t count;
    std::string name;
  };
  std::vector<Key> keys(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    scan::EntryAttr a = d_->AttrI(i);
    keys[i] = Key{a.size, a.count, entries_[i]->Remote()};
  }
  // Equal sizes or counts fall back to the name, which keeps the order steady between redraws. By
  // size, entries b = 5, c = 9 and a = 5 give the permutation 1, 2, 0.
  auto less = [&](size_t i, size_t j) {
    const Key& a = keys[i];
    const Key& b = keys[j];
    if (sortByName_ > 0) return a.name < b.name;
    if (sortByName_ < 0) return a.name > b.name;
    if (sortBySize_ != 0) {
      if (a.size != b.size) return sortBySize_ > 0 ? a.size > b.size : a.size < b.size;
    } else if (sortByCount_ != 0) {
      if (a.count != b.count) return sortByCount_ > 0 ? a.count > b.count : a.count < b.count;
    }
    return a.name < b.name;
  };
  std::sort(sortPerm_.begin(), sortPerm_.end(), less);
}

void UI::toggleSort(int8_t* mode) {
  // Saved first, because mode points at one of the three fields cleared next. Repeated presses of
  // a key alternate between 1 and -1, while a newly chosen key starts at 1.
  int8_t old = *mode;
  sortByName_ = 0;
  sortBySize_ = 0;
  sortByCount_ = 0;
  *mode = old != 0 ? static_cast<int8_t>(-old) : 1;
  sortCurrentDir();
}

// Drops the menu and its handler along with the box, so Enter can't run an action whose question
// is gone. The text may stay, since togglePopupBox also looks at showBox_.
void UI::hideBox() {
  showBox_ = false;
  boxMenu_.clear();
  boxMenuHandler_ = nullptr;
  boxMenuButton_ = 0;
}

void UI::popupBox(const std::vector<std::string>& lines) {
  // Clears any earlier menu; a caller that wants one must set it after popupBox, as deleteEntry
  // does.
  hideBox();
  boxText_ = lines;
  showBox_ = true;
}

void UI::togglePopupBox(const std::vector<std::string>& lines) {
  if (showBox_ && boxText_ == lines) {
    hideBox();
    return;
  }
  popupBox(lines);
}

void UI::moveBox(int step) {
  // Also protects the clamp, whose upper bound would be -1 for an empty menu.
  if (boxMenu_.empty()) return;
  boxMenuButton_ = std::clamp(boxMenuButton_ + step, 0, static_cast<int>(boxMenu_.size()) - 1);
}

void UI::handleBoxOption() {
  // Moved into a local so that the function and its captures stay alive during the call, whatever
  // happens to the member.
  boxMenuHandler handler = std::move(boxMenuHandler_);
  // path_ is passed by reference and changes if the handler switches directories, so a handler
  // must copy it first if it needs the old value.
  Result<std::string> r = handler(f_, path_, boxMenuButton_);
  if (r.ok()) {
    popupBox({"Finished:", *r});
  } else {
    popupBox({"error:", r.error().Message()});
  }
}

// Reloads the view from d after the removal, because entries_ and sortPerm_ still describe the
// state before it.
void UI::removeEntry(const scan::DirPtr& d, size_t index) {
  d->Remove(index);
  setCurrentDir(d);
}

// Asks before deleting the entry under the cursor. The entry, its index and its directory are
// captured now, since a re-sort by the scan can put another entry under the cursor while the box
// is open.
void UI::deleteEntry() {
  if (!d_) return;
  const dirPos& pos = dirPosMap_[path_];
  if (pos.entry < 0 || pos.entry >= static_cast<int>(sortPerm_.size())) return;
  const size_t index = sortPerm_[static_cast<size_t>(pos.entry)];
  fs::DirEntryPtr entry = entries_[index];
  scan::DirPtr d = d_;
  const std::string shown = joinPath(entry->Remote());
  if (auto obj = std::dynamic_pointer_cast<fs::Object>(entry)) {
    popupBox({"Delete this file?", shown});
    boxMenuHandler_ = [this, d, index, obj](const fs::FsPtr&, const std::string&, int option) -> Result<std::string> {
      if (option != 1) return std::string("Aborted!");
      if (Error err = operations::DeleteFile(Context::Background(), obj)) return err;
      removeEntry(d, index);
      return std::string("Successfully deleted file!");
    };
  } else {
    popupBox({"Purge this directory?", "ALL files in it will be deleted", shown});
    const std::string remote = entry->Remote();
    boxMenuHandler_ = [this, d, index, remote](const fs::FsPtr& f, const std::string&, int option) -> Result<std::string> {
      if (option != 1) return std::string("Aborted!");
      // The scan may still be listing below the directory while it goes.
      d->SetDeleting(index, true);
      if (Error err = operations::Purge(Context::Background(), f, remote)) {
        // Undoes the mark, as the directory stays in the tree when the purge fails.
        d->SetDeleting(index, false);
        return err;
      }
      removeEntry(d, index);
      return std::string("Successfully purged folder!");
    };
  }
  boxMenu_ = {"cancel", "confirm"};
  // "cancel" is selected at first, so pressing Enter at once deletes nothing.
  boxMenuButton_ = 0;
}

void UI::copyPath() {
  if (!clipboardAvailable()) return;
  (void)writeClipboard(path_);
}

void UI::displayPath() { togglePopupBox({"Current Path", path_}); }

bool UI::handleEvent(const Event& ev) {
  if (ev.type != Event::Type::kKey) return false;
  using K = Event::Key;
  // Zero for keys that are not characters, so none of the letter tests below can match them.
  const char32_t c = ev.key == K::kRune ? ev.ch : 0;
  if (ev.key == K::kEsc || ev.key == K::kCtrlC || c == U'q') {
    // With a box open these keys only close it; a second press quits.
    if (showBox_) {
      hideBox();
      return false;
    }
    return true;
  }
  if (ev.key == K::kUp || c == U'k') {
    move(-1);
  } else if (ev.key == K::kDown || c == U'j') {
    move(1);
  } else if (ev.key == K::kPgUp || c == U'+' || c == U'=') {
    move(-dirListHeight_);
  } else if (ev.key == K::kPgDn || c == U'-' || c == U'_') {
    move(dirListHeight_);
  } else if (ev.key == K::kRight || c == U'l') {
    if (showBox_) {
      moveBox(1);
    } else {
      enter();
    }
  } else if (ev.key == K::kLeft || c == U'h') {
    if (showBox_) {
      moveBox(-1);
    } else {
      up();
    }
  } else if (ev.key == K::kEnter) {
    // A box without a menu doesn't catch Enter, which then opens the entry under the cursor.
    if (showBox_ && !boxMenu_.empty() && boxMenuHandler_) {
      handleBoxOption();
    } else {
      enter();
    }
  } else if (c == U'c') {
    showCounts_ = !showCounts_;
  } else if (c == U'g') {
    showGraph_ = !showGraph_;
  } else if (c == U'n') {
    toggleSort(&sortByName_);
  } else if (c == U's') {
    toggleSort(&sortBySize_);
  } else if (c == U'C') {
    toggleSort(&sortByCount_);
  } else if (c == U'd') {
    deleteEntry();
  } else if (c == U'y') {
    copyPath();
  } else if (c == U'Y') {
    displayPath();
  } else if (c == U'?') {
    togglePopupBox(helpText());
  } else if (ev.key == K::kCtrlL) {
    if (Error err = screen_->Sync()) fs::Errorf(nullptr, "screen sync returned error: %v", err);
  }
  return false;
}

Error UI::Show() {
  // A failure here returns before Restore exists, so Fini is not called for a screen that did not
  // start.
  if (Error err = screen_->Init()) return errors::Wrap(err, "failed to initialise terminal");
  listing_ = true;
  Screen* screen = screen_.get();
  std::unique_ptr<scan::Scanner> s = scan::Scan(Context::Background(), f_, [screen] { screen->Wake(); });
  // The terminal is given back on every way out, before the scan is stopped (which waits for the
  // listings in flight), and also when a signal ends the process.
  struct Restore {
    Screen* s;
    atexit::FnHandle handler;
    ~Restore() {
      // Unregistered first, so the exit handler no longer refers to the screen once this scope has
      // ended.
      atexit::Unregister(handler);
      s->Fini();
    }
  } restore{screen, atexit::Register([screen] { screen->Fini(); })};
  // Each message from the scan is followed by a fresh draw, and PollEvent is reached only when all
  // three channels are empty. Keys therefore act on a view that has just been drawn.
  for (;;) {
    if (Error err = Draw()) return err;
    if (std::optional<scan::DirPtr> root = s->Root().TryRecv()) {
      setRoot(*root);
      continue;
    }
    if (std::optional<Error> err = s->Errors().TryRecv()) {
      // The channel carries the result of the scan: an error ends the browser, and an empty one
      // means the listing is complete.
      if (*err) return errors::Wrap(*err, "ncdu directory listing");
      listing_ = false;
      continue;
    }
    if (s->Updates().TryRecv()) {
      // New totals can change the order, so the current directory is sorted again.
      sortCurrentDir();
      continue;
    }
    std::optional<Event> ev = screen_->PollEvent();
    if (!ev) continue;  // woken by the scan
    if (handleEvent(*ev)) return Error();
  }
}

// ---- Command ----

command::Command& NcduCommand() {
  // Building the command calls longHelp, so the clipboard search happens here, on first use, and
  // fixes whether the "y" key is listed.
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "ncdu remote:path",
      .Short = "Explore a remote with a text based user interface.",
      .Long = longHelp(),
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&NcduCommand()); }

}  // namespace zorvex::cmd::ncdu
