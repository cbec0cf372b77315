#include "evm/uint256.hpp"

#include <algorithm>

#include "util/hex.hpp"

namespace evm {
namespace {

int significant_limbs(const std::uint64_t* x, int n) {
    while (n > 0 && x[n - 1] == 0)
        --n;
    return n;
}

/// Long division of u (m limbs) by v (n limbs, top limb non-zero, m >= n): Knuth's
/// algorithm D on 64-bit digits. q receives m - n + 1 limbs, r receives n limbs.
void divide_limbs(const std::uint64_t* u, int m, const std::uint64_t* v, int n, std::uint64_t* q,
                  std::uint64_t* r) noexcept {
    if (n == 1) {
        Uint128 rem = 0;
        for (int i = m - 1; i >= 0; --i) {
            const Uint128 cur = (rem << 64) | u[i];
            q[i] = static_cast<std::uint64_t>(cur / v[0]);
            rem = cur % v[0];
        }
        r[0] = static_cast<std::uint64_t>(rem);
        return;
    }
    // Normalise so the divisor's top bit is set; the quotient digit estimate is then off by
    // at most two.
    const unsigned s = static_cast<unsigned>(__builtin_clzll(v[n - 1]));
    std::uint64_t vn[8];
    std::uint64_t un[9];
    for (int i = n - 1; i > 0; --i)
        vn[i] = s ? (v[i] << s) | (v[i - 1] >> (64 - s)) : v[i];
    vn[0] = v[0] << s;
    un[m] = s ? u[m - 1] >> (64 - s) : 0;
    for (int i = m - 1; i > 0; --i)
        un[i] = s ? (u[i] << s) | (u[i - 1] >> (64 - s)) : u[i];
    un[0] = u[0] << s;

    for (int j = m - n; j >= 0; --j) {
        const Uint128 num = (static_cast<Uint128>(un[j + n]) << 64) | un[j + n - 1];
        Uint128 qhat = num / vn[n - 1];
        Uint128 rhat = num - qhat * vn[n - 1];
        while ((qhat >> 64) != 0 || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if ((rhat >> 64) != 0)
                break;
        }
        // un[j..j+n] -= qhat * vn
        const std::uint64_t qd = static_cast<std::uint64_t>(qhat);
        std::uint64_t carry = 0;
        std::uint64_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            const Uint128 p = static_cast<Uint128>(qd) * vn[i] + carry;
            carry = static_cast<std::uint64_t>(p >> 64);
            const std::uint64_t plo = static_cast<std::uint64_t>(p);
            const std::uint64_t t = un[i + j] - plo;
            const std::uint64_t b1 = un[i + j] < plo;
            const std::uint64_t t2 = t - borrow;
            const std::uint64_t b2 = t < borrow;
            un[i + j] = t2;
            borrow = b1 + b2;
        }
        const std::uint64_t t = un[j + n] - carry;
        const std::uint64_t b1 = un[j + n] < carry;
        const std::uint64_t t2 = t - borrow;
        const std::uint64_t b2 = t < borrow;
        un[j + n] = t2;
        q[j] = qd;
        if ((b1 | b2) != 0) {
            // The estimate was one too large: add the divisor back.
            --q[j];
            std::uint64_t c = 0;
            for (int i = 0; i < n; ++i) {
                const Uint128 sum = static_cast<Uint128>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<std::uint64_t>(sum);
                c = static_cast<std::uint64_t>(sum >> 64);
            }
            un[j + n] += c;
        }
    }
    for (int i = 0; i < n; ++i)
        r[i] = s ? (un[i] >> s) | (un[i + 1] << (64 - s)) : un[i];
}

/// Remainder of an m-limb number modulo a 256-bit m (non-zero).
Uint256 reduce(const std::uint64_t* u, int m, const Uint256& mod) noexcept {
    const int n = significant_limbs(mod.w, 4);
    const int um = significant_limbs(u, m);
    Uint256 r;
    if (um < n) {
        for (int i = 0; i < um; ++i)
            r.w[i] = u[i];
        return r;
    }
    std::uint64_t q[9];
    divide_limbs(u, um, mod.w, n, q, r.w);
    return r;
}

}  // namespace

