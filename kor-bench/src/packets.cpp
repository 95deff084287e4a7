#include "packets.h"

#include <string_view>

#include "libkor/args.h"

namespace korbench {

namespace {

std::expected<Packet, std::string> packet(const std::string& line) {
  auto raw = libkor::into_raw_query(line);
  if (!raw) return std::unexpected(std::string(raw.error()));
  return std::move(*raw);
}

// One packet per key: action, the key and, for SET, the value of the same index.
std::expected<std::vector<Packet>, std::string> packets_for(
    std::string_view action, const std::vector<std::string>& keys,
    const std::vector<std::string>* values) {
  std::vector<Packet> out;
  out.reserve(keys.size());
  std::string line;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    line.assign(action);
    line += ' ';
    line += keys[i];
    if (values != nullptr) {
      line += ' ';
      line += (*values)[i];
    }
    auto p = packet(line);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Packet>, std::string> set_packets(
    const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  return packets_for("SET", keys, &values);
}

std::expected<PacketLists, std::string> benchmark_packets(const std::vector<std::string>& keys,
                                                          const std::vector<std::string>& values) {
  PacketLists lists;
  auto set = packets_for("SET", keys, &values);
  if (!set) return std::unexpected(std::move(set.error()));
  auto get = packets_for("GET", keys, nullptr);
  if (!get) return std::unexpected(std::move(get.error()));
  auto del = packets_for("DEL", keys, nullptr);
  if (!del) return std::unexpected(std::move(del.error()));
  lists.set = std::move(*set);
  lists.get = std::move(*get);
  lists.del = std::move(*del);
  return lists;
}

}  // namespace korbench
