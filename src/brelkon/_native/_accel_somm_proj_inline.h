// Remainder-grid interpolation and pair projection of the Sommerfeld family.
//
// The caller tabulates the smooth remainder of the ground field on lattices
// in (R1, theta), R1 the distance from the observer to the source's image
// below the ground plane and theta the elevation of that image ray, in 4 or 6
// region tables of shape (4, n_r, n_th) each (surfaces IrhoV, IzV, IrhoH,
// IphiH).  This header holds the pieces the projections share:
//
//   GridView          read-only view of the region tables and zone limits
//   build_grid_view   builds it, refusing table lists the lookups could not
//                     stay inside
//   lagrange4         cubic Lagrange weights on the nodes 0, 1, 2, 3
//   stencil_start     first lattice index of a clamped 4-point stencil
//   tangent_decomp    a tangent split into horizontal direction, horizontal
//                     length and vertical component
//   SourceSplit       the split tangents of every source, filled once per call
//   SourceTables      the coordinates and split tangents of every source
//   project_split_source
//                     the field of a unit source along a split tangent,
//                     projected on an observer tangent
//   proj_one          one (observer, source) pair of the above-ground grid
//
// Standalone: no Python headers, nothing allocated, nothing thrown after the
// view is built, so every routine may run with the interpreter lock released
// and inside parallel regions.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "_accel_complex_inline.h"

namespace somm_proj {

using cd = std::complex<double>;

// The region tables and zone limits, as the lookups read them.  It points
// into the caller's arrays and owns nothing; entries 4 and 5 stay unset with
// 4 tables and are never read then.
struct GridView {
    const cd *vptr[6];       // data of each region table, (4, nR, nTh) row-major
    std::int64_t nR[6];      // R1 points per table
    std::int64_t nTh[6];     // theta points per table
    double rr0[6], rdr[6];   // R1 origin and step per table
    double rth0[6], rdth[6]; // theta origin and step per table
    double r1_max;           // largest tabulated R1; lookups are clipped to it
    double r_break;          // R1 limit of the near zone (regions 0, 1)
    double th_split;         // theta split between the even and the odd region
    double r_near;           // R1 limit of the middle zone (regions 2, 3)
    double tiny;             // horizontal distance with no direction of its own
    double half_pi;          // upper clamp of theta
    int n_reg;               // 4 or 6
    int far_base;            // first region beyond r_near: 4 with 6 tables, else 2
};

// Builds the view.  `Lattice`: a 1-D view of doubles with shape(0) and
// operator()(i), such as an unchecked array view; the caller has checked the
// ranks of the four lattice arrays.  `Tables`: a sequence (size(),
// operator[]) of arrays of complex values offering data() and
// `template unchecked<3>()`, whose view refuses another rank.
//
// Refused, in this order: a list of other than 4 or 6 tables; table by table,
// one that is not 3-D (the view's error) or whose first axis is not 4; lattice
// arrays shorter than the table list; a table with fewer than 4 points along
// either lattice axis (a stencil reads four rows and four columns).
template <class Lattice, class Tables>
GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                         const Lattice &r0b, const Lattice &drb, const Lattice &th0b,
                         const Lattice &dthb, const Tables &reg_vals) {
    GridView G{};
    const std::size_t n_reg = reg_vals.size();
    if ((n_reg & ~std::size_t{2}) != 4) throw std::runtime_error("expected 4 or 6 region value tables");
    for (std::size_t g = 0; g < n_reg; ++g) {
        const auto t = reg_vals[g].template unchecked<3>();
        if (t.shape(0) != 4) throw std::runtime_error("region values must have shape (4, n_r, n_th)");
        G.vptr[g] = reg_vals[g].data();
        G.nR[g] = static_cast<std::int64_t>(t.shape(1));
        G.nTh[g] = static_cast<std::int64_t>(t.shape(2));
    }
    const auto n = static_cast<std::int64_t>(n_reg);
    if (r0b.shape(0) < n || drb.shape(0) < n || th0b.shape(0) < n || dthb.shape(0) < n)
        throw std::runtime_error("region lattice arrays shorter than the table list");
    for (std::size_t g = 0; g < n_reg; ++g) {
        if (G.nR[g] < 4 || G.nTh[g] < 4)
            throw std::runtime_error("region values need n_r >= 4 and n_th >= 4");
    }
    for (std::size_t g = 0; g < n_reg; ++g) {
        const auto i = static_cast<std::int64_t>(g);
        G.rr0[g] = r0b(i);
        G.rdr[g] = drb(i);
        G.rth0[g] = th0b(i);
        G.rdth[g] = dthb(i);
    }
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    G.r_near = n_reg == 6 ? r_near : r1_max;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    G.n_reg = static_cast<int>(n_reg);
    G.far_base = n_reg == 6 ? 4 : 2;
    return G;
}

