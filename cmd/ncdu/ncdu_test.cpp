/*
 * Tests the ncdu browser without a terminal, by giving it key events and comparing the text it
 * draws row by row. FakeScreen stores the cells the UI sets and turns them back into strings. The
 * UITest fixture fills an in-memory remote, scans it to the end and hands the root record to the
 * UI; Press then passes events straight to handleEvent and redraws after each. The UI owns the
 * screen, so the fixture's plain pointer to it is good only while that UI lives. Tests that need a
 * half-read tree, or none yet, set up the UI themselves.
 */
#include "cmd/ncdu/ncdu.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"

namespace zorvex::cmd::ncdu {
namespace {

using namespace std::chrono_literals;

// A screen held in memory: what was drawn, as text per row.
class FakeScreen final : public Screen {
 public:
  FakeScreen(int w, int h) : w_(w), h_(h), cells_(static_cast<size_t>(w * h), U' ') {}
  Error Init() override { return Error(); }
  void Fini() override {}
  Error Clear() override {
    std::fill(cells_.begin(), cells_.end(), U' ');
    return Error();
  }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void SetCell(int x, int y, char32_t ch, Color, Color bg) override {
    // Cells outside the grid are dropped; with x equal to w_, the index y * w_ + x would otherwise
    // land on the first cell of the next row.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    cells_[static_cast<size_t>(y * w_ + x)] = ch;
    // The flag is set here and not cleared, so a test picks the row just before the Draw it cares
    // about. The default row of -1 matches nothing, because negative rows have already returned.
    if (y == highlightRowProbe_ && bg == Color::kWhite) highlighted_ = true;
  }
  Error Flush() override { return Error(); }
  Error Sync() override { return Error(); }
  std::optional<Event> PollEvent() override {
    // An empty queue answers with Ctrl-C instead of waiting, so a loop reading events gets a quit
    // key and does not hang.
    if (events_.empty()) return Event::Special(Event::Key::kCtrlC);
    Event ev = events_.front();
    events_.pop_front();
    return ev;
  }
  void Wake() override {}

  // Trailing blanks are trimmed, so expected rows carry no padding and an untouched row reads as
  // an empty string.
  std::string Row(int y) const {
    std::string s;
    for (int x = 0; x < w_; ++x) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cells_[static_cast<size_t>(y * w_ + x)]), buf);
      s.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::string All() const {
    std::string s;
    for (int y = 0; y < h_; ++y) s += Row(y) + "\n";
    return s;
  }

  std::deque<Event> events_;
  int highlightRowProbe_ = -1;
  bool highlighted_ = false;

 private:
  int w_, h_;
  std::vector<char32_t> cells_;
};

Event Key(char32_t c) { return Event::Rune(c); }
Event Special(Event::Key k) { return Event::Special(k); }

class UITest : public ::testing::Test {
 protected:
  void Write(const std::string& path, size_t size) {
    ASSERT_TRUE(f_->WriteObject(ctx_, path, std::string(size, 'x'), Time::Now()).ok());
  }
  // Scans the remote to its end and shows its root.
  void Start(int w = 80, int h = 24) {
    auto screen = std::make_unique<FakeScreen>(w, h);
    screen_ = screen.get();
    ui_ = std::make_unique<UI>(f_, std::move(screen));
    // The scanner lives only inside Start, so once Start returns the UI is left as the holder of
    // the tree.
    auto s = scan::Scan(ctx_, f_);
    auto [ctx, cancel] = WithTimeout(ctx_, 30s);
    // The root queue has room for one record, so the scan can finish before anyone reads it and
    // TryRecv below still finds it. The first value here is the empty end mark unless something
    // failed, in which case the error comes first.
    std::optional<Error> end = s->Errors().Recv(ctx);
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end) << end->Message();
    std::optional<scan::DirPtr> root = s->Root().TryRecv();
    ASSERT_TRUE(root);
    ui_->setRoot(*root);
    Draw();
  }
  void Draw() { ASSERT_FALSE(ui_->Draw()); }
  void Press(std::initializer_list<Event> events) {
    for (const Event& ev : events) {
      // A true answer from handleEvent means quit, so Press is not for the key that leaves the
      // browser.
      EXPECT_FALSE(ui_->handleEvent(ev));
      Draw();
    }
  }
  std::string Row(int y) const { return screen_->Row(y); }

