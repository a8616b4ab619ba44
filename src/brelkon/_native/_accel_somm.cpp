// Kernel family: classic Sommerfeld ground kernels.
//
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"

// ===========================================================================
// Classic six integrals
//
// Per node (rho, h), the six Sommerfeld integrals over the spectral variable
// lam (somm::six_integrals of _accel_somm_six_inline.h), shared out over the
// threads.

#include <algorithm>
#include <complex>

#include "_accel_somm_six_inline.h"

namespace {

// Checks in this order, all invalid-argument errors (ValueError): the rank of
// rho, then of h (where they are viewed), equal lengths, form, node values.
// The interpreter lock stays held for the whole call, the node loop included:
// the workers read the two node arrays and write disjoint rows of the result,
// and touch no Python object.
py::array_t<std::complex<double>> somm_six_integrals_batch(std::complex<double> eps_t, double k2,
                                                           const ArrF64 &rho, const ArrF64 &h,
                                                           double rtol, int form,
                                                           std::uint64_t cancel_flag) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    const std::int64_t n = rv.shape(0);
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    if (static_cast<unsigned>(form) > 2u)
        throw std::invalid_argument("form must be 0 (auto), 1 (J) or 2 (H)");
    for (std::int64_t i = 0; i < n; ++i) {
        // A NaN compares false and passes.
        if (rv(i) < 0.0 || hv(i) < 0.0 || (rv(i) == 0.0 && hv(i) == 0.0))
            throw std::invalid_argument("need rho, h >= 0 and R1 > 0 at every node");
    }

    auto result = new_result_array<std::complex<double>>(n, 6);
    std::complex<double> *out = result.mutable_data();
    const double *rp = rho.data();
    const double *hp = h.data();
    Cancel cancel(cancel_flag);
    parallel_for_cancellable(
        n, cancel,
        [&](std::int64_t i) {
            somm::cd res[6];
            somm::six_integrals(eps_t, k2, rp[i], hp[i], rtol, form, res);
            for (int j = 0; j < 6; ++j) out[6 * i + j] = res[j];
        },
        Schedule::Dynamic);
    return result;
}

void bind_six_integrals(py::module_ &m) {
    m.def("somm_six_integrals_batch", &somm_six_integrals_batch,
          "Batched Sommerfeld six-integral evaluation at the (rho[i], h[i]) nodes, parallel "
          "across nodes.\n\n"
          "form=0 chooses the integration path automatically, form=1 selects the Bessel form, "
          "form=2 the Hankel form.  Returns an (n, 6) complex array: row i holds the six "
          "integrals of node i in the order of the package-side _six_integrals.",
          py::arg("eps_t"), py::arg("k2"), py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9,
          py::arg("form") = 0, py::arg("cancel_flag") = 0);
}

}  // namespace

// ===========================================================================
// Remainder grids: pair projection and the fused B-spline remainder block

// reg_vals arrives as a sequence of complex arrays (std::vector casting).
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "_accel_somm_proj_inline.h"

namespace {

using GridCplx = std::complex<double>;
using GridOut = py::array_t<GridCplx>;
using RegionTables = std::vector<ArrC128>;

// A zero-filled work table from calloc, its size checked like a result
// array's (ValueError for an impossible size).  A table too large to serve
// gives MemoryError, also under the sanitizer build, whose operator new would
// end the process instead of throwing.
template <class T>
class WorkTable {
public:
    explicit WorkTable(std::initializer_list<std::uint64_t> extents) {
        const std::uint64_t bytes = checked_table_bytes(sizeof(T), extents);
        bool empty = false;
        for (const std::uint64_t e : extents) empty = empty || e == 0;
        if (empty) return;
        n_ = static_cast<std::size_t>(bytes / sizeof(T));
        p_ = static_cast<T *>(std::calloc(n_, sizeof(T)));
        if (p_ == nullptr) throw std::bad_alloc();
    }
    WorkTable(const WorkTable &) = delete;
    WorkTable &operator=(const WorkTable &) = delete;
    ~WorkTable() { std::free(p_); }
    T *data() noexcept { return p_; }

private:
    T *p_ = nullptr;
    std::size_t n_ = 0;
};

// The lattice arrays viewed as 1-D in the order reg_dth, reg_th0, reg_dr,
// reg_r0 (the binding layer's rank error), then the grid view with its table
// checks.
somm_proj::GridView grid_view_of(double r1_max, double r_break, double th_split, double r_near,
                                 const ArrF64 &reg_r0, const ArrF64 &reg_dr,
                                 const ArrF64 &reg_th0, const ArrF64 &reg_dth,
                                 const RegionTables &reg_vals) {
    const auto dth = reg_dth.unchecked<1>();
    const auto th0 = reg_th0.unchecked<1>();
    const auto dr = reg_dr.unchecked<1>();
    const auto r0 = reg_r0.unchecked<1>();
    return somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, r0, dr, th0, dth,
                                      reg_vals);
}

