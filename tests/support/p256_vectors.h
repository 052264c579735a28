#pragma once
// ECDSA P-256 with SHA-256 from RFC 6979, appendix A.2.5 (public key, messages "sample" and
// "test", their signatures as r||s), for the checks on both systems: OpenSSL natively and BCrypt
// under Wine must agree on them.

#include <array>
#include <string_view>

namespace qm::vectors {

template <std::size_t N>
constexpr std::array<unsigned char, N> bytesFromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// 0x04, Ux, Uy.
inline constexpr auto kRfc6979Key = bytesFromHex<65>(
    "04"
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

struct P256Vector {
  std::string_view message;
  std::array<unsigned char, 64> signature;  // r||s
};

inline constexpr P256Vector kRfc6979Vectors[] = {
    {"sample", bytesFromHex<64>("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
                                "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8")},
    {"test", bytesFromHex<64>("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
                              "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083")},
};

}  // namespace qm::vectors
