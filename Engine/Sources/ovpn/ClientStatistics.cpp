// The client's counters: the statistics interface and the layers' counts that only add to them.
#include "ovpn/Client.hpp"

#include <string>

namespace ovpn {

int Client::stats_n() {
  return Stats::kCount;
}

std::string Client::stats_name(int index) {
  const char* n = Stats::name(index);
  return n ? n : "";
}

long long Client::stats_value(int index) const {
  return stats_.value(index);
}

void Client::sessionCount(Stat stat) {
  stats_.add(stat);
}

void Client::transportCount(bool in, std::size_t bytes) {
  stats_.add(in ? Stat::BytesIn : Stat::BytesOut, static_cast<long long>(bytes));
}

void Client::tunMalformed() {
  stats_.add(Stat::TunFramingError);
}

void Client::tunOversize() {
  stats_.add(Stat::OversizeDrop);
}

void Client::tunDropped() {
  stats_.add(Stat::TunCongestionDrop);
}

}  // namespace ovpn