using somm_proj::SourceSplit;

// ---------------------------------------------------------------------------
// Pair projection: entry (m, n) is proj_one of observer m and source n.  Rows
// are shared statically, one cancel poll per row.

GridOut remainder_field_proj_batch(const ArrF64 &obs, const ArrF64 &t_obs, const ArrF64 &src,
                                   const ArrF64 &t_src, double ground_z, double k,
                                   double r1_max, double r_break, double th_split, double r_near,
                                   const ArrF64 &reg_r0, const ArrF64 &reg_dr,
                                   const ArrF64 &reg_th0, const ArrF64 &reg_dth,
                                   const RegionTables &reg_vals, std::uint64_t cancel_flag) {
    obs.unchecked<2>();
    t_obs.unchecked<2>();
    src.unchecked<2>();
    t_src.unchecked<2>();
    require(obs.shape(1) == 3 && t_obs.shape(1) == 3 && src.shape(1) == 3 && t_src.shape(1) == 3,
            "obs/src/tangent arrays must have shape (*, 3)");
    require(obs.shape(0) == t_obs.shape(0) && src.shape(0) == t_src.shape(0),
            "points and tangents must have matching length");
    const somm_proj::GridView G = grid_view_of(r1_max, r_break, th_split, r_near, reg_r0, reg_dr,
                                               reg_th0, reg_dth, reg_vals);
    const std::int64_t M = obs.shape(0), S = src.shape(0);

    GridOut out = new_result_array<GridCplx>(M, S);
    WorkTable<double> tables({7, static_cast<std::uint64_t>(S)});
    const somm_proj::SourceTables st(tables.data(), S);
    GridCplx *res = out.mutable_data();
    const double *po = obs.data(), *pto = t_obs.data(), *ps = src.data(), *pts = t_src.data();
    {
        GilRelease nogil;
        first_touch(res, M * S * static_cast<std::int64_t>(sizeof(GridCplx)));
        st.fill(ps, pts, S);
        Cancel cancel(cancel_flag);
        parallel_for_cancellable(M, cancel, [&](std::int64_t m) {
            const double ox = po[3 * m], oy = po[3 * m + 1], oz = po[3 * m + 2];
            const double tox = pto[3 * m], toy = pto[3 * m + 1], toz = pto[3 * m + 2];
            GridCplx *row = res + m * S;
            for (std::int64_t n = 0; n < S; ++n)
                row[n] = somm_proj::proj_one(G, ground_z, k, ox, oy, oz, tox, toy, toz, st.sx[n],
                                             st.sy[n], st.sz[n], st.split.ux[n], st.split.uy[n],
                                             st.split.th[n], st.split.tz[n]);
        });
    }
    return out;
}

// ---------------------------------------------------------------------------
// Fused B-spline remainder block.
//
// Q[m, n] = sum_{a, b, p, P} pI[m, a, p] pJ[n, b, P] M_pP(loc_I[m, a], loc_J[n, b]),
// M_pP(i, j) = sum_{qi, rj} W_obs[p, i, qi] W_src[P, j, rj] proj_one(node qi of
// observer segment i, node rj of source segment j).  The moments of a band of
// observer segments against every source segment live in Jf, layout
// [p][P][i - i0][j]; each band runs two loops: fill Jf (dynamic schedule, one
// observer segment per item), then add the band's wings into the rows of Q
// that have one (balanced schedule).  Each moment is computed once, by the same
// operations whatever the band size, and Q[m, n] receives its (a, b) terms in
// band order and, within a band, in increasing a and b.

constexpr std::uint64_t MAX_JF_SLAB_BYTES = 67108864;  // 64 MiB

// Observer segments per band: as many as fit the budget, at least one, at
// most nsI; every observer segment at once when a segment has no moments.
std::int64_t band_size(std::uint64_t budget, std::uint64_t row_bytes, std::int64_t nsI) {
    if (row_bytes == 0) return std::max<std::int64_t>(1, nsI);
    const std::uint64_t fit = budget >= row_bytes ? budget / row_bytes : 1;
    return std::max<std::int64_t>(
        1, std::min<std::int64_t>(nsI, static_cast<std::int64_t>(
                                           std::min<std::uint64_t>(fit, INT64_MAX))));
}