  memfs::MemFsPtr f_ = memfs::New({.name = "mem"});
  Context ctx_;
  FakeScreen* screen_ = nullptr;
  std::unique_ptr<UI> ui_;
};

TEST_F(UITest, BeforeTheRootArrives) {
  auto screen = std::make_unique<FakeScreen>(60, 10);
  FakeScreen* s = screen.get();
  UI ui(f_, std::move(screen));
  for (Event ev : {Key('j'), Key('d'), Special(Event::Key::kEnter), Key('l'), Key('h'), Key('n')}) {
    EXPECT_FALSE(ui.handleEvent(ev));
  }
  ASSERT_FALSE(ui.Draw());
  EXPECT_EQ(s->Row(0), "zorvex ncdu v1.49.4 - use the arrow keys to navigate, press");  // cut at 60
  EXPECT_EQ(s->Row(1), "-- Waiting for root... " + std::string(60 - 23, '-'));
  EXPECT_EQ(s->Row(2), "");
  EXPECT_EQ(s->Row(9), "Waiting for root directory...");
  EXPECT_FALSE(ui.showBox());
}

TEST_F(UITest, EntriesWithGraphCountsAndTotals) {
  Write("big", 900);
  Write("dir/a", 50);
  Write("dir/b", 50);
  Write("small", 4);
  ASSERT_FALSE(f_->Mkdir(ctx_, "empty"));
  Start();
  EXPECT_EQ(Row(1), "-- mem: " + std::string(80 - 8, '-'));
  EXPECT_EQ(Row(2), "     900 [##########]  big");
  EXPECT_EQ(Row(3), "     100 [#         ] /dir");
  EXPECT_EQ(Row(4), "       4 [          ]  small");
  EXPECT_EQ(Row(5), "       0 [          ] /empty");
  EXPECT_EQ(Row(6), "");
  // 900 + 50 + 50 + 4 = 1004; the directories dir and empty are not counted as objects.
  EXPECT_EQ(Row(23), "Total usage: 1004, Objects: 4");
  ui_->setListing(true);
  Press({Key('c')});
  EXPECT_EQ(Row(2), "     900          [##########]  big");
  EXPECT_EQ(Row(3), "     100        2 [#         ] /dir");
  EXPECT_EQ(Row(23), "Total usage: 1004, Objects: 4 [listing in progress]");
  Press({Key('g')});
  EXPECT_EQ(Row(3), "     100        2 /dir");
}

TEST_F(UITest, CountsInSizeSuffixAndUnreadDirectories) {
  fs::DirEntries many;
  for (int i = 0; i < 1536; ++i) many.push_back(object::NewMemoryObject("d/" + std::to_string(i), Time(), ""));
  // u is an entry of the root but gets no record of its own, which is what makes it unread. The
  // root keeps d's record alive, so the pointer returned by the next call can be dropped.
  scan::DirPtr root = scan::newDir(nullptr, "", {fs::NewDir("d", Time()), fs::NewDir("u", Time())});
  scan::newDir(root, "d", std::move(many));
  auto screen = std::make_unique<FakeScreen>(80, 10);
  FakeScreen* s = screen.get();
  UI ui(f_, std::move(screen));
  ui.setCurrentDir(root);
  ASSERT_FALSE(ui.handleEvent(Key('c')));
  ASSERT_FALSE(ui.Draw());
  // 1536 / 1024 = 1.5, so the count is written with a binary k.
  EXPECT_EQ(s->Row(2), "       0   1.500k [          ] /d");
  EXPECT_EQ(s->Row(3), "       0          [          ] /u [not read yet]");
  // Enter on an unread directory does nothing; on a read one it goes in, and back out with h.
  ASSERT_FALSE(ui.handleEvent(Key('j')));
  ASSERT_FALSE(ui.handleEvent(Special(Event::Key::kEnter)));
  EXPECT_EQ(ui.path(), "mem:");
  ASSERT_FALSE(ui.handleEvent(Key('k')));
  ASSERT_FALSE(ui.handleEvent(Special(Event::Key::kRight)));
  EXPECT_EQ(ui.path(), "mem:/d");
  ASSERT_FALSE(ui.handleEvent(Key('h')));
  EXPECT_EQ(ui.path(), "mem:");
}

