#include "admin/mksnap.h"

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

#include "diskstore/snapshot.h"
#include "diskstore/snapshot_file.h"
#include "logging/log.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::admin {
namespace {

namespace groups = resp::responses::groups;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::admin::mksnap");
  return logger;
}

// Remote snapshots take no lock and may run side by side, even under one name: each write
// gets a temporary name of its own, in the target's directory so the rename stays atomic.
std::string fresh_temp_beside(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  return diskstore::parent_dir(path) + "/.partial-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

std::string_view write_remote(const coredb::CoreDB& db, const std::string& path) {
  auto written = diskstore::write_snapshot_file(path, fresh_temp_beside(path), db.table());
  if (!written) {
    log().error("Error while creating snapshot: {}", written.error().text);
    log().error("Snapshot '{}' was not created", path);
    return groups::SERVER_ERR;
  }
  log().info("Snapshot written to '{}'", path);
  return groups::OKAY;
}

std::string_view write_local(const coredb::CoreDB& db, coredb::SnapshotState& state) {
  auto engine = diskstore::SnapshotEngine::create(state.atmost, db);
  if (!engine) return groups::SERVER_ERR;
  // Only a probe, to answer at once: the snapshot takes the lock again (and waits for it if a
  // snapshot started in between).
  if (!state.lock.try_lock()) return groups::SNAPSHOT_BUSY;
  state.lock.unlock();
  return engine->mksnap() ? groups::OKAY : groups::SERVER_ERR;
}

// A job that ends by an exception (say, no memory for the image) is answered like a failed
// snapshot instead of ending the connection's task.
template <typename Work>
BlockingJob guarded(Work work) {
  return [work = std::move(work)]() mutable -> std::string_view {
    try {
      return work();
    } catch (const std::exception&) {
      log().error("MKSNAP INTERNAL SERVICE PANIC");
      return groups::SERVER_ERR;
    }
  };
}

}  // namespace

std::optional<std::string> remote_snapshot_path(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;  // the OS would cut the path
  if (name.starts_with('/')) return std::nullopt;                 // a root component
  std::string path = std::string(diskstore::SNAP_REMOTE_DIR) + "/" + name + ".snapshot";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

std::optional<BlockingJob> mksnap(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con,
                                  std::span<std::string> args) {
  if (args.size() > 1) {
    con.write_response(resp::Raw{groups::ACTION_ERR});
    return std::nullopt;
  }
  if (args.size() == 1) {
    auto path = remote_snapshot_path(args[0]);
    if (!path) {
      con.write_response(resp::Raw{groups::SNAPSHOT_ILLEGAL_NAME});
      return std::nullopt;
    }
    return guarded([db, path = std::move(*path)] { return write_remote(db, path); });
  }
  coredb::SnapshotState* state = db.snapshot_state();
  if (state == nullptr) {
    con.write_response(resp::Raw{groups::SNAPSHOT_DISABLED});
    return std::nullopt;
  }
  return guarded([db, state] { return write_local(db, *state); });
}

}  // namespace kord::admin
