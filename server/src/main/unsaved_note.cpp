/*
 * Builds the message for a failed save in two steps. advice() makes the error's path absolute and
 * chooses a sentence by errno value; unsaved_table_note() sets that sentence between the fixed
 * warning and the retry notice.
 */
#include "main/unsaved_note.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kord::main {
namespace {

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto full =
      path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  // With no working directory to resolve against, the path as given still tells the operator
  // something.
  if (ec) return path;
  // Normalising works on the text alone, so the file need not exist: "/srv/./x" becomes "/srv/x".
  return full.lexically_normal().string();
}

std::string advice(const diskstore::DiskError& error) {
  const std::string where = absolute_text(error.path);
  switch (error.os_error) {
    case ENOSPC:
    case EDQUOT:
      return fmt::format("Make room on the file system that holds '{}' (or raise the quota there)",
                         where);
    case EROFS:
      return fmt::format("The file system that holds '{}' is read-only: remount it writable",
                         where);
    // Creating or renaming a file needs write permission on its directory, so the parent is named:
    // '/srv/data/f' gives '/srv/data'.
    case EACCES:
    case EPERM:
      return fmt::format("Let the server's user write to '{}'",
                         std::filesystem::path(where).parent_path().string());
    case EIO:
      return fmt::format("The disk reported an I/O error at '{}': check the device", where);
    case EWOULDBLOCK:
      return fmt::format("Another process holds the lock on '{}': stop it", where);
    default:
      return fmt::format("Fix the cause at '{}' ({})", where, diskstore::os_text(error.os_error));
  }
}

}  // namespace

std::string unsaved_table_note(const diskstore::DiskError& error) {
  return fmt::format(
      "The table is only in memory until a save succeeds: killing the process now loses it. "
      "{}; the save is retried every 10 s",
      advice(error));
}

}  // namespace kord::main
