#pragma once
// The prepared response byte strings. They are constants in read-only memory: built once by the
// compiler, shared by every task, never re-encoded.

#include <string_view>

namespace kord::resp::responses {

namespace groups {
// Single elements, written after a packet header.
inline constexpr std::string_view OKAY = "!1\n0\n";
inline constexpr std::string_view NIL = "!1\n1\n";
inline constexpr std::string_view OVERWRITE_ERR = "!1\n2\n";
inline constexpr std::string_view ACTION_ERR = "!1\n3\n";
inline constexpr std::string_view PACKET_ERR = "!1\n4\n";
inline constexpr std::string_view SERVER_ERR = "!1\n5\n";
inline constexpr std::string_view WRONGTYPE_ERR = "!1\n7\n";
inline constexpr std::string_view UNKNOWN_ACTION = "!14\nUnknown action\n";
inline constexpr std::string_view SNAPSHOT_BUSY = "!17\nerr-snapshot-busy\n";
inline constexpr std::string_view SNAPSHOT_DISABLED = "!21\nerr-snapshot-disabled\n";
inline constexpr std::string_view SNAPSHOT_ILLEGAL_NAME = "!25\nerr-invalid-snapshot-name\n";
inline constexpr std::string_view READONLY_REPLICA = "!20\nerr-readonly-replica\n";
// A primary that waits for replicas has too few that confirm in time: the write was refused.
inline constexpr std::string_view NO_SYNC_REPLICAS = "!20\nerr-no-sync-replicas\n";
// The write took effect here, but not enough replicas confirmed it within the timeout.
inline constexpr std::string_view SYNC_TIMEOUT = "!16\nerr-sync-timeout\n";
// This server has stopped acting as the primary: a write is refused, or a write whose answer
// was still held (it may have taken effect here, and may or may not survive) is not reported
// as a success.
inline constexpr std::string_view NOT_PRIMARY = "!15\nerr-not-primary\n";
// A write that would grow the table was refused at the memory limit; it changed nothing.
inline constexpr std::string_view MEMORY_LIMIT = "!16\nerr-memory-limit\n";
inline constexpr std::string_view HEYA = "+4\nHEY!\n";
}  // namespace groups

namespace full_responses {
// Whole packets, header included.
inline constexpr std::string_view R_PACKET_ERR = "*1\n!1\n4\n";
inline constexpr std::string_view R_WRONGTYPE_ERR = "*1\n!1\n7\n";
}  // namespace full_responses

}  // namespace kord::resp::responses
