#pragma once
// The ready-made query packets of a run, built before any timing starts.

#include <expected>
#include <string>
#include <vector>

#include "worker.h"

namespace korbench {

struct PacketLists {
  std::vector<Packet> set;  // "SET key value", the i-th key with the i-th value
  std::vector<Packet> get;  // "GET key"
  std::vector<Packet> del;  // "DEL key"
};

// One SET packet per key (paired with the value of the same index), or the refusal of an
// argument. Precondition: values.size() >= keys.size().
std::expected<std::vector<Packet>, std::string> set_packets(const std::vector<std::string>& keys,
                                                            const std::vector<std::string>& values);

// The three lists of the benchmark.
std::expected<PacketLists, std::string> benchmark_packets(const std::vector<std::string>& keys,
                                                          const std::vector<std::string>& values);

}  // namespace korbench
