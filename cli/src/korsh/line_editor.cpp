#include "korsh/line_editor.h"

#include <histedit.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <system_error>

#include "korsh/completion.h"

namespace korsh {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_reading = 0;

void on_sigint(int sig) {
  if (!g_reading) {
    // Not at the prompt: behave as if no handler were installed.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_interrupted = 1;
}

void on_sigwinch(int) { g_resized = 1; }

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read must return with EINTR
  sigaction(sig, &action, nullptr);
}

// Reads one character for libedit, a byte at a time through mbrtowc. Returns 1 with a
// character, 0 at end of input, -1 on interruption or error (errno tells which).
int read_char(EditLine* el, wchar_t* out) {
  std::mbstate_t state{};
  while (true) {
    if (g_interrupted) {
      errno = EINTR;
      return -1;
    }
    char byte;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno != EINTR) return -1;
      if (g_interrupted) return -1;
      if (g_resized) {
        g_resized = 0;
        el_resize(el);
      }
      continue;
    }
    wchar_t wc;
    const std::size_t got = std::mbrtowc(&wc, &byte, 1, &state);
    if (got == static_cast<std::size_t>(-2)) continue;  // inside a multibyte character
    if (got == static_cast<std::size_t>(-1)) {
      // Not a character in this locale: hand the byte over as it is rather than losing it.
      state = std::mbstate_t{};
      wc = static_cast<unsigned char>(byte);
    }
    *out = wc;
    return 1;
  }
}

char* prompt(EditLine*) {
  static char text[] = "korsh> ";
  return text;
}

// Tab: completes the first word of the line as an action name.
unsigned char complete(EditLine* el, int) {
  const LineInfo* line = el_line(el);
  std::string_view before(line->buffer, static_cast<std::size_t>(line->cursor - line->buffer));
  const std::size_t start = before.find_first_not_of(" \t");
  const std::string_view word = start == std::string_view::npos ? "" : before.substr(start);
  if (word.find_first_of(" \t") != std::string_view::npos) return CC_ERROR;
  const std::string insert = completion_for(word);
  if (!insert.empty()) {
    if (el_insertstr(el, insert.c_str()) != 0) return CC_ERROR;
    return CC_REFRESH;
  }
  const auto found = matching_actions(word);
  if (found.size() < 2) return CC_ERROR;
  // Several actions share what was typed: show them and redraw the line below.
  std::string list = "\n";
  for (std::string_view name : found) {
    list += name;
    list += ' ';
  }
  list.back() = '\n';
  std::fwrite(list.data(), 1, list.size(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

}  // namespace

LineEditor::LineEditor(History& history) : history_(history) {
  std::setlocale(LC_ALL, "");
  install(SIGINT, on_sigint);
  install(SIGWINCH, on_sigwinch);
  el_ = el_init("korsh", stdin, stdout, stderr);
  hist_ = ::history_init();
  HistEvent event;
  ::history(hist_, &event, H_SETSIZE, static_cast<int>(History::CAPACITY));
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_SIGNAL, 0);
  el_set(el_, EL_PROMPT, prompt);
  el_set(el_, EL_HIST, ::history, hist_);
  el_set(el_, EL_GETCFN, read_char);
  // The wide form keeps these static strings; the narrow form copies them and never frees.
  el_wset(el_, EL_ADDFN, L"korsh-complete", L"Complete an action name", complete);
  el_set(el_, EL_BIND, "^I", "korsh-complete", nullptr);
}

LineEditor::~LineEditor() {
  el_end(el_);
  ::history_end(hist_);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGWINCH, SIG_DFL);
}

void LineEditor::sync_history() {
  HistEvent event;
  ::history(hist_, &event, H_CLEAR);
  for (const std::string& entry : history_.entries()) {
    ::history(hist_, &event, H_ENTER, entry.c_str());
  }
}

std::expected<std::string, ReadError> LineEditor::read_line() {
  g_interrupted = 0;
  g_reading = 1;
  int count = 0;
  errno = 0;
  const char* got = el_gets(el_, &count);
  const int saved_errno = errno;
  g_reading = 0;
  if (got == nullptr || count <= 0) {
    if (g_interrupted) {
      g_interrupted = 0;
      // The terminal is left after the prompt; end that line before anything is printed.
      std::fputs("\n", stdout);
      return std::unexpected(ReadError{ReadError::Kind::Interrupted, "Interrupted"});
    }
    if (count == 0) return std::unexpected(ReadError{ReadError::Kind::Eof, "EOF"});
    return std::unexpected(ReadError{
        ReadError::Kind::Other, std::system_category().message(saved_errno ? saved_errno : EIO)});
  }
  std::string line(got, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (history_.add(line)) {
    HistEvent event;
    ::history(hist_, &event, H_ENTER, line.c_str());
  }
  return line;
}

}  // namespace korsh
