// The history file: its format, the limits, duplicates, search, and the
// private, crash-safe and merging save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brisel_repl/src/history/history.h"

namespace brisel::repl {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// Each test works in a fresh directory below the system's temporary one. The state directory is
// only named in SetUp, not created, so a test that saves without calling write first also checks
// that save creates the missing levels.
class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brisel_history_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    state = root + "/state/brisel";
  }
  void TearDown() override { fs::remove_all(root); }

  std::string file() const { return state + "/repl_history"; }
  // Binary mode keeps carriage returns and stray bytes exactly as given.
  void write(const std::string& text) {
    fs::create_directories(state);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file reads as an empty string.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root;
  std::string state;
};

// The byte 0x1e stands for a line feed inside an entry, so the file has one line per entry and
// loading turns it back.
TEST_F(HistoryFile, MultiLineEntriesTravelAsOneLine) {
  History h = History::load(state);
  EXPECT_TRUE(h.entries.empty());
  h.add("if x {\n  y\n}");
  h.add("z");
  ASSERT_TRUE(h.save());
  EXPECT_EQ(read(), "if x {\x1e  y\x1e}\nz\n");
  EXPECT_EQ(History::load(state).entries, (Entries{"if x {\n  y\n}", "z"}));
}

TEST_F(HistoryFile, LoadSkipsAndKeepsTheNewest) {
  std::string text = "\n#V2 header\r\nfirst\r\n\n";
  for (int i = 0; i < 1200; ++i) text += "line " + std::to_string(i) + "\n";
  text += "last";  // no final line feed
  write(text);
  History h = History::load(state);
  ASSERT_EQ(h.entries.size(), 1000u);
  EXPECT_EQ(h.entries.front(), "line 201");
  EXPECT_EQ(h.entries.back(), "last");

  // One bad byte discards the whole file, including the valid line "a" before it.
  write("a\r\n#V2\nb\xff\n");  // not UTF-8: an empty history
  EXPECT_TRUE(History::load(state).entries.empty());
}

// Only a repeat of the newest entry is dropped, so the A after B stays. Text is trimmed, also of
// the em space, and loses its 0x1e bytes before the comparison. Whatever ends up empty is not
// added.
TEST_F(HistoryFile, AddTrimsAndDropsRepeats) {
  History h = History::load(state);
  for (const char* text : {"A", "A", "  \t\n", "B", "A", " \xe2\x80\x83 A\x1e\x1e", "x\x1e" "y", "\x1e "}) h.add(text);
  EXPECT_EQ(h.entries, (Entries{"A", "B", "A", "xy"}));
  h.max_entries = 2;
  h.add("C");
  EXPECT_EQ(h.entries, (Entries{"xy", "C"}));
}

TEST_F(HistoryFile, EmptyHistoryWritesOneLineFeed) {
  History h = History::load(state);
  ASSERT_TRUE(h.save());
  EXPECT_EQ(read(), "\n");
}

TEST_F(HistoryFile, SearchIgnoresCaseNewestFirst) {
  History h;
  h.entries = {"print(x)", "y = 1", "Print(y)", "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82"};  // "οδός"
  // Results count back from the newest entry, which is 0: "Print(y)" is 1 and "print(x)" is 3.
  EXPECT_EQ(h.search("PRINT"), (std::vector<std::size_t>{1, 3}));
  // The capital sigma ending the word must become the final form, as in the entry, and not the one
  // used inside a word.
  EXPECT_EQ(h.search("\xce\x9f\xce\x94\xce\x8c\xce\xa3"), (std::vector<std::size_t>{0}));  // "ΟΔΌΣ"
  EXPECT_TRUE(h.search("").empty());
  EXPECT_TRUE(h.search("zz").empty());
  EXPECT_EQ(unicode_lower("\xc4\xb0" "A\xce\xa3" "B"), "i\xcc\x87" "a\xcf\x83" "b");  // İ; a sigma inside a word
}

TEST_F(HistoryFile, PrivateFilesReplacedWhole) {
  History h = History::load(state);
  h.add("secret");
  ASSERT_TRUE(h.save());
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the directory and the file are
  // open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the history is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

// Both sessions load "old" before either saves. The second save must therefore pick up what the
// first one wrote, in the file and in its own entries, and put its new entry after it.
TEST_F(HistoryFile, SessionsAppendToEachOther) {
  write("old\n");
  History one = History::load(state);
  History two = History::load(state);
  one.add("from one");
  two.add("from two");
  ASSERT_TRUE(one.save());
  ASSERT_TRUE(two.save());
  EXPECT_EQ(read(), "old\nfrom one\nfrom two\n");
  EXPECT_EQ(two.entries, (Entries{"old", "from one", "from two"}));
  // A second save adds nothing twice.
  ASSERT_TRUE(two.save());
  EXPECT_EQ(read(), "old\nfrom one\nfrom two\n");
}

TEST_F(HistoryFile, SaveFailsWhereNoDirectoryCanBe) {
  write("");
  History h = History::load(file() + "/below");  // a directory below a file
  h.add("x");
  EXPECT_FALSE(h.save());
  EXPECT_EQ(read(), "");
}

// A plain open of a FIFO for reading waits for a writer, so load must not do that. A symbolic link
// is refused even though its target is a regular file with a valid entry.
TEST_F(HistoryFile, NoBlockingOnAFifoAndOnlyOwnRegularFiles) {
  fs::create_directories(state);
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(History::load(state).entries.empty());  // returns at once
  // The FIFO has to go before write is called, because opening it for writing would wait for a
  // reader.
  fs::remove(file());
  write("from elsewhere\n");
  fs::rename(file(), root + "/other");
  fs::create_symlink(root + "/other", file());
  EXPECT_TRUE(History::load(state).entries.empty());
}

// Load refuses the directory by leaving path empty and giving the reason in refused. The later
// save then fails and the existing file keeps its contents.
TEST_F(HistoryFile, AStateDirectoryOthersMayWriteIsRefused) {
  write("typed before\n");
  // Set by chmod because the umask would take bits away from the mode of a newly created
  // directory.
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  History h = History::load(state);
  EXPECT_TRUE(h.entries.empty());
  EXPECT_TRUE(h.path.empty());
  EXPECT_NE(h.refused.find("not private to this user"), std::string::npos);
  h.add("secret");
  EXPECT_FALSE(h.save());
  EXPECT_EQ(read(), "typed before\n");
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // not ours to change
}

}  // namespace
}  // namespace brisel::repl