// Cubic Lagrange weights at local coordinate u for the nodes 0, 1, 2, 3.
inline void lagrange4(double u, double w[4]) noexcept {
    w[0] = -(u - 1.0) * (u - 2.0) * (u - 3.0) / 6.0;
    w[1] = u * (u - 2.0) * (u - 3.0) / 2.0;
    w[2] = -u * (u - 1.0) * (u - 3.0) / 2.0;
    w[3] = u * (u - 1.0) * (u - 2.0) / 6.0;
}

// First index of the 4-point stencil around the fractional lattice
// coordinate f on an axis of n >= 4 points: floor(f) - 1, clamped to
// [0, n - 4] in floating point before the conversion, so that a huge,
// infinite or NaN f (zero or tiny steps, far queries, NaN coordinates) still
// gives an index inside the table (NaN gives 0).  The caller's local
// coordinate f - index then carries the non-finite value into the weights.
inline std::int64_t stencil_start(double f, std::int64_t n) noexcept {
    double s = std::floor(f) - 1.0;
    const double hi = static_cast<double>(n - 4);
    if (!(s >= 0.0))
        s = 0.0;
    else if (s > hi)
        s = hi;
    return static_cast<std::int64_t>(s);
}

// A tangent split into its unit horizontal direction (ux, uy), horizontal
// length th and vertical component tzc.  A horizontal length at or below the
// absolute 1e-12 counts as vertical: direction (1, 0).
inline void tangent_decomp(double tx, double ty, double tz, double &ux, double &uy, double &th,
                           double &tzc) noexcept {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// Split source tangents, one entry per source (or source segment), filled
// once per call and read by every thread.
struct SourceSplit {
    double *ux, *uy, *th, *tz;

    void fill(const double *tang, std::int64_t n) const noexcept {
        for (std::int64_t j = 0; j < n; ++j)
            tangent_decomp(tang[3 * j], tang[3 * j + 1], tang[3 * j + 2], ux[j], uy[j], th[j],
                           tz[j]);
    }
};

// The per-source tables of a pair projection: coordinates and split
// tangents, seven consecutive runs of n doubles from `base`, filled once per
// call and read by every thread.
struct SourceTables {
    double *sx, *sy, *sz;
    SourceSplit split;

    SourceTables(double *base, std::int64_t n) noexcept
        : sx(base), sy(base + n), sz(base + 2 * n),
          split{base + 3 * n, base + 4 * n, base + 5 * n, base + 6 * n} {}

    void fill(const double *pts, const double *tang, std::int64_t n) const noexcept {
        for (std::int64_t j = 0; j < n; ++j) {
            sx[j] = pts[3 * j];
            sy[j] = pts[3 * j + 1];
            sz[j] = pts[3 * j + 2];
        }
        split.fill(tang, n);
    }
};

// The four surfaces of table g interpolated at the fractional lattice
// coordinates (fr, ft) with one 4 x 4 stencil: per surface the inner sum over
// theta first (j = 0..3), then accumulated over R1 (i = 0..3).
inline void interp_surfaces(const GridView &G, int g, double fr, double ft, cd surf[4]) noexcept {
    const std::int64_t nR = G.nR[g], nTh = G.nTh[g];
    const std::int64_t i0 = stencil_start(fr, nR);
    const std::int64_t j0 = stencil_start(ft, nTh);
    double wr[4], wt[4];
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);
    const std::int64_t plane = nR * nTh;
    const double *base = reinterpret_cast<const double *>(G.vptr[g] + i0 * nTh + j0);
    for (int s = 0; s < 4; ++s) {
        const double *vs = base + 2 * s * plane;
        double acc_re = 0.0, acc_im = 0.0;
        for (int i = 0; i < 4; ++i) {
            const double *v = vs + 2 * i * nTh;
            double in_re = 0.0, in_im = 0.0;
            for (int j = 0; j < 4; ++j) {
                in_re += v[2 * j] * wt[j];
                in_im += v[2 * j + 1] * wt[j];
            }
            acc_re += wr[i] * in_re;
            acc_im += wr[i] * in_im;
        }
        surf[s] = cd(acc_re, acc_im);
    }
}

