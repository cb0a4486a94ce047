// Allowed IPs: per address family, the longest-prefix match from an address
// to the peer that owns the prefix. Outbound packets are routed by their
// destination; inbound packets are accepted only when their source maps back
// to the peer they came from.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qmesh::wg {

struct IpPrefix {
  int family = 4;  // 4 or 6
  std::array<uint8_t, 16> addr{};  // host bits cleared
  int bits = 0;

  // "a.b.c.d/n" or "x:y::/n"; host bits are masked off.
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const IpPrefix&) const = default;
};

// Clears every bit of `addr` (4 or 16 bytes used) past the first `bits`.
void MaskAddress(std::array<uint8_t, 16>& addr, int bits);

// The table maps prefixes to values of type V (the device uses peer pointers).
template <typename V>
class BasicAllowedIps {
 public:
  // Inserts or moves the prefix to `value`.
  void Insert(const IpPrefix& p, V value) {
    std::unique_lock lock(mu_);
    auto& lengths = Family(p.family);
    lengths[p.bits][p.addr] = std::move(value);
  }

  void RemoveValue(const V& value) {
    std::unique_lock lock(mu_);
    for (auto* fam : {&v4_, &v6_}) {
      for (auto it = fam->begin(); it != fam->end();) {
        std::erase_if(it->second, [&](const auto& kv) { return kv.second == value; });
        it = it->second.empty() ? fam->erase(it) : std::next(it);
      }
    }
  }

  void Clear() {
    std::unique_lock lock(mu_);
    v4_.clear();
    v6_.clear();
  }

  // Longest match for a 4- or 16-byte address; nullopt when none.
  std::optional<V> Lookup(std::span<const uint8_t> address) const {
    int family = address.size() == 4 ? 4 : 6;
    std::array<uint8_t, 16> a{};
    std::copy(address.begin(), address.end(), a.begin());
    std::shared_lock lock(mu_);
    const auto& lengths = family == 4 ? v4_ : v6_;
    for (const auto& [bits, table] : lengths) {
      auto key = a;
      MaskAddress(key, bits);
      if (auto it = table.find(key); it != table.end()) return it->second;
    }
    return std::nullopt;
  }

  // The prefixes owned by `value`, IPv4 first, each family by address.
  std::vector<IpPrefix> PrefixesOf(const V& value) const {
    std::vector<IpPrefix> out;
    std::shared_lock lock(mu_);
    for (int family : {4, 6}) {
      size_t start = out.size();
      for (const auto& [bits, table] : family == 4 ? v4_ : v6_)
        for (const auto& [addr, v] : table)
          if (v == value) out.push_back(IpPrefix{family, addr, bits});
      std::sort(out.begin() + static_cast<long>(start), out.end(), [](const IpPrefix& x, const IpPrefix& y) {
        return x.addr != y.addr ? x.addr < y.addr : x.bits < y.bits;
      });
    }
    return out;
  }

 private:
  struct AddrHash {
    size_t operator()(const std::array<uint8_t, 16>& a) const {
      uint64_t h = 1469598103934665603ull;
      for (uint8_t b : a) h = (h ^ b) * 1099511628211ull;
      return h;
    }
  };
  // Longest prefix length first.
  using Lengths = std::map<int, std::unordered_map<std::array<uint8_t, 16>, V, AddrHash>, std::greater<int>>;
  Lengths& Family(int f) { return f == 4 ? v4_ : v6_; }

  mutable std::shared_mutex mu_;
  Lengths v4_, v6_;
};

}  // namespace qmesh::wg
