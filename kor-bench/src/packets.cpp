#include "packets.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <functional>
#include <utility>

#include "libkor/args.h"
#include "workpool/rng.h"
#include "workpool/utils.h"

namespace korbench {

PacketList::PacketList(std::size_t packet_size, std::size_t count) : packet_size_(packet_size) {
  bytes_.reserve(packet_size * count);
}

void PacketList::push_back(std::span<const std::uint8_t> packet) {
  if (bytes_.empty() && packet_size_ == 0) packet_size_ = packet.size();
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
}

std::vector<Packet> PacketList::views() const {
  std::vector<Packet> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> line_packet(std::string_view line) {
  auto raw = libkor::into_raw_query(line);
  if (!raw) return std::unexpected(std::string(raw.error()));
  return std::move(*raw);
}

namespace {

// Builds the packets of one key and value and appends them; `line` is scratch space.
class PacketBuilder {
 public:
  explicit PacketBuilder(PacketLists& lists) : lists_(lists) {}

  std::expected<void, std::string> add(std::string_view action, PacketList& list,
                                       std::string_view key, const std::string_view* value) {
    line_.assign(action);
    line_ += ' ';
    line_ += key;
    if (value != nullptr) {
      line_ += ' ';
      line_ += *value;
    }
    auto packet = line_packet(line_);
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (list.packet_size() != 0 && packet->size() != list.packet_size()) {
      return std::unexpected(std::string("Every key and every value must have the same size"));
    }
    list.push_back(*packet);
    return {};
  }

  std::expected<void, std::string> set(std::string_view key, std::string_view value) {
    return add("SET", lists_.set, key, &value);
  }
  std::expected<void, std::string> get(std::string_view key) {
    return add("GET", lists_.get, key, nullptr);
  }
  std::expected<void, std::string> del(std::string_view key) {
    return add("DEL", lists_.del, key, nullptr);
  }

 private:
  PacketLists& lists_;
  std::string line_;
};

// The key of a packet whose last argument is the key: the element's bytes end just before the
// packet's final LF.
std::string_view last_argument(Packet packet, std::size_t size) {
  return {reinterpret_cast<const char*>(packet.data()) + packet.size() - 1 - size, size};
}

// Hashes and compares keys by the index of their packet, so the repeat check stores one index
// per key instead of a copy of the key.
struct KeyOfPacket {
  const PacketList* list;
  std::size_t size;
  std::string_view operator()(std::size_t i) const { return last_argument((*list)[i], size); }
};

struct IndexHash {
  KeyOfPacket key;
  std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}(key(i)); }
};

struct IndexEq {
  KeyOfPacket key;
  bool operator()(std::size_t a, std::size_t b) const { return key(a) == key(b); }
};

// Sizes of the packets of one pair, from the pair of the first packets that would be built.
std::size_t packet_size_of(std::string_view action, std::size_t size, bool with_value) {
  std::string line(action);
  line += ' ';
  line.append(size, 'k');
  if (with_value) {
    line += ' ';
    line.append(size, 'v');
  }
  auto packet = line_packet(line);
  return packet ? packet->size() : 0;
}

}  // namespace

namespace {

std::expected<PacketLists, std::string> random_packets(std::size_t count, std::size_t size,
                                                       bool set_only) {
  PacketLists lists;
  lists.set = PacketList(packet_size_of("SET", size, true), count);
  if (!set_only) {
    lists.get = PacketList(packet_size_of("GET", size, false), count);
    lists.del = PacketList(packet_size_of("DEL", size, false), count);
  }
  PacketBuilder build(lists);
  workpool::ThreadRng& rng = workpool::thread_rng();
  std::string key;
  std::string value;

  // The GET list doubles as the store of keys drawn so far: a fresh key is appended as a GET
  // packet first and taken back if the set already knows it.
  KeyOfPacket key_of{&lists.get, size};
  boost::unordered_flat_set<std::size_t, IndexHash, IndexEq> seen(0, IndexHash{key_of},
                                                                  IndexEq{key_of});
  if (!set_only) seen.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    for (;;) {
      workpool::ran_string_into(key, size, rng);
      if (set_only) break;
      if (auto added = build.get(key); !added) return std::unexpected(std::move(added.error()));
      if (seen.insert(i).second) break;
      lists.get.pop_back();
    }
    workpool::ran_string_into(value, size, rng);
    if (auto added = build.set(key, value); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (set_only) continue;
    if (auto added = build.del(key); !added) return std::unexpected(std::move(added.error()));
  }
  return lists;
}

}  // namespace

std::expected<PacketLists, std::string> random_benchmark_packets(std::size_t count,
                                                                 std::size_t size) {
  return random_packets(count, size, false);
}

std::expected<PacketLists, std::string> random_testkey_packets(std::size_t count,
                                                               std::size_t size) {
  return random_packets(count, size, true);
}

std::expected<PacketLists, std::string> benchmark_packets(const std::vector<std::string>& keys,
                                                          const std::vector<std::string>& values) {
  PacketLists lists;
  PacketBuilder build(lists);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto added = build.set(keys[i], values[i]); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (auto added = build.get(keys[i]); !added) return std::unexpected(std::move(added.error()));
    if (auto added = build.del(keys[i]); !added) return std::unexpected(std::move(added.error()));
  }
  return lists;
}

}  // namespace korbench
