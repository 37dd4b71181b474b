#pragma once
// The `ncdu` command: a full-screen browser over the disk-usage scan of a remote (cmd/ncdu/scan).
// It shows the current directory's entries with their sizes while the scan goes on, moves
// through the tree, re-sorts, shows item counts and a bar graph, shows or copies the current path,
// and deletes a file or purges a directory after a confirmation. It runs until the user quits.
//
// Thread-safety: a UI belongs to the thread that runs Show. The scan runs on a task of its own
// and is read through the locking operations of scan::Dir.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ncdu/scan/scan.h"
#include "cmd/ncdu/screen.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::ncdu {

// The remembered cursor of one directory: the cursor's position in display order and the display
// position shown in the first entry row.
struct dirPos {
  int entry = 0;
  int offset = 0;
};

// Runs an option of a box's menu: (remote, current path, option index) → message or error.
using boxMenuHandler = std::function<Result<std::string>(const fs::FsPtr& f, const std::string& path, int option)>;

class UI {
 public:
  // A browser of f drawing on screen (the terminal when none is given).
  UI(fs::FsPtr f, std::unique_ptr<Screen> screen = nullptr);

  // Runs the browser until the user quits: no error then, or the error that ended it (terminal
  // failures; "ncdu directory listing" wrapping a scan error).
  Error Show();

  // ---- The steps Show is made of, for the tests ----

  // Draws the whole screen and flushes it. Errors: "failed to clear screen", "failed to flush
  // screen" wrapping the screen's.
  Error Draw();
  // Acts on one event as the key table says; true when the user quits.
  bool handleEvent(const Event& ev);
  // The root has arrived: it is kept (the tree lives as long as its root is held) and shown.
  void setRoot(const scan::DirPtr& root);
  void setCurrentDir(const scan::DirPtr& d);
  void sortCurrentDir();
  // Whether the scan is still running (shown in the last row).
  void setListing(bool listing) { listing_ = listing; }
  const std::string& path() const { return path_; }
  bool showBox() const { return showBox_; }
  const std::vector<std::string>& boxText() const { return boxText_; }
  const dirPos& cursor() { return dirPosMap_[path_]; }
  // Display order: indexes into the current directory's entries.
  const std::vector<size_t>& sortPerm() const { return sortPerm_; }

  // The help box's lines.
  static std::vector<std::string> helpText();

 private:
  // Writes text from column x at row y, each character advancing by its display width, stopping
  // when the column reaches xmax, then fills up to xmax with spacer.
  void Line(int x, int y, int xmax, Color fg, Color bg, char32_t spacer, const std::string& text);
  void LineOptions(int x, int y, int xmax, Color fg, Color bg, const std::vector<std::string>& options,
                   int selected);
  static int lineOptionLength(const std::vector<std::string>& options);
  void Box();
  int64_t biggestEntry();
  std::string graph(int64_t size, int64_t biggest);

  void move(int step);
  void enter();
  void up();
  void toggleSort(int8_t* mode);
  void togglePopupBox(const std::vector<std::string>& lines);
  void popupBox(const std::vector<std::string>& lines);
  void hideBox();
  void moveBox(int step);
  void handleBoxOption();
  void deleteEntry();
  void removeEntry(const scan::DirPtr& d, size_t index);
  void copyPath();
  void displayPath();
  std::string joinPath(const std::string& rel) const;

  fs::FsPtr f_;
  std::unique_ptr<Screen> screen_;
  std::string fsName_;
  scan::DirPtr root_;
  scan::DirPtr d_;
  std::string path_ = "Waiting for root...";
  bool showBox_ = false;
  std::vector<std::string> boxText_;
  std::vector<std::string> boxMenu_;
  int boxMenuButton_ = 0;
  boxMenuHandler boxMenuHandler_;
  fs::DirEntries entries_;
  std::vector<size_t> sortPerm_;
  int dirListHeight_ = 20;
  bool listing_ = false;
  bool showGraph_ = true;
  bool showCounts_ = false;
  int8_t sortByName_ = 0;
  int8_t sortBySize_ = 1;
  int8_t sortByCount_ = 0;
  std::map<std::string, dirPos> dirPosMap_;
};

// A browser of f on the terminal.
std::unique_ptr<UI> NewUI(fs::FsPtr f);

// Whether a clipboard can be written (a clipboard program and a display to use it with).
bool clipboardAvailable();

command::Command& NcduCommand();
// Adds the command to the root command.
void Register();

}  // namespace zorvex::cmd::ncdu