struct BlockCall {
    somm_proj::GridView G;
    double ground_z, k;
    std::int64_t nsI, nsJ, q, d1, nI, nJ;
    const double *obs_nodes, *obs_tang, *W_obs, *src_nodes, *W_src, *pI, *pJ;
    const std::int64_t *loc_I, *loc_J;
    SourceSplit split;
};

// First loop of a band: the moments of observer segment i (band slot ii of a
// band of ib) against every source segment, through the q x q node-pair block.
void fill_segment_moments(const BlockCall &c, std::int64_t i, std::int64_t ii, std::int64_t ib,
                          GridCplx *fblk, GridCplx *Jf) noexcept {
    const std::int64_t q = c.q, d1 = c.d1, nsJ = c.nsJ;
    const double *ti = c.obs_tang + 3 * i;
    const double *xi = c.obs_nodes + 3 * q * i;
    for (std::int64_t j = 0; j < nsJ; ++j) {
        const double *yj = c.src_nodes + 3 * q * j;
        const double ux = c.split.ux[j], uy = c.split.uy[j], th = c.split.th[j],
                     tz = c.split.tz[j];
        for (std::int64_t qi = 0; qi < q; ++qi) {
            const double *x = xi + 3 * qi;
            for (std::int64_t rj = 0; rj < q; ++rj) {
                const double *y = yj + 3 * rj;
                fblk[qi * q + rj] = somm_proj::proj_one(c.G, c.ground_z, c.k, x[0], x[1], x[2],
                                                        ti[0], ti[1], ti[2], y[0], y[1], y[2], ux,
                                                        uy, th, tz);
            }
        }
        for (std::int64_t p = 0; p < d1; ++p) {
            const double *wo = c.W_obs + (p * c.nsI + i) * q;
            for (std::int64_t P = 0; P < d1; ++P) {
                const double *ws = c.W_src + (P * nsJ + j) * q;
                GridCplx acc = 0.0;
                for (std::int64_t qi = 0; qi < q; ++qi) {
                    GridCplx inner = 0.0;
                    for (std::int64_t rj = 0; rj < q; ++rj) inner += ws[rj] * fblk[qi * q + rj];
                    acc += wo[qi] * inner;
                }
                Jf[((p * d1 + P) * ib + ii) * nsJ + j] = acc;
            }
        }
    }
}

// Second loop of a band: row basis m's wings on the band's segments [i0, i1),
// against every column basis, added into row m of Q.
void add_band_row(const BlockCall &c, std::int64_t m, std::int64_t i0, std::int64_t i1,
                  std::int64_t ib, const GridCplx *Jf, GridCplx *Q) noexcept {
    const std::int64_t d1 = c.d1, nsJ = c.nsJ;
    const std::int64_t *li = c.loc_I + m * d1;
    const double *pm = c.pI + m * d1 * d1;
    GridCplx *qrow = Q + m * c.nJ;
    for (std::int64_t n = 0; n < c.nJ; ++n) {
        const std::int64_t *lj = c.loc_J + n * d1;
        const double *pn = c.pJ + n * d1 * d1;
        GridCplx qmn = qrow[n];
        for (std::int64_t a = 0; a < d1; ++a) {
            const std::int64_t si = li[a];
            if (si < i0 || si >= i1) continue;
            const std::int64_t sl = si - i0;
            for (std::int64_t b = 0; b < d1; ++b) {
                const std::int64_t sj = lj[b];
                GridCplx inner = 0.0;
                for (std::int64_t p = 0; p < d1; ++p) {
                    GridCplx s = 0.0;
                    for (std::int64_t P = 0; P < d1; ++P)
                        s += pn[b * d1 + P] * Jf[((p * d1 + P) * ib + sl) * nsJ + sj];
                    inner += pm[a * d1 + p] * s;
                }
                qmn += inner;
            }
        }
        qrow[n] = qmn;
    }
}

