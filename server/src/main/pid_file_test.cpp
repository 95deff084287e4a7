/*
 * Checks PidFile and stale_pid_note() against a real file in a temporary working directory. The
 * fixture moves the process into that directory, so PID_FILE resolves there, and its helpers plant
 * or read the file around the calls under test. The note depends on the state of the process the
 * file names, so the later tests fork children that have ended, run in another directory or run in
 * this one.
 */
#include "main/pid_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kord::main {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory, as the server would.
class PidFileTest : public ::testing::Test {
 protected:
  // Initialised when the fixture is constructed, before SetUp changes directory, so it holds the
  // place to return to.
  fs::path previous = fs::current_path();
  fs::path dir;

  void SetUp() override {
    auto pattern = (std::filesystem::temp_directory_path() / "kord_pid_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
    // `pattern` is the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::current_path(dir);
  }
  void TearDown() override {
    // Leave before deleting: in a removed directory the next fixture's current_path() would fail.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  static std::string content() {
    std::ifstream in(PID_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // caller goes on. Earlier content is truncated.
  static void write(const std::string& text) { std::ofstream(PID_FILE, std::ios::binary) << text; }
};

TEST_F(PidFileTest, TakeWritesTheProcessIdWithoutLineEndAndRemoveDeletesIt) {
  auto taken = PidFile::take();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(content(), std::to_string(::getpid()));
  ASSERT_TRUE(taken->remove().has_value());
  EXPECT_FALSE(fs::exists(PID_FILE));
}

TEST_F(PidFileTest, ExistingFileRefusesStartAndIsLeftAsFound) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The empty file leaves two spaces in the message ("PID  is"): the content is inserted as found,
  // not replaced by a placeholder.
  for (const auto& c : {Case{"4242", "Startup failure: Another process with parent PID 4242 is "
                                     "using the data directory"},
                        Case{"", "Startup failure: Another process with parent PID  is using "
                                 "the data directory"}}) {
    write(c.content);
    auto taken = PidFile::take();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), c.message);
    EXPECT_EQ(content(), c.content);
  }
}

TEST_F(PidFileTest, UnreadableExistingFileIsReportedAsUnknown) {
  fs::create_directory(PID_FILE);  // exists, but cannot be read as a file
  auto taken = PidFile::take();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(),
            "Startup failure: Another process with parent PID unknown is using the data directory");
}

TEST_F(PidFileTest, RemovingAFileThatIsAlreadyGoneIsAShutdownFailure) {
  auto taken = PidFile::take();
  ASSERT_TRUE(taken.has_value());
  // Deleted behind the holder's back, so that remove() meets ENOENT, whose text ends the message.
  fs::remove(PID_FILE);
  auto removed = taken->remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Shutdown failure: Failed to remove pid file: No such file or directory");
}

// A child process that waits until it is killed, in `cwd` when given; killed and reaped when
// the object goes.
class Sleeper {
 public:
  explicit Sleeper(const char* cwd = nullptr) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // _exit skips the exit handlers and stream buffers inherited from the test process, which
      // would otherwise run or be flushed twice.
      if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(1);
      // pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    // A failed fork leaves -1, and kill(-1, ...) would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The wait before this matters: an unreaped child would still occupy its id and could pass for
  // an existing process.
  return pid;
}

TEST_F(PidFileTest, StaleNoteSaysWhenTheFileCannotBelongToAServerHere) {
  const std::string removable = "the file is stale and can be removed";
  EXPECT_EQ(stale_pid_note(), "") << "no file, nothing to say";

  // In turn: nothing, no digits, digits with a tail, a sign, zero, and twenty nines, which is more
  // than 64 bits hold.
  for (const std::string text : {"", "abc", "12x", "-5", "0", "99999999999999999999"}) {
    write(text);
    EXPECT_EQ(stale_pid_note(),
              "'.kor_pid' holds no process id: if no server runs in this directory, " + removable)
        << '"' << text << '"';
  }

  const pid_t gone = gone_pid();
  write(std::to_string(gone));
  EXPECT_EQ(stale_pid_note(), "'.kor_pid' names process " + std::to_string(gone) +
                                  ", which is not running (a server that did not stop cleanly "
                                  "left it): " +
                                  removable);

  // This id is alive and in this very directory, so without a case of its own it would look like a
  // running server.
  write(std::to_string(::getpid()));
  EXPECT_EQ(stale_pid_note(), "'.kor_pid' names this very process (" + std::to_string(::getpid()) +
                                  "), so no other server wrote it: " + removable);

  Sleeper elsewhere("/");
  ASSERT_GT(elsewhere.pid(), 0);
  write(std::to_string(elsewhere.pid()));
  // The child may not have changed directory yet; wait until it has (bounded).
  std::string note;
  // While the child is still in the test's directory the note is empty, so an empty note means
  // "try again". 200 rounds of 10 ms bound the wait to about 2 s; after that the comparison below
  // fails.
  for (int i = 0; i < 200 && note.empty(); ++i, ::usleep(10000)) note = stale_pid_note();
  EXPECT_EQ(note, "'.kor_pid' names process " + std::to_string(elsewhere.pid()) +
                      ", which runs in another directory: " + removable);
}

TEST_F(PidFileTest, StaleNoteIsEmptyForALiveProcessInThisDirectoryOrAnUnreadableFile) {
  // Without a `cwd` the child inherits the test's directory and so stands for a server running
  // here.
  Sleeper here;
  ASSERT_GT(here.pid(), 0);
  write(std::to_string(here.pid()));
  EXPECT_EQ(stale_pid_note(), "");
  // The name must be free before a directory can take it.
  fs::remove(PID_FILE);
  fs::create_directory(PID_FILE);
  EXPECT_EQ(stale_pid_note(), "");
}

}  // namespace
}  // namespace kord::main
