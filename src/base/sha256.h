// SHA-256 (FIPS 180-4), fed in pieces. In-tree so that the daemon, which digests a
// peer's executable only for a sha256 clause, maps no crypto library for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace privhelper {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void Update(const void* data, std::size_t size);
  // Ends the message; the object is spent after it.
  Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;  // bytes so far
};

// 64 lowercase hex digits, as sha256sum prints them.
std::string HexOf(const Sha256::Digest& digest);

}  // namespace privhelper