TEST_F(UITest, BackUpAfterTheScanHasEnded) {
  // Nobody but the browser holds the tree once the scan is over.
  Write("d/e/f", 3);
  Start();
  Press({Special(Event::Key::kEnter), Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->path(), "mem:/d/e");
  // Records point to their parent weakly, so going up works only if the UI still holds the root
  // while it shows mem:/d/e.
  Press({Key('h'), Special(Event::Key::kLeft)});
  EXPECT_EQ(ui_->path(), "mem:");
  EXPECT_EQ(Row(2), "       3 [##        ] /d");
}

TEST_F(UITest, GraphBarsBelowTenBytes) {
  Write("a", 5);
  Write("b", 1);
  Write("c", 0);
  Start();
  // Below 10 bytes a bar is a byte, rounded down from size - 1.
  EXPECT_EQ(Row(2), "       5 [####      ]  a");
  EXPECT_EQ(Row(3), "       1 [          ]  b");
  EXPECT_EQ(Row(4), "       0 [          ]  c");
}

TEST_F(UITest, SortModes) {
  Write("a/1", 10);
  Write("a/2", 10);
  Write("a/3", 10);  // a: 30 bytes, 3 objects
  Write("b/1", 50);  // b: 50 bytes, 1 object
  Write("c", 40);
  Start();
  // Takes the text after the last blank of rows 2 to 4: a directory keeps its slash, while a file
  // name comes out bare.
  auto names = [&] {
    std::string s;
    for (int y = 2; y < 5; ++y) s += Row(y).substr(Row(y).rfind(' ') + 1) + ",";
    return s;
  };
  EXPECT_EQ(names(), "/b,c,/a,");
  // The steps build on each other: a new key starts its own order and the same key again reverses
  // it. Largest first is already active, so the first s reverses it.
  struct Step {
    char32_t key;
    std::string order;
  } steps[] = {
      {'s', "/a,c,/b,"},  // size reversed
      {'s', "/b,c,/a,"},  // size again
      {'n', "/a,/b,c,"},  // name
      {'n', "c,/b,/a,"},  // name reversed
      {'C', "/a,/b,c,"},  // count: 3, 1, 0
      {'C', "c,/b,/a,"},  // count reversed
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(static_cast<char>(st.key));
    Press({Key(st.key)});
    EXPECT_EQ(names(), st.order);
  }
}

TEST_F(UITest, MovingKeepsTheCursorInsideAndScrolls) {
  // Sizes fall from 100 to 71, so largest first gives f00 to f29 and an entry's index equals its
  // number.
  for (int i = 0; i < 30; ++i) Write(gofmt::Sprintf("f%02d", i), static_cast<size_t>(100 - i));
  Start(80, 10);  // 7 entry rows
  Press({Key('k')});
  EXPECT_EQ(ui_->cursor().entry, 0);
  Press({Key('j'), Key('j')});
  EXPECT_EQ(ui_->cursor().entry, 2);
  Press({Special(Event::Key::kPgDn)});
  // A page is the 7 entry rows: 2 + 7 = 9, and the view moves by the same 7, which puts f07 on
  // top.
  EXPECT_EQ(ui_->cursor().entry, 9);
  EXPECT_EQ(ui_->cursor().offset, 7);
  EXPECT_NE(Row(2).find("f07"), std::string::npos);
  // Five more pages would reach 9 + 35 = 44; the cursor stops at the last index, 29.
  Press({Key('-'), Key('_'), Key('-'), Key('-'), Key('-')});
  EXPECT_EQ(ui_->cursor().entry, 29);
  Press({Key('+'), Key('='), Key('='), Key('='), Key('='), Key('=')});
  EXPECT_EQ(ui_->cursor().entry, 0);
  EXPECT_EQ(ui_->cursor().offset, 0);
}

TEST_F(UITest, HelpAndPathBoxes) {
  Write("a", 1);
  Start();
  Press({Key('?')});
  ASSERT_TRUE(ui_->showBox());
  EXPECT_EQ(ui_->boxText(), UI::helpText());
  EXPECT_NE(screen_->All().find("│ q/ESC/c-C to quit"), std::string::npos) << screen_->All();
  EXPECT_NE(screen_->All().find("┌──"), std::string::npos);
  Press({Key('?')});
  EXPECT_FALSE(ui_->showBox());
  Press({Key('?'), Key('Y')});
  ASSERT_TRUE(ui_->showBox());
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Current Path", "mem:"}));
  // With a box open q only closes it; the next q, with no box left, quits.
  Press({Key('q')});
  EXPECT_FALSE(ui_->showBox());
  EXPECT_TRUE(ui_->handleEvent(Key('q')));
}

TEST_F(UITest, LongBoxLinesAreCutAtTheBoxEdge) {
  // A path line longer than the screen width minus 4 does not widen the box.
  f_ = memfs::New({.name = "mem", .root = std::string(50, 'r')});
  Write("a", 1);
  // The limit is 40 - 4 = 36 columns and the path line has 4 + 50 = 54, so the 12 columns of
  // "Current Path" set the width and the path is cut to "mem:" and 8 letters.
  Start(40, 12);
  Press({Key('Y')});
  EXPECT_NE(screen_->All().find("┌────────────┐"), std::string::npos) << screen_->All();
  EXPECT_NE(screen_->All().find("│Current Path│"), std::string::npos) << screen_->All();
  EXPECT_NE(screen_->All().find("│mem:rrrrrrrr│"), std::string::npos) << screen_->All();
}

TEST_F(UITest, DeleteAFileAfterConfirmation) {
  Write("keep", 10);
  Write("victim", 20);
  Start();
  Press({Key('d')});
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Delete this file?", "mem:/victim"}));
  EXPECT_NE(screen_->All().find(" <cancel>  <confirm> "), std::string::npos) << screen_->All();
  // Enter on "cancel".
  Press({Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Finished:", "Aborted!"}));
  EXPECT_EQ(f_->Files().size(), 2u);
  // Esc drops the box and its menu: Enter then enters (a file: nothing), "d" starts on cancel.
  Press({Key('d'), Special(Event::Key::kRight), Special(Event::Key::kEsc), Special(Event::Key::kEnter)});
  EXPECT_FALSE(ui_->showBox());
  EXPECT_EQ(f_->Files().size(), 2u);
  // Two Rights still end on confirm, so the choice does not wrap round to cancel.
  Press({Key('d'), Special(Event::Key::kRight), Special(Event::Key::kRight), Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Finished:", "Successfully deleted file!"}));
  ASSERT_EQ(f_->Files().size(), 1u);
  EXPECT_EQ(f_->Files()[0].path, "keep");
  EXPECT_EQ(Row(2), "      10 [######### ]  keep");
  EXPECT_EQ(Row(3), "");
  EXPECT_EQ(Row(23), "Total usage: 10, Objects: 1");
}

TEST_F(UITest, PurgeADirectoryAndThePastTheEndCursor) {
  Write("d/x", 30);
  Write("d/e/y", 40);
  Write("f", 5);
  Start();
  Press({Key('d')});
  EXPECT_EQ(ui_->boxText(),
            (std::vector<std::string>{"Purge this directory?", "ALL files in it will be deleted", "mem:/d"}));
  Press({Special(Event::Key::kRight), Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Finished:", "Successfully purged folder!"}));
  ASSERT_EQ(f_->Files().size(), 1u);
  Press({Key('q')});
  // The last entry goes: the cursor is left past the end, and "d" and Enter do nothing.
  Press({Key('d'), Special(Event::Key::kRight), Special(Event::Key::kEnter), Key('q')});
  EXPECT_TRUE(f_->Files().empty());
  EXPECT_EQ(ui_->cursor().entry, 0);
  screen_->highlightRowProbe_ = 2;
  Draw();
  EXPECT_FALSE(screen_->highlighted_);
  Press({Key('d')});
  EXPECT_FALSE(ui_->showBox());
  Press({Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->path(), "mem:");
  EXPECT_EQ(Row(23), "Total usage: 0, Objects: 0");
}

TEST_F(UITest, PurgeWhileTheScanStillListsBelowTheDirectory) {
  Write("a", 3);
  for (int i = 0; i < 10; ++i) Write("d/s" + std::to_string(i) + "/f", 10);
  // The scan's listing of d/s3 waits until the purge is over, then finds the directory gone.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  f_->SetHook([&](memfs::Op op, const std::string& path) -> Error {
    if (op != memfs::Op::kList || path != "d/s3") return Error();
    std::unique_lock<std::mutex> lock(mu);
    // Only the first listing of d/s3 is held, and that is the scan's, because the purge starts
    // after reached is set. Should the purge list d/s3 too, it must pass, as the same thread sets
    // released later.
    if (reached) return Error();
    reached = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can see reached and later set released; the time limit
    // keeps a failed test from blocking the scan task for good.
    cv.wait_for(lock, 30s, [&] { return released; });
    return fs::ErrorDirNotFound();
  });
  auto screen = std::make_unique<FakeScreen>(80, 24);
  screen_ = screen.get();
  ui_ = std::make_unique<UI>(f_, std::move(screen));
  // The hook uses mu, cv and the flags by reference from the scan task. The scanner is declared
  // after them, so on an early return it is destroyed first and waits for that task.
  auto s = scan::Scan(ctx_, f_);
  auto [ctx, cancel] = WithTimeout(ctx_, 30s);
  std::optional<scan::DirPtr> root = s->Root().Recv(ctx);
  ASSERT_TRUE(root);
  ui_->setRoot(*root);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reached; }));
  }
  Draw();
  // Sorting by name fixes d on row 3, whatever the scan has added to its size so far.
  Press({Key('n'), Key('j')});  // by name: a, d
  ASSERT_NE(Row(3).find("/d"), std::string::npos) << Row(3);
  Press({Key('d'), Special(Event::Key::kRight), Special(Event::Key::kEnter)});
  EXPECT_EQ(ui_->boxText(), (std::vector<std::string>{"Finished:", "Successfully purged folder!"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // The held listing now fails with a not-found error. The scan has to skip it, so the first value
  // received must be the empty end mark.
  std::optional<Error> end = s->Errors().Recv(ctx);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << end->Message();
  ui_->sortCurrentDir();
  Draw();
  EXPECT_EQ(Row(23), "Total usage: 3, Objects: 1");
  EXPECT_EQ(Row(3), "");
  EXPECT_TRUE(f_->Dirs().empty());
}

TEST_F(UITest, AFailedDeleteShowsTheError) {
  Write("f", 5);
  Start();
  f_->InjectError(memfs::Op::kRemove, Errorf("refused"), -1);
  Press({Key('d'), Special(Event::Key::kRight), Special(Event::Key::kEnter)});
  ASSERT_EQ(ui_->boxText().size(), 2u);
  EXPECT_EQ(ui_->boxText()[0], "error:");
  EXPECT_NE(ui_->boxText()[1].find("refused"), std::string::npos);
  // A refused delete leaves the entry in the tree, so its row and size are unchanged.
  EXPECT_EQ(Row(2), "       5 [####      ]  f");
}

TEST_F(UITest, TextIsCutAtTheRightEdge) {
  Write(std::string(100, 'n'), 1);
  Start(40, 8);
  // 8 columns of size, a blank, 12 of graph and 2 more blanks make 23, which leaves 17 for the
  // name.
  EXPECT_EQ(Row(2), "       1 [          ]  " + std::string(40 - 23, 'n'));
  EXPECT_EQ(Row(0).size(), 40u);
}

}  // namespace
}  // namespace zorvex::cmd::ncdu
