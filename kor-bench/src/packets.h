#pragma once
// The ready-made query packets of a run, built before any timing starts.
//
// Every packet of one list has the same length (every key and every value of a run has `size`
// characters), so a list keeps its packets back to back in one byte block: a run of N queries
// holds the packet bytes themselves and nothing per packet beside them. Workers get views into
// the block; the list must outlive every pool that is given its views.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_connection.h"

namespace korbench {

// Packets of one length, stored contiguously. Not thread-safe while it is being filled;
// reading views from several threads afterwards is safe.
class PacketList {
 public:
  PacketList() = default;
  // Room for `count` packets of `packet_size` bytes is reserved at once.
  PacketList(std::size_t packet_size, std::size_t count);

  // Appends one packet. Precondition: packet.size() == packet_size().
  void push_back(std::span<const std::uint8_t> packet);
  // Drops the last packet (the list must not be empty).
  void pop_back() { bytes_.resize(bytes_.size() - packet_size_); }

  std::size_t size() const { return packet_size_ == 0 ? 0 : bytes_.size() / packet_size_; }
  bool empty() const { return bytes_.empty(); }
  std::size_t packet_size() const { return packet_size_; }
  Packet operator[](std::size_t i) const {
    return {bytes_.data() + i * packet_size_, packet_size_};
  }
  Packet back() const { return (*this)[size() - 1]; }

  // One view per packet, in order, for handing the list to a pool.
  std::vector<Packet> views() const;

 private:
  std::size_t packet_size_ = 0;
  std::vector<std::uint8_t> bytes_;
};

struct PacketLists {
  PacketList set;  // "SET key value", the i-th key with the i-th value
  PacketList get;  // "GET key"
  PacketList del;  // "DEL key"
};

// The packet of one command line, as the shell would send it; the error is the refusal of an
// argument.
std::expected<std::vector<std::uint8_t>, std::string> line_packet(std::string_view line);

// The benchmark's packets: `count` random keys of `size` characters, no key drawn twice (a
// repeat is drawn again), each with a random value of the same size, and the SET, GET and DEL
// packet of every pair. Keys and values are written straight into the packets: nothing but
// the packets outlives the call, and the repeat check holds one index per key. The caller
// checks beforehand that `count` distinct keys of this size exist.
std::expected<PacketLists, std::string> random_benchmark_packets(std::size_t count,
                                                                 std::size_t size);

// The testkey packets: `count` SET packets of random keys and values drawn in sequence, repeats
// allowed (only `set` is filled).
std::expected<PacketLists, std::string> random_testkey_packets(std::size_t count, std::size_t size);

// The three lists for given keys and values (values.size() >= keys.size(); every key and every
// value of one length).
std::expected<PacketLists, std::string> benchmark_packets(const std::vector<std::string>& keys,
                                                          const std::vector<std::string>& values);

}  // namespace korbench