GridOut sommerfeld_remainder_bspline_Q(
    const ArrF64 &obs_nodes, const ArrF64 &obs_tang, const ArrF64 &W_obs, const ArrF64 &src_nodes,
    const ArrF64 &src_tang, const ArrF64 &W_src, const ArrI64 &loc_I, const ArrF64 &pI,
    const ArrI64 &loc_J_in, const ArrF64 &pJ, double ground_z, double k, double r1_max,
    double r_break, double th_split, double r_near, const ArrF64 &reg_r0, const ArrF64 &reg_dr,
    const ArrF64 &reg_th0, const ArrF64 &reg_dth, const RegionTables &reg_vals,
    std::uint64_t cancel_flag, std::size_t max_jf_bytes) {
    // loc_J indexes the band's moments with the lock released: checked and
    // read as the call's own copy (loc_I is range-tested where it is used).
    const ArrI64 loc_J = private_copy(loc_J_in);
    obs_nodes.unchecked<3>();
    obs_tang.unchecked<2>();
    W_obs.unchecked<3>();
    src_nodes.unchecked<3>();
    src_tang.unchecked<2>();
    W_src.unchecked<3>();
    loc_I.unchecked<2>();
    loc_J.unchecked<2>();
    pI.unchecked<3>();
    pJ.unchecked<3>();
    const std::int64_t nsI = obs_nodes.shape(0), q = obs_nodes.shape(1);
    const std::int64_t nsJ = src_nodes.shape(0), d1 = W_obs.shape(0);
    const std::int64_t nI = loc_I.shape(0), nJ = loc_J.shape(0);
    require(obs_nodes.shape(2) == 3 && src_nodes.shape(2) == 3 && src_nodes.shape(1) == q,
            "obs/src nodes must be (n_seg, q, 3), same q");
    require(W_obs.shape(1) == nsI && W_obs.shape(2) == q && W_src.shape(1) == nsJ &&
                W_src.shape(2) == q && W_src.shape(0) == d1,
            "W_obs/W_src inconsistent with nodes/degree");
    require(loc_I.shape(1) == d1 && loc_J.shape(1) == d1 && pI.shape(1) == d1 &&
                pI.shape(2) == d1 && pJ.shape(1) == d1 && pJ.shape(2) == d1,
            "loc/polys inconsistent with degree");
    BlockCall c{grid_view_of(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth,
                             reg_vals),
                ground_z, k, nsI, nsJ, q, d1, nI, nJ, obs_nodes.data(), obs_tang.data(),
                W_obs.data(), src_nodes.data(), W_src.data(), pI.data(), pJ.data(), loc_I.data(),
                loc_J.data(), SourceSplit{}};
    // Extents and indices the loops read without the lock.
    require(obs_tang.shape(0) == nsI && obs_tang.shape(1) == 3 && src_tang.shape(0) == nsJ &&
                src_tang.shape(1) == 3,
            "obs/src tangents must be (n_seg, 3)");
    require(pI.shape(0) >= nI && pJ.shape(0) >= nJ, "pI/pJ need one row per basis");
    for (std::int64_t e = 0; e < nJ * d1; ++e)
        require(c.loc_J[e] >= 0 && c.loc_J[e] < nsJ, "loc_J entries must lie in [0, nsJ)");

    // Band arithmetic and the working tables, sized before Q.
    const auto ud1 = static_cast<std::uint64_t>(d1);
    const std::uint64_t row_bytes =
        checked_table_bytes(sizeof(GridCplx), {ud1, ud1, static_cast<std::uint64_t>(nsJ)}) *
        (ud1 && nsJ ? 1 : 0);
    const std::uint64_t budget = max_jf_bytes != 0 ? max_jf_bytes : MAX_JF_SLAB_BYTES;
    const std::int64_t band = band_size(budget, row_bytes, nsI);
    // Observer-segment work exists only with observer and source segments.
    const bool work = nsI > 0 && nsJ > 0;
    WorkTable<GridCplx> Jf({ud1, ud1, static_cast<std::uint64_t>(nsJ),
                            static_cast<std::uint64_t>(nsI > 0 ? band : 0)});
    WorkTable<double> split_tab({4, static_cast<std::uint64_t>(nsJ)});
    c.split = SourceSplit{split_tab.data(), split_tab.data() + nsJ, split_tab.data() + 2 * nsJ,
                          split_tab.data() + 3 * nsJ};
    // Node-pair blocks, one per thread, each padded to whole cache lines plus
    // one line so that no two threads share a line.
    const int n_threads = team_size();
    const std::uint64_t uq = static_cast<std::uint64_t>(work ? q : 0);
    const std::uint64_t fstride = (checked_table_bytes(1, {uq, uq}) * (uq ? 1 : 0) + 3) / 4 * 4 + 4;
    WorkTable<GridCplx> fblk({static_cast<std::uint64_t>(work ? n_threads : 0), fstride});
    // The rows a band touches: reserved for (band + 1) * d1, grown when more.
    std::uint64_t rows_cap;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(band) + 1, ud1, &rows_cap) ||
        rows_cap > static_cast<std::uint64_t>(nI))
        rows_cap = static_cast<std::uint64_t>(nI);
    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<std::size_t>(rows_cap));

    GridOut Q = new_result_array<GridCplx>(nI, nJ);
    GridCplx *qd = Q.mutable_data();
    if (nI * nJ > 0) std::memset(static_cast<void *>(qd), 0, sizeof(GridCplx) * nI * nJ);
    {
        GilRelease nogil;
        c.split.fill(src_tang.data(), nsJ);
        Cancel cancel(cancel_flag);
        GridCplx *jf = Jf.data();
        GridCplx *fb = fblk.data();
        for (std::int64_t i0 = 0; i0 < nsI; i0 += band) {
            const std::int64_t i1 = std::min(i0 + band, nsI), ib = i1 - i0;
            parallel_for_cancellable(
                ib, cancel,
                [&](std::int64_t ii) {
                    fill_segment_moments(c, i0 + ii, ii, ib, fb + thread_id() * fstride, jf);
                },
                Schedule::Dynamic);
            rows.clear();
            for (std::int64_t m = 0; m < nI; ++m) {
                const std::int64_t *li = c.loc_I + m * d1;
                for (std::int64_t a = 0; a < d1; ++a) {
                    if (li[a] >= i0 && li[a] < i1) {
                        rows.push_back(m);
                        break;
                    }
                }
            }
            parallel_for_cancellable(static_cast<std::int64_t>(rows.size()), cancel,
                                     [&](std::int64_t r) {
                                         add_band_row(c, rows[r], i0, i1, ib, jf, qd);
                                     });
        }
    }
    return Q;
}