DivResult divmod(const Uint256& a, const Uint256& b) noexcept {
    if (b.is_zero())
        return {};
    if (a.fits_u64() && b.fits_u64())
        return {Uint256{a.w[0] / b.w[0]}, Uint256{a.w[0] % b.w[0]}};
    if (a < b)
        return {Uint256{}, a};
    const int n = significant_limbs(b.w, 4);
    const int m = significant_limbs(a.w, 4);
    DivResult res;
    std::uint64_t q[5] = {0, 0, 0, 0, 0};
    divide_limbs(a.w, m, b.w, n, q, res.rem.w);
    for (int i = 0; i < 4; ++i)
        res.quot.w[i] = q[i];
    return res;
}

DivResult sdivmod(const Uint256& a, const Uint256& b) noexcept {
    if (b.is_zero())
        return {};
    const bool an = (a.w[3] >> 63) != 0;
    const bool bn = (b.w[3] >> 63) != 0;
    const Uint256 ua = an ? -a : a;
    const Uint256 ub = bn ? -b : b;
    DivResult r = divmod(ua, ub);
    if (an != bn)
        r.quot = -r.quot;
    if (an)
        r.rem = -r.rem;
    return r;
}

Uint256 addmod(const Uint256& a, const Uint256& b, const Uint256& m) noexcept {
    if (m.is_zero())
        return {};
    bool carry = false;
    const Uint256 s = add_with_carry(a, b, carry);
    if (!carry)
        return divmod(s, m).rem;
    const std::uint64_t u[5] = {s.w[0], s.w[1], s.w[2], s.w[3], 1};
    return reduce(u, 5, m);
}

Uint256 mulmod(const Uint256& a, const Uint256& b, const Uint256& m) noexcept {
    if (m.is_zero())
        return {};
    std::uint64_t p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const Uint128 t = static_cast<Uint128>(a.w[i]) * b.w[j] + p[i + j] + carry;
            p[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        p[i + 4] = carry;
    }
    return reduce(p, 8, m);
}

Uint256 exp(Uint256 base, const Uint256& exponent) noexcept {
    Uint256 result{1};
    const unsigned bits = bit_length(exponent);
    for (unsigned i = 0; i < bits; ++i) {
        if ((exponent.w[i / 64] >> (i % 64)) & 1)
            result = result * base;
        if (i + 1 < bits)
            base = base * base;
    }
    return result;
}

std::string to_hex_string(const Uint256& x) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    bool started = false;
    for (int i = 63; i >= 0; --i) {
        const unsigned d = static_cast<unsigned>((x.w[i / 16] >> ((i % 16) * 4)) & 0xf);
        if (d != 0 || started || i == 0) {
            out.push_back(kDigits[d]);
            started = true;
        }
    }
    return out;
}

std::optional<Uint256> parse_hex(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        return std::nullopt;
    while (text.size() > 1 && text[0] == '0')
        text.remove_prefix(1);
    if (text.size() > 64)
        return std::nullopt;
    Uint256 r;
    for (char c : text) {
        const int d = util::hex_digit_value(c);
        if (d < 0)
            return std::nullopt;
        r = shl(r, 4) | Uint256{static_cast<std::uint64_t>(d)};
    }
    return r;
}

std::optional<Uint256> parse_decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    Uint256 r;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        bool c1 = false;
        bool c2 = false;
        const Uint256 r8 = shl(r, 3);
        const Uint256 r2 = shl(r, 1);
        if (bit_length(r) > 253)
            return std::nullopt;
        Uint256 t = add_with_carry(r8, r2, c1);
        t = add_with_carry(t, Uint256{static_cast<std::uint64_t>(c - '0')}, c2);
        if (c1 || c2)
            return std::nullopt;
        r = t;
    }
    return r;
}

std::string to_decimal(const Uint256& x) {
    if (x.is_zero())
        return "0";
    std::string out;
    Uint256 v = x;
    while (!v.is_zero()) {
        const DivResult d = divmod(v, Uint256{10});
        out.push_back(static_cast<char>('0' + d.rem.w[0]));
        v = d.quot;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace evm
