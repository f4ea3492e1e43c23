#include "crypto/field25519.hpp"

#include <cstddef>

namespace zarnic::crypto::field25519 {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

// Bounds: with every input limb below 2^52, a term of a product column
// (two limbs, times at most 38) is below 2^110 and a column of at most five
// terms below 2^113, so the 128-bit column sums never overflow.

// Moves the bits above 51 of limbs 0 to 3 into the next limb, in order.
void carry_low_limbs(Fe& h) {
  auto& l = h.limb;
  l[1] += l[0] >> 51;
  l[0] &= mask51;
  l[2] += l[1] >> 51;
  l[1] &= mask51;
  l[3] += l[2] >> 51;
  l[2] &= mask51;
  l[4] += l[3] >> 51;
  l[3] &= mask51;
}

// Moves each limb's bits above 51 into the next limb, the top limb's into
// limb 0 times 19 (2^255 = 19 mod p). Limbs below 2^62 come out below 2^51,
// limb 0 below 2^51 + 2^16.
void carry(Fe& h) {
  carry_low_limbs(h);
  h.limb[0] += 19 * (h.limb[4] >> 51);
  h.limb[4] &= mask51;
}

// Reduces the five 128-bit column sums of a product to limbs below 2^52.
[[gnu::always_inline]] inline Fe carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  auto& l = h.limb;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  l[0] = static_cast<std::uint64_t>(r0) & mask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  l[1] = static_cast<std::uint64_t>(r1) & mask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  l[2] = static_cast<std::uint64_t>(r2) & mask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  l[3] = static_cast<std::uint64_t>(r3) & mask51;
  // Column 4 has no wrapped (times 19) terms, so r4 < 2^107, r4 >> 51 <
  // 2^56, and 19 times that still fits in 64 bits.
  l[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  l[4] = static_cast<std::uint64_t>(r4) & mask51;
  l[1] += l[0] >> 51;
  l[0] &= mask51;
  return h;
}

// The representative in [0, p), limbs below 2^51.
Fe reduced(const Fe& a) {
  Fe h = a;
  carry(h);
  // Now h < 2^255 + 2^7 < 2p, so h >= p exactly when h + 19 carries into
  // bit 255; subtract p then by adding 19 and dropping bit 255.
  auto& l = h.limb;
  std::uint64_t q = (l[0] + 19) >> 51;
  q = (l[1] + q) >> 51;
  q = (l[2] + q) >> 51;
  q = (l[3] + q) >> 51;
  q = (l[4] + q) >> 51;
  l[0] += 19 * q;
  carry_low_limbs(h);
  l[4] &= mask51;
  return h;
}

// The body of square, inlined into pow_p58's loops: a call there costs more
// than the squaring, as the result makes a round trip through memory.
[[gnu::always_inline]] inline Fe squared(const Fe& a) {
  const auto& x = a.limb;
  const std::uint64_t x0_2 = 2 * x[0];
  const std::uint64_t x1_2 = 2 * x[1];
  const std::uint64_t x2_2 = 2 * x[2];
  const std::uint64_t x3_2 = 2 * x[3];
  const std::uint64_t x3_19 = 19 * x[3];
  const std::uint64_t x4_19 = 19 * x[4];
  const u128 r0 = u128{x[0]} * x[0] + u128{x1_2} * x4_19 + u128{x2_2} * x3_19;
  const u128 r1 = u128{x0_2} * x[1] + u128{x2_2} * x4_19 + u128{x[3]} * x3_19;
  const u128 r2 = u128{x0_2} * x[2] + u128{x[1]} * x[1] + u128{x3_2} * x4_19;
  const u128 r3 = u128{x0_2} * x[3] + u128{x1_2} * x[2] + u128{x[4]} * x4_19;
  const u128 r4 = u128{x0_2} * x[4] + u128{x1_2} * x[3] + u128{x[2]} * x[2];
  return carry_wide(r0, r1, r2, r3, r4);
}

Fe square_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) {
    a = squared(a);
  }
  return a;
}

std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) {
    w = (w << 8) | bytes[i];
  }
  return w;
}

void store64(std::uint8_t* bytes, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(w >> (8 * i));
  }
}

}  // namespace