const char *const kProjDoc =
    "Fused Sommerfeld smooth-remainder assembly over (observer, source) point pairs.\n\n"
    "For every observer point obs[m] with tangent t_obs[m] and every source point src[n] with\n"
    "tangent t_src[n], interpolates the four tabulated remainder surfaces (IrhoV, IzV, IrhoH,\n"
    "IphiH) at the pair's image distance R1 and elevation theta with a 4 x 4 Lagrange stencil,\n"
    "multiplies by exp(-jk R1)/R1 and projects t_m . F(r_m, r_n) . t_n.  Parallel over observer\n"
    "rows; returns an (M, S) complex array.  The grid is passed flattened: per-region R1 origin,\n"
    "R1 step, theta origin and theta step arrays (reg_r0, reg_dr, reg_th0, reg_dth) and a list\n"
    "reg_vals of 4 or 6 (4, n_r, n_th) complex value tables.";

const char *const kBlockDoc =
    "Fully fused B-spline Galerkin Sommerfeld remainder over an observer/source rectangle.\n\n"
    "Interpolation, projection, moment quadrature and basis assembly go straight into the\n"
    "(nI, nJ) complex Q block, without a full moment tensor.  A dense block is the symmetric\n"
    "case (observer and source sets equal, local maps equal to the global support table); the\n"
    "adaptive-cross-approximation sampler passes thin segment subsets with local support maps\n"
    "loc_I, loc_J.  The grid as in remainder_field_proj_batch.  The internal moment slab is\n"
    "banded over observer segments so that its residency is bounded by max_jf_bytes\n"
    "(0 = the 64 MiB default), never the full (d+1)^2 * nsI * nsJ tensor (brelkon#343); the\n"
    "banding is exact and order-preserving, not an approximation.";

void bind_remainder_grids(py::module_ &m) {
    m.def("remainder_field_proj_batch", &remainder_field_proj_batch, kProjDoc, py::arg("obs"),
          py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"),
          py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"),
          py::arg("reg_vals"), py::arg("cancel_flag") = 0);
    m.def("sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q, kBlockDoc,
          py::arg("obs_nodes"), py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"),
          py::arg("src_tang"), py::arg("W_src"), py::arg("loc_I"), py::arg("pI"),
          py::arg("loc_J"), py::arg("pJ"), py::arg("ground_z"), py::arg("k"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"),
          py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"),
          py::arg("cancel_flag") = 0, py::arg("max_jf_bytes") = 0);
}

}  // namespace

// ===========================================================================

void register_somm(py::module_ &m) {
    bind_six_integrals(m);
    bind_remainder_grids(m);
}
