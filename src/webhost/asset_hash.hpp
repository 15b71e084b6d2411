#pragma once
// The slot hash of the embedded asset table, shared by the build tool that lays the table out and
// the lookup at run time: FNV-1a over the key, started from a seed the tool picks so that no two
// keys share a slot.
#include <cstdint>
#include <string_view>

namespace ferncove::webhost {

constexpr std::uint64_t asset_slot_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Final mix, so that keys differing only in their last bytes still spread over the slots.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace ferncove::webhost