Fe from_bytes(std::span<const std::uint8_t, 32> bytes) {
  const std::uint64_t w0 = load64(bytes.data());
  const std::uint64_t w1 = load64(bytes.data() + 8);
  const std::uint64_t w2 = load64(bytes.data() + 16);
  const std::uint64_t w3 = load64(bytes.data() + 24) & ~(std::uint64_t{1} << 63);
  return Fe{{w0 & mask51, ((w0 >> 51) | (w1 << 13)) & mask51, ((w1 >> 38) | (w2 << 26)) & mask51,
             ((w2 >> 25) | (w3 << 39)) & mask51, w3 >> 12}};
}

std::array<std::uint8_t, 32> to_bytes(const Fe& a) {
  const auto l = reduced(a).limb;
  std::array<std::uint8_t, 32> out{};
  store64(out.data(), l[0] | (l[1] << 51));
  store64(out.data() + 8, (l[1] >> 13) | (l[2] << 38));
  store64(out.data() + 16, (l[2] >> 26) | (l[3] << 25));
  store64(out.data() + 24, (l[3] >> 39) | (l[4] << 12));
  return out;
}

Fe from_small(std::uint64_t n) { return Fe{{n & mask51, 0, 0, 0, 0}}; }

const Fe& edwards_d() {
  static constexpr Fe d{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
  return d;
}

const Fe& sqrt_minus_one() {
  static constexpr Fe root{{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
  return root;
}

Fe operator+(const Fe& a, const Fe& b) {
  Fe h;
  for (std::size_t i = 0; i < 5; ++i) {
    h.limb[i] = a.limb[i] + b.limb[i];
  }
  carry(h);
  return h;
}

Fe operator-(const Fe& a, const Fe& b) {
  // Adding 4p keeps every limb non-negative for b's limbs below 2^52.
  constexpr std::uint64_t four_p0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t four_p = 4 * mask51;
  Fe h;
  h.limb[0] = a.limb[0] + four_p0 - b.limb[0];
  for (std::size_t i = 1; i < 5; ++i) {
    h.limb[i] = a.limb[i] + four_p - b.limb[i];
  }
  carry(h);
  return h;
}

Fe operator-(const Fe& a) { return Fe{} - a; }

Fe operator*(const Fe& a, const Fe& b) {
  const auto& x = a.limb;
  const auto& y = b.limb;
  // Column k collects x[i] y[j] with i + j = k, and 19 x[i] y[j] with
  // i + j = k + 5.
  const std::uint64_t y1_19 = 19 * y[1];
  const std::uint64_t y2_19 = 19 * y[2];
  const std::uint64_t y3_19 = 19 * y[3];
  const std::uint64_t y4_19 = 19 * y[4];
  const u128 r0 = u128{x[0]} * y[0] + u128{x[1]} * y4_19 + u128{x[2]} * y3_19 + u128{x[3]} * y2_19 +
                  u128{x[4]} * y1_19;
  const u128 r1 = u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4_19 + u128{x[3]} * y3_19 +
                  u128{x[4]} * y2_19;
  const u128 r2 = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4_19 +
                  u128{x[4]} * y3_19;
  const u128 r3 = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] +
                  u128{x[4]} * y4_19;
  const u128 r4 = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] +
                  u128{x[4]} * y[0];
  return carry_wide(r0, r1, r2, r3, r4);
}

Fe square(const Fe& a) { return squared(a); }

Fe pow_p58(const Fe& a) {
  // Builds a^(2^k - 1) for k = 5, 10, 20, 40, 50, 100, 200, 250 by squaring
  // k times and multiplying, then a^(2^252 - 3) = (a^(2^250 - 1))^4 * a.
  const Fe a2 = square(a);
  const Fe a9 = a * square_times(a2, 2);
  const Fe a11 = a2 * a9;
  const Fe e5 = a9 * square(a11);  // a^31
  const Fe e10 = e5 * square_times(e5, 5);
  const Fe e20 = e10 * square_times(e10, 10);
  const Fe e40 = e20 * square_times(e20, 20);
  const Fe e50 = e10 * square_times(e40, 10);
  const Fe e100 = e50 * square_times(e50, 50);
  const Fe e200 = e100 * square_times(e100, 100);
  const Fe e250 = e50 * square_times(e200, 50);
  return a * square_times(e250, 2);
}

bool operator==(const Fe& a, const Fe& b) {
  const auto x = to_bytes(a);
  const auto y = to_bytes(b);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    diff |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  }
  return diff == 0;
}

bool is_zero(const Fe& a) { return a == Fe{}; }

}  // namespace zarnic::crypto::field25519
