#pragma once
// The interactive line editor: libedit with the "korsh> " prompt, the shell's automatic
// history (up and down walk it), Tab completion of action names, and Ctrl-C reported as an
// interruption instead of killing the process.
//
// One LineEditor per process (it owns the SIGINT and SIGWINCH handlers while it lives); not
// thread-safe. Outside read_line, Ctrl-C keeps its default meaning, so a query that never gets
// an answer can still be abandoned.

#include <expected>
#include <string>
#include <string_view>

#include "korsh/history.h"

struct editline;
struct history;

namespace korsh {

inline constexpr std::string_view PROMPT = "korsh> ";

struct ReadError {
  enum class Kind { Interrupted, Eof, Other };
  Kind kind;
  std::string text;  // "EOF" for Eof; the OS text for Other
};

class LineEditor {
 public:
  // `history` must outlive the editor; its entries are offered to the up and down keys.
  explicit LineEditor(History& history);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads one line (without its newline) and adds it to the history.
  std::expected<std::string, ReadError> read_line();

  // Makes the editor's own history match `history` (after it was loaded).
  void sync_history();

 private:
  History& history_;
  ::editline* el_;
  ::history* hist_;
};

}  // namespace korsh