// Region of a lookup at the clipped distance r1c and the clamped angle theta:
// 0/1 near zone (r1c <= r_break), 2/3 middle zone (r1c <= r_near), far_base
// (+1) beyond it, the odd region for theta > th_split.  Comparisons with a NaN
// fail, so a NaN distance lands beyond r_near, which is region 2/3 with 4
// tables: the index always names a table present.
inline int region_of(const GridView &G, double r1c, double theta) noexcept {
    const int odd = theta > G.th_split ? 1 : 0;
    if (r1c <= G.r_break) return odd;
    return (r1c <= G.r_near ? 2 : G.far_base) + odd;
}

// The field g * (IrhoV, IzV, IrhoH, IphiH) of a unit source along a split
// tangent (sux, suy, sthsrc, stzsrc), in the pair's frame of horizontal unit
// vector (dhx, dhy), projected on the observer tangent (tox, toy, toz):
//   e_rho = g (IrhoV tz + IrhoH th cos(phi)),  e_phi = g IphiH th sin(phi),
//   e_z   = g (IzV tz - IrhoV th cos(phi)),
// phi the angle from (dhx, dhy) to the source's horizontal direction, e_phi
// along (-dhy, dhx).
inline cd project_split_source(const cd &g, const cd &IrhoV, const cd &IzV, const cd &IrhoH,
                               const cd &IphiH, double dhx, double dhy, double tox, double toy,
                               double toz, double sux, double suy, double sthsrc,
                               double stzsrc) noexcept {
    const double cphi = dhx * sux + dhy * suy;
    const double sphi = sux * dhy - suy * dhx;
    const double hc = sthsrc * cphi, hs = sthsrc * sphi;

    const cd e_rho = cmul_ieee(g, IrhoV * stzsrc + IrhoH * hc);
    const cd e_phi = cmul_ieee(g, IphiH * hs);
    const cd e_z = cmul_ieee(g, IzV * stzsrc - IrhoV * hc);
    return tox * (e_rho * dhx - e_phi * dhy) + toy * (e_rho * dhy + e_phi * dhx) + toz * e_z;
}

// The tabulated remainder of one (observer, source) pair of the above-ground
// grid, projected on both tangents: the image geometry, the region's four
// surfaces at the clipped R1 and clamped theta, exp(-jk*r1)/r1 with the true
// r1, the field of a unit source along the source tangent in the pair's
// (rho, phi, z) frame, dotted with the observer tangent.  The source tangent
// comes split by tangent_decomp (sux, suy, sthsrc, stzsrc); the observer
// tangent is used as given.
inline cd proj_one(const GridView &G, double ground_z, double k, double ox, double oy, double oz,
                   double tox, double toy, double toz, double sx, double sy, double sz,
                   double sux, double suy, double sthsrc, double stzsrc) noexcept {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    const double r1 = std::sqrt(hh * hh + rho * rho);

    double theta = std::atan2(hh, rho);
    theta = theta < 0.0 ? 0.0 : (theta < G.half_pi ? theta : G.half_pi);
    const double r1c = r1 < G.r1_max ? r1 : G.r1_max;

    const int reg = region_of(G, r1c, theta);
    cd surf[4];
    interp_surfaces(G, reg, (r1c - G.rr0[reg]) / G.rdr[reg], (theta - G.rth0[reg]) / G.rdth[reg],
                    surf);
    const cd IrhoV = surf[0], IzV = surf[1], IrhoH = surf[2], IphiH = surf[3];

    const double inv_r1 = 1.0 / r1;
    const double ph = -k * r1;
    const cd g(inv_r1 * std::cos(ph), inv_r1 * std::sin(ph));

    double dhx, dhy;
    if (rho > G.tiny) {
        dhx = dx / rho;
        dhy = dy / rho;
    } else {
        dhx = sux;
        dhy = suy;
    }
    return project_split_source(g, IrhoV, IzV, IrhoH, IphiH, dhx, dhy, tox, toy, toz, sux, suy,
                                sthsrc, stzsrc);
}

}  // namespace somm_proj
