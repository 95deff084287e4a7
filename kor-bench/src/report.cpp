#include "report.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace korbench {

double rate_per_second(std::size_t queries, std::uint64_t elapsed_ns) {
  return static_cast<double>(queries) / (static_cast<double>(elapsed_ns) / 1000000000.0);
}

std::string format_rate(double value) {
  // Shortest round-trip form in fixed notation: at most 309 integer digits plus a fraction.
  char text[400];
  auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

std::string text_report(double get_rate, double set_rate) {
  return "==========RESULTS==========\n" + format_rate(get_rate) + " GETs/sec\n" +
         format_rate(set_rate) + " SETs/sec\n" + "===========================\n";
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits come from to_chars in scientific form ("d.ddde+XX"); they
  // are then laid out the way the JSON library lays out its own floats: plain positional form
  // with at least one fraction digit while the decimal point falls within 15 digits of the
  // start (or up to 4 zeros after "0."), an exponent of at least two digits otherwise.
  char sci[64];
  auto result = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(result.ptr - sci));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_at + 1);
  bool negative_exp = exp_text.front() == '-';
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (negative_exp) exponent = -exponent;

  const int len = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (len <= point && point <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else if (0 < point && point <= 15) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-4 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

namespace {

// The report's only text values are its fixed ASCII names, which need no escapes.
void json_string(std::string_view text, std::string& out) {
  out += '"';
  out += text;
  out += '"';
}

void json_latency(const LatencySummary& l, std::string& out) {
  const std::pair<std::string_view, double> members[] = {
      {"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"p99.9", l.p999}, {"max", l.max}};
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!std::exchange(first, false)) out += ',';
    json_string(name, out);
    out += ':';
    out += json_number(value);
  }
  out += '}';
}

void json_block(JSONReportBlock block, const LatencySummary* latency, std::string& out) {
  out += "{\"report\":";
  json_string(block.report, out);
  out += ",\"stat\":";
  out += json_number(block.stat);
  if (latency != nullptr) {
    out += ",\"latency_us\":";
    json_latency(*latency, out);
  }
  out += '}';
}

}  // namespace

std::string json_report(double get_rate, double set_rate, const PhaseLatencies* latencies) {
  std::string out = "[";
  json_block({"GET", get_rate}, latencies ? &latencies->get : nullptr, out);
  out += ',';
  json_block({"SET", set_rate}, latencies ? &latencies->set : nullptr, out);
  out += "]\n";
  return out;
}

std::string latency_report(const PhaseLatencies& latencies) {
  auto line = [](std::string_view phase, const LatencySummary& l) {
    return std::string(phase) + " (microseconds): p50 " + format_rate(l.p50) + ", p90 " +
           format_rate(l.p90) + ", p99 " + format_rate(l.p99) + ", p99.9 " + format_rate(l.p999) +
           ", max " + format_rate(l.max) + "\n";
  };
  return "==========LATENCY==========\n" + line("GET", latencies.get) + line("SET", latencies.set) +
         "===========================\n";
}

}  // namespace korbench
