#pragma once
// EtcdClient: the calls the election makes to etcd, over etcd's v3 JSON gateway (HTTP/1.1 POSTs
// of JSON to /v3/kv/range, /v3/kv/put, /v3/kv/txn, /v3/lease/grant, /v3/lease/keepalive,
// /v3/lease/revoke and /v3/watch). Keys and values are bytes (base64 on the wire).
//
// Every call is bounded by the client's timeout (connect, write and read together) and returns
// its failure as a value; nothing throws. A call that cannot reach an endpoint (connect refused,
// a timeout, a broken connection) tries the next endpoint in turn, each once; an answer from
// etcd that is an error (an HTTP status other than 200) is not retried elsewhere, since another
// member of the same etcd would say the same. One keep-alive connection is reused between
// calls; the watch uses a connection of its own, closed when the call returns.
//
// Threads: not thread-safe; one thread (the election's) makes every call. It runs its own
// private I/O context on the calling thread, so a slow etcd never stalls anything else.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/host_addr.h"

namespace kord::cluster {

struct EtcdError {
  enum class Kind {
    Unreachable,   // no endpoint answered in time
    Status,        // etcd answered with an error; `message` has its status and text
    BadAnswer,     // an answer this client could not read
    LeaseExpired,  // a keepalive found the lease gone
  };
  Kind kind;
  std::string message;  // for the log: what failed, where and why
};

template <typename T>
using EtcdResult = std::expected<T, EtcdError>;

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t lease = 0;  // 0: bound to no lease
  bool operator==(const KeyValue&) const = default;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  std::int64_t revision = 0;  // the store's revision when the range was read
};

// One condition of a transaction: the key's create_revision or mod_revision (0 for a key that
// does not exist), or its value, compared for equality.
struct Compare {
  enum class Target { CreateRevision, ModRevision, Value };
  std::string key;
  Target target = Target::CreateRevision;
  std::int64_t revision = 0;  // for the revision targets
  std::string value;          // for Target::Value
};

// One put of a transaction's success branch; lease 0 binds it to no lease.
struct Put {
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

struct TxnResult {
  bool succeeded = false;
  std::int64_t revision = 0;
};

// What a watch saw: the first change after its start revision, or nothing within the time.
struct WatchEvent {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a delete: the key and its mod_revision (the deletion's revision)
};

class EtcdClient {
 public:
  // `endpoints` must not be empty. `timeout` bounds each call (the watch has its own).
  EtcdClient(std::vector<config::HostPort> endpoints, std::chrono::milliseconds timeout);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The key, or every key starting with it when `prefix`.
  EtcdResult<RangeResult> range(const std::string& key, bool prefix = false);
  // Returns the revision of the put.
  EtcdResult<std::int64_t> put(const std::string& key, const std::string& value,
                               std::int64_t lease = 0);
  // If every compare holds, does every put; either way returns the outcome and revision.
  EtcdResult<TxnResult> txn(const std::vector<Compare>& compares, const std::vector<Put>& puts);
  // A new lease of `ttl_seconds`; returns its ID.
  EtcdResult<std::int64_t> grant(std::int64_t ttl_seconds);
  // Renews the lease; returns the TTL etcd granted. LeaseExpired when the lease is gone.
  EtcdResult<std::int64_t> keepalive(std::int64_t lease);
  // Ends the lease and deletes every key bound to it. A lease already gone is no error.
  EtcdResult<void> revoke(std::int64_t lease);
  // Waits up to `wait` for the first change of `key` at a revision >= `start_revision`;
  // nothing when none came in that time (the watch is then simply closed). With `range_end`,
  // the first change of any key from `key` up to (not including) `range_end`.
  EtcdResult<std::optional<WatchEvent>> watch(const std::string& key,
                                              std::int64_t start_revision,
                                              std::chrono::milliseconds wait,
                                              const std::string& range_end = {});

  // What a call is, as the implementation sees it (defined in etcd_client.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kord::cluster
