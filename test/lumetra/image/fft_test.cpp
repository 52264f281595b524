// Integer Fourier transforms: scaling, exact constant blocks, agreement
// with a floating-point reference and the forward/inverse round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/image/bandpass_masks.h"
#include "engine/image/fft.h"
#include "engine/qx_simd.h"

namespace {

using Fn1 = void (*)(int32_t *, int32_t *);
using Fwd2 = void (*)(const int32_t *, int32_t *, int32_t *, int32_t *);
using Inv2 = void (*)(int32_t *, int32_t *, int32_t *, int32_t *);

struct Sizes {
  int n;
  Fn1 fwd1, inv1;
  Fwd2 fwd2;
  Inv2 inv2;
};

const Sizes kSizes[] = {{16, fftn16, fftni16, fftn2d16, fftni2d16},
                        {32, fftn32, fftni32, fftn2d32, fftni2d32},
                        {64, fftn64, fftni64, fftn2d64, fftni2d64}};

std::vector<std::complex<double>> dft(const std::vector<std::complex<double>> &x, int sign) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> y(n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) y[k] += x[j] * std::polar(1.0, sign * 2 * M_PI * k * j / n);
  return y;
}

// Random block of 8-bit pixels loaded with 12 fraction bits.
std::vector<int32_t> pixel_block(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> b(n * n);
  for (auto &v : b) v = (static_cast<int32_t>(rng() % 256) - 128) * 4096;
  return b;
}

TEST(Fft1d, IsTheDftDividedByNForEverySize) {
  for (const Sizes &s : kSizes) {
    std::mt19937 rng(s.n);
    std::vector<int32_t> re(s.n), im(s.n);
    std::vector<std::complex<double>> x(s.n);
    for (int i = 0; i < s.n; ++i) {
      re[i] = static_cast<int32_t>(rng() % 1048576) - 524288;
      im[i] = static_cast<int32_t>(rng() % 1048576) - 524288;
      x[i] = {double(re[i]), double(im[i])};
    }
    std::vector<int32_t> r2 = re, i2 = im;
    s.fwd1(re.data(), im.data());
    const auto ref = dft(x, -1);
    for (int k = 0; k < s.n; ++k) {
      // Q10 twiddles and the per-level truncation: a few hundredths of a
      // percent of the input range.
      EXPECT_NEAR(re[k], ref[k].real() / s.n, 600) << "n " << s.n << " bin " << k;
      EXPECT_NEAR(im[k], ref[k].imag() / s.n, 600) << "n " << s.n << " bin " << k;
    }
    s.inv1(r2.data(), i2.data());
    const auto iref = dft(x, +1);
    for (int k = 0; k < s.n; ++k) {
      EXPECT_NEAR(r2[k], iref[k].real() / s.n, 600) << "n " << s.n << " bin " << k;
      EXPECT_NEAR(i2[k], iref[k].imag() / s.n, 600) << "n " << s.n << " bin " << k;
    }
  }
}

TEST(Fft1d, ImpulseSpreadsEvenlyAndConstantCollapsesToDc) {
  for (const Sizes &s : kSizes) {
    std::vector<int32_t> re(s.n, 0), im(s.n, 0);
    re[0] = 1024 * s.n;
    s.fwd1(re.data(), im.data());
    for (int k = 0; k < s.n; ++k) {
      EXPECT_EQ(re[k], 1024) << s.n;
      EXPECT_EQ(im[k], 0) << s.n;
    }
    std::vector<int32_t> cr(s.n, -300000), ci(s.n, 77);
    s.fwd1(cr.data(), ci.data());
    EXPECT_EQ(cr[0], -300000);
    EXPECT_EQ(ci[0], 77);
    for (int k = 1; k < s.n; ++k) EXPECT_TRUE(cr[k] == 0 && ci[k] == 0) << s.n << " bin " << k;
  }
}

TEST(Fft2d, ConstantBlockGivesOnlyItsValueAtDc) {
  for (const Sizes &s : kSizes) {
    for (int32_t c : {-128 * 4096, 57 * 4096, 127 * 8192}) {
      std::vector<int32_t> block(s.n * s.n, c), re(FFT_HALF_SPECTRUM_WORDS(s.n)),
          im(FFT_HALF_SPECTRUM_WORDS(s.n)), scratch(FFT_SCRATCH_WORDS(s.n));
      s.fwd2(block.data(), re.data(), im.data(), scratch.data());
      EXPECT_EQ(re[0], c);
      EXPECT_EQ(im[0], 0);
      for (int i = 1; i < FFT_HALF_SPECTRUM_WORDS(s.n); ++i)
        ASSERT_TRUE(re[i] == 0 && im[i] == 0) << "n " << s.n << " index " << i;
    }
  }
}

TEST(Fft2d, HalfSpectrumMatchesTheReference) {
  for (const Sizes &s : kSizes) {
    const int n = s.n, h = n / 2 + 1;
    const auto block = pixel_block(n, 7u + n);
    std::vector<int32_t> re(FFT_HALF_SPECTRUM_WORDS(n)), im(FFT_HALF_SPECTRUM_WORDS(n)),
        scratch(FFT_SCRATCH_WORDS(n));
    s.fwd2(block.data(), re.data(), im.data(), scratch.data());
    double worst = 0;
    for (int v = 0; v < n; ++v)
      for (int u = 0; u < h; ++u) {
        std::complex<double> sum;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
            sum += double(block[y * n + x]) * std::polar(1.0, -2 * M_PI * (double(u) * x + double(v) * y) / n);
        sum /= double(n) * n;
        worst = std::max({worst, std::abs(re[v * h + u] - sum.real()), std::abs(im[v * h + u] - sum.imag())});
      }
    // Spectral values reach 2^19; errors stay in the low hundreds.
    EXPECT_LT(worst, 400) << "n " << n;
  }
}

TEST(Fft2d, PureCosineLandsOnItsFrequency) {
  const int n = 32, h = 17;
  std::vector<int32_t> block(n * n), re(n * h), im(n * h), scratch(2 * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      block[y * n + x] = static_cast<int32_t>(std::lround(400000 * std::cos(2 * M_PI * (3 * x + 5 * y) / n)));
  fftn2d32(block.data(), re.data(), im.data(), scratch.data());
  // Half the amplitude at (v 5, u 3); its mirror (v -5, u -3) is not part
  // of the half spectrum.
  EXPECT_NEAR(re[5 * h + 3], 200000, 300);
  EXPECT_NEAR(im[5 * h + 3], 0, 300);
  for (int i = 0; i < n * h; ++i)
    if (i != 5 * h + 3) {
      EXPECT_LT(std::abs(re[i]) + std::abs(im[i]), 400) << i;
    }
}

TEST(Fft2d, ForwardThenInverseDividesByNSquared) {
  for (const Sizes &s : kSizes) {
    const int n = s.n;
    const auto block = pixel_block(n, 99u + n);
    std::vector<int32_t> re(FFT_HALF_SPECTRUM_WORDS(n)), im(FFT_HALF_SPECTRUM_WORDS(n)),
        scratch(FFT_SCRATCH_WORDS(n)), back(n * n);
    s.fwd2(block.data(), re.data(), im.data(), scratch.data());
    s.inv2(re.data(), im.data(), back.data(), scratch.data());
    int worst = 0;
    for (int i = 0; i < n * n; ++i) worst = std::max(worst, std::abs(back[i] - block[i] / (n * n)));
    // For n = 32 that is 4 * (p - 128); the shifts lose at most a couple
    // of units.
    EXPECT_LE(worst, 3) << "n " << n;
  }
}

// A half spectrum of the 32-point ridge filter for fftni2d32_pruned, and
// what fftni2d32 makes of it.
struct PrunedCase {
  std::vector<int32_t> re, im;  // natural row order
  std::vector<int32_t> full;    // fftni2d32 of it
  int ucount;
};

// The gained spectrum of a window of bounded values (as the ridge filter
// makes it), gains g(v, u) / 256 raised to 1 + level as the filter does,
// columns from `ucount` on zero.
PrunedCase gained_case(const std::vector<int32_t> &window, const std::vector<uint8_t> &gain, int level, int ucount) {
  constexpr int N = 32, H = 17;
  PrunedCase c{std::vector<int32_t>(N * H), std::vector<int32_t>(N * H), std::vector<int32_t>(N * N), ucount};
  fftn2d32_bounded(window.data(), c.re.data(), c.im.data());
  for (int t = 0; t < N * H; ++t) {
    int32_t g = gain[t];
    for (int l = 0; l < level; ++l) g = (g * gain[t]) >> 8;
    if (t % H >= ucount) g = 0;
    c.re[t] = (c.re[t] * g) >> 8;
    c.im[t] = (c.im[t] * g) >> 8;
  }
  return c;
}

// The samples wanted of fftni2d32_pruned on `c` equal fftni2d32's; the
// columns past the width it reads hold garbage, which it must not read.
void expect_pruned_equal(const PrunedCase &c, uint32_t rows, uint32_t cols, const char *what) {
  constexpr int N = 32, H = 17;
  const int width = c.ucount > 16 ? 17 : (c.ucount > 8 ? 16 : (c.ucount > 0 ? 8 : 0));
  std::vector<int32_t> re(N * H), im(N * H), block(N * N, 0x5A5A5A5A);
  for (int v = 0; v < N; ++v)
    for (int u = 0; u < H; ++u) {
      const int from = v * H + u, to = fft_reverse5(v) * H + u;
      re[to] = u < width ? c.re[from] : 0x3FFFFFFF;
      im[to] = u < width ? c.im[from] : -0x3FFFFFFF;
    }
  fftni2d32_pruned(re.data(), im.data(), block.data(), c.ucount, rows, cols);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      if (((rows >> y) & 1) && ((cols >> x) & 1)) {
        ASSERT_EQ(block[y * N + x], c.full[y * N + x])
            << what << ": ucount " << c.ucount << " rows " << std::hex << rows << " cols " << cols << std::dec
            << " at " << y << ", " << x;
      }
}

// The pruned inverse gives fftni2d32's integers at every wanted sample:
// every subset of the sixteen rows of a tile (window rows 8 .. 23) and, in
// the same loop, every subset of its sixteen columns, on spectra of the
// filter's kind (its band-pass masks at the three levels, random gains
// with every count of non-zero columns, windows at the +-2^20 bounds), on
// both paths of the vector kernels; then wanted samples outside the tile
// and a spectrum whose row pass leaves the 32-bit range of its products.
TEST(Fft2dPruned, GivesTheFullInverseAtEveryWantedSample) {
  constexpr int N = 32, H = 17;
  std::mt19937 rng(321);
  std::vector<PrunedCase> cases;
  std::vector<uint8_t> gain(N * H);
  auto window = [&](int kind) {
    std::vector<int32_t> w(N * N);
    for (int i = 0; i < N * N; ++i) {
      const int y = i / N, x = i % N;
      if (kind == 0)
        w[i] = (static_cast<int32_t>(rng() % 256) - 128) << 13;
      else if (kind == 1)
        w[i] = ((y / 3 + x / 2) & 1) ? (1 << 20) : -(1 << 20);
      else
        w[i] = static_cast<int32_t>(std::lround(127 * std::cos(2 * M_PI * (3 * x + 2 * y) / 17.0))) << 13;
    }
    return w;
  };
  for (int wc = 0; wc < 11; wc += 2)
    for (int sector = 0; sector < 16; sector += 3)
      for (int level = 0; level < 3; ++level) {
        ASSERT_EQ(QXI_OK, bal_bandpass_mask(N, wc, sector, gain.data()));
        int live = 0;
        for (int t = 0; t < N * H; ++t)
          if (gain[t] != 0) live = std::max(live, t % H + 1);
        cases.push_back(gained_case(window((wc + sector + level) % 3), gain, level, live));
      }
  for (int ucount = 0; ucount <= H; ++ucount) {
    for (auto &g : gain) g = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 255 - rng() % 64);
    cases.push_back(gained_case(window(ucount % 2), gain, ucount % 3, ucount));
  }
  for (PrunedCase &c : cases) {
    std::vector<int32_t> re = c.re, im = c.im, scratch(FFT_SCRATCH_WORDS(N));
    const int previous = qx_simd_force_plain(1);
    fftni2d32(re.data(), im.data(), c.full.data(), scratch.data());
    qx_simd_force_plain(previous);
  }
  for (int plain = 0; plain < 2; ++plain) {
    const int previous = qx_simd_force_plain(plain);
    const char *path = plain ? "plain" : "vector";
    for (uint32_t i = 0; i < 65536; ++i) {
      // i * 40503 runs through every 16-bit value once as i does.
      const uint32_t rows = i << 8, cols = ((i * 40503u) & 0xFFFF) << 8;
      expect_pruned_equal(cases[i % cases.size()], rows, cols, path);
      if (HasFatalFailure()) break;
    }
    for (size_t k = 0; k < cases.size() && !HasFatalFailure(); ++k) {
      expect_pruned_equal(cases[k], 0xFFFFFFFFu, 0xFFFFFFFFu, path);
      expect_pruned_equal(cases[k], 0x80000001u, 0x00010080u, path);
      expect_pruned_equal(cases[k], static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), path);
    }
    qx_simd_force_plain(previous);
  }

  // Every column a wave that the column pass gathers at row 8: the values
  // entering the row pass there reach about 10^6, past the 2^19 up to
  // which the vector path's row levels take 32-bit products.
  PrunedCase big{std::vector<int32_t>(N * H), std::vector<int32_t>(N * H), std::vector<int32_t>(N * N), H};
  for (int v = 0; v < N; ++v)
    for (int u = 0; u < H; ++u) {
      big.re[v * H + u] = static_cast<int32_t>(std::lround(1000000 * std::cos(2 * M_PI * 8 * v / N + u)));
      big.im[v * H + u] = static_cast<int32_t>(std::lround(-1000000 * std::sin(2 * M_PI * 8 * v / N + u)));
    }
  std::vector<int32_t> column_re(N), column_im(N);
  for (int v = 0; v < N; ++v) {
    column_re[v] = big.re[v * H + 3];
    column_im[v] = big.im[v * H + 3];
  }
  fftni32(column_re.data(), column_im.data());
  ASSERT_GT(std::max(std::abs(column_re[8]), std::abs(column_im[8])), 1 << 19);
  {
    std::vector<int32_t> re = big.re, im = big.im, scratch(FFT_SCRATCH_WORDS(N));
    fftni2d32(re.data(), im.data(), big.full.data(), scratch.data());
  }
  for (int plain = 0; plain < 2; ++plain) {
    const int previous = qx_simd_force_plain(plain);
    expect_pruned_equal(big, 0x00FFFF00u, 0x00FFFF00u, plain ? "plain, large" : "vector, large");
    expect_pruned_equal(big, 0x00000300u, 0x00F00F00u, plain ? "plain, large" : "vector, large");
    qx_simd_force_plain(previous);
  }
}

}  // namespace
